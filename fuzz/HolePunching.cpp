// Drives the hole-punching handlers with hostile requests: the rendezvous's
// Punch handler, the target's ConnectTo handler and the requester's handling
// of the rendezvous's answer. The first byte picks the handler and the
// situation (whether the caller offers punching, under which addresses the
// requester and the target are connected); the next says whether the rest
// is an encoded payload or a structured request: a target key of a length
// taken from the input and a set of up to 40 address texts. Attempts go
// through a real udp connector whose context only records its datagrams:
// nothing leaves the process. The target must dial at most 16 addresses and
// only for a caller offering punching; the rendezvous sends one ConnectTo
// exactly when it answers Yes.
#include "Wemba/Cryptography/PrivateKey.h"
#include "Wemba/Logging/Exception.h"
#include "Wemba/Logging/Log.h"
#include "Wemba/Networking/CertificateDatabase.h"
#include "Wemba/Networking/HolePunchedServer.h"
#include "Wemba/Networking/HolePunchingServer.h"
#include "Wemba/Networking/NameClient.h"
#include "Wemba/Networking/NetworkMonitor.h"
#include "Wemba/Networking/PacketConnecting.h"
#include "Wemba/Networking/PacketLease.h"
#include "Wemba/Networking/RPC/Hub.h"
#include "Wemba/Networking/RPC/Payload.h"
#include "Wemba/Networking/UDP/Connector.h"
#include "Wemba/Networking/UDP/Listener.h"
#include "Wemba/Networking/UDP/Puncher.h"
#include "fuzz/Support/FuzzCheck.h"

#include <QCoreApplication>
#include <QHostAddress>

#include <utp.h>

#include <vector>

using FuzzSupport::check;

namespace {

// Counts the datagrams handed to recordSend. It sits at file level because the utp callback is a
// plain function that can capture nothing, and it goes back to zero for each input.
int datagrams = 0;

// Takes the place of the connector's real send callback, so a datagram ends here instead of at a
// socket.
uint64 recordSend(utp_callback_arguments*)
{
    ++datagrams;
    return 0;
}

// Answers the handlers from a few fields that the target sets before each input, and keeps what
// they send or dial so that it can be checked afterwards.
class FuzzHub : public RPC::Hub {
public:
    Set<PeerKey> peersMatching(const PeerFilter&, bool) const override { return {}; }
    Set<PeerKey> connectedPeers(bool) const override { return {}; }
    Packet::State connectionStateFor(const PeerKey&) const override { return Packet::State::Disconnected; }
    // A peer without an entry yields an empty QUrl, the same answer as for a peer entered with
    // kind 0 of addressOf.
    QUrl connectedAddress(const PeerKey& peer) const override { return seen.value(peer); }
    void connect(const PeerKey&) override {}
    void disconnect(const PeerKey&) override {}
    const PrivateKey& privateKey() const override { return _key; }
    const PeerKey& peerKey() const override { return _peer; }
    // Takes ownership of each attempt, which then lives until the target clears the list.
    void addConnecting(std::unique_ptr<Packet::Connecting, DelayedDestructor<Packet::Connecting>> candidate) override
    {
        candidates.push_back(std::move(candidate));
    }
    void addConnected(Packet::Connecting&) override {}
    QSet<QUrl> addresses() const override { return {}; }
    Packet::Lease lease(const PeerKey& peer) override { return Packet::Lease(_scoreboard, peer); }
    std::pair<Speed, Speed> speedFor(const PeerKey&) const override { return {Speed(0), Speed(0)}; }
    std::pair<Speed, Speed> totalSpeed() const override { return {Speed(0), Speed(0)}; }
    RPC::Connection* lookupConnection(const PeerKey&) override { return nullptr; }
    // The promise is dropped when the call returns, so no answer ever comes back through it; only
    // the request is kept.
    void sendTo(const PeerKey& peer, const QByteArray& procedureId, const QByteArray& payload,
                std::unique_ptr<RPC::PromiseBase>) override
    {
        sent.push_back({peer, procedureId, payload});
    }
    // Membership in the set alone decides, whichever procedures are asked about.
    bool peerImplements(const PeerKey& peer, const QString&, const RPC::ProcedureIds&) const override
    {
        return rendezvous.contains(peer);
    }
    Set<PeerKey> peersImplementing(const QString&, const RPC::ProcedureIds&) const override { return rendezvous; }

    struct Sent {
        PeerKey peer;
        QByteArray procedureId;
        QByteArray payload;
    };
    QHash<PeerKey, QUrl> seen;
    Set<PeerKey> rendezvous;
    std::vector<Sent> sent;
    std::vector<std::unique_ptr<Packet::Connecting, DelayedDestructor<Packet::Connecting>>> candidates;

private:
    PrivateKey _key = PrivateKey::random();
    // Derived from _key, so it must stay declared after it: members are initialized in the order
    // of declaration.
    PeerKey _peer = _key.publicKey();
    std::shared_ptr<Packet::Lease::Scoreboard> _scoreboard = std::make_shared<Packet::Lease::Scoreboard>(*this);
};

// Shared by all inputs of a run. The hub and the trusted set come before the name client, which is
// constructed with both. The keys are random for each process, so raw input bytes cannot name
// them; peerBytes supplies the target's key where a request needs it.
struct World {
    FuzzHub hub;
    Set<PublicKey> trusted;
    NameClient names{hub, trusted, nullptr, new NetworkMonitor};
    CertificateDatabase certificates;
    PrivateKey callerKey = PrivateKey::random();
    PrivateKey targetKey = PrivateKey::random();
};

World* world = nullptr;

// Plain processEvents() does not reliably carry out deleteLater() outside a running event loop,
// hence the explicit DeferredDelete pass. Three rounds let events posted by one deletion be
// handled in the next.
void drain()
{
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

// A cursor over the input that never passes its end: at stays at most size, so size - at cannot
// wrap around. Exhausted input reads as zeros.
struct Input {
    const uint8_t* data;
    size_t size;
    size_t at = 0;

    uint8_t next() { return at < size ? data[at++] : 0; }
    QByteArray bytes(size_t length)
    {
        // Shortens the request to what is left: with size 10 and at 8, asking for 5 bytes returns
        // 2.
        length = std::min(length, size - at);
        QByteArray taken(reinterpret_cast<const char*>(data) + at, int(length));
        at += length;
        return taken;
    }
    QByteArray rest() { return bytes(size - at); }
};

QUrl addressOf(uint8_t kind, uint8_t port)
{
    switch (kind % 4) {
    case 0:
        return QUrl();
    case 1:
        return QUrl(QStringLiteral("udp://127.0.0.%1:%2").arg(2 + port % 4).arg(30000 + port));
    case 2:
        return QUrl(QStringLiteral("tcp://127.0.0.2:%1").arg(30000 + port));
    default:
        return QUrl(QStringLiteral("udp://[::1]:%1").arg(30000 + port));
    }
}

// The count is an upper bound: equal texts collapse in the set, and the loop stops when the input
// ends. Each text takes one length byte and then 0 to 47 bytes, which need not be valid UTF-8 or
// an address.
Set<QString> addressTexts(Input& input)
{
    Set<QString> texts;
    const int count = input.next() % 41;
    for (int i = 0; i < count && input.at < input.size; ++i)
        texts.insert(QString::fromUtf8(input.bytes(input.next() % 48)));
    return texts;
}

// Returns false only when the raw payload does not decode; the caller then skips the handler.
// Callers must name Record explicitly, as it cannot be deduced from a lambda passed for a
// std::function.
template <typename Record>
bool decode(Input& input, bool structured, Record& record, const std::function<void(Record&, Input&)>& build)
{
    if (structured) {
        build(record, input);
        return true;
    }
    try {
        record = RPC::Payload<Record>::decode(input.rest());
    } catch (const Exception&) {
        return false;
    }
    return true;
}

// Half of the length bytes give the real key, which random bytes would hardly ever hit. The others
// give 0 to 39 bytes: 192 asks for 32, 129 for 9.
QByteArray peerBytes(Input& input, const PeerKey& key)
{
    const uint8_t length = input.next();
    if (length < 128)
        return key.encode();
    return input.bytes(length % 40);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    // Comes before the World, because event handling in drain() goes through the application
    // object. Both live until the process ends.
    new QCoreApplication(*argc, *argv);
    Logging::init(Severity::Emergency, {});
    world = new World;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Input input{data, size};
    const uint8_t situation = input.next();
    const bool structured = input.next() & 1;
    const PeerKey caller = world->callerKey.publicKey();
    const PeerKey target = world->targetKey.publicKey();
    FuzzHub& hub = world->hub;
    hub.sent.clear();
    hub.seen.clear();
    hub.rendezvous.clear();
    if (situation & 0x04)
        hub.rendezvous.insert(caller);
    hub.seen.insert(caller, addressOf(situation >> 3, uint8_t(situation)));
    hub.seen.insert(target, situation & 0x80 ? hub.seen.value(caller) : addressOf(situation >> 5, 7));
    datagrams = 0;
    {
        UDP::Listener listener(QHostAddress::LocalHost, 0, false, true, world->names, hub, nullptr);
        // Must be set before any handler runs, or the first attempt would send through the real
        // socket.
        utp_set_callback(listener.context(), UTP_SENDTO, &recordSend);
        UDP::Connector connector(listener, hub, world->names, true);

        switch (situation % 3) {
        case 0: {
            PunchingRequest request;
            if (!decode<PunchingRequest>(input, structured, request, [&](PunchingRequest& r, Input& in) {
                    r.encodedPeer(peerBytes(in, target));
                    r.encodedLocalAddresses(addressTexts(in));
                }))
                break;
            HolePunchingServer server(hub, world->certificates);
            PunchingResponse response;
            try {
                response = server.punch(caller, request);
            } catch (const Exception&) {
                check(hub.sent.empty(), "A refused Punch sent something");
                break;
            }
            const bool yes = response.success() == PunchingSuccess::Yes;
            check(response.success() != PunchingSuccess::Direct, "The rendezvous answered Direct");
            check(hub.sent.size() == (yes ? 1u : 0u), "ConnectTo sent without Yes, or more than once");
            if (yes) {
                // Outside the try block, so a ConnectTo payload that does not decode ends the run.
                const PunchedRequest sent = RPC::Payload<PunchedRequest>::decode(hub.sent[0].payload);
                check(sent.peer() == caller, "ConnectTo names another requester than the caller");
                // Compares with the address at which the hub sees the caller, not with those the
                // caller listed itself.
                check(sent.remoteAddresses().contains(hub.seen.value(caller)),
                      "ConnectTo lacks the requester's address");
                check(response.encodedLocalAddress().isEmpty(), "The rendezvous filled the local address");
            }
            break;
        }
        case 1: {
            PunchedRequest request;
            if (!decode<PunchedRequest>(input, structured, request, [&](PunchedRequest& r, Input& in) {
                    r.encodedPeer(peerBytes(in, target));
                    r.encodedRemoteAddresses(addressTexts(in));
                }))
                break;
            HolePunchedServer server(hub, connector);
            // If the handler throws, this default response stays and the checks below apply to it.
            PunchedResponse response;
            try {
                response = server.handleConnectTo(caller, request);
            } catch (const Exception&) {
            }
            // Runs queued work first, so that attempts started from the event loop are counted
            // too.
            drain();
            const size_t attempts = hub.candidates.size();
            check(attempts <= size_t(HolePunchedServer::maximumAddresses), "More than 16 attempts");
            if (!(situation & 0x04))
                check(attempts == 0 && response.success() == PunchingSuccess::No,
                      "A caller without punching was served");
            if (response.success() == PunchingSuccess::No)
                check(attempts == 0, "Attempts behind a No");
            break;
        }
        default: {
            PunchingResponse response;
            if (!decode<PunchingResponse>(input, structured, response, [&](PunchingResponse& r, Input& in) {
                    r.success(PunchingSuccess(in.next() % 3));
                    r.encodedRemoteAddresses(addressTexts(in));
                }))
                break;
            // Declared outside the inner block because the lambdas write to them by reference
            // until the puncher is gone.
            int failed = 0;
            int succeeded = 0;
            {
                UDP::Puncher puncher(listener, hub.privateKey(), target, nullptr);
                // Connected before answered(), which may fail at once and would otherwise go
                // unnoticed.
                QObject::connect(&puncher, &Packet::Connecting::failed, [&] { ++failed; });
                QObject::connect(&puncher, &Packet::Connecting::succeeded, [&] { ++succeeded; });
                puncher.answered(response);
                check(puncher.attempts() <= response.encodedRemoteAddresses().size(), "More attempts than addresses");
                // Checked before drain(): the failure must be reported within answered() itself,
                // not later from the event loop.
                if (response.success() == PunchingSuccess::No)
                    check(puncher.attempts() == 0 && failed == 1, "A No did not fail at once");
                drain();
            }
            // Checked after the puncher's destruction, so a second failure signalled late is
            // counted as well.
            check(failed == 1 && succeeded == 0, "The Puncher did not end with exactly one failure");
            break;
        }
        }
        // Reached from every case, as break leaves only the switch. The attempts must go while the
        // listener and connector still exist.
        hub.candidates.clear();
        drain();
    }
    // Handles what the destruction of the listener and connector posted, so that nothing carries
    // over into the next input.
    drain();
    return 0;
}
