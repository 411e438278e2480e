#pragma once

#include "Wemba/Networking/Loopback/Interval.h"
#include "Wemba/Networking/PacketConnector.h"

namespace Packet {
class Hub;
}

namespace Loopback {

// Connects the hub's node to other nodes of the simulated network by key;
// the URL plays no part. The intervals apply to the connecting ends it makes:
// the latency of their packets, when they drop, and for how long the pair may
// then not reconnect.
class Connector : public Packet::Connector {
public:
    Connector(Packet::Hub& hub, const Interval& latency, const Interval& disconnect, const Interval& reconnect);

    // The device's own key gets the in-process connection. Any other key a
    // candidate that has already succeeded, or none when the key has no
    // listener or the pair is blocked.
    std::unique_ptr<Packet::Connecting, DelayedDestructor<Packet::Connecting>> connectTo(const QUrl& url,
                                                                                       const PeerKey& peer,
                                                                                       QObject* parent) override;

private:
    Packet::Hub& _hub;
    const Interval _latency;
    const Interval _disconnect;
    const Interval _reconnect;
};

} // namespace Loopback
