#pragma once

#include "Wemba/Cryptography/PrivateKey.h"
#include "Wemba/Networking/PacketLease.h"
#include "Wemba/Networking/RPC/Hub.h"
#include "Wemba/Networking/RPC/ProtocolFilter.h"
#include "Wemba/Networking/RPC/ProtocolMap.h"

#include <QHash>
#include <QMutex>
#include <QSet>

#include <atomic>
#include <memory>

class FakeConnection;

// A hub that serves every call itself, through a protocol map, as if the
// device called itself; it stands in for the local hub and the certificate
// database. Calls may come from any thread and are served on the hub's
// thread, as the real hub does. It counts its connect calls per device and
// tells who implements what from the filters it is given.
class FakeHub : public RPC::Hub {
    Q_OBJECT
public:
    explicit FakeHub(RPC::Protocol::Map* map = nullptr);
    ~FakeHub() override;

    // Test set-up, on the hub's thread.
    void setConnected(const PeerKey& peer, bool connected);
    void setFilter(const PeerKey& peer, const RPC::Protocol::Filter& filter);
    int connectCalls(const PeerKey& peer) const;
    int totalConnectCalls() const;
    int disconnectCalls() const { return _disconnectCalls; }
    const std::shared_ptr<Packet::Lease::Scoreboard>& scoreboard() const { return _scoreboard; }
    // The live leases on the device, from the scoreboard; any thread.
    int leaseCount(const PeerKey& peer) const { return int(_scoreboard->count(peer)); }
    // The calls still being served.
    int pending() const { return _pending; }

    Set<PeerKey> peersMatching(const PeerFilter&, bool) const override { return {}; }
    Set<PeerKey> connectedPeers(bool includeSelf) const override;
    Packet::State connectionStateFor(const PeerKey& peer) const override;
    QUrl connectedAddress(const PeerKey& peer) const override;
    void connect(const PeerKey& peer) override;
    void disconnect(const PeerKey&) override { ++_disconnectCalls; }
    const PrivateKey& privateKey() const override { return _privateKey; }
    const PeerKey& peerKey() const override { return _peerKey; }
    void addConnecting(std::unique_ptr<Packet::Connecting, DelayedDestructor<Packet::Connecting>>) override {}
    void addConnected(Packet::Connecting&) override {}
    QSet<QUrl> addresses() const override { return {}; }
    Packet::Lease lease(const PeerKey& peer) override { return Packet::Lease(_scoreboard, peer); }
    std::pair<Speed, Speed> speedFor(const PeerKey&) const override { return {Speed(0), Speed(0)}; }
    std::pair<Speed, Speed> totalSpeed() const override { return {Speed(0), Speed(0)}; }

    RPC::Connection* lookupConnection(const PeerKey& peer) override;
    void sendTo(const PeerKey& peer, const QByteArray& procedureId, const QByteArray& payload,
                std::unique_ptr<RPC::PromiseBase> promise) override;
    bool peerImplements(const PeerKey& peer, const QString& service,
                        const RPC::ProcedureIds& identifiers) const override;
    Set<PeerKey> peersImplementing(const QString& service, const RPC::ProcedureIds& identifiers) const override;

protected:
    // Serves the calls posted from other threads.
    bool event(QEvent* event) override;

private:
    void serve(const QByteArray& procedureId, const QByteArray& payload, std::unique_ptr<RPC::PromiseBase> promise);


    RPC::Protocol::Map* _map;
    PrivateKey _privateKey;
    PeerKey _peerKey;
    std::unique_ptr<FakeConnection> _self;
    std::shared_ptr<Packet::Lease::Scoreboard> _scoreboard;
    mutable QMutex _mutex;
    QHash<PeerKey, int> _connectCalls;
    std::atomic<int> _disconnectCalls{0};
    std::atomic<int> _pending{0};
    QSet<PeerKey> _connected;
    QHash<PeerKey, RPC::Protocol::Filter> _filters;
};
