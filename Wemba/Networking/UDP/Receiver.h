#pragma once

#include "Wemba/Networking/Stream/Receiver.h"

namespace UDP {

// The accepting side of a uTP connection. A keepalive is asked for only by the
// keepalive timer of a stream connection; while the handshake is running it
// ends the attempt instead of sending anything.
class Receiver : public Stream::Receiver {
    Q_OBJECT
public:
    Receiver(std::unique_ptr<Stream::Socket, DelayedDestructor<Stream::Socket>> socket, const PrivateKey& own, QObject* parent);

    void sendKeepalive() override;
};

} // namespace UDP
