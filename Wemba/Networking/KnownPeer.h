#pragma once

#include "Wemba/Cryptography/PeerKey.h"
#include "Wemba/Networking/PacketLease.h"
#include "Wemba/Networking/RPC/Connection.h"
#include "Wemba/Networking/RPC/Session.h"
#include "Wemba/Networking/RateLimiter.h"
#include "Wemba/Util/DelayedDestructor.h"

#include <QHash>
#include <QMap>
#include <QMutex>
#include <QTimer>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class CertificateDatabase;
class ConnectMultiplexer;
class PeerCertificate;

namespace Packet {
class Connecting;
}

namespace RPC {
class Hub;
namespace Protocol {
class Map;
}
} // namespace RPC

// The hub's connection keeper of one remote device: picks the address of the
// device's certificate to dial and backs off failing ones, adopts or refuses
// the connections that reach the device, runs one RPC session on the adopted
// one, and redials a lost session while the device is wanted. Lives on the
// hub's thread; state() and peerAddress() may be called from any thread.
class KnownPeer : public RPC::Connection, public RPC::Session::Owner {
    Q_OBJECT
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    // The steady clock and the random source of the back-off; tests inject
    // their own so that the timing rules run without sleeping.
    struct Timing {
        std::function<TimePoint()> now;
        std::function<quint32(unsigned)> random;
    };

    // The back-off of one address: each failure triples the last delay and
    // adds up to a second at random, kept between 1 and 300 seconds.
    class AddressBlock {
    public:
        static constexpr qint64 minimumDelayMs = 1000;
        static constexpr qint64 maximumDelayMs = 300000;

        // Blocks the address from now on and returns the delay, at most
        // maximum.
        qint64 backOff(TimePoint now, const std::function<quint32(unsigned)>& random,
                       qint64 maximum = maximumDelayMs);
        void reset();
        // Milliseconds (rounded up) until the block ends; 0 or less when the
        // address is free.
        qint64 blockedUntil(TimePoint now) const;
        qint64 delay() const { return _delay; }

    private:
        std::optional<TimePoint> _until;
        qint64 _delay = 0;
    };

    // The longest back-off of an address of a device whose certificate
    // offers the router service: the routed paths of the devices that depend
    // on it come back only once they are back on it.
    static constexpr qint64 routerMaximumDelayMs = 5000;
    static constexpr int connectTimeoutMs = 4000;
    static constexpr int oldSessionMs = 30000;
    static constexpr int doubleConnectionWindowMs = 5000;
    // A lost routed session is redialled after relayedRedialMs plus up to
    // relayedRedialJitterMs at random, and the fourth lost session of
    // limiterWindowMs after limitedRedialMs plus up to limitedRedialJitterMs:
    // two ends that lose their session together do not dial each other in
    // step for ever.
    static constexpr int relayedRedialMs = 3000;
    static constexpr int relayedRedialJitterMs = 1000;
    static constexpr int limitedRedialMs = 60000;
    static constexpr int limitedRedialJitterMs = 15000;
    static constexpr int noDirectAddressRetryMs = 300000;
    static constexpr int limiterEvents = 3;
    static constexpr int limiterWindowMs = 60000;

    KnownPeer(const PeerKey& peer, RPC::Hub& hub, const Packet::Lease::Scoreboard& scoreboard,
              const RPC::Protocol::Map& map, CertificateDatabase& certificates, const ConnectMultiplexer& multiplexer,
              QObject* parent, Timing timing = {});
    ~KnownPeer() override;

    const PeerKey& peerKey() const override { return _peerKey; }
    RPC::Connection* resolve() override;
    // Through the current session; without one the promise fails with "Not
    // connected" and an attempt starts.
    void send(const QByteArray& procedureId, const QByteArray& payload,
              std::unique_ptr<RPC::PromiseBase> promise) override;
    Packet::State state() const override;
    QUrl peerAddress() const override;
    void disconnected(const RPC::Session& session) override;

    // Starts at most one outgoing attempt to the best address not blocked.
    void connect();
    // Offers a connection whose handshake is done; adopts it as the session
    // or drops it. Two routed sessions made within doubleConnectionWindowMs
    // of each other, one dialled by each end (the ends dialled each other at
    // once, through one router or two), are settled alike at both ends: the
    // one with the lower identifier stays, whichever arrived first.
    void setConnection(Packet::Connecting& candidate);
    void connectTimeout();
    void certificateUpdated(const PeerCertificate& certificate);
    // Frees every address of its back-off and dials when the device is
    // wanted and has no session.
    void resetRetryTimeouts();
    // The device is connected to the router (again): the addresses routed
    // through it are freed of their back-off, and the device is dialled at
    // once when it is wanted and has no session. Hub's thread.
    void routerConnected(const PeerKey& router);
    // Drops the session (and a replaced one) and redials while wanted.
    void disconnect();

    // No session, no replaced session kept, no attempt running and no lease:
    // nothing would be lost if the keeper went away. Hub's thread.
    bool idle() const;

    // The order of addresses: the lowest rank is dialled first.
    static int rank(const QUrl& address);

    // For tests on the hub's thread.
    const QTimer& retryTimer() const { return _retryTimer; }
    const QTimer& connectTimer() const { return _connectTimer; }
    const QTimer& oldSessionTimer() const { return _oldSessionTimer; }
    bool attemptPending() const;
    bool keepsOldSession() const;

    using QObject::connect;
    using QObject::disconnect;

private:
    void attemptFailed(Packet::Connecting& candidate, const QUrl& address);
    // routerMaximumDelayMs for a router, else AddressBlock::maximumDelayMs.
    qint64 maximumAddressDelay() const;
    // dialled: the session is this end's own attempt.
    void adopt(std::unique_ptr<RPC::Session, DelayedDestructor<RPC::Session>> session, bool dropAttempt,
               bool dialled);
    // The attempt is over: it made a session that was refused.
    void finishAttempt();
    void dropOldSession();

    const PeerKey _peerKey;
    RPC::Hub& _hub;
    const Packet::Lease::Scoreboard& _scoreboard;
    const RPC::Protocol::Map& _protocolMap;
    CertificateDatabase& _certificates;
    const ConnectMultiplexer& _multiplexer;
    Timing _timing;
    QTimer _retryTimer;
    QTimer _connectTimer;
    QTimer _oldSessionTimer;
    QHash<QUrl, AddressBlock> _addressBlocks;
    AddressBlock _peerBlock;
    std::unique_ptr<Packet::Connecting, DelayedDestructor<Packet::Connecting>> _connecting;
    std::unique_ptr<RPC::Session, DelayedDestructor<RPC::Session>> _session;
    std::unique_ptr<RPC::Session, DelayedDestructor<RPC::Session>> _oldSession;
    // Whether _session was this end's own attempt.
    bool _sessionDialled = false;
    QMap<QUrl, TimePoint> _lastAttempt;
    RateLimiter _incomingLimiter;
    RateLimiter _reconnectLimiter;
    mutable QMutex _mutex;
};
