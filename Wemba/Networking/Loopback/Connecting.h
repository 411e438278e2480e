#pragma once

#include "Wemba/Networking/Loopback/Interval.h"
#include "Wemba/Networking/PacketConnecting.h"

#include <memory>

namespace Loopback {

struct State;

// One end of a simulated connection before it is made: complete from the
// start, with no handshake. Destroyed without making its connection, it
// leaves the other end without a partner, which then learns it is dropped.
class Connecting : public Packet::Connecting {
    Q_OBJECT
public:
    Connecting(const PeerKey& peer, const PeerKey& own, std::shared_ptr<State> state, const Interval& latency,
               const Interval& disconnect, const Interval& reconnect, QObject* parent = nullptr);
    ~Connecting() override;

    std::unique_ptr<Packet::Connection, DelayedDestructor<Packet::Connection>> makeConnection(
        Packet::Dispatcher& dispatcher, QObject* parent) override;
    // Always 1.
    int compare(const Packet::Connecting& other) const override;
    // 16 zero bytes, the same for every simulated connection.
    QByteArray session() const override;
    PeerKey peerKey() const override { return _peer; }

private:
    const PeerKey _peer;
    const PeerKey _own;
    std::shared_ptr<State> _state;
    const Interval _latency;
    const Interval _disconnect;
    const Interval _reconnect;
    bool _made = false;
};

} // namespace Loopback
