#pragma once

#include "Wemba/Networking/Datagram/Encoder.h"

#include <QByteArray>

namespace Web {

// Seals tunnel messages: the datagram seal of the message's image. A null
// message is sealed as an empty payload, which the sealer refuses.
class Encoder {
public:
    Encoder(Sponge sponge, AuthenticatedEncryption::Cipher cipher);

    // Throws RuntimeException "Can't encode oversized packet" for a null
    // message and for one whose image is over the sealer's limit.
    QByteArray encode(const QByteArray& message) const;

private:
    Datagram::Encoder _encoder;
};

} // namespace Web
