#pragma once

#include "Wemba/Cryptography/ConvergentEncryption.h"

#include <QByteArray>

#include <utility>

namespace EncryptedContentAddressed {

// Encrypts values convergently under one master key. A key of this store is
// 64 bytes: the content-addressed key of the ciphertext (bytes 0-31, where the
// ciphertext is stored) followed by the convergent key (bytes 32-63, which
// together with the master key decrypts it). Copies carry the same master key.
class Encoder {
public:
    // The result of one encryption.
    class Pair {
    public:
        // The convergent key and the ciphertext, as ConvergentEncryption gives them.
        explicit Pair(const std::pair<QByteArray, QByteArray>& encrypted);

        const QByteArray& convergentKey() const { return _convergentKey; }
        const QByteArray& ciphertext() const { return _ciphertext; }
        // The storage key followed by the convergent key.
        QByteArray keyFor(const QByteArray& storageKey) const;

    private:
        QByteArray _convergentKey;
        QByteArray _ciphertext;
    };

    static constexpr int keySize() { return 64; }
    static constexpr int storageKeySize() { return 32; }

    explicit Encoder(ConvergentEncryption encryption);

    // Throws "Can not encrypt empty plaintext" for an empty value.
    Pair encrypt(const QByteArray& plaintext) const;
    // The plaintext of a ciphertext under the convergent half of the key. A
    // key that is not 64 bytes is a caller's bug: it is logged and gives an
    // empty result. A ciphertext that fails authentication gives a null
    // array; a malformed segmented one throws "Invalid size of encrypted
    // segment".
    QByteArray decrypt(const QByteArray& key, const QByteArray& ciphertext) const;

private:
    ConvergentEncryption _encryption;
};

} // namespace EncryptedContentAddressed
