#pragma once

#include "Wemba/Model/Record.h"

// One reader's copy of a value in an EncryptedByteArray: the reader's encoded
// public key and the box sealed for it (24-byte nonce, then the value sealed,
// 40 bytes more than the value).
#define ADDRESSED_ENCRYPTED_BYTE_ARRAY_FIELDS(F) \
    F(targetPublicKey, QByteArray)              \
    F(encryptedData, QByteArray)

class AddressedEncryptedByteArray : public Record<AddressedEncryptedByteArray> {
    WEMBA_RECORD(AddressedEncryptedByteArray, ADDRESSED_ENCRYPTED_BYTE_ARRAY_FIELDS)

public:
    AddressedEncryptedByteArray(const QByteArray& targetPublicKeyValue, const QByteArray& encryptedDataValue)
    {
        targetPublicKey(targetPublicKeyValue);
        encryptedData(encryptedDataValue);
    }
};

Q_DECLARE_METATYPE(AddressedEncryptedByteArray)
