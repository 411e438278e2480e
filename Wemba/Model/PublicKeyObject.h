#pragma once

#include "Wemba/Cryptography/PublicKey.h"
#include "Wemba/Model/Record.h"

// A public key as a record field: the 32 encoded bytes, or none.
#define PUBLIC_KEY_OBJECT_FIELDS(F) F(byteArray, QByteArray)

class PublicKeyObject : public Record<PublicKeyObject> {
    WEMBA_RECORD(PublicKeyObject, PUBLIC_KEY_OBJECT_FIELDS)

public:
    explicit PublicKeyObject(const QByteArray& byteArrayValue) { byteArray(byteArrayValue); }

    static PublicKeyObject fromPublicKey(const PublicKey& key);
    // Throws RuntimeException when the bytes are not a public key.
    PublicKey toPublicKey() const;
    bool isEmpty() const { return byteArray().isEmpty(); }

    bool operator==(const PublicKeyObject& other) const { return byteArray() == other.byteArray(); }
    bool operator!=(const PublicKeyObject& other) const { return !(*this == other); }
    bool operator==(const PublicKey& key) const { return byteArray() == key.encode(); }
    bool operator!=(const PublicKey& key) const { return !(*this == key); }
};

Q_DECLARE_METATYPE(PublicKeyObject)
