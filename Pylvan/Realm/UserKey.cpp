/*
 * Pairs a sealed secret key with its public key and moves the pair to and from JSON, opening the
 * sealed half only on request. toJson and fromJson share the two field names below, so a change of
 * either name affects both directions.
 */
#include "Pylvan/Realm/UserKey.h"

#include "Wemba/Util/Utilities.h"

#include <algorithm>

namespace {

const QString encryptedPrivateKeyName = QStringLiteral("encrypted_private_key");
const QString userPublicKeyName = QStringLiteral("public_key");

// Compares as unsigned so that byte 0x80 sorts after 0x7f; as a signed char it would be -128 and
// sort before 127.
bool bytesLess(const QByteArray& a, const QByteArray& b)
{
    return std::lexicographical_compare(
        reinterpret_cast<const unsigned char*>(a.constData()),
        reinterpret_cast<const unsigned char*>(a.constData()) + a.size(),
        reinterpret_cast<const unsigned char*>(b.constData()),
        reinterpret_cast<const unsigned char*>(b.constData()) + b.size());
}

} // namespace

Realm::UserKey::UserKey(const QByteArray& encryptedPrivateKey, const PublicKey& publicKey)
    : _encryptedPrivateKey(encryptedPrivateKey), _publicKey(publicKey)
{
}

PrivateKey Realm::UserKey::privateKey(const SymmetricKey& key) const
{
    // A wrong key, an invalid key or a bad tag all open to a null array,
    // which the size check of PrivateKey refuses.
    return PrivateKey(ByteArray(key.decrypt(_encryptedPrivateKey)));
}

QJsonObject Realm::UserKey::toJson() const
{
    return QJsonObject{{encryptedPrivateKeyName, toBase64Url(_encryptedPrivateKey)},
                       {userPublicKeyName, _publicKey.encodeBase64()}};
}

std::optional<Realm::UserKey> Realm::UserKey::fromJson(const QJsonObject& json)
{
    // Only an object with no members means "no key". One that holds just an unrelated member goes
    // on and throws at the public key.
    if (json.isEmpty())
        return std::nullopt;
    const PublicKey publicKey = PublicKey::fromBase64(json.value(userPublicKeyName).toString());
    return UserKey(fromBase64Url(json.value(encryptedPrivateKeyName).toString()), publicKey);
}

bool Realm::UserKey::operator==(const UserKey& other) const
{
    return _encryptedPrivateKey == other._encryptedPrivateKey && _publicKey == other._publicKey;
}

bool Realm::UserKey::operator<(const UserKey& other) const
{
    if (_encryptedPrivateKey != other._encryptedPrivateKey)
        return bytesLess(_encryptedPrivateKey, other._encryptedPrivateKey);
    return _publicKey < other._publicKey;
}

char* Realm::toString(const UserKey& key)
{
    return ::toString(key.toJson());
}
