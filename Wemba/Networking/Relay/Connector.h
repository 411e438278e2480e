#pragma once

#include "Wemba/Networking/PacketConnector.h"

namespace RPC {
class Hub;
}

namespace Relay {

// Dials "routed" addresses: starts the mediation of a handshake with the
// target through the router the address names. Used on the hub's thread.
class Connector : public Packet::Connector {
public:
    explicit Connector(RPC::Hub& hub);

    // Null for an address that is not router/target keys, a router that is
    // this device, a target other than expected, or a mediation that could
    // not be sent.
    std::unique_ptr<Packet::Connecting, DelayedDestructor<Packet::Connecting>> connectTo(const QUrl& url,
                                                                                         const PeerKey& expected,
                                                                                         QObject* parent) override;

private:
    RPC::Hub& _hub;
};

} // namespace Relay
