#pragma once

#include "Wemba/Cryptography/AuthenticatedEncryption.h"
#include "Wemba/Cryptography/Sponge.h"

#include <QByteArray>

namespace Datagram {

// Opens the packets of a Datagram::Encoder whose sponge was in the same state,
// with the same cipher.
class Decoder {
public:
    Decoder(Sponge sponge, AuthenticatedEncryption::Cipher cipher);

    // The payload. Throws RuntimeException "Undersized datagram" for a packet
    // shorter than nonce and tag, and "Couldn't decrypt data" for one that
    // fails authentication.
    QByteArray decode(const QByteArray& packet) const;

private:
    AuthenticatedEncryption _encryption;
};

} // namespace Datagram
