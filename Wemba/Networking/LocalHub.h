#pragma once

#include "Wemba/Cryptography/PeerKey.h"
#include "Wemba/Cryptography/PrivateKey.h"
#include "Wemba/Cryptography/PublicKey.h"
#include "Wemba/Model/Set.h"
#include "Wemba/Networking/CertificateDatabase.h"
#include "Wemba/Networking/ConnectMultiplexer.h"
#include "Wemba/Networking/KnownPeer.h"
#include "Wemba/Networking/PacketListener.h"
#include "Wemba/Networking/PeerActivity.h"
#include "Wemba/Networking/RPC/Hub.h"
#include "Wemba/Networking/RateLimiter.h"

#include <QHash>
#include <QRecursiveMutex>
#include <QTimer>

#include <map>
#include <memory>
#include <vector>

class NameClient;
class NetworkMonitor;
class PeerCertificate;

namespace RPC::Protocol {
class Map;
}

// The device's one hub: owns its networking identity, the certificate
// database, the name client, the lease scoreboard, the connect multiplexer,
// the transports' listeners and one connection keeper per remote device in
// use. Callers on any thread send calls through it, ask who is connected or
// serves what, and lease the devices they need. Lives on the main thread.
//
// Keepers that hold no session, no lease and no attempt are dropped after a
// grace period, so that keys named by strangers do not pile up. The
// certificates of trusted and leased devices are never dropped for room.
class LocalHub : public RPC::Hub {
    Q_OBJECT
public:
    // How often idle keepers are looked for, and how long one must have been
    // idle before it goes.
    static constexpr int evictionSweepMs = 30000;
    static constexpr int evictionGraceMs = 60000;
    // Network sessions coming up reset the keepers' back-off at most once
    // in this many milliseconds.
    static constexpr int reconnectIntervalMs = 5000;

    // Throws ConfigurationException "Invalid private key". Without a monitor
    // the system's network configurations are followed; a given one is
    // adopted.
    LocalHub(PrivateKey key, RPC::Protocol::Map& map, QObject* parent = nullptr, NetworkMonitor* monitor = nullptr);
    ~LocalHub() override;

    Set<PeerKey> peersMatching(const PeerFilter& filter, bool includeSelf) const override;
    Set<PeerKey> connectedPeers(bool includeSelf) const override;
    Packet::State connectionStateFor(const PeerKey& peer) const override;
    QUrl connectedAddress(const PeerKey& peer) const override;
    void connect(const PeerKey& peer) override;
    void disconnect(const PeerKey& peer) override;
    const PrivateKey& privateKey() const override { return _privateKey; }
    const PeerKey& peerKey() const override { return _peerKey; }
    void addConnecting(std::unique_ptr<Packet::Connecting, DelayedDestructor<Packet::Connecting>> candidate) override;
    void addConnected(Packet::Connecting& candidate) override;
    QSet<QUrl> addresses() const override;
    Packet::Lease lease(const PeerKey& peer) override;
    std::pair<Speed, Speed> speedFor(const PeerKey& peer) const override;
    std::pair<Speed, Speed> totalSpeed() const override;
    std::optional<std::chrono::steady_clock::time_point> lastReceivedFrom(const PeerKey& peer) const override;
    std::optional<std::chrono::steady_clock::time_point> lastAnsweredBy(const PeerKey& peer) const override;
    void answerBytesFrom(const PeerKey& peer, quint64 bytes) override;

    // The device's keeper; null off the hub's thread or for an invalid key.
    RPC::Connection* lookupConnection(const PeerKey& peer) override;
    // Always queued to the hub's thread, also from it.
    void sendTo(const PeerKey& peer, const QByteArray& procedureId, const QByteArray& payload,
                std::unique_ptr<RPC::PromiseBase> promise) override;
    bool peerImplements(const PeerKey& peer, const QString& service,
                        const RPC::ProcedureIds& identifiers) const override;
    Set<PeerKey> peersImplementing(const QString& service, const RPC::ProcedureIds& identifiers) const override;

    // The device's keeper, made on first use. Hub's thread.
    std::shared_ptr<KnownPeer> getKnown(const PeerKey& peer);
    // The keeper or null; any thread.
    std::shared_ptr<KnownPeer> getKnownMaybe(const PeerKey& peer) const;
    // A candidate from the connector of the URL's scheme, or null.
    std::unique_ptr<Packet::Connecting, DelayedDestructor<Packet::Connecting>> connectTo(const QUrl& address,
                                                                                        const PeerKey& peer,
                                                                                        QObject* parent);

    // What the network stack fills in, on the hub's thread.
    CertificateDatabase& certificates() { return *_certificates; }
    ConnectMultiplexer& connectMultiplexer() { return _multiplexer; }
    std::vector<std::unique_ptr<Packet::Listener, DelayedDestructor<Packet::Listener>>>& listeners()
    {
        return _listeners;
    }
    Set<PublicKey>& nameServerKeys() { return _nameServerKeys; }
    // Believes the name server key's answers and trusts the device of that
    // key. Hub's thread.
    void addNameServerKey(const PublicKey& key);
    NameClient& nameClient() { return *_nameClient; }
    const std::shared_ptr<Packet::Lease::Scoreboard>& scoreboard() const { return _scoreboard; }
    // The monitor of the device's network configuration and addresses.
    NetworkMonitor& monitor() const { return *_monitor; }

    // The clock and random source of keepers made from now on and of the
    // eviction; tests set their own before using the hub.
    void setTiming(KnownPeer::Timing timing);
    // Drops the keepers idle for the grace period; the sweep timer calls it.
    void evictIdlePeers();
    // The number of keepers held, the own one included.
    int knownCount() const;

public slots:
    void sendImpl(const PeerKey& peer, const QByteArray& procedureId, const QByteArray& payload,
                  RPC::PromiseBase* promise);
    void connectImpl(const PeerKey& peer);
    void disconnectImpl(const PeerKey& peer);
    void certificateUpdated(const PeerCertificate& certificate, const PeerCertificate& previous);

private:
    // A network session came up: devices that backed off are tried again.
    void sessionConnected();
    // A device connected: when it is a router, the devices behind it whose
    // routed addresses backed off are tried again.
    void peerConnected(const PeerKey& peer);
    std::vector<std::shared_ptr<KnownPeer>> keepers() const;
    std::shared_ptr<KnownPeer> getKnown(const PeerKey& peer, bool* created);

    using PendingCandidate = std::unique_ptr<Packet::Connecting, DelayedDestructor<Packet::Connecting>>;
    using KeeperMap = std::map<PeerKey, std::shared_ptr<KnownPeer>>;

    PrivateKey _privateKey;
    PeerKey _peerKey;
    CertificateDatabase* _certificates;
    RPC::Protocol::Map& _protocolMap;
    std::shared_ptr<Packet::Lease::Scoreboard> _scoreboard;
    std::map<const Packet::Connecting*, PendingCandidate> _pending;
    std::vector<std::unique_ptr<Packet::Listener, DelayedDestructor<Packet::Listener>>> _listeners;
    KeeperMap _known;
    ConnectMultiplexer _multiplexer;
    Set<PublicKey> _nameServerKeys;
    NetworkMonitor* _monitor;
    std::unique_ptr<NameClient> _nameClient;
    // Recursive: a keeper made under it may adopt a session at once, and the
    // slots of the hub's connected signal may ask the hub again.
    mutable QRecursiveMutex _mutex;
    PeerActivity _upload;
    PeerActivity _download;
    // The bytes of answers to this device's calls, of each device.
    PeerActivity _answers;
    RateLimiter _reconnectLimiter;
    KnownPeer::Timing _timing;
    QHash<PeerKey, KnownPeer::TimePoint> _idleSince;
    QTimer _evictionTimer;
};
