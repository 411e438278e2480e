#pragma once

#include "Wemba/Cryptography/ByteArray.h"
#include "Wemba/Cryptography/Sponge.h"

#include <QByteArray>
#include <QMetaType>
#include <QString>

#include <memory>
#include <mutex>
#include <new>
#include <optional>

// A device's 32-byte Ed25519 public key. It verifies signatures, and gives the
// Curve25519 key that boxes and shared secrets need, converted once on first
// use. A handle: copies share one Inner, and with it the converted key. The
// default key is the null key. Usable from any thread.
class PublicKey {
public:
    static constexpr int keyBytes = 32;
    static constexpr int signedDigestBytes = 96;
    static constexpr int detachedSignatureBytes = 64;
    static constexpr int tagCharacters = 8;

    class Inner {
    public:
        explicit Inner(const ByteArray& signatureKey);
        const ByteArray& signatureKey() const { return _signatureKey; }
        // The Curve25519 key; throws RuntimeException when the conversion fails
        // (and tries again on the next call).
        ByteArray cryptoKey();

    private:
        ByteArray _signatureKey;
        ByteArray _cryptoKey;
        std::mutex _mutex;
        bool _converted = false;
    };

    PublicKey() = default;
    // Throws RuntimeException unless the key has 32 bytes.
    explicit PublicKey(const ByteArray& key);

    // Throw RuntimeException "Invalid size byte array for public key" unless 32 bytes.
    static PublicKey from(const ByteArray& bytes);
    static PublicKey from(const QByteArray& bytes);
    static PublicKey fromBase64(const QString& text);
    static std::optional<PublicKey> from(const QByteArray& bytes, std::nothrow_t);
    static std::optional<PublicKey> fromBase64(const QString& text, std::nothrow_t);

    void clear() { _inner.reset(); }
    bool isNull() const { return !_inner; }
    // Not null, and a point that converts to Curve25519.
    bool isValid() const;

    // The 32 bytes; empty for the null key.
    QByteArray encode() const;
    // base64url of the 32 bytes, 43 characters; empty for the null key.
    QString encodeBase64() const;
    // The first 8 characters of encodeBase64(); log lines name peers by it.
    QString toTag() const;

    bool operator==(const PublicKey& other) const;
    bool operator!=(const PublicKey& other) const { return !(*this == other); }
    // The null key first, then by unsigned bytes.
    bool operator<(const PublicKey& other) const;

    ByteArray cryptoKey() const;

    // False unless the signature has 64 bytes.
    bool verifyDetached(const ByteArray& message, const ByteArray& signature) const;
    // Checks a 96-byte signed digest against 32 bytes squeezed from the sponge's copy.
    bool verify(Sponge digest, const ByteArray& signedDigest) const;
    bool verify(Sponge digest, const QByteArray& signedDigest) const;
    bool verifySignedMessage(const QByteArray& data, const ByteArray& signedDigest) const;
    // A 96-byte signature is a signed digest of the data, any other a detached signature.
    bool verify(const QByteArray& data, const ByteArray& signature) const;
    bool verify(const QByteArray& data, const QByteArray& signature) const;

    // The sponge of the signing digest of one byte string: 32 zero bytes as seed, then the data.
    static Sponge signingDigest(const QByteArray& data);
    static Sponge signingDigest(const ByteArray& data);

protected:
    Inner& inner() const;

private:
    // verify(Sponge, ...) on the caller's sponge, which it squeezes.
    bool verifyDigest(Sponge& digest, const ByteArray& signedDigest) const;

    std::shared_ptr<Inner> _inner;
};

uint qHash(const PublicKey& key, uint seed = 0);

Q_DECLARE_METATYPE(PublicKey)
