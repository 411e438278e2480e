#pragma once

#include "Wemba/Networking/PacketConnecting.h"

namespace Local {

// The candidate for the device's own key: complete from the start, with no
// handshake. Its connections hand every packet back to their own dispatcher.
class Connecting : public Packet::Connecting {
    Q_OBJECT
public:
    explicit Connecting(const PeerKey& peer, QObject* parent = nullptr);

    std::unique_ptr<Packet::Connection, DelayedDestructor<Packet::Connection>> makeConnection(
        Packet::Dispatcher& dispatcher, QObject* parent) override;
    // Always 1.
    int compare(const Packet::Connecting& other) const override;
    // 16 zero bytes, shared by every local candidate.
    QByteArray session() const override;
    PeerKey peerKey() const override { return _peer; }

private:
    PeerKey _peer;
};

} // namespace Local
