#pragma once

#include "Wemba/Cryptography/ByteArray.h"
#include "Wemba/Cryptography/PeerKey.h"
#include "Wemba/Cryptography/PrivateKey.h"

#include <QJsonObject>

namespace Realm {

// Binds one device to a realm user: the device's peer key, the user key's
// detached Ed25519 signature over the peer key's 32 raw bytes (the user
// signature), and the device key's detached signature over those 64
// signature bytes (the public-key signature). Whoever knows the user's public
// key can check both. A device key of the older form carries the peer key
// alone, with both signatures empty; it cannot be verified. Immutable; copy
// and read it on any thread.
//
// JSON form: {"peer_key": base64url, 43 characters, "user_signature" and
//             "public_key_signature": base64url without "=", "" when empty}.
class DeviceKey {
public:
    // Signs the device key's public key with the user key, and that
    // signature with the device key.
    DeviceKey(const PrivateKey& deviceKey, const PrivateKey& userKey);
    // The three parts as they are, unchecked.
    DeviceKey(const PublicKey& peerKey, const ByteArray& userSignature, const ByteArray& publicKeySignature);
    // A key of the older form: no signatures.
    explicit DeviceKey(const PeerKey& peerKey);
    // A missing or malformed "peer_key" throws RuntimeException "Invalid size
    // byte array for public key". Missing signatures read as empty; their
    // lengths are not checked (verify refuses a wrong one).
    explicit DeviceKey(const QJsonObject& json);
    static DeviceKey fromJson(const QJsonObject& json);

    QJsonObject toJson() const;

    // True when the user signature is the user key's signature over the peer
    // key and the public-key signature the peer key's over the user
    // signature. A key of the older form throws RuntimeException "V1 Format,
    // verification not supported".
    bool verify(const PublicKey& userPublicKey) const;

    const PeerKey& peerKey() const { return _peerKey; }
    const ByteArray& userSignature() const { return _userSignature; }
    const ByteArray& publicKeySignature() const { return _publicKeySignature; }

    bool operator==(const DeviceKey& other) const;
    bool operator!=(const DeviceKey& other) const { return !(*this == other); }
    // By peer key, then user signature, then public-key signature.
    bool operator<(const DeviceKey& other) const;

private:
    PeerKey _peerKey;
    ByteArray _userSignature;
    ByteArray _publicKeySignature;
};

// The seed, xor qHashBits of the peer key's bytes (seed 0) and of each
// signature (with the seed): consistent with operator==, for Set<DeviceKey>.
uint qHash(const DeviceKey& key, uint seed = 0);

// The compact JSON text of toJson(), for diagnostics; the caller frees it
// with delete[].
char* toString(const DeviceKey& key);

} // namespace Realm
