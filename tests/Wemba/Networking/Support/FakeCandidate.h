/*
 * Stands in for a handshake: no traffic is exchanged, and the outcome is whichever signal the test
 * emits through succeed() or fail().
 */
#pragma once

#include "Wemba/Networking/PacketConnecting.h"
#include "Wemba/Networking/PacketConnection.h"

// A candidate whose handshake the test finishes by hand.
class FakeCandidate : public Packet::Connecting {
    Q_OBJECT
public:
    explicit FakeCandidate(const PeerKey& peer = PeerKey()) : _peer(peer) {}

    void succeed() { emit succeeded(*this); }
    void fail() { emit failed(*this); }

    std::unique_ptr<Packet::Connection, DelayedDestructor<Packet::Connection>> makeConnection(Packet::Dispatcher&,
                                                                                              QObject*) override
    {
        // Null even after succeed(), so callers get no connection.
        return nullptr;
    }
    // Zero only against itself; two different fakes each answer -1 about the other.
    int compare(const Packet::Connecting& other) const override { return &other == this ? 0 : -1; }
    QByteArray session() const override { return QByteArray(16, '\0'); }
    PeerKey peerKey() const override { return _peer; }

private:
    PeerKey _peer;
};
