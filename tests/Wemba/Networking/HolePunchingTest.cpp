/*
 * Exercises UDP hole punching from its three sides: the rendezvous that introduces two devices,
 * the target that dials what it is told, and the requester that asks for an introduction and tries
 * the addresses it gets back. The rendezvous cases use a fake hub that says where a device is
 * connected and records the calls made through it, so no second device is needed. The target and
 * requester cases build real listeners on loopback addresses, and the attempts make progress while
 * the test pumps the Qt event loop. For that reason many checks come in pairs, one straight after
 * a call and one after events were processed. Objects that use a listener have to be gone before
 * the end that owns it.
 */
#include "Support/Certificates.h"
#include "Support/EventLoop.h"
#include "Support/PunchingHub.h"
#include "Support/Thrown.h"

#include "Wemba/Networking/CertificateDatabase.h"
#include "Wemba/Networking/HolePunchedServer.h"
#include "Wemba/Networking/HolePunchingServer.h"
#include "Wemba/Networking/NameClient.h"
#include "Wemba/Networking/NetworkMonitor.h"
#include "Wemba/Networking/PacketConnection.h"
#include "Wemba/Networking/PacketDispatcher.h"
#include "Wemba/Networking/RPC/Payload.h"
#include "Wemba/Networking/UDP/Connector.h"
#include "Wemba/Networking/UDP/Initiator.h"
#include "Wemba/Networking/UDP/Listener.h"
#include "Wemba/Networking/UDP/Puncher.h"

#include <gtest/gtest.h>

#include <QUdpSocket>

#include <utp.h>

#include <algorithm>

namespace HolePunchingTestLocal {

using TestSupport::thrownMessage;

namespace {

using CandidatePtr = std::unique_ptr<Packet::Connecting, DelayedDestructor<Packet::Connecting>>;

QUrl url(const char* text)
{
    return QUrl(QString::fromLatin1(text));
}

// One end of the udp transport on a loopback address, with a hub that keeps
// what the listener accepts.
struct UdpEnd {
    // The initialisers follow the order of the fields: names needs the hub and the trusted set,
    // the listener needs names and the hub, and the connector needs the listener. Reordering the
    // fields would hand a constructor an object that does not exist yet. Port 0 lets the system
    // pick a free port, so several ends can live side by side.
    explicit UdpEnd(const char* address = "127.0.0.1", bool punching = true)
        : host(QString::fromLatin1(address)), names(hub, trusted, nullptr, new NetworkMonitor),
          listener(QHostAddress(host), 0, false, true, names, hub, nullptr),
          connector(listener, hub, names, punching)
    {
    }
    // Lets go of the accepted or dialled candidates while the listener is still alive. Fields are
    // destroyed in reverse order, so candidates left in the hub would outlive the listener whose
    // sockets they use.
    ~UdpEnd()
    {
        hub.candidates.clear();
        // Runs what the clearing left in the event queue before the fields go.
        drainEvents();
    }
    // The address another end can dial. It has to ask the listener for the port, since the
    // constructor bound port 0.
    QUrl url() const
    {
        return QUrl(QStringLiteral("udp://%1:%2").arg(host).arg(listener.port()));
    }

    QString host;
    PunchingHub hub;
    Set<PublicKey> trusted;
    NameClient names;
    UDP::Listener listener;
    UDP::Connector connector;
};

// Counts what a candidate reports, for as long as the counter lives.
struct Outcome {
    // Both connections have the context object as receiver, so Qt cuts them when the counter is
    // destroyed and the lambdas cannot write to counters that are gone. They capture this, so the
    // counter must stay where it was built.
    explicit Outcome(Packet::Connecting* candidate)
    {
        QObject::connect(candidate, &Packet::Connecting::succeeded, &context, [this] { ++succeeded; });
        QObject::connect(candidate, &Packet::Connecting::failed, &context, [this] { ++failed; });
    }
    QObject context;
    int succeeded = 0;
    int failed = 0;
};

// A UDP socket that answers every uTP SYN with a reset.
struct Refuser {
    // Binds a port chosen by the system and replies from within readyRead, so refusals go out only
    // while the test runs the event loop. The lambda uses the socket through this, so the object
    // must not move.
    explicit Refuser(const char* address) : host(QString::fromLatin1(address))
    {
        socket.bind(QHostAddress(host), 0);
        QObject::connect(&socket, &QUdpSocket::readyRead, &socket, [this] {
            // Takes all waiting datagrams: Qt does not announce further ones while one is left
            // unread.
            while (socket.hasPendingDatagrams()) {
                QByteArray syn(int(socket.pendingDatagramSize()), '\0');
                QHostAddress from;
                quint16 port = 0;
                socket.readDatagram(syn.data(), syn.size(), &from, &port);
                // A uTP header is 20 bytes long and its first byte holds the type in the high four
                // bits and the version in the low four. A SYN is type 4, version 1, so (4 << 4) |
                // 1 = 65. Shorter datagrams and other types get no reply, and the length check
                // also keeps the reads of bytes 2 and 3 in range.
                if (syn.size() < 20 || uchar(syn.at(0)) != uchar((4 << 4) | 1))
                    continue;
                // Type 3 (reset), version 1, the SYN's connection id.
                QByteArray reset(20, '\0');
                reset[0] = char((3 << 4) | 1);
                // The connection id is copied byte by byte, so its network byte order needs no
                // conversion. With another id the sender could not match the reset to its
                // connection.
                reset[2] = syn.at(2);
                reset[3] = syn.at(3);
                // Bytes 16 and 17 are the sequence number and bytes 18 and 19 the acknowledgement
                // number, high byte first, so setting the low bytes makes both read as 1.
                reset[17] = 1;
                reset[19] = 1;
                socket.writeDatagram(reset, from, port);
            }
        });
    }
    QUrl url() const { return QUrl(QStringLiteral("udp://%1:%2").arg(host).arg(socket.localPort())); }

    QString host;
    QUdpSocket socket;
};

// Stands in where makeConnection() demands a dispatcher, and drops what arrives. It is passed by
// reference, so it has to outlive the connection made with it.
struct NullDispatcher : Packet::Dispatcher {
    void dispatch(const QByteArray&) override {}
    void disconnected() override {}
};

// Builds the reply a rendezvous would give, so that a Puncher can be fed one directly without a
// server.
PunchingResponse answer(PunchingSuccess success, const Set<QUrl>& addresses)
{
    PunchingResponse response;
    response.success(success);
    response.remoteAddresses(addresses);
    return response;
}

// The filter of a peer that serves punching. Giving it to a peer in a hub is what makes that peer
// a rendezvous in the tests below.
RPC::Protocol::Filter punchingFilter()
{
    return RPC::Protocol::Filter(PunchingService::identifiers(), 0.001);
}

} // namespace

// The rendezvous, with the hub saying where each device is connected.
TEST(HolePunching, RendezvousIntroducesOnlyDevicesConnectedOverUdpThatPublishNoUdpAddress)
{
    const PrivateKey requesterKey = PrivateKey::random();
    const PrivateKey targetKey = PrivateKey::random();
    const PeerKey r = requesterKey.publicKey();
    const PeerKey t = targetKey.publicKey();
    const QUrl aR = url("udp://192.0.2.10:4000");
    const QUrl aT = url("udp://192.0.2.20:5000");

    // One row of the table: where the hub says both devices are connected, what their certificates
    // publish, and what must come out. toTarget is the list expected in the request sent to the
    // target, toRequester the list expected in the answer.
    struct Case {
        const char* name;
        QUrl requesterAddress;
        QUrl targetAddress;
        // Null: no certificate of the target is held.
        const char* targetPublishes;
        const char* requesterPublishes;
        bool yes;
        Set<QUrl> toTarget;
        Set<QUrl> toRequester;
    };
    // With different public addresses each side is told just the other's: in "target publishes
    // tcp" the requester gets aT and not the published address. When both are connected from aR,
    // each side also gets what the other publishes, since they may share a local network: the
    // target is told aR and the requester's published address, the requester aR and the target's.
    const Case cases[] = {
        {"requester over tcp", url("tcp://192.0.2.10:4000"), aT, "", "", false, {}, {}},
        {"target not connected", aR, QUrl(), "", "", false, {}, {}},
        {"target over tcp", aR, url("tcp://192.0.2.20:5000"), "", "", false, {}, {}},
        {"target publishes udp", aR, aT, "udp://10.0.0.2:6000", "", false, {}, {}},
        {"target publishes tcp", aR, aT, "tcp://10.0.0.2:6000", "", true, {aR}, {aT}},
        {"no certificate of the target", aR, aT, nullptr, "", true, {aR}, {aT}},
        {"one public address", aR, aR, "tcp://10.0.0.2:6000",
         "tcp://10.0.0.1:6000", true, {aR, url("tcp://10.0.0.1:6000")}, {aR, url("tcp://10.0.0.2:6000")}},
        {"one public address, shared published one", aR, aR, "tcp://10.0.0.9:6000",
         "tcp://10.0.0.9:6000", true, {aR, url("tcp://10.0.0.9:6000")}, {aR, url("tcp://10.0.0.9:6000")}},
    };
    for (const Case& c : cases) {
        PunchingHub hub;
        CertificateDatabase certificates;
        const QDateTime now = QDateTime::currentDateTimeUtc().addSecs(-10);
        // A null pointer must be caught before it is turned into a string. Otherwise the text is
        // split at spaces, so a row can publish several addresses.
        if (c.targetPublishes)
            certificates.addCertificate(
                TestCertificates::make(targetKey, now, {}, QString::fromLatin1(c.targetPublishes).split(' ', Qt::SkipEmptyParts)),
                false);
        certificates.addCertificate(
            TestCertificates::make(requesterKey, now, {}, QString::fromLatin1(c.requesterPublishes).split(' ', Qt::SkipEmptyParts)),
            false);
        hub.setAddress(r, c.requesterAddress);
        hub.setAddress(t, c.targetAddress);
        HolePunchingServer server(hub, certificates);

        PunchingRequest request;
        // The requester names a loopback address of its own that appears in neither expected list,
        // so a server that passed it on would fail the comparisons.
        request.peer(t).localAddresses({url("udp://127.0.0.1:1")});
        const PunchingResponse response = server.punch(r, request);

        EXPECT_EQ(response.success(), c.yes ? PunchingSuccess::Yes : PunchingSuccess::No) << c.name;
        EXPECT_EQ(response.encodedLocalAddress(), QString()) << c.name;
        EXPECT_EQ(response.remoteAddresses(), c.toRequester) << c.name;
        const std::vector<PunchingHub::Call> calls = hub.calls();
        // Stops the test on a wrong count, because calls[0] is read below. A refused request must
        // not reach the target at all.
        ASSERT_EQ(calls.size(), size_t(c.yes ? 1 : 0)) << c.name;
        if (c.yes) {
            EXPECT_EQ(calls[0].peer, t) << c.name;
            EXPECT_EQ(calls[0].procedureId, PunchedService::ConnectTo::identifierBytes()) << c.name;
            const PunchedRequest sent = RPC::Payload<PunchedRequest>::decode(calls[0].payload);
            EXPECT_EQ(sent.peer(), r) << c.name;
            EXPECT_EQ(sent.remoteAddresses(), c.toTarget) << c.name;
        }
    }
}

// The raw key bytes are set through encodedPeer(), which lets a malformed key get as far as the
// server. The caller is connected over UDP, so the refusal cannot be blamed on its address.
TEST(HolePunching, RendezvousRefusesATargetKeyOfTheWrongSizeAndSendsNothing)
{
    PunchingHub hub;
    CertificateDatabase certificates;
    hub.setAddress(hub.peerKey(), url("udp://192.0.2.10:4000"));
    HolePunchingServer server(hub, certificates);
    // An empty key, one byte too few and one byte too many, around the valid 32.
    for (int size : {0, 31, 33}) {
        PunchingRequest request;
        request.encodedPeer(QByteArray(size, '\x07'));
        EXPECT_EQ(thrownMessage([&] { server.punch(hub.peerKey(), request); }),
                  QStringLiteral("Invalid size byte array for public key"))
            << size;
    }
    EXPECT_TRUE(hub.calls().empty());
}

// The target dials what a rendezvous names, and only for a rendezvous.
TEST(HolePunching, TargetDialsAtMostSixteenAddressesForCallersOfferingPunching)
{
    const PeerKey rendezvous = PrivateKey::random().publicKey();
    const PeerKey stranger = PrivateKey::random().publicKey();
    const PeerKey requester = PrivateKey::random().publicKey();
    // Makes count distinct URLs: the host cycles through three loopback addresses while the port
    // grows by one each time. For i = 0 and i = 3 the host is the same but the ports are 20000 and
    // 20003, so the set does not collapse.
    auto addresses = [](int count) {
        Set<QUrl> all;
        for (int i = 0; i < count; ++i)
            all.insert(QUrl(QStringLiteral("udp://127.0.0.%1:%2").arg(2 + i % 3).arg(20000 + i)));
        return all;
    };
    struct Case {
        const char* name;
        bool fromRendezvous;
        int addresses;
        bool yes;
        int attempts;
    };
    const Case cases[] = {
        {"no address", true, 0, false, 0},
        {"three addresses", true, 3, true, 3},
        {"twenty addresses", true, 20, true, HolePunchedServer::maximumAddresses},
        {"caller offers no punching", false, 3, false, 0},
    };
    for (const Case& c : cases) {
        UdpEnd target;
        // The stranger gets no filter, which is all that sets it apart from the rendezvous.
        target.hub.setFilter(rendezvous, punchingFilter());
        HolePunchedServer server(target.hub, target.connector);
        PunchedRequest request;
        request.peer(requester).remoteAddresses(addresses(c.addresses));
        const PunchedResponse response = server.handleConnectTo(c.fromRendezvous ? rendezvous : stranger, request);
        EXPECT_EQ(response.success(), c.yes ? PunchingSuccess::Yes : PunchingSuccess::No) << c.name;
        // The attempts start on the server's thread, from the event loop.
        EXPECT_TRUE(target.hub.candidates.empty()) << c.name;
        // Runs the queued attempts, which add their candidates to the hub.
        QCoreApplication::processEvents();
        ASSERT_EQ(int(target.hub.candidates.size()), c.attempts) << c.name;
        const Set<QUrl> asked = request.remoteAddresses();
        Set<QUrl> dialled;
        for (const CandidatePtr& candidate : target.hub.candidates) {
            // The target must dial directly: a Puncher here would mean that it asked for an
            // introduction in turn.
            auto* initiator = dynamic_cast<UDP::Initiator*>(candidate.get());
            ASSERT_TRUE(initiator) << c.name;
            dialled.insert(initiator->socket()->peerAddress());
        }
        // The set drops repeats, so an address dialled twice would make it smaller than the number
        // of attempts.
        EXPECT_EQ(dialled.size(), c.attempts) << c.name;
        // Which sixteen of the twenty are dialled is left open; they just have to come from the
        // request.
        EXPECT_TRUE(asked.contains(dialled)) << c.name;
        EXPECT_EQ(target.listener.socketCount(), c.attempts) << c.name;
    }

    UdpEnd target;
    target.hub.setFilter(rendezvous, punchingFilter());
    HolePunchedServer server(target.hub, target.connector);
    PunchedRequest request;
    // The same 31-byte key is sent twice. Without addresses the answer is No, and with two
    // addresses the call throws, so the empty list is dealt with before the key is decoded.
    request.encodedPeer(QByteArray(31, '\x01'));
    EXPECT_EQ(server.handleConnectTo(rendezvous, request).success(), PunchingSuccess::No);
    request.remoteAddresses(addresses(2));
    EXPECT_EQ(thrownMessage([&] { server.handleConnectTo(rendezvous, request); }),
              QStringLiteral("Invalid size byte array for public key"));
    // 32 bytes that are no point of the curve: no handshake could be made
    // with it, and it must not reach the connector.
    for (int fill = 0; fill < 256; ++fill) {
        // Tries 32 equal bytes, from 0 upwards, until the key check rejects a pattern.
        if (!PeerKey(PublicKey::from(QByteArray(32, char(fill)))).isValid()) {
            request.encodedPeer(QByteArray(32, char(fill)));
            break;
        }
    }
    // Proves that the search found a pattern: the request still held the 31-byte key before it.
    ASSERT_EQ(request.encodedPeer().size(), 32);
    EXPECT_EQ(server.handleConnectTo(rendezvous, request).success(), PunchingSuccess::No);
    QCoreApplication::processEvents();
    EXPECT_TRUE(target.hub.candidates.empty());
}

// Follows a lease through its life: taken at construction for peers already known, added and
// dropped as protocol updates come in, and released when the server goes. A peer must be both
// trusted and serving punching, so "other" lacks the second at first and "stranger" the first.
TEST(HolePunching, TargetLeasesTheTrustedPeersThatServePunching)
{
    UdpEnd target;
    const PeerKey rendezvous = PrivateKey::random().publicKey();
    const PeerKey other = PrivateKey::random().publicKey();
    const PeerKey stranger = PrivateKey::random().publicKey();
    target.hub.trustedPeers().insert(rendezvous);
    target.hub.trustedPeers().insert(other);
    target.hub.setFilter(rendezvous, punchingFilter());
    target.hub.setFilter(other, RPC::Protocol::Filter({TestCertificates::id(9)}, 0.001));
    target.hub.setFilter(stranger, punchingFilter());
    auto server = std::make_unique<HolePunchedServer>(target.hub, target.connector);
    EXPECT_EQ(server->rendezvous().leasedPeers(), QList<PeerKey>{rendezvous});
    EXPECT_TRUE(target.hub.scoreboard()->wanted(rendezvous));
    // Offering punching is no reason to be kept connected.
    emit target.hub.protocolsUpdated(stranger, punchingFilter());
    EXPECT_FALSE(target.hub.scoreboard()->wanted(stranger));

    // The stored filter and the signal carry the same value, so the result is the same whichever
    // of them the server reads. The same goes for the withdrawal below.
    target.hub.setFilter(other, punchingFilter());
    emit target.hub.protocolsUpdated(other, punchingFilter());
    EXPECT_EQ(server->rendezvous().leasedPeers().size(), 2);
    target.hub.setFilter(rendezvous, RPC::Protocol::Filter({TestCertificates::id(9)}, 0.001));
    emit target.hub.protocolsUpdated(rendezvous, RPC::Protocol::Filter({TestCertificates::id(9)}, 0.001));
    EXPECT_EQ(server->rendezvous().leasedPeers(), QList<PeerKey>{other});

    // Destroying the server has to give back the lease it still holds, or the hub would go on
    // wanting the peer.
    server.reset();
    EXPECT_FALSE(target.hub.scoreboard()->wanted(other));
}

// The requester's side.
TEST(HolePunching, ConnectorPunchesOnlyPrivateHostsWithoutPathThroughOneRendezvous)
{
    UdpEnd requester;
    // Nothing leaves the machine: the context's datagrams are dropped.
    utp_set_callback(requester.listener.context(), UTP_SENDTO, [](utp_callback_arguments*) -> uint64 { return 0; });
    const PeerKey target = PrivateKey::random().publicKey();
    const PeerKey first = PrivateKey::random().publicKey();
    const PeerKey second = PrivateKey::random().publicKey();
    const PeerKey plain = PrivateKey::random().publicKey();

    // No rendezvous connected: no attempt.
    EXPECT_EQ(requester.connector.connectTo(url("udp://10.1.2.3:4000"), target, nullptr), nullptr);

    // All three peers are connected, so "plain" can be passed over just for its filter.
    for (const PeerKey& peer : {first, second, plain})
        requester.hub.setConnected(peer, true);
    requester.hub.setFilter(first, punchingFilter());
    requester.hub.setFilter(second, punchingFilter());
    requester.hub.setFilter(plain, RPC::Protocol::Filter({TestCertificates::id(9)}, 0.001));

    // A public host, or a direct call, is dialled at once.
    CandidatePtr publicHost = requester.connector.connectTo(url("udp://198.51.100.7:4000"), target, nullptr);
    EXPECT_TRUE(dynamic_cast<UDP::Initiator*>(publicHost.get()));
    // The same private address that is punched further down, but with the direct flag set, so it
    // is dialled although two rendezvous are at hand.
    CandidatePtr direct = requester.connector.connectTo(url("udp://10.1.2.3:4000"), target, true, nullptr);
    EXPECT_TRUE(dynamic_cast<UDP::Initiator*>(direct.get()));
    // Neither of the dialled attempts may have asked a rendezvous.
    EXPECT_TRUE(requester.hub.calls().empty());

    CandidatePtr punch = requester.connector.connectTo(url("udp://10.1.2.3:4000"), target, nullptr);
    ASSERT_TRUE(dynamic_cast<UDP::Puncher*>(punch.get()));
    const std::vector<PunchingHub::Call> calls = requester.hub.calls();
    ASSERT_EQ(calls.size(), 1u);
    // Either rendezvous will do, but the count above demands that just one was asked.
    EXPECT_TRUE(calls[0].peer == first || calls[0].peer == second);
    EXPECT_EQ(calls[0].procedureId, PunchingService::Punch::identifierBytes());
    const PunchingRequest sent = RPC::Payload<PunchingRequest>::decode(calls[0].payload);
    EXPECT_EQ(sent.peer(), target);
    EXPECT_EQ(sent.localAddresses(), Set<QUrl>(requester.listener.addresses()));
    EXPECT_EQ(sent.localPort(), 0);
    // The hub recorded the call and no answer was fed in, so the attempt is still waiting.
    EXPECT_EQ(punch->status(), Packet::Connecting::Pending);
}

// Runs three attempts at once, of which one can complete, and checks that the Puncher hands out
// that connection and then stays quiet, even when it is destroyed with an attempt unfinished.
TEST(HolePunching, PuncherTakesTheAttemptThatCompletesAndReportsNothingAfterwards)
{
    // One address refuses the connection; one never answers; the third is
    // the target.
    UdpEnd requester;
    Refuser wrong("127.0.0.2");
    QUdpSocket silent;
    // The socket is bound but never read. With no socket on the port the system could report it
    // unreachable, and the attempt would fail rather than hang.
    ASSERT_TRUE(silent.bind(QHostAddress(QStringLiteral("127.0.0.3")), 0));
    const QUrl silentUrl(QStringLiteral("udp://127.0.0.3:%1").arg(silent.localPort()));
    UdpEnd target("127.0.0.4");

    // Expects the key of the target's own hub, which the handshake with that end has to prove.
    auto puncher = std::make_unique<UDP::Puncher>(requester.listener, requester.hub.privateKey(),
                                                  target.hub.peerKey(), nullptr);
    Outcome outcome(puncher.get());
    // Direct is taken as Yes.
    puncher->answered(answer(PunchingSuccess::Direct, {wrong.url(), silentUrl, target.url()}));
    EXPECT_EQ(puncher->attempts(), 3);
    EXPECT_EQ(requester.listener.socketCount(), 3);
    // Waits for both events, since the refusal and the completed handshake may come in either
    // order. Pending starts at 3 and has to come down to 2.
    ASSERT_TRUE(pumpUntil([&] { return outcome.succeeded == 1 && puncher->pending() == 2; }));
    EXPECT_EQ(puncher->status(), Packet::Connecting::Succeeded);
    EXPECT_EQ(puncher->peerKey(), target.hub.peerKey());
    EXPECT_EQ(puncher->compare(*puncher), 0);
    NullDispatcher dispatcher;
    auto connection = puncher->makeConnection(dispatcher, nullptr);
    ASSERT_TRUE(connection);
    // Shows that the winning attempt was the one to the target, not one to the other two
    // addresses.
    EXPECT_EQ(connection->peerAddress(), target.url());

    // The attempts still running go after the Puncher and tell nobody.
    puncher.reset();
    drainEvents();
    EXPECT_EQ(outcome.succeeded, 1);
    EXPECT_EQ(outcome.failed, 0);
    // Released by hand so that it goes before the dispatcher and both ends, with its remaining
    // events run while they are alive.
    connection.reset();
    drainEvents();
}

// A failed attempt must not be reported while others are running: three resets take pending from 3
// to 0 but give one failed signal. Nobody holds the random key, which does not matter because the
// refusers answer before any handshake.
TEST(HolePunching, PuncherFailsOnceAfterItsLastAttemptFails)
{
    UdpEnd requester;
    Refuser refuser1("127.0.0.2");
    Refuser refuser2("127.0.0.3");
    Refuser refuser3("127.0.0.4");
    auto puncher = std::make_unique<UDP::Puncher>(requester.listener, requester.hub.privateKey(),
                                                  PrivateKey::random().publicKey(), nullptr);
    Outcome outcome(puncher.get());
    puncher->answered(answer(PunchingSuccess::Yes, {refuser1.url(), refuser2.url(), refuser3.url()}));
    EXPECT_EQ(puncher->pending(), 3);
    ASSERT_TRUE(pumpUntil([&] { return puncher->pending() == 0; }));
    // Gives a surplus failed signal the chance to arrive before the count is checked.
    drainEvents();
    EXPECT_EQ(outcome.failed, 1);
    EXPECT_EQ(outcome.succeeded, 0);
    // Destroying a Puncher that has already reported must not report a second time.
    puncher.reset();
    drainEvents();
    EXPECT_EQ(outcome.failed, 1);
}

// Covers the ends that need no network. The event loop is not run before the checks, so failed has
// to be emitted within the call itself.
TEST(HolePunching, PuncherEndsOnNoOrAFailedCallAndWaitsOnAnEmptyYes)
{
    UdpEnd requester;
    const PeerKey target = PrivateKey::random().publicKey();
    struct Case {
        const char* name;
        std::function<void(UDP::Puncher&)> act;
        int failed;
    };
    // A No wins over the address that comes with it. An empty Yes leaves the Puncher waiting,
    // whereas a Yes whose one address cannot be dialled fails, since no attempt could start.
    const Case cases[] = {
        {"No", [](UDP::Puncher& p) { p.answered(answer(PunchingSuccess::No, {url("udp://127.0.0.2:9")})); }, 1},
        {"call failed", [](UDP::Puncher& p) { p.fail(); }, 1},
        {"Yes without addresses", [](UDP::Puncher& p) { p.answered(answer(PunchingSuccess::Yes, {})); }, 0},
        {"undiallable addresses", [](UDP::Puncher& p) { p.answered(answer(PunchingSuccess::Yes, {url("udp://nohost:9")})); }, 1},
    };
    for (const Case& c : cases) {
        auto puncher = std::make_unique<UDP::Puncher>(requester.listener, requester.hub.privateKey(), target, nullptr);
        Outcome outcome(puncher.get());
        c.act(*puncher);
        EXPECT_EQ(outcome.failed, c.failed) << c.name;
        // None of the four rows may open a socket, including the No that carries an address which
        // could be dialled.
        EXPECT_EQ(requester.listener.socketCount(), 0) << c.name;
        // For the empty Yes this takes the count from 0 to 1; for the other rows it must stay at
        // 1.
        puncher.reset();
        // A Puncher left pending reports failed when it goes.
        EXPECT_EQ(outcome.failed, 1) << c.name;
        drainEvents();
    }
}

} // namespace HolePunchingTestLocal
