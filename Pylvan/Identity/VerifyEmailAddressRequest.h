#pragma once

#include "Wemba/Model/Record.h"
#include "Wemba/Model/Set.h"

// A request to verify an e-mail address for a user's key. Fixed on the wire;
// nothing in this system sends, serves, fills or reads it.
#define VERIFY_EMAIL_ADDRESS_REQUEST_FIELDS(F) \
    F(emailAddress, QString)                   \
    F(userPublicKey, QByteArray)               \
    F(userName, QString)                       \
    F(extensions, Set<QByteArray>)

class VerifyEmailAddressRequest : public Record<VerifyEmailAddressRequest> {
    WEMBA_RECORD(VerifyEmailAddressRequest, VERIFY_EMAIL_ADDRESS_REQUEST_FIELDS)

public:
    VerifyEmailAddressRequest(const QString& emailAddressValue, const QByteArray& userPublicKeyValue,
                              const QString& userNameValue, const Set<QByteArray>& extensionsValue)
    {
        emailAddress(emailAddressValue);
        userPublicKey(userPublicKeyValue);
        userName(userNameValue);
        extensions(extensionsValue);
    }
};

Q_DECLARE_METATYPE(VerifyEmailAddressRequest)
