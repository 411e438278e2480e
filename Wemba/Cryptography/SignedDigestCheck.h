#pragma once

#include "Wemba/Cryptography/ByteArray.h"
#include "Wemba/Cryptography/PublicKey.h"
#include "Wemba/Cryptography/Sponge.h"

#include <QByteArray>

#include <cstring>

// The check of a 96-byte signed digest (a 64-byte signature followed by the
// 32 bytes it signs) against the 32 bytes the checker squeezed from its own
// digest of public data: the bytes must be those, and the signature of them
// valid under the key. The same answer as opening the signed digest whole.
inline bool signedDigestMatches(const PublicKey& key, const unsigned char (&expected)[Sponge::seedBytes],
                                const QByteArray& signedDigest)
{
    constexpr int signatureBytes = PublicKey::signedDigestBytes - Sponge::seedBytes;
    if (signedDigest.size() != PublicKey::signedDigestBytes)
        return false;
    const auto* bytes = reinterpret_cast<const unsigned char*>(signedDigest.constData());
    const ByteArray signedBytes(bytes + signatureBytes, unsigned(Sponge::seedBytes));
    return std::memcmp(expected, signedBytes.uchar(), sizeof expected) == 0
           && key.verifyDetached(signedBytes, ByteArray(bytes, unsigned(signatureBytes)));
}
