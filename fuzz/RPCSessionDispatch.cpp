// Feeds a peer's packets to an RPC session: the input is a run of frames,
// each a length byte followed by that many bytes. The session serves two
// procedures (one answered inline, one on a pool), has a few calls of its own
// pending, and sends through a connection that only checks each outgoing
// frame. Malformed frames must be refused with an exception, never crash.
#include "Wemba/Cryptography/PrivateKey.h"
#include "Wemba/Logging/Exception.h"
#include "Wemba/Networking/PacketConnecting.h"
#include "Wemba/Networking/PacketConnection.h"
#include "Wemba/Networking/PacketLease.h"
#include "Wemba/Networking/RPC/Hub.h"
#include "Wemba/Networking/RPC/Procedure.h"
#include "Wemba/Networking/RPC/Promise.h"
#include "Wemba/Networking/RPC/ProtocolMap.h"
#include "Wemba/Networking/RPC/Session.h"
#include "fuzz/Support/FuzzCheck.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QThreadPool>

using FuzzSupport::check;

namespace {

// These two are the identifiers the map knows, so a request frame has to carry one of them to
// reach a handler.
inline constexpr Identifier<16> inlineId("00112233445566778899aabbccddeeff");
inline constexpr Identifier<16> pooledId("ffeeddccbbaa99887766554433221100");
using InlineProcedure = RPC::Procedure<QJsonObject, QByteArray, inlineId>;
using PooledProcedure = RPC::Procedure<QJsonObject, QByteArray, pooledId>;

// Checks every frame the session sends and keeps none.
class CheckingConnection : public Packet::Connection {
public:
    CheckingConnection(const PeerKey& peer, QObject* parent) : Packet::Connection(peer, parent) {}
    // Stands at the end of the sending path: a frame needs at least two bytes and a first byte of
    // 0, 1 or 2. The size is tested first because at(0) requires a non-empty array.
    void send(const QByteArray& packet) override
    {
        check(packet.size() >= 2, "The session sent an undersized frame");
        check(packet.at(0) == 0x00 || packet.at(0) == 0x01 || packet.at(0) == 0x02,
              "The session sent an unknown frame kind");
    }
    QUrl peerAddress() const override { return QUrl("fuzz:peer"); }
};

// Supplies the session with its peer key, session bytes and connection. The dispatcher passed to
// makeConnection is ignored, so incoming frames reach the session only through the direct dispatch
// calls in the fuzz loop.
class Candidate : public Packet::Connecting {
public:
    explicit Candidate(const PeerKey& peer) : _peer(peer) {}
    std::unique_ptr<Packet::Connection, DelayedDestructor<Packet::Connection>> makeConnection(Packet::Dispatcher&,
                                                                                              QObject* parent) override
    {
        return std::unique_ptr<Packet::Connection, DelayedDestructor<Packet::Connection>>(
            new CheckingConnection(_peer, parent));
    }
    int compare(const Packet::Connecting&) const override { return 0; }
    QByteArray session() const override { return QByteArray(16, '\x07'); }
    PeerKey peerKey() const override { return _peer; }

private:
    PeerKey _peer;
};

// The session takes a hub but makes no calls on it.
class IdleHub : public RPC::Hub {
public:
    Set<PeerKey> peersMatching(const PeerFilter&, bool) const override { return {}; }
    Set<PeerKey> connectedPeers(bool) const override { return {}; }
    Packet::State connectionStateFor(const PeerKey&) const override { return Packet::State::Disconnected; }
    QUrl connectedAddress(const PeerKey&) const override { return {}; }
    void connect(const PeerKey&) override {}
    void disconnect(const PeerKey&) override {}
    const PrivateKey& privateKey() const override { return _key; }
    const PeerKey& peerKey() const override { return _peer; }
    void addConnecting(std::unique_ptr<Packet::Connecting, DelayedDestructor<Packet::Connecting>>) override {}
    void addConnected(Packet::Connecting&) override {}
    QSet<QUrl> addresses() const override { return {}; }
    Packet::Lease lease(const PeerKey& peer) override { return Packet::Lease(_scoreboard, peer); }
    std::pair<Speed, Speed> speedFor(const PeerKey&) const override { return {Speed(0), Speed(0)}; }
    std::pair<Speed, Speed> totalSpeed() const override { return {Speed(0), Speed(0)}; }
    RPC::Connection* lookupConnection(const PeerKey&) override { return nullptr; }
    void sendTo(const PeerKey&, const QByteArray&, const QByteArray&, std::unique_ptr<RPC::PromiseBase>) override {}
    bool peerImplements(const PeerKey&, const QString&, const RPC::ProcedureIds&) const override { return false; }
    Set<PeerKey> peersImplementing(const QString&, const RPC::ProcedureIds&) const override { return {}; }

private:
    // Members are initialised in declaration order, and _peer is derived from _key, so _key must
    // stay first. The scoreboard is handed the hub while it is still being built.
    PrivateKey _key = PrivateKey::random();
    PeerKey _peer = _key.publicKey();
    std::shared_ptr<Packet::Lease::Scoreboard> _scoreboard = std::make_shared<Packet::Lease::Scoreboard>(*this);
};

class NoOwner : public RPC::Session::Owner {
public:
    void disconnected(const RPC::Session&) override {}
};

// Shared by all inputs, while each input gets its own session. The pool is declared before the map
// because the map is constructed with a reference to it and must be destroyed first.
struct World {
    QThreadPool pool;
    RPC::Protocol::Map map{pool};
    IdleHub hub;
    NoOwner owner;
    Candidate candidate{PrivateKey::random().publicKey()};

    World()
    {
        map.addSync<InlineProcedure>([](RPC::Connection&, const QJsonObject& request) { return QJsonDocument(request).toJson(); });
        // Runs on the pool and answers with the number of members as text: {"a":1,"b":2} gives
        // "2".
        map.addAsync<PooledProcedure>([](const PeerKey&, const QJsonObject& request) { return QByteArray::number(request.size()); });
    }
};

World* world = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    // Qt keeps references to argc and argv, so both must outlive the application; the fuzzer's own
    // arguments do.
    new QCoreApplication(*argc, *argv);
    world = new World;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Declared outside the block below so that the futures can be examined after the session is
    // destroyed.
    QList<QFuture<QByteArray>> calls;
    {
        RPC::Session session(world->candidate, world->map, world->hub, world->owner);
        // Repeats the first byte in all four places: 0x02 gives 0x02020202, and 0xff gives
        // 0xffffffff, where the calls below start at the top of the 32-bit range. The input thus
        // decides the numbers its response frames have to name.
        session.setNextRequestNumber(size > 0 ? data[0] * 0x01010101u : 0);
        for (int i = 0; i < 3; ++i) {
            auto promise = std::make_unique<RPC::Promise<QByteArray>>();
            // The future has to be taken before the promise is moved into send, after which the
            // pointer is null.
            calls.append(promise->future());
            session.send(InlineProcedure::identifierBytes(), "call", std::move(promise));
        }
        size_t at = size > 0 ? 1 : 0;
        while (at < size) {
            // Cuts a length that runs past the input: with size 6, at 1 and a length byte of 200,
            // min(200, 4) gives 4. Since at < size, the subtraction cannot wrap. A zero length
            // makes an empty packet and still moves on by one byte, so the loop ends.
            const size_t length = std::min<size_t>(data[at], size - at - 1);
            const QByteArray packet(reinterpret_cast<const char*>(data) + at + 1, int(length));
            at += 1 + length;
            // A refused frame does not end the input; the next one meets the session in the state
            // the refusal left.
            try {
                session.dispatch(packet);
            } catch (const Exception&) {
            }
            check(session.incomingRequests() <= RPC::Session::maximumIncomingRequests, "Too many requests in flight");
        }
        // Pool work is finished first and events are delivered second, so answers queued by pool
        // threads arrive while the session still exists. It also leaves the shared pool idle for
        // the next input.
        world->pool.waitForDone();
        QCoreApplication::processEvents();
    }
    // The session's end must settle the calls that no frame answered; success and cancellation
    // both count as finished.
    for (const auto& call : calls)
        check(call.isFinished(), "A call outlived its session");
    QCoreApplication::processEvents();
    // With no event loop running, processEvents leaves deferred deletions pending. Sending them by
    // hand keeps such objects from piling up over many inputs.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return 0;
}
