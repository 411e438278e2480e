/*
 * Declares a record whose fields come from one macro list, with a constructor that fills them
 * through their setters.
 */
#pragma once

#include "Wemba/Model/Record.h"
#include "Wemba/Model/Set.h"
#include "Wemba/Model/Signature.h"

// A service-verification answer. Fixed on the wire; nothing in this system
// sends, serves, fills or reads it.
#define SERVICE_VERIFICATION_RESPONSE_FIELDS(F) \
    F(nonce, QByteArray)                        \
    F(client, QByteArray)                       \
    F(server, QByteArray)                       \
    F(extensions, Set<QByteArray>)              \
    F(signature, Signature)

class ServiceVerificationResponse : public Record<ServiceVerificationResponse> {
    WEMBA_RECORD(ServiceVerificationResponse, SERVICE_VERIFICATION_RESPONSE_FIELDS)

public:
    // The arguments follow the order of the field list. nonce, client and server share one type,
    // so the compiler does not notice when two of them are swapped.
    ServiceVerificationResponse(const QByteArray& nonceValue, const QByteArray& clientValue,
                                const QByteArray& serverValue, const Set<QByteArray>& extensionsValue,
                                const Signature& signatureValue)
    {
        nonce(nonceValue);
        client(clientValue);
        server(serverValue);
        extensions(extensionsValue);
        signature(signatureValue);
    }
};

// Lets a QVariant hold the record; the macro needs the complete class.
Q_DECLARE_METATYPE(ServiceVerificationResponse)
