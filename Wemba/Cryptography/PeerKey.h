#pragma once

#include "Wemba/Cryptography/PublicKey.h"

// A public key in its role as the name of a device on the network: the key of
// connections, RPC handlers, peer tables and hash maps. Same bytes, text,
// order, equality and hash as its PublicKey.
class PeerKey : public PublicKey {
public:
    PeerKey() = default;
    PeerKey(const PublicKey& key) : PublicKey(key) {}

    // Empty unless the bytes are a 32-byte key.
    static std::optional<PeerKey> from(const QByteArray& bytes, std::nothrow_t);
    static std::optional<PeerKey> fromBase64(const QString& text, std::nothrow_t);
};

Q_DECLARE_METATYPE(PeerKey)
