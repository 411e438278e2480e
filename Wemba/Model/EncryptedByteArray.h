#pragma once

#include "Wemba/Cryptography/PrivateKey.h"
#include "Wemba/Cryptography/PublicKey.h"
#include "Wemba/Model/AddressedEncryptedByteArray.h"
#include "Wemba/Model/PublicKeyObject.h"
#include "Wemba/Model/Record.h"
#include "Wemba/Model/Set.h"

// One value encrypted separately for several readers: one box per reader,
// sealed by the creator's private key, and the creator's public key, which
// every reader needs to open its box.
#define ENCRYPTED_BYTE_ARRAY_FIELDS(F)                          \
    F(encryptedDatas, Set<AddressedEncryptedByteArray>)         \
    F(creatorPublicKey, PublicKeyObject)

class EncryptedByteArray : public Record<EncryptedByteArray> {
    WEMBA_RECORD(EncryptedByteArray, ENCRYPTED_BYTE_ARRAY_FIELDS)

public:
    EncryptedByteArray(const Set<AddressedEncryptedByteArray>& encryptedDatasValue,
                       const PublicKeyObject& creatorPublicKeyValue)
    {
        encryptedDatas(encryptedDatasValue);
        creatorPublicKey(creatorPublicKeyValue);
    }

    // Encrypts the value for every reader (a fresh box each) and replaces the
    // contents. Throws what PrivateKey::encrypt throws, and then leaves the record as it was.
    void setValue(const QByteArray& value, const PrivateKey& creator, const Set<PublicKey>& readers);
    // The value opened with the reader's key. Throws for a missing or malformed
    // creator key and for a box that does not open; an Error line and empty
    // bytes when nothing is addressed to the reader.
    QByteArray decrypted(const PrivateKey& reader) const;
    // The readers' keys; malformed and duplicate ones are logged and left out.
    Set<PublicKey> publicKeys() const;
    bool hasKey(const PublicKey& key) const;
    // Every element has a reader key that decodes and a non-empty box.
    bool isValid() const;
    // No element (the creator key does not count).
    bool isEmpty() const { return encryptedDatas().isEmpty(); }
};

Q_DECLARE_METATYPE(EncryptedByteArray)
