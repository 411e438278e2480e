#pragma once

#include "Wemba/Networking/Stream/Initiator.h"

#include <QHostAddress>

namespace UDP {

class Listener;

// The dialling side of a uTP connection. A keepalive is asked for only by the
// keepalive timer of a stream connection; while the handshake is running it
// ends the attempt instead of sending anything.
class Initiator : public Stream::Initiator {
    Q_OBJECT
public:
    Initiator(std::unique_ptr<Stream::Socket, DelayedDestructor<Stream::Socket>> socket, const PrivateKey& own, const PeerKey& peer,
              bool connected, QObject* parent);

    // A uTP connection from the listener's socket to (address, port) whose
    // handshake must prove peer; null for an address that is neither IPv4
    // nor IPv6.
    static std::unique_ptr<Initiator, DelayedDestructor<Initiator>> dial(Listener& listener, const QHostAddress& address,
                                                                        quint16 port, const PrivateKey& own,
                                                                        const PeerKey& peer, QObject* parent);

    void sendKeepalive() override;
};

} // namespace UDP
