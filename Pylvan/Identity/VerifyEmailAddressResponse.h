#pragma once

#include "Wemba/Model/Record.h"
#include "Wemba/Model/Set.h"

// The answer to an e-mail verification. success is a signed 64-bit outcome
// code, not a flag: every value survives encoding. Fixed on the wire;
// nothing in this system sends, serves, fills or reads it.
#define VERIFY_EMAIL_ADDRESS_RESPONSE_FIELDS(F) \
    F(message, QString)                         \
    F(success, qint64)                          \
    F(extensions, Set<QByteArray>)

class VerifyEmailAddressResponse : public Record<VerifyEmailAddressResponse> {
    WEMBA_RECORD(VerifyEmailAddressResponse, VERIFY_EMAIL_ADDRESS_RESPONSE_FIELDS)

public:
    VerifyEmailAddressResponse(const QString& messageValue, qint64 successValue,
                               const Set<QByteArray>& extensionsValue)
    {
        message(messageValue);
        success(successValue);
        extensions(extensionsValue);
    }
};

Q_DECLARE_METATYPE(VerifyEmailAddressResponse)
