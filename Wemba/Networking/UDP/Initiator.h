#pragma once

#include "Wemba/Networking/Stream/Initiator.h"

namespace UDP {

// The dialling side of a uTP connection. A keepalive is asked for only by the
// keepalive timer of a stream connection; while the handshake is running it
// ends the attempt instead of sending anything.
class Initiator : public Stream::Initiator {
    Q_OBJECT
public:
    Initiator(std::unique_ptr<Stream::Socket, DelayedDestructor<Stream::Socket>> socket, const PrivateKey& own, const PeerKey& peer,
              bool connected, QObject* parent);

    void sendKeepalive() override;
};

} // namespace UDP
