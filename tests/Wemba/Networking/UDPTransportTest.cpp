#include "Support/FakeHub.h"
#include "Support/LogCapture.h"
#include "Support/MemorySocket.h"
#include "Support/TestProcedures.h"
#include "Support/Thrown.h"

#include "Wemba/Logging/ConfigurationException.h"
#include "Wemba/Logging/RemoteLogScope.h"
#include "Wemba/Networking/AddressLosses.h"
#include "Wemba/Networking/NameClient.h"
#include "Wemba/Networking/NetworkMonitor.h"
#include "Wemba/Networking/RPC/Promise.h"
#include "Wemba/Networking/RPC/ProtocolMap.h"
#include "Wemba/Networking/RPC/Session.h"
#include "Wemba/Networking/Stream/Delivery.h"
#include "Wemba/Networking/UDP/Connector.h"
#include "Wemba/Networking/UDP/Initiator.h"
#include "Wemba/Networking/UDP/Listener.h"
#include "Wemba/Networking/UDP/Socket.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QThreadPool>
#include <QUdpSocket>
#include <QtEndian>

#include <utp.h>

#include <functional>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <vector>

namespace UDPTransportTestLocal {

using namespace TestProcedures;
using TestSupport::LogCapture;

namespace {

using CandidatePtr = std::unique_ptr<Packet::Connecting, DelayedDestructor<Packet::Connecting>>;

const QHostAddress loopback(QHostAddress::LocalHost);

// Runs the event loop until the condition holds; false after 20 s.
bool spinUntil(const std::function<bool()>& condition)
{
    QElapsedTimer elapsed;
    elapsed.start();
    while (!condition()) {
        if (elapsed.elapsed() > 20000)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

void settle()
{
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

// A hub that keeps the candidates handed to it until they fail, as the local
// hub does, and counts their outcomes.
class KeepingHub : public FakeHub {
public:
    void addConnecting(CandidatePtr candidate) override
    {
        Packet::Connecting* raw = candidate.get();
        QObject::connect(raw, &Packet::Connecting::succeeded, this, [this](Packet::Connecting& c) {
            ++succeeded;
            last = &c;
        });
        QObject::connect(raw, &Packet::Connecting::failed, this, [this](Packet::Connecting& c) {
            ++failed;
            if (last == &c)
                last = nullptr;
            _candidates.erase(&c);
        });
        _candidates.emplace(raw, std::move(candidate));
    }
    int kept() const { return int(_candidates.size()); }
    // The socket of each candidate kept.
    std::vector<UDP::Socket*> sockets() const
    {
        std::vector<UDP::Socket*> result;
        for (const auto& entry : _candidates) {
            if (auto* stream = dynamic_cast<Stream::Connecting*>(entry.first))
                result.push_back(static_cast<UDP::Socket*>(stream->socket()));
        }
        return result;
    }
    // Hands every candidate to the event loop for deletion, while their
    // listener, which is also their parent, still lives.
    void dropAll() { _candidates.clear(); }

    int succeeded = 0;
    int failed = 0;
    Packet::Connecting* last = nullptr;

private:
    std::map<Packet::Connecting*, CandidatePtr> _candidates;
};

// libutp's clock in the tests that drive it by hand.
quint64 fakeMilliseconds = 1000000;

uint64 fakeClockMs(utp_callback_arguments*)
{
    return fakeMilliseconds;
}

uint64 fakeClockUs(utp_callback_arguments*)
{
    return fakeMilliseconds * 1000;
}

// One device: a hub, a name client that believes one test signer, and the
// udp listener and connector.
struct Device {
    explicit Device(bool listening = true, bool punching = false, quint16 port = 0)
        : names(hub, trusted, nullptr, new NetworkMonitor),
          listener(loopback, port, false, listening, names, hub, nullptr),
          connector(listener, hub, names, punching)
    {
        trusted.insert(signer.publicKey());
    }
    ~Device() { hub.dropAll(); }

    void setPublicAddress(const QUrl& address) { names.onResponse(NameResponse::create(address, signer)); }
    QUrl url() const { return QUrl(QStringLiteral("udp://127.0.0.1:%1").arg(listener.port())); }
    void useFakeClock()
    {
        utp_set_callback(listener.context(), UTP_GET_MILLISECONDS, &fakeClockMs);
        utp_set_callback(listener.context(), UTP_GET_MICROSECONDS, &fakeClockUs);
    }
    // Moves libutp's clock on in steps, running its time-outs, until the
    // condition holds or a minute has passed.
    bool advanceUntil(const std::function<bool()>& condition)
    {
        for (int step = 0; step < 120 && !condition(); ++step) {
            fakeMilliseconds += 500;
            listener.checkTimeouts();
            settle();
        }
        return condition();
    }

    KeepingHub hub;
    PrivateKey signer = PrivateKey::random();
    Set<PublicKey> trusted;
    NameClient names;
    UDP::Listener listener;
    UDP::Connector connector;
};

// Follows one outgoing candidate.
struct Attempt {
    explicit Attempt(CandidatePtr c) : candidate(std::move(c))
    {
        if (!candidate)
            return;
        QObject::connect(candidate.get(), &Packet::Connecting::succeeded, &context,
                         [this](Packet::Connecting&) { ++succeeded; });
        QObject::connect(candidate.get(), &Packet::Connecting::failed, &context,
                         [this](Packet::Connecting&) { ++failed; });
    }
    UDP::Socket* socket() const
    {
        auto* initiator = dynamic_cast<UDP::Initiator*>(candidate.get());
        return initiator ? static_cast<UDP::Socket*>(initiator->socket()) : nullptr;
    }

    CandidatePtr candidate;
    // Destroyed first: a candidate deleted later reports to nobody.
    QObject context;
    int succeeded = 0;
    int failed = 0;
};

class Owner : public RPC::Session::Owner {
public:
    void disconnected(const RPC::Session&) override { ++calls; }
    int calls = 0;
};

// A bare uTP packet header (version 1) of the given type.
QByteArray utpPacket(int type, quint16 connectionId, quint16 sequence, quint16 acknowledged)
{
    QByteArray packet(20, '\0');
    auto* bytes = reinterpret_cast<uchar*>(packet.data());
    bytes[0] = uchar((type << 4) | 1);
    qToBigEndian<quint16>(connectionId, bytes + 2);
    qToBigEndian<quint32>(quint32(fakeMilliseconds * 1000), bytes + 4);
    qToBigEndian<quint32>(1u << 20, bytes + 12);
    qToBigEndian<quint16>(sequence, bytes + 16);
    qToBigEndian<quint16>(acknowledged, bytes + 18);
    return packet;
}

constexpr int stateType = 2;
constexpr int resetType = 3;
constexpr int synType = 4;

// A plain UDP socket on loopback that plays a hostile or silent peer.
struct RawPeer {
    // Any address of 127.0.0.0/8 is the machine's own: each one is a source
    // of its own for the listener.
    explicit RawPeer(const QHostAddress& address = loopback) { socket.bind(address, 0); }
    QUrl url() const { return QUrl(QStringLiteral("udp://127.0.0.1:%1").arg(socket.localPort())); }
    QByteArray receive()
    {
        if (!spinUntil([this] { return socket.hasPendingDatagrams(); }))
            return QByteArray();
        QByteArray datagram(int(socket.pendingDatagramSize()), '\0');
        socket.readDatagram(datagram.data(), datagram.size());
        return datagram;
    }
    void sendTo(const UDP::Listener& listener, const QByteArray& datagram)
    {
        socket.writeDatagram(datagram, loopback, listener.port());
    }

    QUdpSocket socket;
};

} // namespace

TEST(UDPTransport, HandshakeAndCallsCrossALoopbackUtpConnection)
{
    Device server;
    Device client;
    Attempt attempt(client.connector.connectTo(server.url(), server.hub.peerKey(), nullptr));
    ASSERT_TRUE(attempt.candidate);
    ASSERT_TRUE(spinUntil([&] { return attempt.succeeded == 1 && server.hub.succeeded == 1; }));
    EXPECT_EQ(attempt.candidate->peerKey(), server.hub.peerKey());
    EXPECT_EQ(server.hub.last->peerKey(), client.hub.peerKey());
    EXPECT_EQ(attempt.candidate->session(), server.hub.last->session());
    EXPECT_EQ(attempt.socket()->peerAddress(), server.url());

    const QByteArray big = [] {
        QByteArray bytes(1 << 20, '\0');
        for (int i = 0; i < bytes.size(); ++i)
            bytes[i] = char((quint32(i) * 7919u) >> 3);
        return bytes;
    }();
    QThreadPool pool;
    RPC::Protocol::Map serverMap(pool);
    serverMap.addSync<EchoJson>([](RPC::Connection&, const QJsonObject& request) { return request; });
    serverMap.addSync<Bytes>([&](RPC::Connection&, const QJsonObject&) { return big; });
    RPC::Protocol::Map clientMap(pool);
    Owner owners[2];
    RPC::Session serverSession(*server.hub.last, serverMap, server.hub, owners[0]);
    RPC::Session clientSession(*attempt.candidate, clientMap, client.hub, owners[1]);
    EXPECT_EQ(clientSession.peerAddress(), server.url());

    auto* echo = new RPC::Promise<QJsonObject>();
    QFuture<QJsonObject> echoed = echo->future();
    clientSession.send(EchoJson::identifierBytes(), R"({"over":"utp"})", std::unique_ptr<RPC::PromiseBase>(echo));
    auto* bytes = new RPC::Promise<QByteArray>();
    QFuture<QByteArray> received = bytes->future();
    clientSession.send(Bytes::identifierBytes(), "{}", std::unique_ptr<RPC::PromiseBase>(bytes));
    // Datagrams come and go: the time-outs run at the busy pace, so that a
    // lost packet goes again within a few round trips.
    EXPECT_TRUE(client.listener.timeoutTimer().isActive());
    EXPECT_EQ(client.listener.timeoutTimer().interval(), UDP::Listener::busyTimeoutInterval);

    ASSERT_TRUE(spinUntil([&] { return received.isFinished(); }));
    EXPECT_EQ(echoed.result().value("over").toString(), "utp");
    EXPECT_TRUE(received.result() == big) << "the 1 MiB answer arrives intact";
    EXPECT_EQ(owners[0].calls + owners[1].calls, 0);

    // Once the datagrams stop, the pump falls back to its idle pace.
    EXPECT_TRUE(spinUntil([&] {
        return client.listener.timeoutTimer().interval() == UDP::Listener::timeoutInterval &&
               server.listener.timeoutTimer().interval() == UDP::Listener::timeoutInterval;
    }));
    EXPECT_TRUE(client.listener.timeoutTimer().isActive());
}

namespace {

// Takes at most a few bytes at a time, as a connection near its share does:
// what it takes is consumed on the next turn of the event loop, and then it
// resumes the reading, but only if the socket paused it, as a connection does
// once a grant comes.
class MeteredDelivery : public Stream::Delivery {
public:
    explicit MeteredDelivery(Stream::Socket& socket, int room = 1000) : room(room), _socket(socket), _room(room) {}
    void receivedData(const QByteArray& bytes) override
    {
        received += bytes;
        _room -= bytes.size();
        QMetaObject::invokeMethod(
            &_context,
            [this] {
                _room = room;
                if (_socket.isReadingPaused())
                    _socket.resumeReading();
            },
            Qt::QueuedConnection);
    }
    int receiveLimit() override { return qMax(_room, 0); }
    void disconnected() override { ++disconnects; }

    int room;
    QByteArray received;
    int disconnects = 0;

private:
    Stream::Socket& _socket;
    QObject _context;
    int _room;
};

} // namespace

// A delivery that takes part of a datagram leaves the rest held: the socket
// asks again at once, and holds bytes only with the reading paused, so that
// the delivery's resumption brings them on. Before, the rest was held while
// reading went on unpaused, and the stream stalled for good.
TEST(UDPTransport, BytesBeyondWhatTheDeliveryTakesComeOnWhenItTakesAgain)
{
    Device server;
    Device client;
    Attempt attempt(client.connector.connectTo(server.url(), server.hub.peerKey(), nullptr));
    ASSERT_TRUE(attempt.candidate);
    ASSERT_TRUE(spinUntil([&] { return attempt.succeeded == 1 && server.hub.succeeded == 1; }));
    ASSERT_EQ(server.hub.sockets().size(), 1u);
    UDP::Socket* receiving = server.hub.sockets().front();
    MeteredDelivery delivery(*receiving);
    receiving->reattach(delivery, receiving->parent());

    QByteArray sent(256 * 1024, '\0');
    for (int i = 0; i < sent.size(); ++i)
        sent[i] = char((quint32(i) * 2654435761u) >> 24);
    attempt.socket()->send(sent);
    ASSERT_TRUE(spinUntil([&] { return delivery.received.size() >= sent.size(); }))
        << delivery.received.size() << " of " << sent.size() << " bytes arrived";
    EXPECT_TRUE(delivery.received == sent);
    EXPECT_EQ(receiving->heldBytes(), 0);
    EXPECT_EQ(delivery.disconnects, 0);
    receiving->detach();
}

namespace {

// Carries the datagrams between a client and the server through its own
// socket, and drops those the test picks.
struct LossyRelay {
    explicit LossyRelay(quint16 serverPort) : serverPort(serverPort)
    {
        socket.bind(loopback, 0);
        QObject::connect(&socket, &QUdpSocket::readyRead, [this] { pump(); });
    }
    QUrl url() const { return QUrl(QStringLiteral("udp://127.0.0.1:%1").arg(socket.localPort())); }
    void pump()
    {
        while (socket.hasPendingDatagrams()) {
            QByteArray datagram(int(socket.pendingDatagramSize()), '\0');
            QHostAddress from;
            quint16 port = 0;
            socket.readDatagram(datagram.data(), datagram.size(), &from, &port);
            const bool toServer = port != serverPort;
            if (toServer)
                clientPort = port;
            if (drop && drop(datagram, toServer))
                continue;
            socket.writeDatagram(datagram, loopback, toServer ? serverPort : clientPort);
        }
    }

    QUdpSocket socket;
    quint16 serverPort;
    quint16 clientPort = 0;
    // Whether to drop the datagram, which goes to the server or back.
    std::function<bool(const QByteArray&, bool toServer)> drop;
};

// A client and a server on libutp's clock, whose datagrams cross a lossy
// relay, and one call between them.
struct RelayedCall {
    RelayedCall() : relay(server.listener.port())
    {
        server.useFakeClock();
        client.useFakeClock();
    }
    // Moves libutp's clock on by 10 ms and runs both sides' time-outs.
    void step()
    {
        settle();
        fakeMilliseconds += 10;
        server.listener.checkTimeouts();
        client.listener.checkTimeouts();
    }
    // Dials the server through the relay; whether both sides succeeded.
    bool connect()
    {
        attempt = std::make_unique<Attempt>(client.connector.connectTo(relay.url(), server.hub.peerKey(), nullptr));
        if (!attempt->candidate)
            return false;
        const auto connected = [this] { return attempt->succeeded == 1 && server.hub.succeeded == 1; };
        for (int i = 0; i < 1000 && !connected(); ++i)
            step();
        return connected();
    }
    // The server's answer to one call, the clock moved on until it came (30 s
    // of it at most); nothing if it did not. beforeSend runs once both
    // sessions are made; lostSessions counts their disconnections.
    std::optional<QByteArray> call(const QByteArray& answer, const std::function<void()>& beforeSend,
                                   int* lostSessions)
    {
        QThreadPool pool;
        RPC::Protocol::Map serverMap(pool);
        serverMap.addSync<Bytes>([&](RPC::Connection&, const QJsonObject&) { return answer; });
        RPC::Protocol::Map clientMap(pool);
        Owner owners[2];
        RPC::Session serverSession(*server.hub.last, serverMap, server.hub, owners[0]);
        RPC::Session clientSession(*attempt->candidate, clientMap, client.hub, owners[1]);
        beforeSend();
        auto* bytes = new RPC::Promise<QByteArray>();
        QFuture<QByteArray> received = bytes->future();
        clientSession.send(Bytes::identifierBytes(), "{}", std::unique_ptr<RPC::PromiseBase>(bytes));
        for (int i = 0; i < 3000 && !received.isFinished(); ++i)
            step();
        *lostSessions = owners[0].calls + owners[1].calls;
        if (!received.isFinished())
            return std::nullopt;
        return received.result();
    }

    Device server;
    Device client;
    LossyRelay relay;
    std::unique_ptr<Attempt> attempt;
    const quint64 start = fakeMilliseconds;
};

// Loses the first `lost` sendings of the server's 100th data packet.
void resendLostAgain(int lost, quint64 within)
{
    RelayedCall pair;
    // The 100th data packet from the server to the client, its first
    // sendings.
    constexpr int dataType = 0;
    int dataPackets = 0;
    int lostSequence = -1;
    int losses = 0;
    quint64 firstLoss = 0;
    quint64 delivered = 0;
    pair.relay.drop = [&](const QByteArray& datagram, bool toServer) {
        if (toServer || datagram.size() <= 20 || (quint8(datagram[0]) >> 4) != dataType)
            return false;
        const int sequence = qFromBigEndian<quint16>(reinterpret_cast<const uchar*>(datagram.constData()) + 16);
        if (++dataPackets == 100)
            lostSequence = sequence;
        if (sequence != lostSequence)
            return false;
        if (++losses == 1)
            firstLoss = fakeMilliseconds;
        if (losses == lost + 1)
            delivered = fakeMilliseconds;
        return losses <= lost;
    };
    ASSERT_TRUE(pair.connect());

    const QByteArray big(1 << 20, 'u');
    int lostSessions = 0;
    const std::optional<QByteArray> received = pair.call(big, [] {}, &lostSessions);
    ASSERT_TRUE(received) << "after " << fakeMilliseconds - pair.start << " ms of libutp's clock";
    EXPECT_TRUE(*received == big);
    ASSERT_EQ(losses, lost + 1) << "the packet's first sendings lost, the next one delivered";
    std::printf("%d sendings lost, the first at %llu ms; the next one %llu ms after it; done at %llu ms\n", lost,
                (unsigned long long)(firstLoss - pair.start), (unsigned long long)(delivered - firstLoss),
                (unsigned long long)(fakeMilliseconds - pair.start));
    EXPECT_LT(delivered - firstLoss, within) << "libutp's time-out waits 1000 ms at least";
    EXPECT_EQ(lostSessions, 0);
}

} // namespace

// A packet lost, and its resend lost again, goes a third time within a few
// round trips while the peer still acknowledges what came after it, not
// after libutp's retransmission time-out (a second at least, and the window
// back to one packet); lost five times, it still goes again, each time after
// a longer wait, and gets through before that time-out. On libutp's clock,
// moved in 10 ms steps.
TEST(UDPTransport, AResendLostAgainGoesOnceMoreWellBeforeTheRetransmissionTimeOut)
{
    struct Case {
        int lost;
        // Milliseconds from the first loss to the sending that gets through.
        quint64 within;
    };
    for (const Case& c : {Case{2, 500}, Case{5, 1000}}) {
        SCOPED_TRACE(c.lost);
        resendLostAgain(c.lost, c.within);
    }
}

// An answer of one packet lost on its first sending: the peer, which heard
// nothing after the request, has nothing to acknowledge, so no later packet
// tells of the loss. The packet goes again as a probe within a few round
// trips, not after libutp's retransmission time-out of a second at least.
TEST(UDPTransport, ALostLastPacketGoesAgainWellBeforeTheRetransmissionTimeOut)
{
    RelayedCall pair;
    constexpr int dataType = 0;
    bool armed = false;
    int lostSequence = -1;
    quint64 lostAt = 0;
    quint64 resentAt = 0;
    pair.relay.drop = [&](const QByteArray& datagram, bool toServer) {
        if (!armed || toServer || datagram.size() <= 20 || (quint8(datagram[0]) >> 4) != dataType)
            return false;
        const int sequence = qFromBigEndian<quint16>(reinterpret_cast<const uchar*>(datagram.constData()) + 16);
        if (lostSequence < 0) {
            lostSequence = sequence;
            lostAt = fakeMilliseconds;
            return true;
        }
        if (sequence == lostSequence && resentAt == 0)
            resentAt = fakeMilliseconds;
        return false;
    };
    ASSERT_TRUE(pair.connect());
    // The handshake's traffic is over before the request goes.
    for (int i = 0; i < 10; ++i)
        pair.step();

    const QByteArray small(64, 's');
    int lostSessions = 0;
    const std::optional<QByteArray> received = pair.call(small, [&] { armed = true; }, &lostSessions);
    ASSERT_TRUE(received) << "after " << fakeMilliseconds - pair.start << " ms of libutp's clock";
    EXPECT_TRUE(*received == small);
    ASSERT_GE(lostSequence, 0) << "no answer went to the client";
    ASSERT_NE(resentAt, 0u);
    EXPECT_LT(resentAt - lostAt, 500u) << "libutp's time-out waits 1000 ms at least";
    EXPECT_EQ(lostSessions, 0);
}

TEST(UDPTransport, ConnectionIdsAndSequenceNumbersDifferBetweenListenersStartedAlike)
{
    // Each run starts as a fresh process would, with the C library's
    // generator at the same seed: a listener drawing from it would repeat
    // the connection id and first sequence number of the one before, and a
    // restarted daemon would take a stale connection's packets for its own.
    struct Draw {
        quint16 connectionId = 0;
        quint16 sequence = 0;
        quint16 acceptedSequence = 0;
    };
    const auto draw = [] {
        std::srand(1);
        Device device;
        RawPeer dialled;
        RawPeer dialling;
        Draw result;
        Attempt attempt(device.connector.connectTo(dialled.url(), device.hub.peerKey(), nullptr));
        const QByteArray syn = dialled.receive();
        EXPECT_GE(syn.size(), 20);
        if (syn.size() >= 20) {
            const auto* bytes = reinterpret_cast<const uchar*>(syn.constData());
            EXPECT_EQ(bytes[0] >> 4, synType);
            result.connectionId = qFromBigEndian<quint16>(bytes + 2);
            result.sequence = qFromBigEndian<quint16>(bytes + 16);
        }
        dialling.sendTo(device.listener, utpPacket(synType, 0x4242, 1, 0));
        const QByteArray answer = dialling.receive();
        EXPECT_GE(answer.size(), 20);
        if (answer.size() >= 20) {
            const auto* bytes = reinterpret_cast<const uchar*>(answer.constData());
            EXPECT_EQ(bytes[0] >> 4, stateType);
            result.acceptedSequence = qFromBigEndian<quint16>(bytes + 16);
        }
        settle();
        return result;
    };
    const Draw first = draw();
    const Draw second = draw();
    const Draw third = draw();
    // Two equal 16-bit values by chance are rare; all three pairs equal
    // only when the draws repeat.
    const auto same = [](const Draw& a, const Draw& b) {
        return a.connectionId == b.connectionId && a.sequence == b.sequence
               && a.acceptedSequence == b.acceptedSequence;
    };
    EXPECT_FALSE(same(first, second));
    EXPECT_FALSE(same(second, third));
    EXPECT_FALSE(same(first, third));
}

TEST(UDPTransport, NonListeningListenerRefusesIncomingPublishesNothingAndStillDials)
{
    Device closed(false);
    Device open;
    EXPECT_FALSE(closed.listener.isListening());
    EXPECT_TRUE(closed.listener.addresses().isEmpty());

    // Incoming: the SYN is refused before any socket is made.
    RawPeer raw;
    raw.sendTo(closed.listener, utpPacket(synType, 0x1234, 1, 0));
    settle();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_EQ(closed.listener.socketCount(), 0);
    EXPECT_FALSE(raw.socket.hasPendingDatagrams());

    Attempt refused(open.connector.connectTo(closed.url(), closed.hub.peerKey(), nullptr));
    Attempt outgoing(closed.connector.connectTo(open.url(), open.hub.peerKey(), nullptr));
    ASSERT_TRUE(spinUntil([&] { return outgoing.succeeded == 1; }));
    EXPECT_EQ(refused.succeeded, 0);
    EXPECT_EQ(closed.hub.succeeded + closed.hub.failed + closed.hub.kept(), 0);
}

TEST(UDPTransport, BusyPortThrowsOnlyWhenForced)
{
    QUdpSocket holder;
    ASSERT_TRUE(holder.bind(loopback, 0, QUdpSocket::DontShareAddress));
    const quint16 busy = holder.localPort();
    FakeHub hub;
    Set<PublicKey> trusted;
    NameClient names(hub, trusted, nullptr, new NetworkMonitor);

    EXPECT_EQ(TestSupport::thrownMessage([&] { UDP::Listener(loopback, busy, true, true, names, hub, nullptr); }),
              QStringLiteral("Could not bind to port %1").arg(busy));
    UDP::Listener moved(loopback, busy, false, true, names, hub, nullptr);
    EXPECT_NE(moved.port(), 0);
    EXPECT_NE(moved.port(), busy);
    for (const QUrl& url : moved.addresses())
        EXPECT_EQ(url.port(), moved.port());
}

TEST(UDPTransport, PublishedAddressesCarryTheUdpPublicAddressAsPath)
{
    Device device;
    struct Case {
        const char* publicAddress;
        QString path;
    };
    for (const Case& c : {Case{"", ""}, Case{"tcp://203.0.113.7:51000", ""},
                          Case{"udp://203.0.113.7:51000", "/203.0.113.7/51000"}}) {
        if (*c.publicAddress)
            device.setPublicAddress(QUrl(c.publicAddress));
        const QSet<QUrl> addresses = device.listener.addresses();
        EXPECT_FALSE(addresses.isEmpty());
        for (const QUrl& url : addresses) {
            EXPECT_EQ(url.scheme(), "udp") << c.publicAddress;
            EXPECT_EQ(url.port(), device.listener.port()) << c.publicAddress;
            EXPECT_EQ(url.path(), c.path) << c.publicAddress;
        }
    }
}

TEST(UDPTransport, ConnectorDialsTheAddressThePathNames)
{
    // Every address dialled is a loopback one where nothing answers.
    Device device(true, true);
    device.setPublicAddress(QUrl("udp://127.0.0.3:4000"));
    struct Case {
        const char* url;
        bool direct;
        const char* dialled; // empty: no attempt
    };
    for (const Case& c : {
             Case{"udp://127.0.0.2:3000", true, "udp://127.0.0.2:3000"},
             Case{"udp://127.0.0.2:3000/127.0.0.4/3001", false, "udp://127.0.0.4:3001"},
             Case{"udp://127.0.0.2:3000/127.0.0.3/4000", false, "udp://127.0.0.2:3000"},
             Case{"udp://127.0.0.2:3000/127.0.0.3/4001", false, "udp://127.0.0.3:4001"},
             Case{"udp://127.0.0.2:3000/127.0.0.4/70000", false, "udp://127.0.0.4:4464"},
             Case{"udp://127.0.0.2:3000/a/b/c", false, ""},
             Case{"udp://127.0.0.2:3000/", false, ""},
             // A host or path part that is no IP address makes no attempt.
             Case{"udp://127.0.0.2:3000/a/", false, ""},
             Case{"udp://127.0.0.2:3000/example.org/3001", false, ""},
             Case{"udp://example.org:3000", true, ""},
             Case{"udp://127.0.0.2", true, ""},
             // A private host goes to hole punching unless direct, and there
             // is no rendezvous here.
             Case{"udp://127.0.0.2:3000", false, ""},
         }) {
        Attempt attempt(device.connector.connectTo(QUrl(c.url), device.hub.peerKey(), c.direct, nullptr));
        if (!*c.dialled) {
            EXPECT_FALSE(attempt.candidate) << c.url;
            continue;
        }
        ASSERT_TRUE(attempt.socket()) << c.url;
        EXPECT_EQ(attempt.socket()->peerAddress(), QUrl(c.dialled)) << c.url;
        EXPECT_EQ(attempt.candidate->status(), Packet::Connecting::Pending) << c.url;
    }
    settle();
}

TEST(UDPTransport, DatagramThatIsNotUtpIsDroppedAndLaterOnesStillCount)
{
    // Warnings logged for 127.0.0.1 by the tests before this one in the same
    // process count against the sender's share of the log.
    RemoteLogScope::limiter().reset();
    LogCapture log;
    Device server;
    RawPeer raw;
    raw.sendTo(server.listener, "hello, not uTP");
    raw.sendTo(server.listener, QByteArray());
    ASSERT_TRUE(spinUntil([&] { return log.count(Severity::Warning) == 2; }));
    EXPECT_TRUE(log.contains(Severity::Warning, "Couldn't process UDP?"));

    Device client;
    Attempt attempt(client.connector.connectTo(server.url(), server.hub.peerKey(), nullptr));
    raw.sendTo(server.listener, QByteArray(3, 'x'));
    ASSERT_TRUE(spinUntil([&] { return attempt.succeeded == 1; }));
    EXPECT_EQ(log.count(Severity::Warning), 3);
}

TEST(UDPTransport, HalfOpenSocketFreedByLibutpIsNeverTouchedAgain)
{
    Device server;
    server.useFakeClock();
    RawPeer raw;
    raw.sendTo(server.listener, utpPacket(synType, 0x4242, 1, 0));
    ASSERT_TRUE(spinUntil([&] { return server.hub.kept() == 1; }));
    EXPECT_FALSE(raw.receive().isEmpty()) << "the SYN is acknowledged";
    EXPECT_EQ(server.listener.socketCount(), 1);

    // The spoofed SYN is never followed up: the receiver gives the attempt
    // up, as its handshake deadline does, and closes the socket. libutp frees
    // the handle at its next time-out run, while the socket, deleted later
    // with its candidate, still exists; it must leave the freed handle alone.
    UDP::Socket* socket = server.hub.sockets().at(0);
    socket->disconnect();
    EXPECT_EQ(server.hub.failed, 1);
    fakeMilliseconds += 1000;
    server.listener.checkTimeouts();
    EXPECT_EQ(server.listener.socketCount(), 0);
    EXPECT_EQ(socket->handle(), nullptr);
    EXPECT_TRUE(socket->isClosed());
    settle();
    EXPECT_EQ(server.hub.kept(), 0);
}

TEST(UDPTransport, UtpErrorsEndTheAttempt)
{
    struct Case {
        const char* name;
        bool reset; // answer the SYN with a reset, else stay silent
        bool logged;
    };
    // libutp reports a reset even to a connection that was never accepted,
    // so the refusal warning does not show here.
    for (const Case& c : {Case{"reset", true, false}, Case{"timed out", false, false}}) {
        LogCapture log;
        Device client;
        client.useFakeClock();
        RawPeer raw;
        Attempt attempt(client.connector.connectTo(raw.url(), PrivateKey::random().publicKey(), nullptr));
        const QByteArray syn = raw.receive();
        ASSERT_GE(syn.size(), 20) << c.name;
        ASSERT_EQ(uchar(syn.at(0)), uchar((synType << 4) | 1)) << c.name;
        if (c.reset) {
            const quint16 id = qFromBigEndian<quint16>(reinterpret_cast<const uchar*>(syn.constData()) + 2);
            raw.socket.writeDatagram(utpPacket(resetType, id, 1, 1), loopback, client.listener.port());
            ASSERT_TRUE(spinUntil([&] { return attempt.failed == 1; })) << c.name;
        } else {
            ASSERT_TRUE(client.advanceUntil([&] { return attempt.failed == 1; })) << c.name;
        }
        EXPECT_EQ(log.contains(Severity::Warning, "Error on UDP socket: UTP_ECONNREFUSED"), c.logged) << c.name;
        EXPECT_TRUE(attempt.socket()->isClosed()) << c.name;
        attempt.candidate.reset();
        ASSERT_TRUE(client.advanceUntil([&] { return client.listener.socketCount() == 0; })) << c.name;
    }
}

TEST(UDPTransport, DisconnectClosesAndReportsOnce)
{
    Device server;
    Device client;
    Attempt attempt(client.connector.connectTo(server.url(), server.hub.peerKey(), nullptr));
    UDP::Socket* socket = attempt.socket();
    socket->disconnect();
    socket->disconnect();
    EXPECT_TRUE(socket->isClosed());
    EXPECT_EQ(attempt.failed, 1);
    attempt.candidate.reset();
    settle();
    EXPECT_EQ(attempt.failed, 1);
}

// Both ends of a loopback uTP connection note 127.0.0.1 as the address their
// datagrams leave from; losing another address leaves the connection up,
// losing that one ends both ends at once.
TEST(UDPTransport, ALostLocalAddressEndsTheConnectionsOnIt)
{
    Device server;
    Device client;
    Attempt attempt(client.connector.connectTo(server.url(), server.hub.peerKey(), nullptr));
    UDP::Socket* socket = attempt.socket();
    ASSERT_NE(socket, nullptr);
    EXPECT_EQ(socket->localAddress(), loopback);
    ASSERT_TRUE(spinUntil([&] { return attempt.succeeded == 1 && server.hub.succeeded == 1; }));
    ASSERT_EQ(server.hub.sockets().size(), 1u);
    UDP::Socket* accepted = server.hub.sockets().front();
    EXPECT_EQ(accepted->localAddress(), loopback);

    AddressLosses::instance().report({QHostAddress(QStringLiteral("127.0.0.2"))});
    settle();
    EXPECT_FALSE(socket->isClosed());
    EXPECT_FALSE(accepted->isClosed());

    AddressLosses::instance().report({QHostAddress(QStringLiteral("127.0.0.1"))});
    EXPECT_TRUE(socket->isClosed()) << "at once";
    EXPECT_TRUE(accepted->isClosed());
}

TEST(UDPTransport, CompareOrdersByPeerPortAgainstTheOtherListener)
{
    Device a;
    Device b;
    Device c;
    Attempt toB(a.connector.connectTo(b.url(), b.hub.peerKey(), nullptr));
    Attempt toC(a.connector.connectTo(c.url(), c.hub.peerKey(), nullptr));
    UDP::Socket* ab = toB.socket();
    UDP::Socket* ac = toC.socket();
    EXPECT_EQ(ab->compare(*ac), b.listener.port() < a.listener.port() ? -1 : 1);
    EXPECT_EQ(ac->compare(*ab), c.listener.port() < a.listener.port() ? -1 : 1);
    EXPECT_NE(ab->compare(*ab), 0);
    MemorySocket memory;
    EXPECT_EQ(ab->compare(memory), -1);
    toB.candidate.reset();
    toC.candidate.reset();
    settle();
}

TEST(UDPTransport, SynFloodFromOneSourceStaysWithinItsShareAndIsReleased)
{
    Device server;
    server.useFakeClock();
    RawPeer raws[4];
    int sent = 0;
    for (int round = 0; round < 40; ++round) {
        for (RawPeer& raw : raws) {
            for (int i = 0; i < 25; ++i, ++sent)
                raw.sendTo(server.listener, utpPacket(synType, quint16(2 * sent), 1, 0));
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    settle();
    // Four ports, one address: one source.
    EXPECT_EQ(server.listener.socketCount(), UDP::Listener::setupsPerSource);
    EXPECT_EQ(server.listener.setupsFrom(loopback), UDP::Listener::setupsPerSource);
    EXPECT_EQ(server.listener.setups(), UDP::Listener::setupsPerSource);
    EXPECT_EQ(server.hub.kept(), server.listener.socketCount());

    // Once their candidates give up, every half-open socket is freed and the
    // source may set up again.
    for (UDP::Socket* socket : server.hub.sockets())
        socket->disconnect();
    EXPECT_EQ(server.hub.kept(), 0);
    EXPECT_EQ(server.listener.setups(), 0);
    ASSERT_TRUE(server.advanceUntil([&] { return server.listener.socketCount() == 0; }));
    raws[0].sendTo(server.listener, utpPacket(synType, 0x7000, 1, 0));
    ASSERT_TRUE(spinUntil([&] { return server.hub.kept() == 1; }));
    EXPECT_EQ(server.listener.setupsFrom(loopback), 1);
}

namespace {

// The address 127.b.c.1 of source number i, away from 127.0.0.1.
QHostAddress source(int i)
{
    return QHostAddress(quint32((127u << 24) | (quint32(10 + i / 250) << 16) | (quint32(i % 250 + 1) << 8) | 1u));
}

// Sets up a connection from the peer that has sent data: SYN, then, once the
// listener acknowledged it, a data packet with a few bytes.
bool openSpeaking(RawPeer& raw, UDP::Listener& listener, quint16 id)
{
    raw.sendTo(listener, utpPacket(synType, id, 1, 0));
    // Acknowledgements of the peer's earlier connections may come first.
    QByteArray state;
    for (int i = 0; i < 16; ++i) {
        state = raw.receive();
        if (state.size() < 20)
            return false;
        if (qFromBigEndian<quint16>(reinterpret_cast<const uchar*>(state.constData()) + 2) == id)
            break;
    }
    const quint16 serverSequence = qFromBigEndian<quint16>(reinterpret_cast<const uchar*>(state.constData()) + 16);
    // A STATE packet takes no sequence number: the peer acknowledges the one
    // before it, as libutp does.
    raw.sendTo(listener, utpPacket(0, quint16(id + 1), 2, quint16(serverSequence - 1)) + QByteArray("hello"));
    return true;
}

} // namespace

TEST(UDPTransport, AtTheCapTheOldestSilentSetUpGivesWayAndAnHonestPeerGetsIn)
{
    Device server;
    RawPeer speaking(source(0));
    RawPeer silent(source(1));
    ASSERT_TRUE(openSpeaking(speaking, server.listener, 0x100));
    silent.sendTo(server.listener, utpPacket(synType, 0x200, 1, 0));
    ASSERT_TRUE(spinUntil([&] { return server.listener.setups() == 2; }));

    std::vector<std::unique_ptr<RawPeer>> others;
    for (int i = 2; i < UDP::Listener::setupsInAll; ++i) {
        others.push_back(std::make_unique<RawPeer>(source(i)));
        others.back()->sendTo(server.listener, utpPacket(synType, quint16(0x300 + 2 * i), 1, 0));
        if (i % 32 == 0)
            QCoreApplication::processEvents();
    }
    ASSERT_TRUE(spinUntil([&] { return server.listener.setups() == UDP::Listener::setupsInAll; }));
    EXPECT_EQ(server.listener.setupsFrom(source(1)), 1);

    // One more source: the oldest set-up that never spoke gives way; the
    // older one that did stays.
    RawPeer late(source(UDP::Listener::setupsInAll));
    late.sendTo(server.listener, utpPacket(synType, 0x7777, 1, 0));
    ASSERT_TRUE(spinUntil([&] { return server.listener.setupsFrom(source(UDP::Listener::setupsInAll)) == 1; }));
    EXPECT_EQ(server.listener.setups(), UDP::Listener::setupsInAll);
    EXPECT_EQ(server.listener.setupsFrom(source(1)), 0);
    EXPECT_EQ(server.listener.setupsFrom(source(0)), 1);

    // An honest peer still gets through while every slot is taken.
    Device client;
    Attempt attempt(client.connector.connectTo(server.url(), server.hub.peerKey(), nullptr));
    ASSERT_TRUE(spinUntil([&] { return attempt.succeeded == 1 && server.hub.succeeded == 1; }));
    EXPECT_EQ(server.listener.setupsFrom(loopback), 0) << "a completed handshake ends the set-up";
    EXPECT_EQ(server.listener.setups(), UDP::Listener::setupsInAll - 1);
}

TEST(UDPTransport, WhenEverySetUpHasSpokenFurtherSynsAreRefused)
{
    Device server;
    std::vector<std::unique_ptr<RawPeer>> peers;
    const int sources = UDP::Listener::setupsInAll / UDP::Listener::setupsPerSource;
    for (int i = 0; i < sources; ++i) {
        peers.push_back(std::make_unique<RawPeer>(source(i)));
        for (int c = 0; c < UDP::Listener::setupsPerSource; ++c)
            ASSERT_TRUE(openSpeaking(*peers.back(), server.listener, quint16(0x1000 + 16 * i + 2 * c)));
    }
    ASSERT_TRUE(spinUntil([&] { return server.listener.setups() == UDP::Listener::setupsInAll; }));
    settle();
    const int sockets = server.listener.socketCount();

    RawPeer late(source(sources));
    late.sendTo(server.listener, utpPacket(synType, 0x7777, 1, 0));
    settle();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_EQ(server.listener.setupsFrom(source(sources)), 0);
    EXPECT_EQ(server.listener.setups(), UDP::Listener::setupsInAll);
    EXPECT_EQ(server.listener.socketCount(), sockets) << "no socket was made for the refused SYN";
    EXPECT_FALSE(late.socket.hasPendingDatagrams()) << "a refused SYN is not answered";
}

TEST(UDPTransport, ATurnReadsOneBatchAndLeavesTheRestForTheNext)
{
    LogCapture log;
    Device server;
    // A source of its own: the warnings count against its share of log
    // lines, not against that of 127.0.0.1, which later tests log for.
    RawPeer raw(source(2500));
    const int total = 2 * UDP::Listener::readBatch + 5;
    // Loopback queues each datagram at the receiver before sendto returns.
    for (int i = 0; i < total; ++i)
        raw.sendTo(server.listener, QByteArray(60, 'j'));
    server.listener.readyRead();
    EXPECT_EQ(server.listener.datagramsRead(), quint64(UDP::Listener::readBatch));
    server.listener.readyRead();
    EXPECT_EQ(server.listener.datagramsRead(), quint64(2 * UDP::Listener::readBatch));
    // The socket reports the rest on a later turn by itself.
    ASSERT_TRUE(spinUntil([&] { return server.listener.datagramsRead() == quint64(total); }));
}

namespace {

// The burst that slowed an honest uTP connection to half a minute: 50,000
// datagrams in 3 s from 2,000 sources, 60 % of them SYNs, the rest data,
// state and reset packets of connections nobody opened.
constexpr int burstDatagrams = 50000;
constexpr int burstSources = 2000;
constexpr quint64 burstMs = 3000;

QByteArray burstDatagram(int i, std::mt19937& random)
{
    const quint16 id = quint16(random());
    switch (i % 5) {
    case 3:
        return utpPacket(0, id, quint16(random()), quint16(random())) + QByteArray(20, 'd');
    case 4:
        return utpPacket(i % 2 ? stateType : resetType, id, quint16(random()), quint16(random()));
    default:
        return utpPacket(synType, id, 1, 0);
    }
}

} // namespace

// The burst is handed to the listener as its reader takes it, a batch per
// turn of the event loop, with libutp's clock of both ends moving at the
// burst's pace; the honest peer's datagrams go through the sockets, read on
// the turns in between. Time is the burst's own: whether the reader keeps
// that pace is the benchmark's business.
TEST(UDPTransport, AnHonestPeerConnectsWithinASecondOfABurstFromManySources)
{
    LogCapture log;
    Device server;
    Device client;
    server.useFakeClock();
    client.useFakeClock();
    const quint64 start = fakeMilliseconds;
    std::mt19937 random(75);
    int fed = 0;
    QElapsedTimer took;
    took.start();
    // One turn: a batch of the burst, then whatever else is ready.
    const auto turn = [&] {
        const int end = std::min(burstDatagrams, fed + UDP::Listener::readBatch);
        for (; fed < end; ++fed)
            server.listener.process(burstDatagram(fed, random), source(fed % burstSources),
                                   quint16(20000 + fed / burstSources));
        utp_issue_deferred_acks(server.listener.context());
        fakeMilliseconds = start + quint64(fed) * burstMs / burstDatagrams;
        server.listener.checkTimeouts();
        client.listener.checkTimeouts();
        QCoreApplication::processEvents();
    };

    // A second into the burst every set-up is taken.
    while (fed < burstDatagrams / 3)
        turn();
    EXPECT_EQ(server.listener.setups(), UDP::Listener::setupsInAll);
    const int fedBefore = fed;
    const quint64 msBefore = fakeMilliseconds;

    Attempt attempt(client.connector.connectTo(server.url(), server.hub.peerKey(), nullptr));
    while (fed < burstDatagrams && !(attempt.succeeded == 1 && server.hub.succeeded == 1) && attempt.failed == 0)
        turn();
    std::printf("honest connection after %d datagrams of the burst (%llu ms of it); %d datagrams took %lld ms here\n",
                fed - fedBefore, (unsigned long long)(fakeMilliseconds - msBefore), fed, (long long)took.elapsed());
    ASSERT_EQ(attempt.failed, 0);
    ASSERT_EQ(attempt.succeeded, 1);
    EXPECT_EQ(server.hub.succeeded, 1) << "nothing of the burst ended its handshake";
    EXPECT_LE(fakeMilliseconds - msBefore, 1000u) << "within a second of the burst";
    EXPECT_LE(server.listener.setups(), UDP::Listener::setupsInAll);
    attempt.candidate.reset();
    server.hub.dropAll();
    settle();
}

namespace {

// A delivery with room for so many more bytes, as a connection's receive
// limit gives it: it takes what fits, and resumes a paused socket once the
// test makes room, as a connection does.
struct Buffer : Stream::Delivery {
    void receivedData(const QByteArray& bytes) override
    {
        received.append(bytes);
        room -= bytes.size();
    }
    int receiveLimit() override { return std::max(room, 0); }
    void disconnected() override { ++losses; }
    void makeRoom(Stream::Socket& socket, int bytes)
    {
        room = bytes;
        if (socket.isReadingPaused())
            socket.resumeReading();
    }

    QByteArray received;
    int room = 0;
    int losses = 0;
};

} // namespace

TEST(UDPTransport, BytesHeldForAFullDeliveryFollowOnceItMakesRoom)
{
    // The receiver's delivery takes nothing, or part of the first packet,
    // until the sender has filled libutp's 1 MiB receive window and stopped.
    // Once it makes room, the held bytes follow, and the sender hears that
    // the window is open again: nothing else would make it send.
    struct Case {
        const char* name;
        int firstRoom;
    };
    const QByteArray stream = [] {
        QByteArray bytes(2 << 20, '\0');
        for (int i = 0; i < bytes.size(); ++i)
            bytes[i] = char((quint32(i) * 2654435761u) >> 24);
        return bytes;
    }();
    for (const Case& c : {Case{"nothing taken at first", 0}, Case{"part of the first packet taken", 1000}}) {
        SCOPED_TRACE(c.name);
        Buffer buffer;
        buffer.room = c.firstRoom;
        Device server;
        Device client;
        UDP::Socket sender(client.listener);
        ASSERT_NE(client.listener.connect(loopback, server.listener.port(), sender), nullptr);
        ASSERT_TRUE(spinUntil([&] { return server.hub.sockets().size() == 1; }));
        UDP::Socket* receiving = server.hub.sockets().front();
        receiving->reattach(buffer, receiving->parent());

        sender.send(stream);
        ASSERT_TRUE(spinUntil([&] { return receiving->heldBytes() > (1 << 20) - 2 * 1500; }));
        settle();
        EXPECT_EQ(buffer.received.size(), c.firstRoom);
        EXPECT_TRUE(receiving->isReadingPaused()) << "bytes are held only while the reading is paused";

        buffer.makeRoom(*receiving, std::numeric_limits<int>::max());
        EXPECT_TRUE(spinUntil([&] { return buffer.received.size() >= stream.size(); }))
            << buffer.received.size() << " of " << stream.size() << " bytes arrived";
        EXPECT_TRUE(buffer.received == stream);
        EXPECT_EQ(receiving->heldBytes(), 0);
        EXPECT_EQ(buffer.losses, 0);
    }
}

TEST(UDPTransport, ListenerGoingFirstFreesItsSocketsAndTellsThem)
{
    auto server = std::make_unique<Device>();
    auto client = std::make_unique<Device>();
    Attempt attempt(client->connector.connectTo(server->url(), server->hub.peerKey(), nullptr));
    ASSERT_TRUE(spinUntil([&] { return attempt.succeeded == 1 && server->hub.succeeded == 1; }));
    UDP::Socket* socket = attempt.socket();
    client.reset();
    EXPECT_EQ(socket->handle(), nullptr);
    EXPECT_TRUE(socket->isClosed());
    EXPECT_TRUE(socket->isDisconnected());
    socket->send("after the end");
    socket->disconnect();
    EXPECT_EQ(socket->peerAddress(), QUrl());
    server.reset();
    attempt.candidate.reset();
    settle();
}

} // namespace UDPTransportTestLocal
