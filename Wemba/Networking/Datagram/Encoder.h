#pragma once

#include "Wemba/Cryptography/AuthenticatedEncryption.h"
#include "Wemba/Cryptography/Sponge.h"

#include <QByteArray>

namespace Datagram {

// Seals single messages for transports that move whole messages (the HTTP
// tunnel, relay channels). A sealed packet is the nonce (fresh random bytes of
// the cipher's nonce size), the payload encrypted under the key and that
// nonce, and the 16-byte tag; no length, header or associated data. Packets
// are independent: nothing changes from one to the next.
class Encoder {
public:
    // The largest payload a packet may carry.
    static constexpr int maximumPayloadSize = 0x1000000;

    // The key is the first 32 output bytes of the sponge; the caller's sponge
    // does not advance.
    Encoder(Sponge sponge, AuthenticatedEncryption::Cipher cipher);

    // Throws RuntimeException "Can't encode oversized packet" for an empty
    // payload or one above maximumPayloadSize.
    QByteArray encode(const QByteArray& payload) const;

    const AuthenticatedEncryption& encryption() const { return _encryption; }

    // The cipher with its key squeezed from the sponge: what an encoder and
    // its decoder share.
    static AuthenticatedEncryption keyedFrom(Sponge& sponge, AuthenticatedEncryption::Cipher cipher);

private:
    AuthenticatedEncryption _encryption;
};

} // namespace Datagram
