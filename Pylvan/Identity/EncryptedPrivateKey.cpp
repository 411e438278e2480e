/*
 * Seals a private key under a passphrase and opens it again. The sealing constructor makes a salt,
 * derives a key from passphrase and salt, and encrypts the private key's bytes. privateKey repeats
 * the derivation with the stored salt and passes the result to open, which decrypts and compares
 * with the public key. toJson and fromJson carry the three stored parts without opening them, so
 * parts that do not belong together are noticed only in open.
 */
#include "Pylvan/Identity/EncryptedPrivateKey.h"

#include "Wemba/Cryptography/ByteFunctions.h"
#include "Wemba/Cryptography/KeyDerivation.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Util/Utilities.h"

#include <sodium.h>

namespace {

// These names belong to the stored JSON form; after a change, fromJson would no longer find the
// values in existing data.
const QString encryptedKeyName = QStringLiteral("encrypted_private_key");
const QString saltName = QStringLiteral("encrypted_private_key_salt");
const QString publicKeyName = QStringLiteral("public_key");

// Whether the 64 bytes are the key of the public key: the seed must give it,
// and the key must carry it as its second half.
bool keyMatches(const ByteArray& secretKey, const PublicKey& publicKey)
{
    const QByteArray expected = publicKey.encode();
    // The sizes are tested first because the code below reads 32 seed bytes at offset 0 and 32
    // public key bytes at offset 32 of the 64.
    if (secretKey.size() != crypto_sign_SECRETKEYBYTES || expected.size() != int(crypto_sign_PUBLICKEYBYTES))
        return false;
    ByteArray derivedSecret(crypto_sign_SECRETKEYBYTES);
    unsigned char derivedPublic[crypto_sign_PUBLICKEYBYTES];
    crypto_sign_seed_keypair(derivedPublic, derivedSecret.uchar(), secretKey.uchar());
    const auto* expectedBytes = reinterpret_cast<const unsigned char*>(expected.constData());
    // Both halves are compared, since a key with a good seed and an altered second half would pass
    // the first comparison alone.
    return sodium_memcmp(derivedPublic, expectedBytes, crypto_sign_PUBLICKEYBYTES) == 0
           && sodium_memcmp(secretKey.uchar() + crypto_sign_SEEDBYTES, expectedBytes, crypto_sign_PUBLICKEYBYTES) == 0;
}

} // namespace

EncryptedPrivateKey::EncryptedPrivateKey(const PrivateKey& privateKey, const QString& passphrase)
    : _publicKey(privateKey.publicKey())
{
    if (passphrase.isEmpty())
        throw RuntimeException(QStringLiteral("Empty passphrase given"), {}, HERE);
    // The salt has to be stored before makeKey runs, as privateKey later derives the same key from
    // this member.
    _salt = KeyDerivation::generateSalt();
    const SymmetricKey key = KeyDerivation::makeKey(passphrase, _salt);
    if (!key.isValid())
        throw RuntimeException(QStringLiteral("Could not derive a key from the passphrase"), {}, HERE);
    QByteArray plain = privateKey.key().toQByteArray();
    _encryptedPrivateKey = key.encrypt(plain);
    // This buffer holds the secret in clear, so it is overwritten before its memory is released.
    clearMemory(plain.data(), plain.size());
}

EncryptedPrivateKey::EncryptedPrivateKey(const QByteArray& encryptedPrivateKey, const QByteArray& salt,
                                         const PublicKey& publicKey)
    : _encryptedPrivateKey(encryptedPrivateKey), _salt(salt), _publicKey(publicKey)
{
}

PrivateKey EncryptedPrivateKey::privateKey(const QString& passphrase) const
{
    return open(KeyDerivation::makeKey(passphrase, _salt));
}

PrivateKey EncryptedPrivateKey::open(const SymmetricKey& key) const
{
    QByteArray plain = key.decrypt(_encryptedPrivateKey);
    // The bytes must be taken over before the next line overwrites plain.
    const ByteArray secretKey(plain);
    clearMemory(plain.data(), plain.size());
    // Built before the match test, so that a failed decryption is reported as a wrong size and not
    // as a key mismatch.
    PrivateKey opened(secretKey);
    if (!keyMatches(secretKey, _publicKey))
        throw RuntimeException(QStringLiteral("Decrypted private key does not match the public key"), {}, HERE);
    return opened;
}

QJsonObject EncryptedPrivateKey::toJson() const
{
    return QJsonObject{
        {encryptedKeyName, toBase64Url(_encryptedPrivateKey)},
        {saltName, _salt.toBase64Url()},
        {publicKeyName, _publicKey.encodeBase64()},
    };
}

EncryptedPrivateKey EncryptedPrivateKey::fromJson(const QJsonObject& json)
{
    const QByteArray encrypted = fromBase64Url(json.value(encryptedKeyName).toString());
    const QByteArray salt = fromBase64Url(json.value(saltName).toString());
    const PublicKey publicKey = PublicKey::fromBase64(json.value(publicKeyName).toString());
    return EncryptedPrivateKey(encrypted, salt, publicKey);
}

bool EncryptedPrivateKey::operator==(const EncryptedPrivateKey& other) const
{
    return _encryptedPrivateKey == other._encryptedPrivateKey && _salt == other._salt
           && _publicKey == other._publicKey;
}
