#pragma once

#include "Wemba/Cryptography/PrivateKey.h"
#include "Wemba/Cryptography/PublicKey.h"
#include "Wemba/Cryptography/SymmetricKey.h"

#include <QByteArray>
#include <QJsonObject>

#include <optional>

namespace Realm {

// A realm user's own Ed25519 key pair as the realm hands it to the user's
// devices: the 64-byte secret key sealed with SymmetricKey::encrypt (16 nonce
// bytes, the ciphertext, a 16-byte tag) and the public key in clear. The
// value never holds the secret key in plain form. Immutable; copy and read it
// on any thread.
//
// JSON form: {"encrypted_private_key": base64url without "=",
//             "public_key": base64url, 43 characters}.
class UserKey {
public:
    UserKey(const QByteArray& encryptedPrivateKey, const PublicKey& publicKey);

    // The user's secret key, opened with the key that sealed it. Anything
    // that does not open to 64 bytes, a wrong key included, throws
    // RuntimeException "Invalid size for private key".
    PrivateKey privateKey(const SymmetricKey& key) const;

    QJsonObject toJson() const;
    // No key for an empty object. Otherwise a missing or malformed
    // "public_key" throws RuntimeException "Invalid size byte array for
    // public key"; a missing "encrypted_private_key" reads as empty.
    static std::optional<UserKey> fromJson(const QJsonObject& json);

    const QByteArray& encryptedPrivateKey() const { return _encryptedPrivateKey; }
    const PublicKey& publicKey() const { return _publicKey; }

    bool operator==(const UserKey& other) const;
    bool operator!=(const UserKey& other) const { return !(*this == other); }
    // By the sealed bytes (unsigned, the shorter first on an equal prefix),
    // then by the public key.
    bool operator<(const UserKey& other) const;
    bool operator>(const UserKey& other) const { return other < *this; }

private:
    QByteArray _encryptedPrivateKey;
    PublicKey _publicKey;
};

// The compact JSON text of toJson(), for diagnostics; the caller frees it
// with delete[].
char* toString(const UserKey& key);

} // namespace Realm
