#pragma once

#include "Wemba/Cryptography/ByteArray.h"
#include "Wemba/Cryptography/PrivateKey.h"
#include "Wemba/Cryptography/PublicKey.h"
#include "Wemba/Cryptography/SymmetricKey.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

// An Ed25519 private key sealed under a passphrase, with the salt of the key
// derivation and the matching public key in clear. The sealing key is
// Argon2i 1.3 (6 passes, 128 MiB) of the passphrase's UTF-8 bytes and the
// salt; the sealed form is 16 nonce bytes, the 64 key bytes encrypted and a
// 16-byte tag. Those costs are part of the format: a value made with others
// does not open. A plain value, usable on any thread; every seal and every
// opening runs one full derivation on the calling thread.
//
// JSON form: "encrypted_private_key" (128 characters), "encrypted_private_key_salt"
// (22) and "public_key" (43), all base64url without "=".
class EncryptedPrivateKey {
public:
    // Seals the key under the passphrase with a fresh salt and nonce. Throws
    // RuntimeException "Empty passphrase given" for an empty passphrase,
    // which would make a value no one can open, and when the derivation
    // fails.
    EncryptedPrivateKey(const PrivateKey& privateKey, const QString& passphrase);
    // The three parts as they are, unchecked.
    EncryptedPrivateKey(const QByteArray& encryptedPrivateKey, const QByteArray& salt, const PublicKey& publicKey);

    // The key sealed in the value. Throws RuntimeException "Invalid size for
    // private key" when it does not open (a wrong or empty passphrase, an
    // altered or truncated value, a short salt), and "Decrypted private key
    // does not match the public key" when what opens is not the key of
    // publicKey.
    PrivateKey privateKey(const QString& passphrase) const;
    // The same with the key already derived from the passphrase and salt().
    PrivateKey open(const SymmetricKey& key) const;

    QJsonObject toJson() const;
    // The value of the JSON form; other keys are ignored. A missing or
    // malformed "public_key" throws RuntimeException "Invalid size byte array
    // for public key"; the two other values are decoded leniently and only
    // opening shows what is wrong with them.
    static EncryptedPrivateKey fromJson(const QJsonObject& json);

    const QByteArray& encryptedPrivateKey() const { return _encryptedPrivateKey; }
    const ByteArray& salt() const { return _salt; }
    const PublicKey& publicKey() const { return _publicKey; }

    bool operator==(const EncryptedPrivateKey& other) const;
    bool operator!=(const EncryptedPrivateKey& other) const { return !(*this == other); }

private:
    QByteArray _encryptedPrivateKey;
    ByteArray _salt;
    PublicKey _publicKey;
};
