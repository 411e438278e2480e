#pragma once

#include "Wemba/Cryptography/ByteArray.h"
#include "Wemba/Cryptography/PublicKey.h"
#include "Wemba/Cryptography/Sponge.h"

#include <QByteArray>
#include <QString>

#include <new>
#include <optional>

// A device's 64-byte Ed25519 secret key (seed, then public key) with the
// Curve25519 secret derived from it. It signs, computes shared secrets, and
// seals and opens public-key boxes: a 24-byte nonce, then crypto_box_easy's
// 16-byte authenticator and ciphertext, 40 bytes more than the plaintext.
// Read-only after construction; clear() must not race with use. The public
// key is made once, at construction: every publicKey() and every copy of the
// key hands out the same PublicKey, so its Curve25519 form is converted at
// most once for the key's life.
class PrivateKey {
public:
    static constexpr int secretKeyBytes = 64;
    static constexpr int boxOverheadBytes = 40;

    // Throws RuntimeException "Invalid size for private key" unless 64 bytes.
    explicit PrivateKey(const ByteArray& secretKey);
    static PrivateKey fromBase64(const QString& text);
    static std::optional<PrivateKey> fromBase64(const QString& text, std::nothrow_t);
    // A fresh key pair whose public key text never begins with "-".
    static PrivateKey random();

    ByteArray key() const { return _secretKey; }
    // base64url of the 64 bytes, 86 characters.
    QString keyBase64() const;
    bool isValid() const { return _secretKey.size() == secretKeyBytes; }

    bool operator==(const PrivateKey& other) const { return _secretKey == other._secretKey; }
    bool operator!=(const PrivateKey& other) const { return !(*this == other); }
    bool operator<(const PrivateKey& other) const { return _secretKey < other._secretKey; }

    // Wipes both keys; the key is invalid from then on.
    void clear();

    PublicKey publicKey() const;
    // crypto_box_beforenm of the other's Curve25519 key and the own secret: 32 bytes
    // that the other side computes alike.
    ByteArray sharedSecret(const PublicKey& other) const;

    // A box from this key to the recipient.
    ByteArray encrypt(const PublicKey& recipient, const ByteArray& plaintext) const;
    QByteArray encrypt(const PublicKey& recipient, const QByteArray& plaintext) const;
    // Opens a box the sender made for this key. A box of exactly 40 bytes opens
    // to the empty plaintext; shorter ones and boxes that do not authenticate throw.
    ByteArray decrypt(const ByteArray& box, const PublicKey& sender) const;
    QByteArray decrypt(const QByteArray& box, const PublicKey& sender) const;
    // Boxes to and from the own public key.
    ByteArray encrypt(const ByteArray& plaintext) const;
    QByteArray encrypt(const QByteArray& plaintext) const;
    ByteArray decrypt(const ByteArray& box) const;
    QByteArray decrypt(const QByteArray& box) const;

    // The 64-byte detached Ed25519 signature of the message.
    ByteArray signDetached(const ByteArray& message) const;
    ByteArray signDetached(const QByteArray& message) const;
    // The 96-byte signed digest (signature, then the 32-byte digest squeezed
    // from the sponge's copy; the caller's sponge is not advanced).
    ByteArray sign(Sponge digest) const;
    ByteArray sign(const QByteArray& data) const;
    ByteArray sign(const ByteArray& data) const;

private:
    void requireValid() const;
    void requireSigningKey() const;
    ByteArray seal(const PublicKey& recipient, const unsigned char* plaintext, size_t length) const;
    ByteArray open(const unsigned char* box, size_t length, const PublicKey& sender) const;

    ByteArray _secretKey;
    ByteArray _cryptoSecret;
    PublicKey _publicKey;
};
