// The real daemon run out of descriptors by strangers: half-open handshakes
// on its TCP listener and idle connections on its HTTP listener, under a
// lowered descriptor limit. It keeps running, says so once per listener, and
// once the strangers close, an honest device completes a handshake and a
// call and an HTTP request is answered, the limit still lowered. And about a
// thousand strangers holding idle HTTP connections under the usual limit of
// 1,024 descriptors: the oldest give way, so that an honest device is served
// while the rest are still held.
#include "Daemon.h"

#include "Support/ChildApplication.h"
#include "Support/ChildProcess.h"
#include "Support/Preload.h"
#include "Wemba/Networking/Support/HubDevice.h"

#include "Wemba/Cryptography/Cryptography.h"
#include "Wemba/Networking/ExchangeResponse.h"
#include "Wemba/Networking/PacketConnecting.h"
#include "Wemba/Networking/PeerCertificateRequest.h"
#include "Wemba/Networking/PeerExchanger.h"
#include "Wemba/Networking/RPC/Payload.h"
#include "Wemba/Networking/RPC/Promise.h"
#include "Wemba/Networking/TCP/Connector.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <dirent.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

namespace DaemonDescriptorTestLocal {

namespace {

using DaemonSupport::loggedPort;
using TestSupport::ChildResult;

// Strangers per listener; far more than the daemon's spare descriptors.
constexpr int strangersPerListener = 48;
// Descriptors the daemon has beyond those it holds once it is up: more than
// its listeners leave to the rest of the daemon, so that strangers take some
// and are then turned away.
constexpr int spareDescriptors = 88;

// A connected client socket on 127.0.0.1, written by hand.
class RawClient {
public:
    // waitForConnection false: returns at once, the connection being made.
    explicit RawClient(quint16 port, bool waitForConnection = true)
    {
        _fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (waitForConnection ? 0 : SOCK_NONBLOCK), 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        _connected = _fd >= 0 && (::connect(_fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 ||
                                  (!waitForConnection && errno == EINPROGRESS));
    }
    ~RawClient()
    {
        if (_fd >= 0)
            ::close(_fd);
    }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return _connected; }
    bool send(const QByteArray& bytes) const
    {
        return ::send(_fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL) == bytes.size();
    }
    // Waits up to timeoutMs for the other end to close; what it sent is kept.
    QByteArray readUntilClosed(int timeoutMs)
    {
        timeval wait{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
        ::setsockopt(_fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        QByteArray received;
        char buffer[4096];
        for (;;) {
            const ssize_t got = ::recv(_fd, buffer, sizeof buffer, 0);
            if (got <= 0)
                return received;
            received.append(buffer, int(got));
            if (received.contains("\r\n\r\n"))
                return received;
        }
    }

    // Without waiting: whether the other end has closed or reset the
    // connection.
    bool closedByPeer() const
    {
        char byte;
        const ssize_t got = ::recv(_fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
        return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
    }
    // Without waiting: whether the connection is made and still open.
    bool open() const
    {
        sockaddr_in peer{};
        socklen_t size = sizeof peer;
        return ::getpeername(_fd, reinterpret_cast<sockaddr*>(&peer), &size) == 0 && !closedByPeer();
    }

private:
    int _fd = -1;
    bool _connected = false;
};

// Dials the daemon (key daemonKey) on tcpPort until a session is up, as a
// peer does, and asks it for its certificate. Prints "handshake" and
// "certificates <count>", or what went wrong; false then.
bool callDaemon(quint16 tcpPort, const PeerKey& daemonKey)
{
    QThreadPool pool;
    bool succeeded = false;
    {
        HubDevices::Device device(pool);
        TCP::Connector connector(device.key, device.hub->nameClient());
        const QUrl daemonUrl(QStringLiteral("tcp://127.0.0.1:%1").arg(tcpPort));
        device.hub->addConnecting(connector.connectTo(daemonUrl, daemonKey, nullptr));
        QElapsedTimer waited;
        waited.start();
        QElapsedTimer sinceDial;
        sinceDial.start();
        bool connected = true;
        while (device.hub->connectionStateFor(daemonKey) != Packet::State::Connected) {
            if (waited.hasExpired(60000)) {
                connected = false;
                break;
            }
            // Dials again when an attempt ended without a connection, as a
            // peer does: the daemon turns away a connection that lands in
            // the descriptors it keeps for itself.
            if (device.hub->connectionStateFor(daemonKey) == Packet::State::Disconnected &&
                sinceDial.hasExpired(1000)) {
                device.hub->addConnecting(connector.connectTo(daemonUrl, daemonKey, nullptr));
                sinceDial.restart();
            }
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        if (!connected) {
            std::printf("no handshake\n");
        } else {
            std::printf("handshake\n");
            auto promise = std::make_unique<RPC::Promise<ExchangeResponse>>();
            QFuture<ExchangeResponse> answer = promise->future();
            device.hub->sendTo(daemonKey, PeerExchanger::GetPeerCertificate::identifierBytes(),
                               RPC::Payload<PeerCertificateRequest>::encode(
                                   PeerCertificateRequest(Set<QByteArray>{daemonKey.encode()})),
                               std::move(promise));
            waited.restart();
            while (!answer.isFinished() && !waited.hasExpired(60000))
                QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            if (!answer.isFinished())
                std::printf("no answer\n");
            else if (answer.resultCount() == 0)
                std::printf("call failed\n");
            else {
                std::printf("certificates %d\n", int(answer.result().peers().size()));
                succeeded = true;
            }
        }
    }
    pool.waitForDone();
    std::fflush(stdout);
    return succeeded;
}

// In the daemon's network namespace: holds the strangers until the file
// named by args[3] exists, closes them, then dials the daemon (args[2] its
// key) on the TCP port args[0] and asks it for its certificate, and sends an
// HTTP request to port args[1]. Prints one line per step.
TEST_CHILD(descriptorStrangers)
{
    TestSupport::ChildApplication application("descriptorStrangers");
    Cryptography::init();
    const quint16 tcpPort = quint16(args.value(0).toUInt());
    const quint16 httpPort = quint16(args.value(1).toUInt());
    const std::optional<PeerKey> daemonKey = PeerKey::fromBase64(args.value(2), std::nothrow);
    const QString release = args.value(3);
    if (!daemonKey) {
        std::printf("bad key\n");
        return 1;
    }

    {
        // The kernel completes every connection before the daemon accepts it.
        std::vector<std::unique_ptr<RawClient>> strangers;
        for (int i = 0; i < strangersPerListener; ++i) {
            strangers.push_back(std::make_unique<RawClient>(tcpPort));
            strangers.back()->send(QByteArray(81, 's'));
            strangers.push_back(std::make_unique<RawClient>(httpPort));
        }
        int connected = 0;
        for (const auto& stranger : strangers)
            connected += stranger->connected() ? 1 : 0;
        std::printf("strangers %d\n", connected);
        std::fflush(stdout);
        QElapsedTimer waited;
        waited.start();
        while (!QFileInfo::exists(release)) {
            if (waited.hasExpired(120000)) {
                std::printf("never released\n");
                return 1;
            }
            QThread::msleep(50);
        }
    }

    if (!callDaemon(tcpPort, *daemonKey))
        return 1;

    RawClient client(httpPort);
    if (!client.connected() || !client.send("GET /AAAA HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) {
        std::printf("no HTTP connection\n");
        return 1;
    }
    const QByteArray answer = client.readUntilClosed(60000);
    std::printf("http %s\n", answer.left(12).constData());
    return 0;
}

// Strangers in the daemon's network namespace: args[2] of them open idle
// connections to the HTTP port args[1], as many as the daemon takes in;
// while they hold them, a device dials the daemon (args[3] its key) on the
// TCP port args[0] and asks it for its certificate. Prints "held <n>" before
// and "still held <n>" after the device's steps, and those steps' lines.
// The entries of /proc/<pid>/fd, read directly (a listing through QDir
// leaves out some of a socket's).
int descriptorsOf(qint64 pid)
{
    DIR* directory = ::opendir(QStringLiteral("/proc/%1/fd").arg(pid).toLocal8Bit().constData());
    if (!directory)
        return -1;
    int count = 0;
    while (const dirent* entry = ::readdir(directory)) {
        if (entry->d_name[0] != '.')
            ++count;
    }
    ::closedir(directory);
    return count;
}

TEST_CHILD(idleHttpStrangers)
{
    TestSupport::ChildApplication application("idleHttpStrangers");
    Cryptography::init();
    const quint16 tcpPort = quint16(args.value(0).toUInt());
    const quint16 httpPort = quint16(args.value(1).toUInt());
    const int count = args.value(2).toInt();
    const std::optional<PeerKey> daemonKey = PeerKey::fromBase64(args.value(3), std::nothrow);
    const qint64 daemonPid = args.value(4).toLongLong();
    const int shortAt = args.value(5).toInt();
    if (!daemonKey || count <= 0 || daemonPid <= 0 || shortAt <= 0) {
        std::printf("bad arguments\n");
        return 1;
    }
    rlimit own{};
    ::getrlimit(RLIMIT_NOFILE, &own);
    own.rlim_cur = std::max(own.rlim_cur, std::min(own.rlim_max, rlim_t(count + 512)));
    ::setrlimit(RLIMIT_NOFILE, &own);

    std::vector<std::unique_ptr<RawClient>> strangers;
    const int before = descriptorsOf(daemonPid);
    for (int i = 0; i < count; ++i) {
        strangers.push_back(std::make_unique<RawClient>(httpPort, false));
        // Paced by the daemon's accepts, 32 at a time: a connection that
        // finds the accept queue (50) full has its handshake's last step
        // dropped, and sits open on this side while the daemon never hears
        // of it.
        // The count may lag behind by what the daemon itself closed
        // meanwhile: a batch is taken in once the count has come close, or
        // has stood still for a fifth of a second.
        if (i % 32 == 31) {
            QElapsedTimer batch;
            batch.start();
            QElapsedTimer still;
            still.start();
            int last = descriptorsOf(daemonPid);
            while (last < std::min(before + i + 1 - 8, shortAt) && !still.hasExpired(200) && !batch.hasExpired(2000)) {
                QThread::msleep(5);
                const int now = descriptorsOf(daemonPid);
                if (now != last) {
                    last = now;
                    still.restart();
                }
            }
        }
    }
    const auto held = [&] {
        int open = 0;
        for (const auto& stranger : strangers)
            open += stranger->open() ? 1 : 0;
        return open;
    };
    // Until the daemon has taken in what it takes: its listeners have run
    // into the descriptors it keeps for itself (the connections still in its
    // accept queue come in as it goes on accepting; one it has closed is
    // replaced by a new stranger). Idle for a second at least, so that they
    // count as idle when the honest peer comes.
    QThread::msleep(1500);
    QElapsedTimer waited;
    waited.start();
    bool isShort = false;
    // A stranger whose handshake's last step was dropped all the same is
    // open here and unknown there: while the daemon's count stands still,
    // more come, 16 at a time.
    int lastCount = descriptorsOf(daemonPid);
    QElapsedTimer still;
    still.start();
    while (!(isShort = descriptorsOf(daemonPid) >= shortAt) && !waited.hasExpired(60000)) {
        QThread::msleep(250);
        for (auto& stranger : strangers) {
            if (stranger->closedByPeer())
                stranger = std::make_unique<RawClient>(httpPort, false);
        }
        const int now = descriptorsOf(daemonPid);
        if (now != lastCount) {
            lastCount = now;
            still.restart();
        } else if (still.hasExpired(1000) && int(strangers.size()) < 3 * count) {
            for (int i = 0; i < 16; ++i)
                strangers.push_back(std::make_unique<RawClient>(httpPort, false));
            still.restart();
        }
    }
    std::printf("%s (%d descriptors)\n", isShort ? "daemon short" : "daemon never short", descriptorsOf(daemonPid));
    std::printf("held %d\n", held());
    std::fflush(stdout);
    const bool called = callDaemon(tcpPort, *daemonKey);
    std::printf("still held %d\n", held());
    return called ? 0 : 1;
}

// The HTTP listener's port from "HTTP Listener enabled on http://host:port/".
quint16 httpPortOf(const QByteArray& log)
{
    const QRegularExpression pattern(QStringLiteral(R"(HTTP Listener enabled on http://[^:/\s]+:(\d+))"));
    return quint16(pattern.match(QString::fromUtf8(log)).captured(1).toUInt());
}

int openDescriptorsOf(pid_t pid)
{
    return descriptorsOf(pid);
}

// The daemon's descriptors once their count has stayed the same for a second
// (at most 30 s): what it opens after its network is up (the threads that
// start with their first task, its peer cache) belongs to what it holds
// before any stranger comes, however slowly it gets there.
int settledDescriptorsOf(pid_t pid)
{
    int last = openDescriptorsOf(pid);
    QElapsedTimer steady;
    steady.start();
    QElapsedTimer waited;
    waited.start();
    while (!steady.hasExpired(1000) && !waited.hasExpired(30000)) {
        QThread::msleep(100);
        const int now = openDescriptorsOf(pid);
        if (now != last) {
            last = now;
            steady.restart();
        }
    }
    return last;
}

} // namespace

TEST(DaemonDescriptorTest, StrangersTakingEveryDescriptorDoNotStopTheListeners)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    DaemonSupport::Node node(dir.filePath("d"));
    node.configure({{"Http/Listener", true},
                    {"Http/ListenerHostname", "127.0.0.1"},
                    {"Http/ListenerPrivatePort", 0},
                    {"Peer/BroadCaster", false}});
    // Without descriptors the sanitizers' type check cannot work: the probe
    // pipe lets it (see tests/Descriptors/ProbePipe.c).
    const QString probe = TestSupport::probePipeLibrary();
    if (!probe.isEmpty())
        node.daemon.setInnerWrapper({"env", "LD_PRELOAD=" + TestSupport::preloadList(probe)});
    ASSERT_TRUE(node.startUp()) << node.log().toStdString();
    const pid_t pid = node.daemon.pid();
    const quint16 tcpPort = loggedPort(node.log(), "TCP Listener enabled on port ");
    const quint16 httpPort = httpPortOf(node.log());
    ASSERT_NE(tcpPort, 0) << node.log().toStdString();
    ASSERT_NE(httpPort, 0) << node.log().toStdString();

    // The limit comes down to what the daemon holds now and a few more.
    rlimit old{};
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &old), 0);
    rlimit lowered = old;
    lowered.rlim_cur = rlim_t(settledDescriptorsOf(pid) + spareDescriptors);
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &lowered, nullptr), 0) << errno;

    const QString release = dir.filePath("release");
    TestSupport::ChildProcess strangers(
        "descriptorStrangers", {QString::number(tcpPort), QString::number(httpPort), node.key(), release});
    if (DaemonSupport::namespacesAvailable())
        strangers.setWrapper({"nsenter", QStringLiteral("--net=/proc/%1/ns/net").arg(pid), "--"});
    strangers.start();
    const QByteArray warning = "cannot accept connections, out of descriptors or memory";
    const bool warned = node.daemon.waitForErr(warning, 60000);
    const QByteArray exhaustedLog = node.log();
    // The strangers it turned away left the daemon's reserve free.
    const int heldWhileExhausted = openDescriptorsOf(pid);
    QFile(release).open(QIODevice::WriteOnly);
    const ChildResult result = strangers.wait(180000);
    const int heldAfter = openDescriptorsOf(pid);
    const TestSupport::ChildResult stopped = node.stop();

    EXPECT_TRUE(warned) << exhaustedLog.toStdString();
    EXPECT_LE(heldWhileExhausted, int(lowered.rlim_cur) - 32) << "descriptors held at the limit " << lowered.rlim_cur;
    EXPECT_TRUE(result.exited && result.exitCode == 0)
        << result.out.toStdString() << result.err.toStdString() << "descriptors held after the strangers left "
        << heldAfter << " of " << lowered.rlim_cur;
    EXPECT_TRUE(result.out.contains(QByteArray("strangers ") + QByteArray::number(2 * strangersPerListener)))
        << result.out.toStdString();
    EXPECT_TRUE(result.out.contains("handshake\ncertificates 1\n")) << result.out.toStdString();
    EXPECT_TRUE(result.out.contains("http HTTP/1.1 404")) << result.out.toStdString();
    // One Warning per listener and episode, not one per failed accept. An
    // episode ends with each accept that succeeds, so how many there are
    // depends on timing; a Warning per failed accept would be one per stranger
    // turned away.
    EXPECT_LT(stopped.err.count(warning), strangersPerListener / 2) << stopped.err.toStdString();
    DaemonSupport::expectCleanEnd(stopped);
}

// The usual limit of 1,024 descriptors, with about a thousand strangers
// holding idle HTTP connections: an honest device that dials meanwhile is
// served, the oldest strangers giving way, many of them still held.
TEST(DaemonDescriptorTest, IdleHttpStrangersGiveWayToAnHonestPeer)
{
    constexpr int strangerCount = 1000;
    constexpr rlim_t usualLimit = 1024;
    // The descriptors the daemon's listeners leave to the rest of it.
    constexpr int reservedDescriptors = 64;
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    DaemonSupport::Node node(dir.filePath("d"));
    node.configure({{"Http/Listener", true},
                    {"Http/ListenerHostname", "127.0.0.1"},
                    {"Http/ListenerPrivatePort", 0},
                    {"Peer/BroadCaster", false}});
    const QString probe = TestSupport::probePipeLibrary();
    if (!probe.isEmpty())
        node.daemon.setInnerWrapper({"env", "LD_PRELOAD=" + TestSupport::preloadList(probe)});
    ASSERT_TRUE(node.startUp()) << node.log().toStdString();
    const pid_t pid = node.daemon.pid();
    const quint16 tcpPort = loggedPort(node.log(), "TCP Listener enabled on port ");
    const quint16 httpPort = httpPortOf(node.log());
    ASSERT_NE(tcpPort, 0) << node.log().toStdString();
    ASSERT_NE(httpPort, 0) << node.log().toStdString();
    rlimit old{};
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &old), 0);
    if (old.rlim_max < usualLimit)
        GTEST_SKIP() << "the hard limit is below " << usualLimit;
    const int settled = settledDescriptorsOf(pid);
    ASSERT_LT(settled, 256) << "the daemon holds too many descriptors for the test";
    rlimit usual = old;
    usual.rlim_cur = usualLimit;
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &usual, nullptr), 0) << errno;

    TestSupport::ChildProcess strangers(
        "idleHttpStrangers",
        {QString::number(tcpPort), QString::number(httpPort), QString::number(strangerCount), node.key(),
         QString::number(pid), QString::number(int(usualLimit) - reservedDescriptors - 4)});
    if (DaemonSupport::namespacesAvailable())
        strangers.setWrapper({"nsenter", QStringLiteral("--net=/proc/%1/ns/net").arg(pid), "--"});
    strangers.start();
    const ChildResult result = strangers.wait(180000);
    const TestSupport::ChildResult stopped = node.stop();

    EXPECT_TRUE(result.exited && result.exitCode == 0) << result.out.toStdString() << result.err.toStdString();
    // What the test is about: the honest peer came while strangers held
    // every descriptor the listeners may take.
    EXPECT_TRUE(result.out.contains("daemon short (")) << result.out.toStdString();
    EXPECT_TRUE(result.out.contains("handshake\ncertificates 1\n")) << result.out.toStdString();
    const QRegularExpression heldPattern(QStringLiteral(R"(^(still )?held (\d+)$)"),
                                         QRegularExpression::MultilineOption);
    auto match = heldPattern.globalMatch(QString::fromUtf8(result.out));
    int lines = 0;
    while (match.hasNext()) {
        const int held = match.next().captured(2).toInt();
        ++lines;
        // Many of them stay held (a quarter goes a second at most while
        // strangers keep arriving into the daemon's reserve).
        EXPECT_GE(held, 100) << result.out.toStdString();
    }
    EXPECT_EQ(lines, 2) << result.out.toStdString();
    EXPECT_TRUE(stopped.err.contains("Short of descriptors: the HTTP server on port"))
        << stopped.err.right(4000).toStdString();
    DaemonSupport::expectCleanEnd(stopped);
}

} // namespace DaemonDescriptorTestLocal
