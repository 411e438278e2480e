#pragma once

#include "Wemba/Cryptography/PrivateKey.h"
#include "Wemba/Cryptography/PublicKey.h"
#include "Wemba/Model/Record.h"
#include "Wemba/Model/Set.h"
#include "Wemba/Networking/NameResponseBody.h"

#include <QUrl>

// A name server's answer: the body and the server's Ed25519 signature over
// the body's Bix form with its type identifier (the signature lies outside
// the signed bytes).
#define NAME_RESPONSE_FIELDS(F)      \
    F(body, NameResponseBody)        \
    F(signature, QByteArray)

class NameResponse : public Record<NameResponse> {
    WEMBA_RECORD(NameResponse, NAME_RESPONSE_FIELDS)

public:
    NameResponse(const NameResponseBody& bodyValue, const QByteArray& signatureValue)
    {
        body(bodyValue);
        signature(signatureValue);
    }

    // An answer for the address (its default text form, no extensions),
    // signed with a 64-byte detached signature. Throws what signing throws.
    static NameResponse create(const QUrl& address, const PrivateKey& key);
    // The bytes a signature covers: the body's type identifier and Bix form.
    static QByteArray signedBytes(const NameResponseBody& body);
    // True when the signature verifies under at least one of the keys, tried
    // in the set's order; false for an empty set and for any malformed
    // signature. A key without key material throws when it is reached.
    bool isValid(const Set<PublicKey>& trustedKeys) const;
};

Q_DECLARE_METATYPE(NameResponse)
