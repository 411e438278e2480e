#pragma once

#include "Wemba/Networking/PacketConnector.h"

#include <QHostAddress>

class NameClient;

namespace RPC {
class Hub;
}

namespace UDP {

class Listener;

// Turns a "udp" URL into a uTP connection attempt from the listener's
// socket. A URL whose path is "/host/port" names the peer's public address:
// unless it is this device's own public address (then the peer shares it and
// is dialled at the URL's host and port), that address is dialled. A URL
// with any other path, with a host or path part that is no IP address, or
// without a port makes no attempt. A URL without a path whose host is not
// public goes through hole punching (Puncher) when punching is on, unless
// the caller asks for a direct attempt.
class Connector : public Packet::Connector {
public:
    // punching: attempts to private hosts may go through hole punching.
    Connector(Listener& listener, RPC::Hub& hub, const NameClient& names, bool punching);

    std::unique_ptr<Packet::Connecting, DelayedDestructor<Packet::Connecting>> connectTo(const QUrl& url,
                                                                                         const PeerKey& peer,
                                                                                         QObject* parent) override;
    // direct: never through hole punching.
    std::unique_ptr<Packet::Connecting, DelayedDestructor<Packet::Connecting>> connectTo(const QUrl& url,
                                                                                         const PeerKey& peer,
                                                                                         bool direct, QObject* parent);

private:
    std::unique_ptr<Packet::Connecting, DelayedDestructor<Packet::Connecting>> connectDirectly(
        const QHostAddress& address, int port, const PeerKey& peer, QObject* parent);

    Listener& _listener;
    RPC::Hub& _hub;
    const NameClient& _names;
    bool _punching;
};

} // namespace UDP
