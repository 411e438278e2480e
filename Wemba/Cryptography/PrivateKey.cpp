/*
 * Signs, seals and opens data with one Ed25519 secret key and the Curve25519 secret that the
 * constructor derives from it. The encrypt and decrypt overloads all end in seal() or open(), and
 * the digest signatures in sign(Sponge). Box operations check the key through requireValid() and
 * signatures through requireSigningKey(), so both throw once clear() has run. Failures of size,
 * conversion or authentication surface as RuntimeException.
 */
#include "Wemba/Cryptography/PrivateKey.h"

#include "Wemba/Cryptography/EntropyPool.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Util/Utilities.h"

#include <sodium.h>

namespace {
constexpr int nonceBytes = crypto_box_NONCEBYTES;
// 24 nonce bytes and a 16-byte authenticator make 40; a mismatch with the header's constant stops
// the build.
static_assert(nonceBytes + crypto_box_MACBYTES == PrivateKey::boxOverheadBytes, "box layout");
} // namespace

PrivateKey::PrivateKey(const ByteArray& secretKey) : _secretKey(secretKey)
{
    // The length is checked before any libsodium call, because those read 64 bytes without knowing
    // the buffer's size.
    if (_secretKey.size() != secretKeyBytes)
        throw RuntimeException("Invalid size for private key", {{"size", QString::number(secretKey.size())}}, HERE);
    _cryptoSecret = ByteArray(crypto_box_SECRETKEYBYTES);
    // libsodium hashes the 32-byte seed half and clamps the result, which gives the secret that
    // matches the converted public key.
    if (crypto_sign_ed25519_sk_to_curve25519(_cryptoSecret.uchar(), _secretKey.uchar()) != 0)
        throw RuntimeException("Could not convert private key to curve25519", {}, HERE);
    ByteArray publicKey(crypto_sign_PUBLICKEYBYTES);
    // Copies the last 32 bytes of the secret key; the public half is not recomputed from the seed.
    crypto_sign_ed25519_sk_to_pk(publicKey.uchar(), _secretKey.uchar());
    _publicKey = PublicKey(publicKey);
}

PrivateKey PrivateKey::fromBase64(const QString& text)
{
    return PrivateKey(ByteArray(fromBase64Url(text)));
}

std::optional<PrivateKey> PrivateKey::fromBase64(const QString& text, std::nothrow_t)
{
    // Only RuntimeException becomes an empty result; any other exception still reaches the caller.
    try {
        return fromBase64(text);
    } catch (const RuntimeException&) {
        return std::nullopt;
    }
}

PrivateKey PrivateKey::random()
{
    // First bytes 248 to 251 are rejected, since 248 >> 2 and 251 >> 2 are both 62. That is 1 draw
    // in 64, so the loop seldom repeats.
    for (;;) {
        ByteArray seed(crypto_sign_SEEDBYTES);
        EntropyPool::randomBytes(seed.uchar(), static_cast<unsigned>(seed.size()));
        unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
        ByteArray secretKey(crypto_sign_SECRETKEYBYTES);
        crypto_sign_seed_keypair(publicKey, secretKey.uchar(), seed.uchar());
        // The base64url text begins with "-" (value 62) when the top six bits
        // of the first byte are 62; such a pair is drawn again.
        if ((publicKey[0] >> 2) != 62)
            return PrivateKey(secretKey);
    }
}

QString PrivateKey::keyBase64() const
{
    return _secretKey.toBase64Url();
}

void PrivateKey::clear()
{
    // An empty _secretKey has size 0, which turns isValid() false. PublicKeys handed out earlier
    // hold their own reference and go on working.
    _secretKey = ByteArray();
    _cryptoSecret = ByteArray();
    _publicKey.clear();
}

void PrivateKey::requireValid() const
{
    if (!isValid())
        throw RuntimeException("PrivateKey state is invalid", {}, HERE);
}

void PrivateKey::requireSigningKey() const
{
    if (_secretKey.size() != crypto_sign_SECRETKEYBYTES)
        throw RuntimeException("private signature key size is not equal to crypto_sign_SECRETKEYBYTES", {}, HERE);
}

PublicKey PrivateKey::publicKey() const
{
    if (!isValid())
        throw RuntimeException("Could not convert invalid private key into public key", {}, HERE);
    return _publicKey;
}

ByteArray PrivateKey::sharedSecret(const PublicKey& other) const
{
    requireValid();
    const ByteArray otherKey = other.cryptoKey();
    ByteArray secret(crypto_box_BEFORENMBYTES);
    // Fails when the other key is a low-order point, whose product with the secret would be all
    // zeros.
    if (crypto_box_beforenm(secret.uchar(), otherKey.uchar(), _cryptoSecret.uchar()) != 0)
        throw RuntimeException("Could not create shared secret", {}, HERE);
    return secret;
}

ByteArray PrivateKey::seal(const PublicKey& recipient, const unsigned char* plaintext, size_t length) const
{
    requireValid();
    const ByteArray recipientKey = recipient.cryptoKey();
    // A 5-byte plaintext makes a 45-byte box: nonce in bytes 0 to 23, authenticator in 24 to 39,
    // ciphertext in 40 to 44.
    ByteArray box(static_cast<unsigned>(length + boxOverheadBytes));
    // Each box needs a fresh nonce: reusing one between the same two keys would expose relations
    // between plaintexts. It must be in place before crypto_box_easy reads it.
    EntropyPool::randomBytes(box.uchar(), nonceBytes);
    if (crypto_box_easy(box.uchar() + nonceBytes, plaintext, length, box.uchar(), recipientKey.uchar(),
                        _cryptoSecret.uchar())
        != 0)
        throw RuntimeException("Could not encrypt", {}, HERE);
    return box;
}

ByteArray PrivateKey::open(const unsigned char* box, size_t length, const PublicKey& sender) const
{
    requireValid();
    // A box of exactly the overhead holds the empty plaintext.
    if (length < static_cast<size_t>(boxOverheadBytes))
        throw RuntimeException("box is too small for encrypted data", {{"size", QString::number(length)}}, HERE);
    const ByteArray senderKey = sender.cryptoKey();
    // The size check above keeps this subtraction from wrapping; a 45-byte box gives 5 bytes.
    ByteArray plaintext(static_cast<unsigned>(length - boxOverheadBytes));
    // libsodium writes nothing for an empty plaintext, but wants a valid pointer.
    unsigned char empty = 0;
    unsigned char* out = plaintext.isEmpty() ? &empty : plaintext.uchar();
    // The length passed covers authenticator and ciphertext, 21 for a 45-byte box.
    if (crypto_box_open_easy(out, box + nonceBytes, length - nonceBytes, box, senderKey.uchar(),
                             _cryptoSecret.uchar())
        != 0)
        throw RuntimeException("Could not decrypt message", {}, HERE);
    return plaintext;
}

ByteArray PrivateKey::encrypt(const PublicKey& recipient, const ByteArray& plaintext) const
{
    return seal(recipient, plaintext.uchar(), plaintext.size());
}

QByteArray PrivateKey::encrypt(const PublicKey& recipient, const QByteArray& plaintext) const
{
    return seal(recipient, reinterpret_cast<const unsigned char*>(plaintext.constData()),
                static_cast<size_t>(plaintext.size()))
        .toQByteArray();
}

ByteArray PrivateKey::decrypt(const ByteArray& box, const PublicKey& sender) const
{
    return open(box.uchar(), box.size(), sender);
}

QByteArray PrivateKey::decrypt(const QByteArray& box, const PublicKey& sender) const
{
    const ByteArray plaintext =
        open(reinterpret_cast<const unsigned char*>(box.constData()), static_cast<size_t>(box.size()), sender);
    // An empty plaintext comes back as an empty but non-null QByteArray, so isNull() does not
    // mistake it for no data.
    return plaintext.isEmpty() ? QByteArray("") : plaintext.toQByteArray();
}

ByteArray PrivateKey::encrypt(const ByteArray& plaintext) const
{
    // publicKey() throws first if the key is invalid. Being sender and recipient at once, the same
    // private key opens the box again.
    return encrypt(publicKey(), plaintext);
}

QByteArray PrivateKey::encrypt(const QByteArray& plaintext) const
{
    return encrypt(publicKey(), plaintext);
}

ByteArray PrivateKey::decrypt(const ByteArray& box) const
{
    return decrypt(box, publicKey());
}

QByteArray PrivateKey::decrypt(const QByteArray& box) const
{
    return decrypt(box, publicKey());
}

ByteArray PrivateKey::signDetached(const ByteArray& message) const
{
    requireSigningKey();
    ByteArray signature(crypto_sign_BYTES);
    // The length output is not needed, as an Ed25519 signature has a fixed 64 bytes.
    crypto_sign_detached(signature.uchar(), nullptr, message.uchar(), message.size(), _secretKey.uchar());
    return signature;
}

ByteArray PrivateKey::signDetached(const QByteArray& message) const
{
    return signDetached(ByteArray(message));
}

ByteArray PrivateKey::sign(Sponge digest) const
{
    requireSigningKey();
    unsigned char message[Sponge::seedBytes];
    digest.squeeze(message, sizeof message);
    // crypto_sign writes the signature and then the message, 64 + 32 = 96 bytes, the length
    // PublicKey::verifyDigest() insists on.
    ByteArray signedDigest(crypto_sign_BYTES + sizeof message);
    unsigned long long length = 0;
    crypto_sign(signedDigest.uchar(), &length, message, sizeof message, _secretKey.uchar());
    return signedDigest;
}

ByteArray PrivateKey::sign(const QByteArray& data) const
{
    // Signer and verifier take the digest from the same PublicKey functions, so a change there
    // invalidates signatures already made.
    return sign(PublicKey::signingDigest(data));
}

ByteArray PrivateKey::sign(const ByteArray& data) const
{
    return sign(PublicKey::signingDigest(data));
}
