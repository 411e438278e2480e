// A hub for fuzz targets of RPC handlers: it keeps every request sent
// through it, with its promise, so the target can answer them, and makes a
// real RPC session of every candidate handed to it. Single-threaded.
#pragma once

#include "fuzz/Support/FuzzFiles.h"
#include "Wemba/Cryptography/PrivateKey.h"
#include "Wemba/Networking/PacketConnecting.h"
#include "Wemba/Networking/PacketLease.h"
#include "Wemba/Networking/RPC/Hub.h"
#include "Wemba/Networking/RPC/ProtocolMap.h"
#include "Wemba/Networking/RPC/Session.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHash>
#include <QThreadPool>

#include <sodium.h>

#include <deque>
#include <functional>
#include <memory>
#include <vector>

namespace FuzzSupport {

// The start of a target that runs sessions or handlers: a quiet log,
// libsodium and the application object whose event queue the target drains.
inline void startHubWorld()
{
    FuzzFiles::quietLog();
    if (sodium_init() < 0)
        std::abort();
    static int argc = 1;
    static char name[] = "fuzz";
    static char* argv[] = {name, nullptr};
    new QCoreApplication(argc, argv);
}

// Lets jobs on the global pool finish and delivers what they posted,
// deferred deletions included.
inline void drainWorld()
{
    QThreadPool::globalInstance()->waitForDone();
    for (int i = 0; i < 4; ++i) {
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

// Runs the event loop until done() holds or the milliseconds pass.
inline void pumpUntil(const std::function<bool()>& done, int milliseconds)
{
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < milliseconds)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

class RecordingHub : public RPC::Hub, public RPC::Session::Owner {
public:
    struct Sent {
        PeerKey peer;
        QByteArray procedureId;
        QByteArray payload;
        std::unique_ptr<RPC::PromiseBase> promise;
    };

    RecordingHub(const PrivateKey& key, RPC::Protocol::Map& map)
        : _key(key)
        , _peerKey(key.publicKey())
        , _map(map)
        , _scoreboard(std::make_shared<Packet::Lease::Scoreboard>(*this))
    {
    }
    ~RecordingHub() override
    {
        clearSent();
        sessions.clear();
    }

    Set<PeerKey> peersMatching(const PeerFilter&, bool) const override { return {}; }
    Set<PeerKey> connectedPeers(bool) const override { return {}; }
    Packet::State connectionStateFor(const PeerKey& peer) const override
    {
        return connections.contains(peer) ? Packet::State::Connected : Packet::State::Disconnected;
    }
    QUrl connectedAddress(const PeerKey&) const override { return {}; }
    void connect(const PeerKey&) override {}
    void disconnect(const PeerKey&) override {}
    const PrivateKey& privateKey() const override { return _key; }
    const PeerKey& peerKey() const override { return _peerKey; }
    void addConnecting(std::unique_ptr<Packet::Connecting, DelayedDestructor<Packet::Connecting>>) override {}
    void addConnected(Packet::Connecting& candidate) override
    {
        sessions.push_back(std::make_unique<RPC::Session>(candidate, _map, *this, *this));
    }
    QSet<QUrl> addresses() const override { return {}; }
    Packet::Lease lease(const PeerKey& peer) override { return Packet::Lease(_scoreboard, peer); }
    std::pair<Speed, Speed> speedFor(const PeerKey&) const override { return {Speed(0), Speed(0)}; }
    std::pair<Speed, Speed> totalSpeed() const override { return {Speed(0), Speed(0)}; }
    RPC::Connection* lookupConnection(const PeerKey& peer) override { return connections.value(peer); }
    void sendTo(const PeerKey& peer, const QByteArray& procedureId, const QByteArray& payload,
                std::unique_ptr<RPC::PromiseBase> promise) override
    {
        sent.push_back(Sent{peer, procedureId, payload, std::move(promise)});
    }
    bool peerImplements(const PeerKey&, const QString&, const RPC::ProcedureIds&) const override { return true; }
    Set<PeerKey> peersImplementing(const QString&, const RPC::ProcedureIds&) const override { return {}; }

    void disconnected(const RPC::Session& session) override { ended.push_back(&session); }

    // One of the calls still open, picked by skip among them; null when none is.
    Sent* openCall(unsigned skip)
    {
        std::vector<Sent*> open;
        for (Sent& call : sent)
            if (call.promise)
                open.push_back(&call);
        return open.empty() ? nullptr : open[skip % open.size()];
    }

    std::deque<Sent> sent;

    // Drops the unanswered calls. A dropped promise reports its failure, and
    // the caller may send again from that handler (to the next peer): those
    // calls land in a fresh list, dropped in the next round, never in the
    // list being destroyed. A caller that keeps sending forever is a finding.
    void clearSent()
    {
        for (int round = 0; !sent.empty(); ++round) {
            if (round == 1000)
                std::abort();
            std::deque<Sent> dropped;
            dropped.swap(sent);
            dropped.clear();
        }
    }
    std::vector<std::unique_ptr<RPC::Session>> sessions;
    std::vector<const RPC::Session*> ended;
    QHash<PeerKey, RPC::Connection*> connections;

private:
    const PrivateKey& _key;
    PeerKey _peerKey;
    RPC::Protocol::Map& _map;
    std::shared_ptr<Packet::Lease::Scoreboard> _scoreboard;
};

} // namespace FuzzSupport
