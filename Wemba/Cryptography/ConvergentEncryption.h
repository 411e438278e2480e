#pragma once

#include "Wemba/Cryptography/ByteArray.h"

#include <QByteArray>

#include <utility>

class SymmetricKey;

// Encrypts content under a key derived from the content itself and a master
// key, so that equal content under the same master key gives equal
// ciphertext. Content of up to 0x1ffff bytes is encrypted in one piece;
// larger content in 0x20000-byte segments, in parallel on Qt's global thread
// pool. Immutable after construction; may be used from several threads.
class ConvergentEncryption {
public:
    static constexpr int segmentSize = 0x20000;
    static constexpr int tagBytes = 16;
    static constexpr int encryptedSegmentSize = segmentSize + tagBytes;

    // Throws "MasterKey has an illegal empty value" for an empty key.
    explicit ConvergentEncryption(const ByteArray& masterKey);
    explicit ConvergentEncryption(const SymmetricKey& masterKey);

    ByteArray getMasterKey() const { return _masterKey; }

    // Keccak-256 of the derivation prefix, the master key and the data.
    ByteArray encryptionKeyFor(const char* data, int length) const;

    // The content key (32 bytes, to be stored by the caller) and the
    // ciphertext. Throws "Can not encrypt empty plaintext".
    std::pair<QByteArray, QByteArray> encrypt(const QByteArray& plaintext) const;
    // The plaintext, or a null QByteArray when authentication fails.
    QByteArray decrypt(const QByteArray& contentKey, const QByteArray& ciphertext) const;

private:
    ByteArray encryptionKeyFor(const ByteArray& data) const;

    ByteArray _masterKey;
};
