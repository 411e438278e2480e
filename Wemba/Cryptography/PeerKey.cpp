/*
 * Turns raw bytes or base64url text into a PeerKey by parsing a PublicKey and wrapping it; a
 * failed parse yields an empty optional.
 */
#include "Wemba/Cryptography/PeerKey.h"

std::optional<PeerKey> PeerKey::from(const QByteArray& bytes, std::nothrow_t)
{
    const std::optional<PublicKey> key = PublicKey::from(bytes, std::nothrow);
    if (!key)
        return std::nullopt;
    return PeerKey(*key);
}

std::optional<PeerKey> PeerKey::fromBase64(const QString& text, std::nothrow_t)
{
    const std::optional<PublicKey> key = PublicKey::fromBase64(text, std::nothrow);
    if (!key)
        return std::nullopt;
    return PeerKey(*key);
}
