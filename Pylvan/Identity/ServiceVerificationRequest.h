#pragma once

#include "Wemba/Model/Record.h"
#include "Wemba/Model/Set.h"
#include "Wemba/Model/Signature.h"

// A service-verification request. The record is fixed on the wire so that
// it can be built, compared, encoded and decoded; nothing in this system
// sends, serves, fills or reads it.
#define SERVICE_VERIFICATION_REQUEST_FIELDS(F) \
    F(nonce, QByteArray)                       \
    F(extensions, Set<QByteArray>)             \
    F(signature, Signature)

class ServiceVerificationRequest : public Record<ServiceVerificationRequest> {
    WEMBA_RECORD(ServiceVerificationRequest, SERVICE_VERIFICATION_REQUEST_FIELDS)

public:
    ServiceVerificationRequest(const QByteArray& nonceValue, const Set<QByteArray>& extensionsValue,
                               const Signature& signatureValue)
    {
        nonce(nonceValue);
        extensions(extensionsValue);
        signature(signatureValue);
    }
};

Q_DECLARE_METATYPE(ServiceVerificationRequest)
