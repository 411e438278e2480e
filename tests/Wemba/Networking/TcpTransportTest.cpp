// The TCP transport on 127.0.0.1: RPC between two devices over a listener and
// a connector, the addresses listeners publish, which URLs the connector
// dials (foreign ones only into a recording connector), and the socket's
// own rules (compare, early sends, dial failures, destruction).
#include "Support/ChildApplication.h"
#include "Support/ChildProcess.h"
#include "Support/LogCapture.h"
#include "Support/MemorySocket.h"
#include "Support/TcpDevice.h"
#include "Support/TestProcedures.h"
#include "Support/Thrown.h"

#include "Wemba/Cryptography/Cryptography.h"
#include "Wemba/Networking/AddressLosses.h"
#include "Wemba/Networking/Addresses.h"
#include "Wemba/Networking/RPC/Promise.h"
#include "Wemba/Networking/Stream/Delivery.h"
#include "Wemba/Networking/TCP/Connector.h"
#include "Wemba/Networking/TCP/Initiator.h"
#include "Wemba/Networking/TCP/Listener.h"
#include "Wemba/Networking/TCP/Socket.h"

#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <memory>
#include <vector>

#include <unistd.h>

namespace TcpTransportTestLocal {

using namespace TestProcedures;
using TestSupport::failureOf;
using TestSupport::thrownMessage;

namespace {

const QHostAddress loopback(QHostAddress::LocalHost);

using CandidatePtr = std::unique_ptr<Packet::Connecting, DelayedDestructor<Packet::Connecting>>;

// Calls EchoJson over the session and waits for the answer.
QJsonObject echo(RPC::Session& session, const QJsonObject& request)
{
    auto promise = std::make_unique<RPC::Promise<QJsonObject>>();
    // Taken first, because the promise itself is moved away in the next statement.
    QFuture<QJsonObject> future = promise->future();
    session.send(EchoJson::identifierBytes(), RPC::Payload<QJsonObject>::encode(request), std::move(promise));
    EXPECT_TRUE(pumpUntil([&] { return future.isFinished(); }));
    EXPECT_EQ(failureOf(future), QString());
    // result() would block on an unfinished future and rethrow the error of a failed one, so both
    // cases give an empty object instead.
    return future.isFinished() && failureOf(future).isEmpty() ? future.result() : QJsonObject();
}

// A port nobody listens on: bound once, then released.
quint16 closedPort()
{
    // Port 0 lets the system pick a free port. The number is read before close(), since a server
    // that no longer listens reports port 0.
    QTcpServer server;
    EXPECT_TRUE(server.listen(loopback, 0));
    const quint16 port = server.serverPort();
    server.close();
    return port;
}

// Accepts connections and wraps each descriptor in a TCP::Socket.
class AcceptingServer : public QTcpServer {
public:
    // In the order of acceptance. The server owns the sockets, so they end with it at the latest.
    std::vector<std::unique_ptr<TCP::Socket>> accepted;

protected:
    void incomingConnection(qintptr descriptor) override
    {
        // Overriding this keeps QTcpServer from making a QTcpSocket of its own, which would
        // compete for the same descriptor.
        accepted.push_back(std::make_unique<TCP::Socket>(descriptor));
    }
};

// Accepts connections and keeps their descriptors for the test.
class RawServer : public QTcpServer {
public:
    // Plain numbers that no socket object owns yet; the test passes them on to whatever should
    // adopt them.
    QList<qintptr> descriptors;

protected:
    void incomingConnection(qintptr descriptor) override { descriptors.append(descriptor); }
};

// Records what a socket reports. Received bytes are joined into one array, so a test compares the
// stream without caring how TCP cut it into segments, and losses are counted so that a second
// report shows up.
class CountingDelivery : public Stream::Delivery {
public:
    void stateChanged(QAbstractSocket::SocketState state) override { states.append(state); }
    void receivedData(const QByteArray& bytes) override { received += bytes; }
    void disconnected() override { ++disconnects; }

    QList<QAbstractSocket::SocketState> states;
    QByteArray received;
    int disconnects = 0;
};

class TcpTransportTest : public ::testing::Test {
protected:
    // Runs after the locals of the test body are gone but before the two devices are destroyed, so
    // deferred deletions and queued events still find both hubs alive.
    ~TcpTransportTest() override { drainEvents(); }

    // Where the tests use both devices, this one dials and b is the one being dialled.
    TcpDevice a;
    TcpDevice b;
};

TEST_F(TcpTransportTest, rpcCrossesTcpBetweenTwoDevices)
{
    // After the address come the host name, the TLS mode, the port and whether that port is
    // forced. Port 0 leaves the choice to the system, so parallel test runs do not collide.
    TCP::Listener listener(loopback, {}, false, 0, false, b.nameClient, b.hub);
    TCP::Connector connector(a.hub.privateKey(), a.nameClient);
    const quint16 port = listener.port();
    ASSERT_NE(port, 0);

    CandidatePtr candidate =
        connector.connectTo(QUrl(QStringLiteral("tcp://127.0.0.1:%1").arg(port)), b.hub.peerKey(), nullptr);
    ASSERT_TRUE(candidate);
    a.hub.addConnecting(std::move(candidate));
    // The two ends finish the handshake at different moments, so both sessions are awaited before
    // either is used.
    ASSERT_TRUE(pumpUntil([&] { return a.hub.session(b.hub.peerKey()) && b.hub.session(a.hub.peerKey()); }));

    RPC::Session& outgoing = *a.hub.session(b.hub.peerKey());
    RPC::Session& incoming = *b.hub.session(a.hub.peerKey());
    const QJsonObject request{{"text", "over tcp"}};
    EXPECT_EQ(echo(outgoing, request), request);
    // The accepted session can call too: one connection serves requests in both directions.
    EXPECT_EQ(echo(incoming, request), request);

    const QUrl dialled = outgoing.peerAddress();
    EXPECT_EQ(dialled.scheme(), QStringLiteral("tcp"));
    EXPECT_EQ(dialled.host(), QStringLiteral("127.0.0.1"));
    EXPECT_EQ(dialled.port(), int(port));
    const QUrl accepted = incoming.peerAddress();
    EXPECT_EQ(accepted.scheme(), QStringLiteral("tcp"));
    EXPECT_EQ(accepted.host(), QStringLiteral("127.0.0.1"));
    // The accepting side sees the port the system gave the dialler, not the listener's own port.
    EXPECT_NE(accepted.port(), int(port));
    EXPECT_EQ(b.hub.failed(), 0);

    // A large answer crosses in many segments.
    auto promise = std::make_unique<RPC::Promise<QByteArray>>();
    // The request asks for 3 << 20 = 3145728 bytes, which b's Bytes procedure fills with 'r'.
    QFuture<QByteArray> big = promise->future();
    outgoing.send(Bytes::identifierBytes(), RPC::Payload<QJsonObject>::encode(QJsonObject{{"size", 3 << 20}}),
                  std::move(promise));
    ASSERT_TRUE(pumpUntil([&] { return big.isFinished(); }));
    EXPECT_EQ(big.result(), QByteArray(3 << 20, 'r'));
}

TEST_F(TcpTransportTest, dialByHostNameNamesTheHost)
{
    TCP::Listener listener(loopback, {}, false, 0, false, b.nameClient, b.hub);
    TCP::Connector connector(a.hub.privateKey(), a.nameClient);
    a.hub.addConnecting(connector.connectTo(QUrl(QStringLiteral("tcp://localhost:%1").arg(listener.port())),
                                            b.hub.peerKey(), nullptr));
    ASSERT_TRUE(pumpUntil([&] { return a.hub.session(b.hub.peerKey()) != nullptr; }));
    const QUrl address = a.hub.session(b.hub.peerKey())->peerAddress();
    EXPECT_EQ(address.toString(), QStringLiteral("tcp://localhost:%1").arg(listener.port()));
}

TEST_F(TcpTransportTest, tlsModeListenerRunsTheHandshakeOnPlainTcp)
{
    // TLS mode changes the scheme the listener publishes, not what it reads from its socket: a
    // connector that dials it by a tcp URL, without TLS, still gets through the handshake.
    TCP::Listener listener(loopback, QStringLiteral("localhost"), true, 0, false, b.nameClient, b.hub);
    TCP::Connector connector(a.hub.privateKey(), a.nameClient);
    a.hub.addConnecting(connector.connectTo(QUrl(QStringLiteral("tcp://127.0.0.1:%1").arg(listener.port())),
                                            b.hub.peerKey(), nullptr));
    // Only the accepting session is awaited, since the call below is made from that end.
    ASSERT_TRUE(pumpUntil([&] { return b.hub.session(a.hub.peerKey()) != nullptr; }));
    EXPECT_EQ(echo(*b.hub.session(a.hub.peerKey()), QJsonObject{{"k", 1}}), (QJsonObject{{"k", 1}}));
}

TEST_F(TcpTransportTest, refusedDialFailsTheCandidateWithoutALogLine)
{
    TCP::Connector connector(a.hub.privateKey(), a.nameClient);
    // A refused dial is an ordinary outcome, so nothing at the Notice severity may be logged for
    // it.
    TestSupport::LogCapture capture;
    // Nobody listens here. A refusal may come while the dial starts, before
    // the socket's signals are connected; it must still end the attempt.
    for (int i = 0; i < 3; ++i)
        a.hub.addConnecting(connector.connectTo(QUrl(QStringLiteral("tcp://127.0.0.1:%1").arg(closedPort())),
                                                b.hub.peerKey(), nullptr));
    // The count reaches 3 only if every attempt ends; one whose refusal got lost would let the
    // wait run out.
    ASSERT_TRUE(pumpUntil([&] { return a.hub.failed() == 3; }));
    EXPECT_EQ(a.hub.succeeded(), 0);
    EXPECT_EQ(capture.count(Severity::Notice), 0) << capture.messages().join('|').toStdString();
}

// In a network namespace of its own with the loopback interface down, a dial
// to 127.0.0.1 fails inside connect(), while the dial starts. Prints the
// candidate's outcome.
TEST_CHILD(tcpDialWithoutRoute)
{
    TestSupport::ChildApplication app("child");
    // Must come before the device, whose members draw a random private key as they are
    // constructed.
    Cryptography::init();
    TcpDevice a;
    TCP::Connector connector(a.hub.privateKey(), a.nameClient);
    // Any key will do for the peer, because the dial ends before a handshake could check it.
    a.hub.addConnecting(
        connector.connectTo(QUrl(QStringLiteral("tcp://127.0.0.1:9")), PrivateKey::random().publicKey(), nullptr));
    const bool ended = pumpUntil([&] { return a.hub.failed() + a.hub.succeeded() > 0; });
    // The printed word is the result: the exit code is 0 in each case, and "pending" means that
    // neither signal came before the wait ran out.
    std::printf("%s\n", !ended ? "pending" : a.hub.failed() == 1 ? "failed" : "succeeded");
    // The hub deletes a finished candidate with deleteLater(); this runs that deletion while the
    // connector and the device still exist.
    drainEvents();
    return 0;
}

TEST_F(TcpTransportTest, dialFailingWhileItStartsFailsTheCandidate)
{
    if (QStandardPaths::findExecutable(QStringLiteral("unshare")).isEmpty() || ::geteuid() != 0)
        GTEST_SKIP() << "needs root and unshare for a network namespace of its own";
    TestSupport::ChildProcess child(QStringLiteral("tcpDialWithoutRoute"));
    // The child's command line is run through "unshare -n". A new network namespace starts with
    // its loopback interface down, which leaves no route to 127.0.0.1.
    child.setWrapper({QStringLiteral("unshare"), QStringLiteral("-n"), QStringLiteral("--")});
    child.start();
    const TestSupport::ChildResult result = child.wait(60000);
    ASSERT_TRUE(result.exited) << result.err.toStdString();
    // Only "failed" passes: a candidate that stays "pending" would mean the early error went
    // unnoticed.
    EXPECT_EQ(result.out.trimmed(), QByteArray("failed")) << result.err.toStdString();
}

TEST_F(TcpTransportTest, listenerConfigurationErrors)
{
    // Keeps its port occupied until the end of the test, for the forced case and for the fallback
    // below.
    QTcpServer busy;
    ASSERT_TRUE(busy.listen(loopback, 0));
    const quint16 taken = busy.serverPort();
    const QString busyMessage = QStringLiteral("Could not bind to port %1").arg(taken);
    // With the port forced, a bind failure is an error and not a reason to look for another port.
    EXPECT_EQ(thrownMessage([&] { TCP::Listener(loopback, {}, false, taken, true, b.nameClient, b.hub); }),
              busyMessage);
    EXPECT_EQ(thrownMessage([&] { TCP::Listener(loopback, {}, true, 0, false, b.nameClient, b.hub); }),
              QStringLiteral("Secure connection cannot be formed without a hostname"));
    // Port 0 that cannot be bound (an address this machine does not have)
    // has no fallback either.
    EXPECT_EQ(thrownMessage([&] {
                  TCP::Listener(QHostAddress(QStringLiteral("203.0.113.77")), {}, false, 0, false, b.nameClient,
                                b.hub);
              }),
              QStringLiteral("Could not bind to port 0"));

    // Without forcePort the system chooses, and the URLs carry its choice.
    TCP::Listener fallback(loopback, QStringLiteral("device.test"), false, taken, false, b.nameClient, b.hub);
    // The same occupied port as in the first case; with forcePort off the constructor does not
    // throw and ends up on another port.
    EXPECT_NE(fallback.port(), taken);
    EXPECT_NE(fallback.port(), 0);
    // A listener with a host name publishes that single name and none of the machine's addresses.
    EXPECT_EQ(fallback.addresses(),
              QSet<QUrl>{QUrl(QStringLiteral("tcp://device.test:%1").arg(fallback.port()))});
}

TEST_F(TcpTransportTest, publishedAddresses)
{
    TCP::Listener tls(loopback, QStringLiteral("device.test"), true, 0, false, b.nameClient, b.hub);
    // In TLS mode the published scheme is "tls", so a dialler knows to speak TLS to that host
    // name.
    EXPECT_EQ(tls.addresses(), QSet<QUrl>{QUrl(QStringLiteral("tls://device.test:%1").arg(tls.port()))});

    TCP::Listener plain(loopback, {}, false, 0, false, b.nameClient, b.hub);
    const auto local = Addresses::local();
    auto expected = [&](const QString& path) {
        QSet<QUrl> urls;
        for (const QHostAddress& address : local) {
            QUrl url;
            url.setScheme(QStringLiteral("tcp"));
            url.setHost(address.toString());
            url.setPort(plain.port());
            url.setPath(path);
            urls.insert(url);
        }
        return urls;
    };
    // Checked apart from the content, so that a missing or merged address shows as a wrong count.
    ASSERT_EQ(plain.addresses().size(), local.size());
    EXPECT_EQ(plain.addresses(), expected({}));
    for (const QUrl& url : plain.addresses())
        EXPECT_EQ(url.scheme(), QStringLiteral("tcp"));

    // Learned after the listener was made, so addresses() must work from the name client's present
    // knowledge. Only the host ends up in the path: the 4444 of the learned URL is dropped, and
    // each URL keeps the listener's own port.
    b.learnPublicAddress(QUrl(QStringLiteral("tcp://198.51.100.23:4444")));
    EXPECT_EQ(plain.addresses(), expected(QStringLiteral("/198.51.100.23")));
    // What a connector makes of such a URL while it knows no public address
    // of its own: not dialled, unless the path names the URL's own host.
    TCP::Connector connector(a.hub.privateKey(), a.nameClient);
    // Device a has learned no public address, and the path matches none of the URLs' hosts, so
    // each one is turned down before any dialling.
    for (const QUrl& url : plain.addresses())
        EXPECT_FALSE(connector.connectTo(url, b.hub.peerKey(), nullptr)) << url.toString().toStdString();
}

// Records what it would dial instead of dialling.
class RecordingConnector : public TCP::Connector {
public:
    using TCP::Connector::Connector;

    QStringList dials;

protected:
    SocketPtr dialHost(const QString& host, bool tls, quint16 port) override
    {
        dials.append(QStringLiteral("host %1 %2 %3").arg(host, tls ? "tls" : "plain").arg(port));
        // A socket in memory lets connectTo() go on and build its candidate, although no
        // connection is opened.
        return SocketPtr(new MemorySocket);
    }
    SocketPtr dialAddress(const QHostAddress& address, quint16 port) override
    {
        dials.append(QStringLiteral("address %1 %2").arg(address.toString()).arg(port));
        return SocketPtr(new MemorySocket);
    }
};

TEST_F(TcpTransportTest, whichUrlsAreDialledAndHow)
{
    // The device's own public host, as a name server told it.
    a.learnPublicAddress(QUrl(QStringLiteral("udp://203.0.113.5:9000")));
    // Must share the name client that learned the address, since that is what URL paths are
    // compared with.
    RecordingConnector connector(a.hub.privateKey(), a.nameClient);
    struct Case {
        const char* url;
        const char* dial; // empty: no candidate
    };
    const Case cases[] = {
        {"tcp://127.0.0.1:4000", "address 127.0.0.1 4000"},
        {"tls://127.0.0.1:4000", "address 127.0.0.1 4000"},
        {"tcp://[::1]:4001", "address ::1 4001"},
        {"tls://far.invalid:443", "host far.invalid tls 443"},
        {"tcp://far.invalid:80", "host far.invalid plain 80"},
        {"TLS://far.invalid:443", "host far.invalid tls 443"},
        {"http://far.invalid:81", "host far.invalid plain 81"},
        {"tcp://10.1.2.3:4002/", "address 10.1.2.3 4002"},
        {"tcp://10.1.2.3:4002/203.0.113.5", "address 10.1.2.3 4002"},
        {"tcp://198.51.100.1:4003/198.51.100.1", "address 198.51.100.1 4003"},
        {"tcp://10.1.2.3:4004/198.51.100.1", ""},
        {"tcp://10.1.2.3:4004/203.0.113.5/x", ""},
        {"tcp://10.1.2.3:4004/203.0.113.5%2F", ""},
        {"tcp://10.1.2.3", ""},
        {"tcp://10.1.2.3:0", ""},
        {"tcp://:4005", ""},
        {"tcp:", ""},
        {"", ""},
        {"tcp://999.1.2.3:4006", "host 999.1.2.3 plain 4006"},
    };
    for (const Case& c : cases) {
        // The connector serves all cases, so the record starts empty for each.
        connector.dials.clear();
        const QUrl url(QString::fromUtf8(c.url));
        CandidatePtr candidate = connector.connectTo(url, b.hub.peerKey(), nullptr);
        const QString expected = QString::fromUtf8(c.dial);
        // A URL that is turned down must give a null candidate and leave no dial behind; the two
        // checks cover both halves.
        EXPECT_EQ(bool(candidate), !expected.isEmpty()) << c.url;
        EXPECT_EQ(connector.dials, expected.isEmpty() ? QStringList() : QStringList{expected}) << c.url;
        if (candidate) {
            EXPECT_NE(qobject_cast<TCP::Initiator*>(candidate.get()), nullptr) << c.url;
        }
    }
    // A host of a thousand labels is taken as a name, and dialled only by
    // the recording connector.
    connector.dials.clear();
    // The loop adds 1000 times "a." and the end adds "invalid", 2007 characters together, far
    // beyond what DNS allows for a name.
    QString longHost;
    for (int i = 0; i < 1000; ++i)
        longHost += QStringLiteral("a.");
    longHost += QStringLiteral("invalid");
    connector.connectTo(QUrl(QStringLiteral("tcp://%1:1").arg(longHost)), b.hub.peerKey(), nullptr);
    // Both outcomes pass, no dial or a single one; what matters is that such a host is handled
    // without trouble.
    EXPECT_LE(connector.dials.size(), 1);
}

TEST_F(TcpTransportTest, compareKeepsTheDialToTheLowerListeningPort)
{
    AcceptingServer low;
    AcceptingServer high;
    ASSERT_TRUE(low.listen(loopback, 0));
    ASSERT_TRUE(high.listen(loopback, 0));
    // The system picks the ports in no particular order, so the servers are sorted here: first is
    // the one with the lower port.
    AcceptingServer* first = &low;
    AcceptingServer* second = &high;
    if (first->serverPort() > second->serverPort())
        std::swap(first, second);

    TCP::Socket toFirst(loopback, first->serverPort());
    TCP::Socket toSecond(loopback, second->serverPort());
    // Ports can be compared only once all four ends exist, so both dials and both acceptances are
    // awaited.
    ASSERT_TRUE(pumpUntil([&] {
        return first->accepted.size() == 1 && second->accepted.size() == 1
               && toFirst.state() == QAbstractSocket::ConnectedState
               && toSecond.state() == QAbstractSocket::ConnectedState;
    }));
    TCP::Socket& acceptedFirst = *first->accepted[0];
    TCP::Socket& acceptedSecond = *second->accepted[0];
    MemorySocket memory;

    struct Case {
        const char* name;
        const Stream::Socket& self;
        const Stream::Socket& other;
        int expected;
    };
    // The dialled socket's peer port is set against the accepted socket's local port. With
    // listening ports 40000 and 50000, toFirst against acceptedSecond compares 40000 with 50000
    // and gives -1, and toSecond against acceptedFirst compares 50000 with 40000 and gives 1.
    // Equal ports also give 1, as does a socket of another transport, which has no TCP port to
    // compare.
    const Case cases[] = {
        {"peer port below the other's local port", toFirst, acceptedSecond, -1},
        {"peer port above the other's local port", toSecond, acceptedFirst, 1},
        {"equal ports", toFirst, acceptedFirst, 1},
        {"equal ports, other way", toSecond, acceptedSecond, 1},
        {"other transport", toFirst, memory, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.self.compare(c.other), c.expected) << c.name;
}

TEST_F(TcpTransportTest, socketDropsEarlySendsAndReportsNoLossWhenDestroyed)
{
    AcceptingServer server;
    ASSERT_TRUE(server.listen(loopback, 0));
    CountingDelivery delivery;
    auto socket = std::make_unique<TCP::Socket>(loopback, server.serverPort());
    socket->reattach(delivery, nullptr);
    // The dial needs the event loop to complete, and it has not run yet, so the next send surely
    // comes too early.
    ASSERT_NE(socket->state(), QAbstractSocket::ConnectedState);
    // Dropped, not queued: the server side must receive "late" and nothing in front of it.
    socket->send("early");
    ASSERT_TRUE(pumpUntil([&] { return delivery.states.contains(QAbstractSocket::ConnectedState); }));
    socket->send("late");
    ASSERT_TRUE(pumpUntil([&] { return server.accepted.size() == 1; }));
    // Attached only after "late" was sent, and it must still get those bytes.
    CountingDelivery serverSide;
    server.accepted[0]->reattach(serverSide, nullptr);
    server.accepted[0]->send("back");
    // Both words have four bytes. Waiting for at least four lets surplus bytes reach the
    // comparisons below, where they show up as a mismatch and not as a timeout.
    ASSERT_TRUE(pumpUntil([&] { return serverSide.received.size() >= 4 && delivery.received.size() >= 4; }));
    EXPECT_EQ(serverSide.received, QByteArray("late"));
    EXPECT_EQ(delivery.received, QByteArray("back"));
    EXPECT_TRUE(socket->peerAddress().isValid());
    // Both numbers name the dialler's end of the connection, seen once from each side.
    EXPECT_EQ(socket->localPort(), server.accepted[0]->peerPort());

    socket.reset();
    // The owner dropped the socket itself, so its own delivery hears of no loss.
    EXPECT_EQ(delivery.disconnects, 0);
    // The other end hears the loss once.
    ASSERT_TRUE(pumpUntil([&] { return serverSide.disconnects == 1; }));
    // Gives a second report, if one were on its way, the chance to arrive before the count is
    // checked again.
    drainEvents();
    EXPECT_EQ(serverSide.disconnects, 1);
}

TEST_F(TcpTransportTest, disconnectFlushesThenReportsTheLoss)
{
    AcceptingServer server;
    ASSERT_TRUE(server.listen(loopback, 0));
    CountingDelivery delivery;
    TCP::Socket socket(loopback, server.serverPort());
    socket.reattach(delivery, nullptr);
    ASSERT_TRUE(pumpUntil([&] { return server.accepted.size() == 1; }));
    ASSERT_TRUE(pumpUntil([&] { return socket.state() == QAbstractSocket::ConnectedState; }));
    CountingDelivery serverSide;
    server.accepted[0]->reattach(serverSide, nullptr);
    // 1 << 20 is 1048576 bytes, enough that a good part is likely still unsent when disconnect()
    // follows.
    const QByteArray last(1 << 20, 'z');
    socket.send(last);
    // Unlike destruction, this reports the loss to the socket's own delivery as well, but only
    // after the pending bytes have gone out.
    socket.disconnect();
    ASSERT_TRUE(pumpUntil([&] { return serverSide.disconnects == 1 && delivery.disconnects == 1; }));
    EXPECT_EQ(serverSide.received.size(), last.size());
}

// A connected socket ends at once when the machine loses its local address
// (here both ends of one loopback connection, whose local address is
// 127.0.0.1), and not when another address goes.
TEST_F(TcpTransportTest, aLostLocalAddressEndsTheSocketsOnIt)
{
    AcceptingServer server;
    // Listening on every address gives a dual-stack socket where IPv6 is available; that makes the
    // accepted end's address take the mapped form.
    ASSERT_TRUE(server.listen(QHostAddress::Any, 0));
    CountingDelivery delivery;
    TCP::Socket socket(loopback, server.serverPort());
    socket.reattach(delivery, nullptr);
    ASSERT_TRUE(pumpUntil([&] { return server.accepted.size() == 1; }));
    ASSERT_TRUE(pumpUntil([&] { return socket.state() == QAbstractSocket::ConnectedState; }));
    CountingDelivery serverSide;
    server.accepted[0]->reattach(serverSide, nullptr);

    // Near misses: another address of the loopback network and the IPv6 loopback. Neither is the
    // connection's local address, so the match must be exact, not "any loopback".
    AddressLosses::instance().report({QHostAddress(QStringLiteral("127.0.0.2")), QHostAddress(QStringLiteral("::1"))});
    drainEvents();
    EXPECT_EQ(socket.state(), QAbstractSocket::ConnectedState);
    // The sum is 0 only if neither end has reported a loss.
    EXPECT_EQ(delivery.disconnects + serverSide.disconnects, 0);

    // The accepting end, on a listener bound to every address, sees its
    // local address in the mapped IPv6 form; both ends go.
    AddressLosses::instance().report({QHostAddress(QStringLiteral("127.0.0.1"))});
    // No event loop runs between the report and this check, so the loss must be delivered within
    // report() itself.
    EXPECT_EQ(delivery.disconnects, 1) << "at once";
    EXPECT_EQ(serverSide.disconnects, 1);
    EXPECT_EQ(socket.state(), QAbstractSocket::UnconnectedState);
    // Closing may leave events behind; they must not bring a second report to either end.
    drainEvents();
    EXPECT_EQ(delivery.disconnects, 1);
    EXPECT_EQ(serverSide.disconnects, 1);
}

// Sends of one turn of the event loop leave together at its end: each byte
// arrives once and in order, and what was sent before the socket is destroyed
// still reaches the peer.
TEST_F(TcpTransportTest, sendsOfOneTurnArriveWholeAndInOrder)
{
    struct Case {
        const char* name;
        std::vector<int> sizes;
        bool destroyAfterSending;
    };
    // The sizes run from 1 to 9 over and over: 55 full rounds of 45 bytes and a last 1 to 5 make
    // 2490 bytes in 500 sends.
    std::vector<int> burst;
    for (int i = 0; i < 500; ++i)
        burst.push_back(1 + i % 9);
    const Case cases[] = {
        {"a burst of small sends", burst, false},
        {"large and small sends mixed", {1 << 20, 3, 70000, 1, 4096}, false},
        {"sends just before the socket goes", {100, 2000, 5}, true},
    };
    for (const Case& c : cases) {
        AcceptingServer server;
        ASSERT_TRUE(server.listen(loopback, 0));
        auto socket = std::make_unique<TCP::Socket>(loopback, server.serverPort());
        ASSERT_TRUE(pumpUntil([&] { return server.accepted.size() == 1; })) << c.name;
        ASSERT_TRUE(pumpUntil([&] { return socket->state() == QAbstractSocket::ConnectedState; })) << c.name;
        // In place before the first send, so whatever arrives is recorded from the start.
        CountingDelivery serverSide;
        server.accepted[0]->reattach(serverSide, nullptr);
        QByteArray expected;
        for (const int size : c.sizes) {
            QByteArray piece(size, Qt::Uninitialized);
            // Each byte depends on its place: the low eight bits of the bytes sent before this
            // piece plus 13 times the index. In the burst the second piece starts after 1 byte and
            // holds 1 and 14. Pieces that arrive swapped or shifted therefore spoil the
            // comparison.
            for (int i = 0; i < size; ++i)
                piece[i] = char(expected.size() + i * 13);
            // Extended only after the piece is filled, since the pattern uses the length before
            // it.
            expected += piece;
            socket->send(piece);
        }
        // The event loop has not run since the sends, so the 2105 bytes of this case are still
        // waiting and the destructor has to pass them on.
        if (c.destroyAfterSending)
            socket.reset();
        ASSERT_TRUE(pumpUntil([&] { return serverSide.received.size() >= expected.size(); }))
            << c.name << ": " << serverSide.received.size() << " of " << expected.size() << " bytes";
        // Compares inside EXPECT_TRUE, so a failure does not print more than a megabyte of data.
        EXPECT_TRUE(serverSide.received == expected) << c.name;
        socket.reset();
        // Gives the accepted socket a turn to notice the close while the delivery it reports to
        // still exists.
        drainEvents();
    }
}

TEST_F(TcpTransportTest, adoptedDescriptorsCarryTheHandshake)
{
    // A connected pair of descriptors that no Qt socket holds: one side
    // becomes an initiator, the other a receiver.
    RawServer server;
    ASSERT_TRUE(server.listen(loopback, 0));
    // A blocking socket is enough here: the kernel completes the connection from the server's
    // backlog, so connect() returns although the server's event loop, on this same thread, is not
    // running. The loop accepts it afterwards.
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(client, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(server.serverPort());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
    ASSERT_TRUE(pumpUntil([&] { return !server.descriptors.isEmpty(); }));

    TCP::Connector connectorA(a.hub.privateKey(), a.nameClient);
    TCP::Connector connectorB(b.hub.privateKey(), b.nameClient);
    // The initiating side must name the peer it expects. receiveFrom() is given no key, and b
    // still finds the session under a's key, which it gets from the handshake. Both descriptors
    // are handed over here, so the test does not close them.
    a.hub.addConnecting(connectorA.connectTo(client, b.hub.peerKey(), nullptr));
    b.hub.addConnecting(connectorB.receiveFrom(server.descriptors.first(), nullptr));
    ASSERT_TRUE(pumpUntil([&] { return a.hub.session(b.hub.peerKey()) && b.hub.session(a.hub.peerKey()); }));
    EXPECT_EQ(echo(*a.hub.session(b.hub.peerKey()), QJsonObject{{"fd", true}}), (QJsonObject{{"fd", true}}));
}

} // namespace

} // namespace TcpTransportTestLocal
