// What a stranger can do to the listeners on 127.0.0.1: connect and stall a
// handshake (the deadline, shown with a manual clock), open many at once
// from one address (the bound), take the process's descriptors (accepting
// pauses and comes back, in a child process with a lowered limit; idle HTTP
// strangers give way to a client that comes when none is left), and hold an
// HTTP connection idle or half a head long, or announce a huge body.
#include "Support/ChildApplication.h"
#include "Support/ChildProcess.h"
#include "Support/ManualClock.h"
#include "Support/Preload.h"
#include "Support/TcpDevice.h"
#include "Support/TestProcedures.h"
#include "Support/TunnelHub.h"

#include "Wemba/Cryptography/Cryptography.h"
#include "Wemba/HTTP/Socket.h"
#include "Wemba/Networking/RPC/Promise.h"
#include "Wemba/Networking/TCP/Connector.h"
#include "Wemba/Networking/TCP/Listener.h"
#include "Wemba/Networking/Web/Listener.h"
#include "Wemba/Util/AcceptBackoff.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace ListenerLimitsTestLocal {

using namespace TestProcedures;

namespace {

const QHostAddress loopback(QHostAddress::LocalHost);

// A client socket written by hand: connects at once (the kernel completes
// the connection before the listener accepts it), optionally from another
// loopback address, and tells whether the other end has closed it.
class RawClient {
public:
    explicit RawClient(quint16 port, const char* from = "127.0.0.1")
    {
        _fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &local.sin_addr);
        ::bind(_fd, reinterpret_cast<const sockaddr*>(&local), sizeof local);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Without waiting: the listener accepts only while the test pumps
        // events, and a full accept queue would block a waiting connect.
        ::fcntl(_fd, F_SETFL, ::fcntl(_fd, F_GETFL) | O_NONBLOCK);
        _connected = ::connect(_fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 || errno == EINPROGRESS;
    }
    ~RawClient()
    {
        if (_fd >= 0)
            ::close(_fd);
    }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return _connected; }
    // True when everything was written (MSG_NOSIGNAL: a closed peer is no
    // signal); waits while the connection is still being made.
    bool send(const QByteArray& bytes) const
    {
        int written = 0;
        for (int tries = 0; written < bytes.size() && tries < 3000; ++tries) {
            const ssize_t sent =
                ::send(_fd, bytes.constData() + written, size_t(bytes.size() - written), MSG_NOSIGNAL);
            if (sent > 0) {
                written += int(sent);
                continue;
            }
            if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOTCONN && errno != EINTR)
                return false;
            ::usleep(1000);
        }
        return written == bytes.size();
    }
    // Without waiting: what send() returns, errno telling why on -1.
    ssize_t trySend(const QByteArray& bytes) const
    {
        return ::send(_fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    // Reads what has arrived; true once the other end has closed or reset.
    bool closedByPeer()
    {
        char buffer[4096];
        for (;;) {
            const ssize_t got = ::recv(_fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (got > 0) {
                received.append(buffer, int(got));
                continue;
            }
            if (got == 0)
                return true;
            return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
        }
    }
    void close()
    {
        ::close(_fd);
        _fd = -1;
    }

    QByteArray received;

private:
    int _fd = -1;
    bool _connected = false;
};

// Lets the listener read what the clients sent and act on it.
void settle()
{
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    drainEvents();
}

class ListenerLimitsTest : public ::testing::Test {
protected:
    ~ListenerLimitsTest() override { drainEvents(); }

    TcpDevice a;
    TcpDevice b;
    ManualClock clock;
};

TEST_F(ListenerLimitsTest, handshakeDeadlineEndsSilentAndPartialRequestsAt45Seconds)
{
    TCP::Listener listener(loopback, {}, false, 0, false, b.nameClient, b.hub, nullptr, clock.factory());
    struct Case {
        const char* name;
        int bytes; // sent after connecting; below the smallest request
    };
    const Case cases[] = {{"silent", 0}, {"partial request", 81}};
    for (const Case& c : cases) {
        RawClient client(listener.port());
        ASSERT_TRUE(client.connected()) << c.name;
        ASSERT_TRUE(pumpUntil([&] { return listener.pending() == 1; })) << c.name;
        if (c.bytes > 0) {
            ASSERT_TRUE(client.send(QByteArray(c.bytes, 'x'))) << c.name;
        }
        settle();
        clock.advance(44900);
        settle();
        EXPECT_EQ(listener.pending(), 1) << c.name;
        EXPECT_FALSE(client.closedByPeer()) << c.name;
        clock.advance(200);
        EXPECT_TRUE(pumpUntil([&] { return listener.pending() == 0 && client.closedByPeer(); })) << c.name;
        EXPECT_EQ(client.received, QByteArray()) << c.name;
    }
    EXPECT_EQ(b.hub.succeeded(), 0);
    EXPECT_EQ(b.hub.failed(), 2);
}

TEST_F(ListenerLimitsTest, pendingHandshakesFromOneAddressAreBounded)
{
    TCP::Listener listener(loopback, {}, false, 0, false, b.nameClient, b.hub, nullptr, clock.factory());
    const int bound = TCP::Listener::maximumPendingPerAddress;
    std::vector<std::unique_ptr<RawClient>> strangers;
    for (int i = 0; i < bound; ++i) {
        strangers.push_back(std::make_unique<RawClient>(listener.port()));
        QCoreApplication::processEvents();
    }
    ASSERT_TRUE(pumpUntil([&] { return listener.pending() == bound; }));

    // One more from the same address is closed at once, before any byte.
    RawClient over(listener.port());
    EXPECT_TRUE(pumpUntil([&] { return over.closedByPeer(); }));
    EXPECT_EQ(listener.pending(), bound);

    // Another address is not held back by the first one's.
    RawClient elsewhere(listener.port(), "127.0.0.2");
    ASSERT_TRUE(elsewhere.connected());
    ASSERT_TRUE(pumpUntil([&] { return listener.pending() == bound + 1; }));
    EXPECT_FALSE(elsewhere.closedByPeer());

    // A stranger that gives up frees its place.
    strangers.back()->close();
    ASSERT_TRUE(pumpUntil([&] { return listener.pending() == bound; }));
    RawClient again(listener.port());
    ASSERT_TRUE(pumpUntil([&] { return listener.pending() == bound + 1; }));
    EXPECT_FALSE(again.closedByPeer());

    // Once the deadline has ended them all, everyone is accepted again.
    clock.advance(45100);
    ASSERT_TRUE(pumpUntil([&] { return listener.pending() == 0; }));
    EXPECT_EQ(b.hub.succeeded(), 0);
}

TEST_F(ListenerLimitsTest, pendingHandshakesAreBoundedInAll)
{
    const int total = TCP::Listener::maximumPending;
    const int perAddress = TCP::Listener::maximumPendingPerAddress;
    // Each stranger costs a descriptor on both ends.
    rlimit old{};
    ::getrlimit(RLIMIT_NOFILE, &old);
    const rlim_t needed = rlim_t(2 * total + 512);
    if (old.rlim_max != RLIM_INFINITY && old.rlim_max < needed)
        GTEST_SKIP() << "needs " << needed << " descriptors";
    rlimit raised = old;
    raised.rlim_cur = std::max(old.rlim_cur, needed);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);

    {
        TCP::Listener listener(loopback, {}, false, 0, false, b.nameClient, b.hub, nullptr, clock.factory());
        std::vector<std::unique_ptr<RawClient>> strangers;
        // Full places from total / perAddress addresses.
        for (int i = 0; i < total; ++i) {
            const QByteArray from = "127.0.1." + QByteArray::number(1 + i / perAddress);
            strangers.push_back(std::make_unique<RawClient>(listener.port(), from.constData()));
            QCoreApplication::processEvents();
        }
        ASSERT_TRUE(pumpUntil([&] { return listener.pending() == total; }));
        // A new address gets no place either.
        RawClient over(listener.port(), "127.0.2.1");
        EXPECT_TRUE(pumpUntil([&] { return over.closedByPeer(); }));
        EXPECT_EQ(listener.pending(), total);
        strangers.front()->close();
        ASSERT_TRUE(pumpUntil([&] { return listener.pending() == total - 1; }));
        RawClient next(listener.port(), "127.0.2.1");
        ASSERT_TRUE(pumpUntil([&] { return listener.pending() == total; }));
        EXPECT_FALSE(next.closedByPeer());
        strangers.clear();
        clock.advance(45100);
        ASSERT_TRUE(pumpUntil([&] { return listener.pending() == 0; }));
        drainEvents();
    }
    ::setrlimit(RLIMIT_NOFILE, &old);
}

// The highest descriptor of the process.
int highestDescriptor()
{
    int highest = 2;
    DIR* directory = ::opendir("/proc/self/fd");
    if (!directory)
        return 1023;
    while (const dirent* entry = ::readdir(directory))
        highest = std::max(highest, std::atoi(entry->d_name));
    ::closedir(directory);
    return highest;
}

// The descriptors the process holds.
int openDescriptors()
{
    int count = 0;
    DIR* directory = ::opendir("/proc/self/fd");
    if (!directory)
        return 0;
    while (const dirent* entry = ::readdir(directory))
        count += entry->d_name[0] == '.' ? 0 : 1;
    ::closedir(directory);
    // Less the one reading the folder.
    return count - 1;
}

// Runs the child with the probe pipe preloaded: without it the sanitizers'
// type check cannot work once no descriptor is free, and reports good objects
// as being of the wrong type.
TestSupport::ChildResult runOutOfDescriptors(const QString& name)
{
    TestSupport::ChildProcess child(name);
    const QString probe = TestSupport::probePipeLibrary();
    if (!probe.isEmpty())
        child.setEnvironment(QStringLiteral("LD_PRELOAD"), TestSupport::preloadList(probe));
    child.start();
    return child.wait(60000);
}

// Takes every free descriptor below the highest one in use, then lowers the
// soft limit so that exactly spare descriptors are left. Returns the old limit.
rlimit exhaustDescriptors(int spare, std::vector<int>& fillers)
{
    rlimit old{};
    ::getrlimit(RLIMIT_NOFILE, &old);
    const int highest = highestDescriptor();
    for (;;) {
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            break;
        if (fd > highest) {
            ::close(fd);
            break;
        }
        fillers.push_back(fd);
    }
    rlimit lowered = old;
    lowered.rlim_cur = rlim_t(highest + 1 + spare);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
    return old;
}

// Strangers take the listener's last descriptor with half-open handshakes
// (81 bytes, then silence), so that accepting fails; their deadlines pass,
// some give up, the limit comes back; then an honest device completes a
// handshake and a call. Prints "accepted", or what went wrong.
TEST_CHILD(tcpListenerOutOfDescriptors)
{
    TestSupport::ChildApplication app("child");
    Cryptography::init();
    TcpDevice a;
    TcpDevice b;
    ManualClock clock;
    TCP::Listener listener(loopback, {}, false, 0, false, b.nameClient, b.hub, nullptr, clock.factory());
    TCP::Connector connector(a.hub.privateKey(), a.nameClient);
    // The strangers connect before the limit comes down.
    std::vector<std::unique_ptr<RawClient>> strangers;
    for (int i = 0; i < 6; ++i)
        strangers.push_back(std::make_unique<RawClient>(listener.port()));
    std::vector<int> fillers;
    const rlimit old = exhaustDescriptors(1, fillers);
    for (const auto& stranger : strangers)
        stranger->send(QByteArray(81, 's'));
    if (!pumpUntil([&] { return listener.pending() == 1 && listener.backoff().errors() > 0; })) {
        std::printf("no accept error: pending %d\n", listener.pending());
        return 1;
    }
    // A dial without a descriptor fails at once instead of hanging.
    a.hub.addConnecting(connector.connectTo(QUrl(QStringLiteral("tcp://127.0.0.1:%1").arg(listener.port())),
                                            b.hub.peerKey(), nullptr));
    if (!pumpUntil([&] { return a.hub.failed() == 1; })) {
        std::printf("dial without a descriptor still pending\n");
        return 1;
    }
    // The accepted one runs out its deadline; its descriptor goes to the next.
    for (int round = 0; round < 3; ++round) {
        clock.advance(45100);
        settle();
    }
    // Two give up mid-handshake, and the limit comes back.
    strangers[4]->close();
    strangers[5]->close();
    settle();
    ::setrlimit(RLIMIT_NOFILE, &old);
    for (int fd : fillers)
        ::close(fd);
    // Every stranger is accepted in the end, and every one fails.
    if (!pumpUntil([&] { return listener.pending() + b.hub.failed() == 6; })) {
        std::printf("stalled: pending %d failed %d\n", listener.pending(), b.hub.failed());
        return 1;
    }
    clock.advance(45100);
    if (!pumpUntil([&] { return listener.pending() == 0 && b.hub.failed() == 6; })) {
        std::printf("still pending: %d failed %d\n", listener.pending(), b.hub.failed());
        return 1;
    }
    a.hub.addConnecting(connector.connectTo(QUrl(QStringLiteral("tcp://127.0.0.1:%1").arg(listener.port())),
                                            b.hub.peerKey(), nullptr));
    if (!pumpUntil([&] { return a.hub.session(b.hub.peerKey()) && b.hub.session(a.hub.peerKey()); })) {
        std::printf("no handshake\n");
        return 1;
    }
    auto promise = std::make_unique<RPC::Promise<QJsonObject>>();
    QFuture<QJsonObject> answer = promise->future();
    a.hub.session(b.hub.peerKey())
        ->send(EchoJson::identifierBytes(), RPC::Payload<QJsonObject>::encode(QJsonObject{{"k", 1}}),
               std::move(promise));
    if (!pumpUntil([&] { return answer.isFinished(); }) || answer.resultCount() == 0
        || answer.result() != QJsonObject{{"k", 1}}) {
        std::printf("no answer\n");
        return 1;
    }
    strangers.clear();
    clock.advance(45100);
    drainEvents();
    std::printf("accepted\n");
    return 0;
}

TEST_F(ListenerLimitsTest, tcpListenerAcceptsAgainAfterRunningOutOfDescriptors)
{
    const TestSupport::ChildResult result = runOutOfDescriptors(QStringLiteral("tcpListenerOutOfDescriptors"));
    ASSERT_TRUE(result.exited) << result.err.toStdString();
    EXPECT_EQ(result.exitCode, 0) << result.out.toStdString() << result.err.toStdString();
    EXPECT_EQ(result.out.trimmed(), QByteArray("accepted")) << result.err.toStdString();
}

// Idle HTTP connections take the tunnel listener's last descriptor, so that
// accepting fails; once they close and the limit comes back, a request is
// answered. Prints "answered", or what went wrong.
TEST_CHILD(httpListenerOutOfDescriptors)
{
    TestSupport::ChildApplication app("child");
    Cryptography::init();
    TunnelHub hub;
    Web::Listener listener(loopback, 0, QStringLiteral("127.0.0.1"), 0, QStringLiteral("/"), false, hub);
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < 5; ++i)
        idle.push_back(std::make_unique<RawClient>(listener.port()));
    std::vector<int> fillers;
    const rlimit old = exhaustDescriptors(1, fillers);
    if (!pumpUntil([&] { return listener.backoff().errors() > 0; })) {
        std::printf("no accept error\n");
        return 1;
    }
    idle.clear();
    settle();
    ::setrlimit(RLIMIT_NOFILE, &old);
    for (int fd : fillers)
        ::close(fd);
    RawClient client(listener.port());
    client.send("GET /AAAA HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    if (!pumpUntil([&] {
            client.closedByPeer();
            return client.received.contains("\r\n\r\n");
        })) {
        std::printf("no answer\n");
        return 1;
    }
    std::printf("%s\n", client.received.startsWith("HTTP/1.1 404") ? "answered" : client.received.constData());
    return 0;
}

TEST_F(ListenerLimitsTest, httpListenerAcceptsAgainAfterRunningOutOfDescriptors)
{
    const TestSupport::ChildResult result = runOutOfDescriptors(QStringLiteral("httpListenerOutOfDescriptors"));
    ASSERT_TRUE(result.exited) << result.err.toStdString();
    EXPECT_EQ(result.exitCode, 0) << result.out.toStdString() << result.err.toStdString();
    EXPECT_EQ(result.out.trimmed(), QByteArray("answered")) << result.err.toStdString();
}

// Strangers hold idle connections to the tunnel listener when the process
// has only its reserved descriptors left: the accept that fails makes the
// oldest of them give way, and a client that comes then is answered while the
// limit stays low.
// Prints "answered <strangers closed>", or what went wrong.
TEST_CHILD(httpStrangersGiveWayWhenShort)
{
    TestSupport::ChildApplication app("child");
    Cryptography::init();
    TunnelHub hub;
    Web::Listener listener(loopback, 0, QStringLiteral("127.0.0.1"), 0, QStringLiteral("/"), false, hub);
    constexpr int strangerCount = 24;
    std::vector<std::unique_ptr<RawClient>> strangers;
    const int before = openDescriptors();
    for (int i = 0; i < strangerCount; ++i)
        strangers.push_back(std::make_unique<RawClient>(listener.port()));
    // Each stranger takes a descriptor here and one in the listener.
    if (!pumpUntil([&] { return openDescriptors() >= before + 2 * strangerCount; })) {
        std::printf("strangers not accepted\n");
        return 1;
    }
    // Idle long enough to be spared.
    QElapsedTimer idle;
    idle.start();
    while (!idle.hasExpired(HTTP::Socket::SpareAfterMs + 200))
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // As in the daemon, the listener leaves the last descriptors free: it
    // runs short once only those are left.
    constexpr int reserved = 4;
    std::vector<int> fillers;
    const rlimit old = exhaustDescriptors(reserved, fillers);
    AcceptBackoff::setReservedDescriptors(reserved);
    // The first client lands in the reserve and is turned away, which makes
    // the strangers give way; dialling again, as a client does, it is served.
    RawClient turnedAway(listener.port());
    const bool refused = pumpUntil([&] { return turnedAway.closedByPeer(); });
    RawClient client(listener.port());
    const bool answered = refused && client.send("GET /AAAA HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") && pumpUntil([&] {
        client.closedByPeer();
        return client.received.contains("\r\n\r\n");
    });
    int closed = 0;
    for (const auto& stranger : strangers)
        closed += stranger->closedByPeer() ? 1 : 0;
    const int errors = listener.backoff().errors();
    AcceptBackoff::setReservedDescriptors(0);
    ::setrlimit(RLIMIT_NOFILE, &old);
    for (int fd : fillers)
        ::close(fd);
    if (!answered || errors == 0) {
        std::printf("no answer: %d accept errors, %d strangers closed\n", errors, closed);
        return 1;
    }
    if (!client.received.startsWith("HTTP/1.1 404")) {
        std::printf("%s\n", client.received.constData());
        return 1;
    }
    // The newest strangers kept their connections.
    for (int i = strangerCount - 4; i < strangerCount; ++i) {
        if (strangers[size_t(i)]->closedByPeer()) {
            std::printf("newest stranger %d closed\n", i);
            return 1;
        }
    }
    std::printf("answered %d\n", closed);
    return 0;
}

TEST_F(ListenerLimitsTest, idleHttpStrangersGiveWayWhenDescriptorsRunOut)
{
    const TestSupport::ChildResult result = runOutOfDescriptors(QStringLiteral("httpStrangersGiveWayWhenShort"));
    ASSERT_TRUE(result.exited) << result.err.toStdString();
    EXPECT_EQ(result.exitCode, 0) << result.out.toStdString() << result.err.toStdString();
    // The oldest sixteen (at least that many, a quarter being fewer) went.
    EXPECT_EQ(result.out.trimmed(), QByteArray("answered 16")) << result.err.toStdString();
}

// HTTP connections of the tunnel's listener, on the manual clock.
class HttpDeadlineTest : public ::testing::Test {
protected:
    HttpDeadlineTest() : listener(loopback, 0, QStringLiteral("127.0.0.1"), 0, QStringLiteral("/"), false, hub)
    {
        listener.setTimerFactory(clock.factory());
    }
    ~HttpDeadlineTest() override { drainEvents(); }

    ManualClock clock;
    TunnelHub hub;
    Web::Listener listener;
};

TEST_F(HttpDeadlineTest, idleAndSlowConnectionsAreClosed)
{
    struct Case {
        const char* name;
        QByteArray sent;
        qint64 deadline;
    };
    const Case cases[] = {
        {"idle after connecting", {}, 60000},
        {"half a head", "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Le", 30000},
        {"head without its body", "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\nabc", 30000},
    };
    for (const Case& c : cases) {
        RawClient client(listener.port());
        settle();
        if (!c.sent.isEmpty()) {
            ASSERT_TRUE(client.send(c.sent)) << c.name;
        }
        settle();
        clock.advance(c.deadline - 100);
        settle();
        EXPECT_FALSE(client.closedByPeer()) << c.name;
        clock.advance(200);
        EXPECT_TRUE(pumpUntil([&] { return client.closedByPeer(); })) << c.name;
        EXPECT_EQ(client.received, QByteArray()) << c.name;
    }
}

TEST_F(HttpDeadlineTest, answeredConnectionIsIdleAgain)
{
    RawClient client(listener.port());
    // A request that is refused at once, on a connection that stays.
    ASSERT_TRUE(client.send("GET /AAAA HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    ASSERT_TRUE(pumpUntil([&] {
        client.closedByPeer();
        return client.received.contains("\r\n\r\n");
    }));
    EXPECT_TRUE(client.received.startsWith("HTTP/1.1 404")) << client.received.toStdString();
    clock.advance(59900);
    settle();
    EXPECT_FALSE(client.closedByPeer());
    clock.advance(200);
    EXPECT_TRUE(pumpUntil([&] { return client.closedByPeer(); }));
}

// A body larger than anything the handler takes, announced by its length or
// sent in chunks (a transfer coding the server does not take), is refused
// as soon as the head is read; the client that keeps sending is reset long
// before it is done, with no deadline passing.
TEST_F(HttpDeadlineTest, hugeBodyIsRefusedWithoutBeingRead)
{
    struct Case {
        const char* name;
        QByteArray head;
        QByteArray status;
    };
    const Case cases[] = {
        {"declared length", "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000000000000\r\n\r\n",
         "HTTP/1.1 413"},
        {"chunked", "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\nffffffffff\r\n",
         "HTTP/1.1 501"},
    };
    for (const Case& c : cases) {
        RawClient client(listener.port());
        ASSERT_TRUE(client.send(c.head + QByteArray(1000, 'b'))) << c.name;
        ASSERT_TRUE(pumpUntil([&] {
            client.closedByPeer();
            return client.received.contains("\r\n\r\n");
        })) << c.name;
        EXPECT_TRUE(client.received.startsWith(c.status)) << c.name << client.received.toStdString();
        const QByteArray chunk(65536, 'b');
        bool refused = false;
        for (int i = 0; i < 2000 && !refused; ++i) {
            refused = client.trySend(chunk) < 0 && errno != EAGAIN && errno != EWOULDBLOCK;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
        }
        EXPECT_TRUE(refused) << c.name;
    }
}

} // namespace

} // namespace ListenerLimitsTestLocal
