/*
 * Builds, checks, serializes and orders the signature chain that ties a device to a user. The
 * signing constructor makes the chain from two private keys, while the JSON and three-part
 * constructors store signatures unchecked, so a loaded key proves nothing until verify has walked
 * the chain with the user's public key. Equality, ordering and hashing all work on the same three
 * fields.
 */
#include "Pylvan/Realm/DeviceKey.h"

#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Util/Utilities.h"

#include <QHashFunctions>

namespace {

const QString peerKeyName = QStringLiteral("peer_key");
const QString userSignatureName = QStringLiteral("user_signature");
const QString publicKeySignatureName = QStringLiteral("public_key_signature");

ByteArray signatureFromJson(const QJsonObject& json, const QString& name)
{
    return ByteArray(fromBase64Url(json.value(name).toString()));
}

} // namespace

// The initializers build on each other: the user signature needs _peerKey and the device's
// signature needs _userSignature. Members initialize in declaration order, so reordering the
// fields in the class would sign an unconstructed value.
Realm::DeviceKey::DeviceKey(const PrivateKey& deviceKey, const PrivateKey& userKey)
    : _peerKey(deviceKey.publicKey()), _userSignature(userKey.signDetached(_peerKey.encode())),
      _publicKeySignature(deviceKey.signDetached(_userSignature))
{
}

Realm::DeviceKey::DeviceKey(const PublicKey& peerKey, const ByteArray& userSignature,
                            const ByteArray& publicKeySignature)
    : _peerKey(peerKey), _userSignature(userSignature), _publicKeySignature(publicKeySignature)
{
}

Realm::DeviceKey::DeviceKey(const PeerKey& peerKey) : _peerKey(peerKey) {}

Realm::DeviceKey::DeviceKey(const QJsonObject& json)
    : _peerKey(PublicKey::fromBase64(json.value(peerKeyName).toString())),
      _userSignature(signatureFromJson(json, userSignatureName)),
      _publicKeySignature(signatureFromJson(json, publicKeySignatureName))
{
}

Realm::DeviceKey Realm::DeviceKey::fromJson(const QJsonObject& json)
{
    return DeviceKey(json);
}

QJsonObject Realm::DeviceKey::toJson() const
{
    return QJsonObject{{peerKeyName, _peerKey.encodeBase64()},
                       {userSignatureName, _userSignature.toBase64Url()},
                       {publicKeySignatureName, _publicKeySignature.toBase64Url()}};
}

bool Realm::DeviceKey::verify(const PublicKey& userPublicKey) const
{
    // An empty user signature alone marks the older form; a key with a user signature but no
    // public-key signature goes on to the checks below.
    if (_userSignature.isEmpty())
        throw RuntimeException("V1 Format, verification not supported", {}, HERE);
    if (!userPublicKey.verify(_peerKey.encode(), _userSignature))
        return false;
    return _peerKey.verify(_userSignature.toQByteArray(), _publicKeySignature);
}

bool Realm::DeviceKey::operator==(const DeviceKey& other) const
{
    return _peerKey == other._peerKey && _userSignature == other._userSignature
           && _publicKeySignature == other._publicKeySignature;
}

bool Realm::DeviceKey::operator<(const DeviceKey& other) const
{
    if (_peerKey != other._peerKey)
        return _peerKey < other._peerKey;
    if (_userSignature != other._userSignature)
        return _userSignature < other._userSignature;
    return _publicKeySignature < other._publicKeySignature;
}

uint Realm::qHash(const DeviceKey& key, uint seed)
{
    // Kept in a local so that the pointer and the size below refer to one live array. For a key of
    // the older form the two empty signatures hash alike and cancel under xor, leaving the seed
    // xor the peer key's hash.
    const QByteArray peer = key.peerKey().encode();
    return seed ^ ::qHashBits(peer.constData(), size_t(peer.size()), 0)
           ^ ::qHashBits(key.userSignature().schar(), key.userSignature().size(), seed)
           ^ ::qHashBits(key.publicKeySignature().schar(), key.publicKeySignature().size(), seed);
}

char* Realm::toString(const DeviceKey& key)
{
    return ::toString(key.toJson());
}
