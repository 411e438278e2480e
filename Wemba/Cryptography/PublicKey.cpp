/*
 * Holds a public key in a shared Inner, checks signatures with it and converts it to Curve25519 on
 * demand. Construction checks just the length; whether the bytes form a usable point comes out at
 * the first cryptoKey() or isValid() call. Encoding, comparison and hashing accept the null key,
 * whereas inner() throws for it. Digest verification rebuilds the sponge with signingDigest(), as
 * signing does, and compares its output with the signed 32 bytes.
 */
#include "Wemba/Cryptography/PublicKey.h"

#include "Wemba/Cryptography/PeerKey.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Util/PrettyPrint.h"
#include "Wemba/Util/Utilities.h"

#include <QHashFunctions>

#include <sodium.h>

#include <cstring>

namespace {
// A QVariant holding a key prints as the key's tag.
const bool keyFormattersRegistered = [] {
    PrettyPrint::registerFormatter(qMetaTypeId<PublicKey>(), PrettyPrint::Place::Key,
                                   [](const QVariant& value) { return value.value<PublicKey>().toTag(); });
    // Meta type ids belong to the exact type, so PeerKey needs its own entry although it derives
    // from PublicKey.
    PrettyPrint::registerFormatter(qMetaTypeId<PeerKey>(), PrettyPrint::Place::Key,
                                   [](const QVariant& value) { return value.value<PeerKey>().toTag(); });
    return true;
}();
} // namespace

// _cryptoKey gets its full 32 bytes here because the conversion writes straight into it.
PublicKey::Inner::Inner(const ByteArray& signatureKey) : _signatureKey(signatureKey), _cryptoKey(32u) {}

ByteArray PublicKey::Inner::cryptoKey()
{
    // The lock covers the conversion too, so threads sharing this Inner cannot read a half-written
    // key.
    std::lock_guard<std::mutex> lock(_mutex);
    if (_converted)
        return _cryptoKey;
    if (crypto_sign_ed25519_pk_to_curve25519(_cryptoKey.uchar(), _signatureKey.uchar()) != 0)
        throw RuntimeException("PublicKey: Could not convert ed25519 to curve25519", {}, HERE);
    _converted = true;
    return _cryptoKey;
}

PublicKey::PublicKey(const ByteArray& key)
{
    if (key.size() != keyBytes)
        throw RuntimeException("Could not construct PublicKey with wrong size",
                               {{"size", QString::number(key.size())}}, HERE);
    _inner = std::make_shared<Inner>(key);
}

PublicKey PublicKey::from(const ByteArray& bytes)
{
    // Checked ahead of the constructor's own test so that parsing reports its own message.
    if (bytes.size() != keyBytes)
        throw RuntimeException("Invalid size byte array for public key", {{"size", QString::number(bytes.size())}},
                               HERE);
    return PublicKey(bytes);
}

PublicKey PublicKey::from(const QByteArray& bytes)
{
    return from(ByteArray(bytes));
}

PublicKey PublicKey::fromBase64(const QString& text)
{
    return from(fromBase64Url(text));
}

std::optional<PublicKey> PublicKey::from(const QByteArray& bytes, std::nothrow_t)
{
    try {
        return from(bytes);
    } catch (const RuntimeException&) {
        return std::nullopt;
    }
}

std::optional<PublicKey> PublicKey::fromBase64(const QString& text, std::nothrow_t)
{
    try {
        return fromBase64(text);
    } catch (const RuntimeException&) {
        return std::nullopt;
    }
}

PublicKey::Inner& PublicKey::inner() const
{
    if (!_inner)
        throw RuntimeException("Could not perform operation on invalid PublicKey", {}, HERE);
    return *_inner;
}

bool PublicKey::isValid() const
{
    if (!_inner)
        return false;
    try {
        // Called for its effect: success caches the converted key, so a later cryptoKey() needs no
        // conversion.
        _inner->cryptoKey();
        return true;
    } catch (const RuntimeException&) {
        return false;
    }
}

QByteArray PublicKey::encode() const
{
    return _inner ? _inner->signatureKey().toQByteArray() : QByteArray();
}

QString PublicKey::encodeBase64() const
{
    return _inner ? toBase64Url(encode()) : QString();
}

QString PublicKey::toTag() const
{
    // Eight base64url characters carry 48 of the key's 256 bits, so a tag is for reading and not
    // for identity.
    return encodeBase64().left(tagCharacters);
}

bool PublicKey::operator==(const PublicKey& other) const
{
    // Settles copies of one key without comparing bytes, and also two null keys.
    if (_inner == other._inner)
        return true;
    if (!_inner || !other._inner)
        return false;
    return _inner->signatureKey() == other._inner->signatureKey();
}

bool PublicKey::operator<(const PublicKey& other) const
{
    // Nothing sorts before the null key, not even another null key, so this test must precede the
    // one on _inner.
    if (!other._inner)
        return false;
    if (!_inner)
        return true;
    return std::memcmp(_inner->signatureKey().uchar(), other._inner->signatureKey().uchar(), keyBytes) < 0;
}

ByteArray PublicKey::cryptoKey() const
{
    return inner().cryptoKey();
}

bool PublicKey::verifyDetached(const ByteArray& message, const ByteArray& signature) const
{
    // Tested before inner(), so a null key returns false for a wrong length and throws only for a
    // 64-byte signature.
    if (signature.size() != detachedSignatureBytes)
        return false;
    const Inner& key = inner();
    return crypto_sign_verify_detached(signature.uchar(), message.uchar(), message.size(),
                                       key.signatureKey().uchar())
           == 0;
}

bool PublicKey::verify(Sponge digest, const ByteArray& signedDigest) const
{
    return verifyDigest(digest, signedDigest);
}

bool PublicKey::verifyDigest(Sponge& digest, const ByteArray& signedDigest) const
{
    // Fetched before the size test, so here a null key throws whatever the signature's length.
    const Inner& key = inner();
    if (signedDigest.size() != signedDigestBytes)
        return false;
    unsigned char opened[Sponge::seedBytes];
    unsigned long long openedLength = 0;
    // Opening 96 bytes yields 96 - 64 = 32, which is why the size test must come first: opened has
    // no room for more.
    if (crypto_sign_open(opened, &openedLength, signedDigest.uchar(), signedDigest.size(),
                         key.signatureKey().uchar())
            != 0
        || openedLength != Sponge::seedBytes)
        return false;
    unsigned char expected[Sponge::seedBytes];
    // Squeezing advances the sponge, so a second check needs a fresh one.
    digest.squeeze(expected, sizeof expected);
    return std::memcmp(expected, opened, sizeof expected) == 0;
}

bool PublicKey::verify(Sponge digest, const QByteArray& signedDigest) const
{
    // The digest is squeezed where it is: a move would copy a state held
    // open into a new secure buffer.
    return verifyDigest(digest, ByteArray(signedDigest));
}

bool PublicKey::verifySignedMessage(const QByteArray& data, const ByteArray& signedDigest) const
{
    return verify(signingDigest(data), signedDigest);
}

bool PublicKey::verify(const QByteArray& data, const ByteArray& signature) const
{
    // The length alone picks the scheme: 96 bytes go to the digest check, 64 to the detached one,
    // and other lengths end as false.
    if (signature.size() == signedDigestBytes)
        return verifySignedMessage(data, signature);
    return verifyDetached(ByteArray(data), signature);
}

bool PublicKey::verify(const QByteArray& data, const QByteArray& signature) const
{
    return verify(data, ByteArray(signature));
}

Sponge PublicKey::signingDigest(const QByteArray& data)
{
    // Both overloads must give equal digests for equal bytes: PrivateKey can sign a ByteArray,
    // while verifySignedMessage() digests a QByteArray.
    Sponge sponge(QByteArray(Sponge::seedBytes, '\0'), false);
    sponge.absorb(data);
    return sponge;
}

Sponge PublicKey::signingDigest(const ByteArray& data)
{
    Sponge sponge(QByteArray(Sponge::seedBytes, '\0'), false);
    sponge.absorb(data.uchar(), static_cast<unsigned>(data.size()));
    return sponge;
}

uint qHash(const PublicKey& key, uint seed)
{
    // Hashes the key bytes and not the Inner pointer, so equal keys parsed separately land in the
    // same bucket.
    const QByteArray bytes = key.encode();
    return qHashBits(bytes.constData(), static_cast<size_t>(bytes.size()), 0) ^ seed;
}
