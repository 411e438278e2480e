// The HTTP tunnel's dialling side against the real listener on 127.0.0.1 (and
// through the TLS terminator for "https"): RPC across the tunnel, the posts
// it keeps outstanding, its timers, lost sessions, the largest message, and
// opening answers it must refuse, served by a scripted HTTP server.
#include "Support/LogCapture.h"
#include "Support/TcpDevice.h"
#include "Support/TestProcedures.h"
#include "Support/Thrown.h"
#include "Support/TlsCertificates.h"
#include "Support/TlsRelay.h"
#include "Support/TunnelHub.h"

#include "Wemba/Networking/RPC/Promise.h"
#include "Wemba/Networking/Web/Client/Connecting.h"
#include "Wemba/Networking/Web/Client/Connection.h"
#include "Wemba/Networking/Web/Connector.h"
#include "Wemba/Networking/Web/Constants.h"
#include "Wemba/Networking/Web/Listener.h"
#include "Wemba/Networking/Web/Server/State.h"
#include "Wemba/Util/TimedNetworkAccessManager.h"

#include <QNetworkReply>
#include <QPointer>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>

namespace WebTunnelClientTestLocal {

using namespace TestProcedures;
using TestSupport::failureOf;
using TestSupport::LogCapture;

namespace {

// Binding to this address with port 0 lets the system pick a free port, so tests can run side by
// side; the chosen port is then read back through serverPort(), port() or prefix().
const QHostAddress loopback(QHostAddress::LocalHost);
using CandidatePtr = std::unique_ptr<Packet::Connecting, DelayedDestructor<Packet::Connecting>>;

// Makes one call on the session and pumps the event loop until its future finishes. A timeout or a
// failed call is recorded as a test failure without stopping the test, and the empty object
// returned then makes the caller's own comparison fail as well.
QJsonObject echo(RPC::Session& session, const QJsonObject& request)
{
    auto promise = std::make_unique<RPC::Promise<QJsonObject>>();
    // The future has to be taken first, because send() is handed the promise itself and the local
    // pointer is null afterwards.
    QFuture<QJsonObject> future = promise->future();
    session.send(EchoJson::identifierBytes(), RPC::Payload<QJsonObject>::encode(request), std::move(promise));
    EXPECT_TRUE(pumpUntil([&] { return future.isFinished(); }));
    EXPECT_EQ(failureOf(future), QString());
    // result() blocks on an unfinished future and throws for one that failed, so it is read only
    // after both have been ruled out.
    return future.isFinished() && failureOf(future).isEmpty() ? future.result() : QJsonObject();
}

// Answers every request, once its body is in, with the same raw answer.
class ScriptedServer : public QTcpServer {
public:
    // Listening starts in the constructor, so url() already holds a real port when the object is
    // handed to a test.
    explicit ScriptedServer(const QByteArray& answer) : _answer(answer) { listen(loopback, 0); }
    QUrl url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(serverPort())); }

protected:
    // Taking the descriptor here replaces Qt's queue of pending connections: each socket is a
    // child of the server and is served by its own readyRead handler, with no accept loop.
    void incomingConnection(qintptr descriptor) override
    {
        auto* socket = new QTcpSocket(this);
        socket->setSocketDescriptor(descriptor);
        // A request can arrive in several pieces, so the bytes read so far are kept per socket.
        // The buffer is a plain heap object, not a QObject child, hence the explicit delete when
        // the socket is destroyed.
        auto* input = new QByteArray;
        connect(socket, &QObject::destroyed, [input] { delete input; });
        connect(socket, &QTcpSocket::readyRead, [this, socket, input] {
            *input += socket->readAll();
            // Until the blank line that ends the headers has arrived, the body length can't be
            // known; the next readyRead tries again with more bytes.
            const int end = input->indexOf("\r\n\r\n");
            if (end < 0)
                return;
            // The search runs on a lower-cased copy because header names ignore case. Lower-casing
            // keeps the byte positions, so the index also fits the original buffer.
            const int at = input->toLower().indexOf("content-length:");
            // 15 is the length of "content-length:". For "Content-Length: 4" at position 0 the
            // carriage return is at 17, so mid(15, 2) gives " 4", trimmed to 4. Without the header
            // the body counts as empty.
            const int length = at < 0 ? 0 : input->mid(at + 15, input->indexOf('\r', at) - at - 15).trimmed().toInt();
            // The whole request is the headers up to end, the 4 bytes of the blank line and the
            // body. Answering sooner would cut the client off in the middle of its post.
            if (input->size() >= end + 4 + length) {
                // Emptied so that the next request on the same kept-alive connection is measured
                // from its own first byte.
                input->clear();
                socket->write(_answer);
            }
        });
    }

private:
    QByteArray _answer;
};

// A client connection made through the real candidate, against a listener
// whose sessions the test holds.
class WebTunnelClientTest : public ::testing::Test {
protected:
    WebTunnelClientTest() : listener(loopback, 0, QStringLiteral("127.0.0.1"), 0, QStringLiteral("/"), false, hub)
    {
    }

    // Goes through the real opening: the candidate posts to the listener, succeeds, and is turned
    // into a connection. A failed ASSERT here skips the test body, but TearDown() still runs, so
    // it has to cope with a null client.
    void SetUp() override
    {
        candidate = std::make_unique<Web::Client::Connecting>(listener.prefix(), manager, own, hub.peerKey());
        ASSERT_TRUE(pumpUntil([&] { return candidate->status() != Packet::Connecting::Pending; }));
        ASSERT_EQ(candidate->status(), Packet::Connecting::Succeeded);
        ASSERT_EQ(hub.sessions.size(), 1u);
        // makeConnection() returns a base class pointer, while the tests need outstanding(), hence
        // the cast. After release() the fixture alone owns the connection and deletes it directly.
        client.reset(static_cast<Web::Client::Connection*>(candidate->makeConnection(dispatcher, nullptr).release()));
        // A borrowed pointer: the session belongs to hub.sessions, and server dangles as soon as
        // that list is cleared.
        server = hub.sessions[0].get();
        // Waits for both opening posts to reach the server, so that each test counts from a
        // settled state of two.
        ASSERT_TRUE(held(2));
    }

    // The client goes before the sessions, so that it doesn't see them vanish and report a lost
    // connection. Events are drained last, while the manager, the listener and the dispatcher
    // still exist for any deferred work.
    void TearDown() override
    {
        client.reset();
        hub.sessions.clear();
        drainEvents();
    }

    // Pumps until the server holds exactly this number of unanswered posts. It reads through
    // server, so it must not be called once the sessions are cleared.
    bool held(int count) { return pumpUntil([&] { return server->state().heldRequests() == count; }); }

    // Declaration order matters: the listener is built with the hub, and members are destroyed in
    // reverse, so the connection goes before the dispatcher, the manager and the hub it works
    // with.
    TunnelHub hub;
    Web::Listener listener;
    TimedNetworkAccessManager manager{nullptr, std::chrono::seconds(120)};
    PrivateKey own = PrivateKey::random();
    std::unique_ptr<Web::Client::Connecting> candidate;
    RecordingDispatcher dispatcher;
    std::unique_ptr<Web::Client::Connection> client;
    TunnelHub::Session* server = nullptr;
};

TEST(WebTunnelRpc, CallsCrossConnectorAndListener)
{
    // The manager outlives the connections that post through it.
    TimedNetworkAccessManager manager(nullptr, std::chrono::seconds(120));
    TcpDevice a;
    TcpDevice b;
    Web::Listener listener(loopback, 0, QStringLiteral("127.0.0.1"), 0, QStringLiteral("/"), false, b.hub);
    Web::Connector connector(a.hub.privateKey(), manager);
    a.hub.addConnecting(connector.connectTo(listener.prefix(), b.hub.peerKey(), nullptr));
    // Each hub registers its own end at its own time. Both are awaited because the test also calls
    // back from b to a.
    ASSERT_TRUE(pumpUntil([&] { return a.hub.session(b.hub.peerKey()) && b.hub.session(a.hub.peerKey()); }));
    RPC::Session& session = *a.hub.session(b.hub.peerKey());
    EXPECT_EQ(echo(session, QJsonObject{{"over", "http"}}), (QJsonObject{{"over", "http"}}));
    EXPECT_EQ(session.peerAddress().scheme(), "http");
    // And back: the accepting side calls the dialling one.
    RPC::Session& back = *b.hub.session(a.hub.peerKey());
    EXPECT_EQ(echo(back, QJsonObject{{"back", 1}}), (QJsonObject{{"back", 1}}));
    // The accepting side reports only the scheme and the host of its peer, without a port or a
    // path, unlike the dialling side, which knows a full URL.
    EXPECT_EQ(back.peerAddress(), QUrl(QStringLiteral("http://127.0.0.1")));
    a.hub.disconnect(b.hub.peerKey());
    drainEvents();
}

TEST(WebTunnelRpc, SeveralCallsInFlight)
{
    TimedNetworkAccessManager manager(nullptr, std::chrono::seconds(120));
    TcpDevice a;
    TcpDevice b;
    Web::Listener listener(loopback, 0, QStringLiteral("127.0.0.1"), 0, QStringLiteral("/"), false, b.hub);
    Web::Connector connector(a.hub.privateKey(), manager);
    a.hub.addConnecting(connector.connectTo(listener.prefix(), b.hub.peerKey(), nullptr));
    ASSERT_TRUE(pumpUntil([&] { return a.hub.session(b.hub.peerKey()) != nullptr; }));
    RPC::Session& session = *a.hub.session(b.hub.peerKey());
    QList<QFuture<QByteArray>> calls;
    // All eight calls go out before the first result is awaited. Small and large answers are
    // mixed, from 2 bytes to 1 MiB, so that a big one has others queued around it.
    for (const int size : {64, 4096, 70000, 1 << 20, 5, 100000, 300, 2}) {
        auto promise = std::make_unique<RPC::Promise<QByteArray>>();
        calls.append(promise->future());
        session.send(Bytes::identifierBytes(), RPC::Payload<QJsonObject>::encode(QJsonObject{{"size", size}}),
                     std::move(promise));
    }
    // Waiting in sending order doesn't demand that answers arrive in that order: a call that
    // finished early is simply found finished when its turn comes.
    for (QFuture<QByteArray>& call : calls) {
        ASSERT_TRUE(pumpUntil([&] { return call.isFinished(); }));
        EXPECT_EQ(failureOf(call), QString());
    }
    // Index 3 is the fourth size in the list, 1 << 20, so 1048576 bytes are expected.
    EXPECT_EQ(calls[3].result().size(), 1 << 20);
    // A long stream of calls, four in flight.
    QList<QFuture<QByteArray>> stream;
    for (int i = 0; i < 400; ++i) {
        // Keeps the window at four: with i at 4 the list is full, so the oldest call is awaited,
        // checked and removed before the fifth is sent. Over the loop 400 answers of 4096 bytes
        // cross, 1638400 bytes in all.
        while (stream.size() >= 4) {
            ASSERT_TRUE(pumpUntil([&] { return stream.first().isFinished(); })) << i;
            ASSERT_EQ(stream.takeFirst().result().size(), 4096);
        }
        auto promise = std::make_unique<RPC::Promise<QByteArray>>();
        stream.append(promise->future());
        session.send(Bytes::identifierBytes(), RPC::Payload<QJsonObject>::encode(QJsonObject{{"size", 4096}}),
                     std::move(promise));
    }
    // The last four calls are still in the window when the loop ends, and have to finish before
    // the session is disconnected.
    for (QFuture<QByteArray>& call : stream)
        ASSERT_TRUE(pumpUntil([&] { return call.isFinished(); }));
    a.hub.disconnect(b.hub.peerKey());
    drainEvents();
}

TEST(WebTunnelRpc, HttpsThroughTheTerminator)
{
    if (!QSslSocket::supportsSsl())
        GTEST_SKIP() << "Qt has no TLS library at run time";
    TlsCertificates certificates;
    if (!certificates.valid())
        GTEST_SKIP() << "no test certificates: " << certificates.error.toStdString();
    // The default configuration is shared by the whole process, so it is saved here for the last
    // statement to put back; later tests would otherwise inherit the test authority.
    const QSslConfiguration previous = QSslConfiguration::defaultConfiguration();
    QSslConfiguration configuration = previous;
    // This replaces the list of authorities instead of adding to it, so within this test only
    // certificates signed by the test authority verify.
    configuration.setCaCertificates({certificates.ca});
    QSslConfiguration::setDefaultConfiguration(configuration);
    {
        // The inner block ends the manager, both devices and the relay before the previous TLS
        // configuration returns.
        TimedNetworkAccessManager manager(nullptr, std::chrono::seconds(120));
        TcpDevice a;
        TcpDevice b;
        // The listener publishes the terminator's port under "https".
        QTcpServer probes[2];
        // The listener must know the relay's port to publish it, and the relay must know the
        // listener's, so both ports are picked beforehand. Both probes listen at the same time,
        // which guarantees two different numbers.
        ASSERT_TRUE(probes[0].listen(loopback, 0) && probes[1].listen(loopback, 0));
        const quint16 bindPort = probes[0].serverPort();
        const quint16 publicPort = probes[1].serverPort();
        probes[0].close();
        probes[1].close();
        // Binds to one port and publishes another: prefix() names "https" and publicPort, where
        // the relay listens, and the relay passes the traffic on to listener.port().
        Web::Listener listener(loopback, bindPort, QStringLiteral("localhost"), publicPort, QStringLiteral("/"), true,
                               b.hub);
        TlsRelay relay(certificates.host, certificates.hostKey, listener.port());
        ASSERT_TRUE(relay.listen(loopback, publicPort));
        Web::Connector connector(a.hub.privateKey(), manager);
        const QUrl prefix = listener.prefix();
        EXPECT_EQ(prefix, QUrl(QStringLiteral("https://localhost:%1/").arg(publicPort)));
        a.hub.addConnecting(connector.connectTo(prefix, b.hub.peerKey(), nullptr));
        // Also stops when the hub counts a failed candidate, so a TLS error shows at once and not
        // only after the full wait.
        ASSERT_TRUE(pumpUntil([&] { return a.hub.session(b.hub.peerKey()) != nullptr || a.hub.failed() > 0; }));
        ASSERT_NE(a.hub.session(b.hub.peerKey()), nullptr);
        RPC::Session& session = *a.hub.session(b.hub.peerKey());
        EXPECT_EQ(echo(session, QJsonObject{{"over", "https"}}), (QJsonObject{{"over", "https"}}));
        EXPECT_EQ(session.peerAddress().scheme(), "https");
        // The relay's own count backs up the scheme check, since an address alone would not prove
        // that the call passed through the relay.
        EXPECT_GE(relay.encrypted(), 1);
        drainEvents();
    }
    QSslConfiguration::setDefaultConfiguration(previous);
}

TEST_F(WebTunnelClientTest, KeepsTwoPostsOutstanding)
{
    EXPECT_EQ(client->outstanding(), 2);
    EXPECT_EQ(client->peerAddress(), candidate->sessionUrl());
    EXPECT_TRUE(candidate->sessionUrl().path().startsWith('/'));

    // An answer with one other post outstanding brings one new post.
    server->connection->send("to the client");
    ASSERT_TRUE(pumpUntil([&] { return dispatcher.packets.size() == 1; }));
    EXPECT_EQ(dispatcher.packets[0], "to the client");
    // The answer used up one of the two held posts, so the server's count falls to 1 and is back
    // at 2 only when the client's new post arrives.
    ASSERT_TRUE(held(2));
    EXPECT_EQ(client->outstanding(), 2);

    // A keepalive answer is not dispatched but still tops up.
    QMetaObject::invokeMethod(server->state().findChild<QTimer*>(QStringLiteral("keepalive")), "timeout");
    // Both sides are checked: the server has nothing left to send, and the client has replaced the
    // post that the keepalive answered.
    ASSERT_TRUE(pumpUntil([&] { return server->state().waitingMessages() == 0 && client->outstanding() == 2; }));
    ASSERT_TRUE(held(2));
    // Still the single packet from the first step; a second entry would mean that the keepalive
    // had been passed on as data.
    EXPECT_EQ(dispatcher.packets.size(), 1);

    // Sent packets reach the server's dispatcher; their posts are held too.
    client->send("to the server");
    ASSERT_TRUE(pumpUntil([&] { return server->dispatcher.packets.size() == 1; }));
    EXPECT_EQ(server->dispatcher.packets[0], "to the server");
    ASSERT_TRUE(held(3));
    // The two waiting posts plus the one that carried the packet. No answer has come back, so none
    // of them has been finished.
    EXPECT_EQ(client->outstanding(), 3);
    EXPECT_EQ(dispatcher.disconnects, 0);
}

TEST_F(WebTunnelClientTest, TimersPostKeepAlivesAndReportSilence)
{
    // The timers are found by object name, so renaming them in the connection makes these lookups
    // return null, which the next ASSERT catches.
    auto* write = client->findChild<QTimer*>(QStringLiteral("write"));
    auto* read = client->findChild<QTimer*>(QStringLiteral("read"));
    ASSERT_TRUE(write && read);
    EXPECT_EQ(write->interval(), 15000);
    // 45 seconds is three write intervals of 15 seconds, so a single late keepalive is not yet
    // taken for silence.
    EXPECT_EQ(read->interval(), 45000);

    // Emitting the signal by name runs the timer's handler without waiting for the interval.
    // Sender and receiver share this thread, so the handler has finished when the call returns and
    // the count can be checked without pumping.
    QMetaObject::invokeMethod(write, "timeout");
    EXPECT_EQ(client->outstanding(), 3);
    ASSERT_TRUE(held(3));
    EXPECT_TRUE(server->dispatcher.packets.isEmpty()) << "keepalives are not dispatched";

    QMetaObject::invokeMethod(read, "timeout");
    EXPECT_EQ(dispatcher.disconnects, 1);
    // The timer stays off after its report, so one long silence is reported once and not again
    // every 45 seconds.
    EXPECT_FALSE(read->isActive());
    // Data on any reply starts it again.
    server->connection->send("data");
    ASSERT_TRUE(pumpUntil([&] { return dispatcher.packets.size() == 1; }));
    EXPECT_TRUE(read->isActive());
    EXPECT_EQ(dispatcher.disconnects, 1);
}

TEST_F(WebTunnelClientTest, LostSessionIsReported)
{
    // Destroys the server's end without telling the test's client object. From here on server
    // dangles, so neither it nor held() may be used in this test.
    hub.sessions.clear();
    drainEvents();
    // Capturing starts only after the drain, so messages logged while the session ended don't
    // count towards the checks below.
    LogCapture capture;
    client->send("nobody listens");
    ASSERT_TRUE(pumpUntil([&] { return dispatcher.disconnects == 1; }));
    EXPECT_TRUE(capture.contains(Severity::Notice, "Error while communicating to server"));
    EXPECT_TRUE(capture.fullMessages().join('|').contains(candidate->sessionUrl().toString()))
        << capture.fullMessages().join('|').toStdString();
}

TEST_F(WebTunnelClientTest, LargestMessageCrossesBothWays)
{
    // The limit is exact: this size must cross, and one byte more is refused at the end of the
    // test.
    const QByteArray largest(16772540, 'x');
    // Sealing, sending and opening 16 MiB each way takes seconds of processor
    // time under the sanitizers, and many more on two busy cores: the wait is
    // for the message, not for a speed.
    const int largestWaitMs = 120000;
    client->send(largest);
    ASSERT_TRUE(pumpUntil([&] { return server->dispatcher.packets.size() == 1; }, largestWaitMs));
    EXPECT_EQ(server->dispatcher.packets[0], largest);
    server->connection->send(largest);
    ASSERT_TRUE(pumpUntil([&] { return dispatcher.packets.size() == 1; }, largestWaitMs));
    EXPECT_EQ(dispatcher.packets[0], largest);
    EXPECT_EQ(dispatcher.disconnects, 0);

    LogCapture capture;
    const int before = client->outstanding();
    // One byte over the limit is refused inside send(): the disconnect is counted without pumping,
    // and the unchanged outstanding count shows that no post was made.
    client->send(QByteArray(16772541, 'x'));
    EXPECT_EQ(dispatcher.disconnects, 1);
    EXPECT_EQ(client->outstanding(), before);
    EXPECT_TRUE(capture.contains(Severity::Notice, "Disconnecting HTTP connection: "));
    EXPECT_TRUE(capture.fullMessages().join('|').contains("Can't encode oversized packet"))
        << capture.fullMessages().join('|').toStdString();
}

// The byte counters add up the bytes moved, not Qt's running totals: a
// message of several MiB, whose upload and download report progress many
// times, counts about once its size each way.
TEST_F(WebTunnelClientTest, ByteCountersCountEachByteOnce)
{
    quint64 sent = 0;
    quint64 received = 0;
    QObject::connect(client.get(), &Packet::Connection::sentBytes, [&sent](quint64 bytes) { sent += bytes; });
    QObject::connect(client.get(), &Packet::Connection::receivedBytes,
                     [&received](quint64 bytes) { received += bytes; });
    const QByteArray message(4 << 20, 'm');
    const int waitMs = 120000;
    client->send(message);
    ASSERT_TRUE(pumpUntil([&] { return server->dispatcher.packets.size() == 1; }, waitMs));
    server->connection->send(message);
    ASSERT_TRUE(pumpUntil([&] { return dispatcher.packets.size() == 1; }, waitMs));
    drainEvents();
    // The bodies carry the message in an image with a small overhead.
    const quint64 size = quint64(message.size());
    // At least the message itself, 4194304 bytes, has to be counted in each direction; less would
    // mean that progress was missed.
    EXPECT_GE(sent, size);
    // The ceiling is size plus a tenth, 4613733 bytes at most. Adding up running totals would
    // break it easily: reports at 1, 2, 3 and 4 MiB would sum to 10 MiB.
    EXPECT_LT(sent, size + size / 10) << "sent " << sent;
    EXPECT_GE(received, size);
    EXPECT_LT(received, size + size / 10) << "received " << received;
}

// A manager that makes no reply at all.
class RefusingManager : public INetworkAccessManager {
public:
    QNetworkReply* head(const QNetworkRequest&) const override { return nullptr; }
    QNetworkReply* get(const QNetworkRequest&) const override { return nullptr; }
    QNetworkReply* deleteResource(const QNetworkRequest&) const override { return nullptr; }
    QNetworkReply* put(const QNetworkRequest&, QIODevice*) const override { return nullptr; }
    QNetworkReply* put(const QNetworkRequest&, const QByteArray&) const override { return nullptr; }
    QNetworkReply* post(const QNetworkRequest&, QIODevice*) const override { return nullptr; }
    QNetworkReply* post(const QNetworkRequest&, const QByteArray&) const override { return nullptr; }
};

TEST(WebTunnelRefusedPosts, ReportTheConnectionLost)
{
    RefusingManager manager;
    RecordingDispatcher dispatcher;
    LogCapture capture;
    // Both sponge arguments can be the same object and any seed will do, because no byte of this
    // connection reaches a peer.
    const Sponge sponge(QByteArray(Sponge::seedBytes, '\x44'), false);
    Web::Client::Connection connection(dispatcher, manager, QUrl(QStringLiteral("http://127.0.0.1:1/key")), sponge,
                                       sponge, PeerKey(), AuthenticatedEncryption::XChachaPoly);
    // Both opening keepalives are lost, and each loss is reported.
    EXPECT_EQ(connection.outstanding(), 0);
    EXPECT_EQ(dispatcher.disconnects, 2);
    EXPECT_EQ(capture.count(Severity::Warning), 2);
    EXPECT_TRUE(capture.contains(Severity::Warning, "Posting failed"));
    connection.send("a packet");
    // Two from the constructor and one from this send: an earlier report doesn't silence later
    // ones.
    EXPECT_EQ(dispatcher.disconnects, 3);

    const PrivateKey own = PrivateKey::random();
    Web::Client::Connecting candidate(QUrl(QStringLiteral("http://127.0.0.1:1/")), manager, own,
                                      PrivateKey::random().publicKey());
    // With a null reply no finished signal will ever come, so the candidate has to turn to Failed
    // by itself or it would stay pending for good.
    ASSERT_TRUE(pumpUntil([&] { return candidate.status() != Packet::Connecting::Pending; }));
    EXPECT_EQ(candidate.status(), Packet::Connecting::Failed);
}

// Passes every post to a real manager and keeps track of the replies.
class WatchingManager : public INetworkAccessManager {
public:
    QNetworkReply* head(const QNetworkRequest& r) const override { return watched(real->head(r)); }
    QNetworkReply* get(const QNetworkRequest& r) const override { return watched(real->get(r)); }
    QNetworkReply* deleteResource(const QNetworkRequest& r) const override
    {
        return watched(real->deleteResource(r));
    }
    QNetworkReply* put(const QNetworkRequest& r, QIODevice* d) const override { return watched(real->put(r, d)); }
    QNetworkReply* put(const QNetworkRequest& r, const QByteArray& d) const override
    {
        return watched(real->put(r, d));
    }
    QNetworkReply* post(const QNetworkRequest& r, QIODevice* d) const override { return watched(real->post(r, d)); }
    QNetworkReply* post(const QNetworkRequest& r, const QByteArray& d) const override
    {
        return watched(real->post(r, d));
    }

    // Public and held by pointer so that a test can destroy the real manager while the
    // connection's reference to this wrapper stays valid. After a reset no further request may be
    // made, as each method dereferences it.
    std::unique_ptr<TimedNetworkAccessManager> real =
        std::make_unique<TimedNetworkAccessManager>(nullptr, std::chrono::seconds(120));
    // A QPointer turns null when its reply is deleted, which is how the tests see a reply's end
    // without owning it. The list is mutable because the interface's methods are const.
    mutable QList<QPointer<QNetworkReply>> replies;

private:
    QNetworkReply* watched(QNetworkReply* reply) const
    {
        replies.append(reply);
        return reply;
    }
};

// A candidate that goes while its opening post is outstanding leaves the
// reply to the manager that made it: gone with the manager at the latest,
// never living on after it (to be deleted later by an event loop that runs
// when the manager's network thread has ended, or at exit).
TEST(WebTunnelOpening, AbandonedOpeningPostGoesWithItsManager)
{
    // Connections are accepted by Qt but nobody reads or answers them, so a post made here stays
    // outstanding for as long as the test needs.
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(loopback, 0));
    WatchingManager manager;
    auto candidate = std::make_unique<Web::Client::Connecting>(
        QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(silent.serverPort())), manager, PrivateKey::random(),
        PrivateKey::random().publicKey());
    // The opening post is made in the candidate's constructor, so its reply is on record before
    // any event is processed.
    ASSERT_EQ(manager.replies.size(), 1);
    // Waits until the connection has reached the server, so that the candidate is dropped while
    // its request is really under way.
    ASSERT_TRUE(pumpUntil([&] { return silent.hasPendingConnections(); }));
    candidate.reset();
    const QPointer<QNetworkReply> reply = manager.replies.first();
    EXPECT_FALSE(reply.isNull()) << "deleted later, not inside the candidate's destructor";
    manager.real.reset();
    // Checked before events are drained: the reply must have gone together with the manager, not
    // through a deferred deletion that happens to run afterwards.
    EXPECT_TRUE(reply.isNull()) << "the reply outlived its manager";
    drainEvents();
}

// The same for a connection deleted later than the manager goes: its
// outstanding posts go with the manager.
TEST(WebTunnelRefusedPosts, OutstandingPostsGoWithTheirManager)
{
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(loopback, 0));
    WatchingManager manager;
    RecordingDispatcher dispatcher;
    const Sponge sponge(QByteArray(Sponge::seedBytes, '\x44'), false);
    // A bare pointer, because the connection is to be deleted by the event loop through
    // deleteLater() and not by a scope.
    auto* connection = new Web::Client::Connection(
        dispatcher, manager, QUrl(QStringLiteral("http://127.0.0.1:%1/key").arg(silent.serverPort())), sponge,
        sponge, PeerKey(), AuthenticatedEncryption::XChachaPoly);
    ASSERT_EQ(manager.replies.size(), 2);
    ASSERT_TRUE(pumpUntil([&] { return silent.hasPendingConnections(); }));
    // Only schedules the deletion. The connection is therefore still alive when the manager goes
    // on the next line, and has to bear losing its replies; drainEvents() deletes it afterwards,
    // while the dispatcher still exists.
    connection->deleteLater();
    manager.real.reset();
    for (const QPointer<QNetworkReply>& reply : manager.replies)
        EXPECT_TRUE(reply.isNull()) << "a reply outlived its manager";
    drainEvents();
}

TEST(WebTunnelOpening, RefusedAnswersFailTheCandidate)
{
    // Listening and closing again yields a port number on which nobody answers, so a connection to
    // it is refused at once.
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(loopback, 0));
    const QUrl refused(QStringLiteral("http://127.0.0.1:%1/").arg(closed.serverPort()));
    closed.close();
    const struct {
        const char* name;
        QByteArray answer; // empty: the port is closed
        Severity severity;
        QString logged; // empty: no Warning
    } cases[] = {
        {"closed port", QByteArray(), Severity::Warning, ""},
        {"not found", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", Severity::Warning,
         "Error while establishing connection to server"},
        {"no image", "HTTP/1.1 201 Created\r\nLocation: http://127.0.0.1:1/AAAAAAAAAAA\r\nContent-Length: 4\r\n\r\njunk",
         Severity::Verbose, "Couldn't perform handshake: "},
        {"no Location", "HTTP/1.1 201 Created\r\nContent-Length: 4\r\n\r\njunk", Severity::Verbose,
         "Couldn't perform handshake: "},
    };
    TimedNetworkAccessManager manager(nullptr, std::chrono::seconds(120));
    const PrivateKey own = PrivateKey::random();
    const PrivateKey peer = PrivateKey::random();
    for (const auto& c : cases) {
        // A fresh capture for each case keeps the messages of one case from satisfying, or
        // spoiling, the checks of the next.
        LogCapture capture;
        std::unique_ptr<ScriptedServer> server;
        QUrl url = refused;
        // Only cases with a scripted answer get a server; the others keep the refused URL. The
        // server is declared before the candidate, so it outlives the candidate in each round.
        if (!c.answer.isEmpty()) {
            server = std::make_unique<ScriptedServer>(c.answer);
            url = server->url();
        }
        Web::Client::Connecting candidate(url, manager, own, peer.publicKey());
        ASSERT_TRUE(pumpUntil([&] { return candidate.status() != Packet::Connecting::Pending; })) << c.name;
        EXPECT_EQ(candidate.status(), Packet::Connecting::Failed) << c.name;
        // An empty text turns the check round: no Warning may appear at all, and the severity in
        // the table is then not used.
        if (c.logged.isEmpty())
            EXPECT_EQ(capture.count(Severity::Warning), 0) << c.name;
        else
            EXPECT_TRUE(capture.contains(c.severity, c.logged)) << c.name << capture.messages().join('|').toStdString();
    }
}

TEST(WebTunnelOpening, AnswerWithoutLocationFailsTheHandshake)
{
    // A real handshake response, but no session URL to post to.
    TunnelHub hub;
    Web::Listener listener(loopback, 0, QStringLiteral("127.0.0.1"), 0, QStringLiteral("/"), false, hub);
    TimedNetworkAccessManager manager(nullptr, std::chrono::seconds(120));
    const PrivateKey own = PrivateKey::random();
    // A relay that drops the Location header of the listener's answer.
    class Stripping : public QTcpServer {
    public:
        explicit Stripping(quint16 target) : _target(target) { listen(loopback, 0); }

    protected:
        // Pairs each incoming connection with one of its own to the listener and copies bytes both
        // ways; only the direction back to the client is edited.
        void incomingConnection(qintptr descriptor) override
        {
            auto* in = new QTcpSocket(this);
            in->setSocketDescriptor(descriptor);
            auto* out = new QTcpSocket(this);
            out->connectToHost(loopback, _target);
            // connectToHost() returns before the connection stands, but Qt buffers what is written
            // meanwhile, so an early request is not lost.
            connect(in, &QTcpSocket::readyRead, [in, out] { out->write(in->readAll()); });
            connect(out, &QTcpSocket::readyRead, [in, out] {
                QByteArray bytes = out->readAll();
                // Cuts the whole header line with its line end. For "Location: x" at position 0
                // the line end is at 11, so 11 + 2 - 0 = 13 bytes go. The body and its
                // Content-Length stay as they were.
                const int at = bytes.indexOf("Location:");
                if (at >= 0)
                    bytes.remove(at, bytes.indexOf("\r\n", at) + 2 - at);
                in->write(bytes);
            });
        }

    private:
        quint16 _target;
    } stripping(listener.port());
    Web::Client::Connecting candidate(QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(stripping.serverPort())),
                                      manager, own, hub.peerKey());
    ASSERT_TRUE(pumpUntil([&] { return candidate.status() != Packet::Connecting::Pending; }));
    // A session on the server proves that the handshake request was accepted, so the failure below
    // comes from the client's reading of the answer.
    EXPECT_EQ(hub.sessions.size(), 1u) << "the server did answer";
    EXPECT_EQ(candidate.status(), Packet::Connecting::Failed);
    EXPECT_TRUE(candidate.sessionUrl().isEmpty());
}

TEST(WebTunnelOpening, CompareTellsTunnelCandidatesApart)
{
    TimedNetworkAccessManager manager(nullptr, std::chrono::seconds(120));
    const PrivateKey own = PrivateKey::random();
    const PublicKey peer = PrivateKey::random().publicKey();
    ScriptedServer server("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    Web::Connector connector(own, manager);
    CandidatePtr first = connector.connectTo(server.url(), peer, nullptr);
    CandidatePtr second = connector.connectTo(server.url(), peer, nullptr);
    ASSERT_TRUE(first && second);
    // The result says only same or different: 0 for the candidate itself and 1 for another one,
    // even with equal URL and key. It is 1 in both directions, so it can't serve as an ordering.
    EXPECT_EQ(first->compare(*first), 0);
    EXPECT_EQ(first->compare(*second), 1);
    EXPECT_EQ(second->compare(*first), 1);
    TunnelHub hub;
    Web::Listener listener(loopback, 0, QStringLiteral("127.0.0.1"), 0, QStringLiteral("/"), false, hub);
    Web::Client::Connecting real(listener.prefix(), manager, own, hub.peerKey());
    ASSERT_TRUE(pumpUntil([&] { return real.status() == Packet::Connecting::Succeeded; }));
    EXPECT_EQ(real.peerKey(), PeerKey(hub.peerKey()));
    EXPECT_EQ(real.session().size(), 8);
    // Both scripted candidates have had their events pumped along with the real one. The 404 must
    // end the first as Failed, whatever became of the other tunnel.
    ASSERT_TRUE(pumpUntil([&] { return first->status() == Packet::Connecting::Failed; }));
}

} // namespace

} // namespace WebTunnelClientTestLocal
