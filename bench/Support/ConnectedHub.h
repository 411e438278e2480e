// A hub double for benchmarks of the downloaders: every peer counts as
// connected and implementing every procedure, leases come from a scoreboard
// of its own, and a subclass answers what is sent through it (sendTo).
#pragma once

#include "Wemba/Cryptography/PrivateKey.h"
#include "Wemba/Networking/PacketLease.h"
#include "Wemba/Networking/RPC/Hub.h"

#include <memory>

namespace BenchSupport {

// Gives fixed answers to a hub's questions, so that a downloader can be driven without a network.
// Questions about one given peer are answered with yes, while peer listings, addresses, speeds and
// the connection lookup come back empty, zero or null. A benchmark therefore has to name its peers
// itself, since code that enumerates them here finds none. Leases are the exception to the fixed
// answers: they are all made on the one scoreboard that the hub creates for itself.
class ConnectedHub : public RPC::Hub {
public:
    ConnectedHub()
        : _key(PrivateKey::random())
        , _peerKey(_key.publicKey())
        , _scoreboard(std::make_shared<Packet::Lease::Scoreboard>(*this))
    {
    }

    Set<PeerKey> peersMatching(const PeerFilter&, bool) const override { return {}; }
    Set<PeerKey> connectedPeers(bool) const override { return {}; }
    Packet::State connectionStateFor(const PeerKey&) const override { return Packet::State::Connected; }
    QUrl connectedAddress(const PeerKey&) const override { return {}; }
    void connect(const PeerKey&) override {}
    void disconnect(const PeerKey&) override {}
    const PrivateKey& privateKey() const override { return _key; }
    const PeerKey& peerKey() const override { return _peerKey; }
    void addConnecting(std::unique_ptr<Packet::Connecting, DelayedDestructor<Packet::Connecting>>) override {}
    void addConnected(Packet::Connecting&) override {}
    QSet<QUrl> addresses() const override { return {}; }
    Packet::Lease lease(const PeerKey& peer) override { return Packet::Lease(_scoreboard, peer); }
    std::pair<Speed, Speed> speedFor(const PeerKey&) const override { return {Speed(0), Speed(0)}; }
    std::pair<Speed, Speed> totalSpeed() const override { return {Speed(0), Speed(0)}; }
    RPC::Connection* lookupConnection(const PeerKey&) override { return nullptr; }
    bool peerImplements(const PeerKey&, const QString&, const RPC::ProcedureIds&) const override { return true; }
    Set<PeerKey> peersImplementing(const QString&, const RPC::ProcedureIds&) const override { return {}; }

private:
    // Must stay declared before _peerKey: members are initialised in declaration order, whatever
    // the order in the constructor's list, and the public key is derived from this one.
    PrivateKey _key;
    PeerKey _peerKey;
    std::shared_ptr<Packet::Lease::Scoreboard> _scoreboard;
};

} // namespace BenchSupport
