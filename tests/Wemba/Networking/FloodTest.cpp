#include "Support/ChildApplication.h"
#include "Support/ChildProcess.h"
#include "Support/FakeHub.h"
#include "Support/LogCapture.h"

#include "Wemba/Application/SignalHandlers.h"
#include "Wemba/Cryptography/Cryptography.h"
#include "Wemba/Logging/RemoteLogScope.h"
#include "Wemba/Networking/Broadcaster.h"
#include "Wemba/Networking/CertificateDatabase.h"
#include "Wemba/Networking/NameClient.h"
#include "Wemba/Networking/NetworkMonitor.h"
#include "Wemba/Networking/UDP/Listener.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <ostream>
#include <memory>
#include <thread>
#include <vector>

// A flood of datagrams at one of the device's UDP readers, sent from another
// thread as fast as it goes, must leave the reader's thread its timers, its
// other sockets and its signals. Each case runs in a child process in a
// network namespace of its own, so that its flood reaches nobody else.

namespace FloodTestLocal {

namespace {

// Sends datagrams to 127.0.0.1:port from four threads until stopped; counts
// them.
class Flooder {
public:
    Flooder(quint16 port, QByteArray datagram) : _port(port), _datagram(std::move(datagram))
    {
        for (std::thread& thread : _threads)
            thread = std::thread([this] { run(); });
    }
    ~Flooder() { stop(); }
    void stop()
    {
        _stop = true;
        for (std::thread& thread : _threads)
            if (thread.joinable())
                thread.join();
    }
    long long sent() const { return _sent; }

private:
    void run()
    {
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(_port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Many datagrams per system call: a reader that takes one per call
        // falls behind.
        iovec piece{const_cast<char*>(_datagram.constData()), size_t(_datagram.size())};
        std::vector<mmsghdr> messages(256);
        for (mmsghdr& message : messages) {
            message = mmsghdr{};
            message.msg_hdr.msg_name = &to;
            message.msg_hdr.msg_namelen = sizeof to;
            message.msg_hdr.msg_iov = &piece;
            message.msg_hdr.msg_iovlen = 1;
        }
        while (!_stop) {
            const int count = ::sendmmsg(fd, messages.data(), unsigned(messages.size()), 0);
            if (count > 0)
                _sent += count;
        }
        ::close(fd);
    }

    const quint16 _port;
    const QByteArray _datagram;
    std::atomic<bool> _stop{false};
    std::atomic<long long> _sent{0};
    std::thread _threads[4];
};

// Answers every byte of a TCP client with the same byte, on the main thread.
class EchoServer : public QTcpServer {
public:
    EchoServer()
    {
        listen(QHostAddress::LocalHost, 0);
        QObject::connect(this, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* socket = nextPendingConnection())
                QObject::connect(socket, &QTcpSocket::readyRead, socket,
                                 [socket] { socket->write(socket->readAll()); });
        });
    }
};

// How many datagrams the flooded reader has read so far; asked from any
// thread.
using ReadCount = std::function<quint64()>;

// Calls the echo server from another thread every 20 ms; keeps the longest
// round trip and how many datagrams the reader read while each call waited.
class Caller {
public:
    Caller(quint16 port, ReadCount read) : _read(std::move(read))
    {
        _thread = std::thread([this, port] { run(port); });
    }
    ~Caller() { stop(); }
    void stop()
    {
        _stop = true;
        if (_thread.joinable())
            _thread.join();
    }
    int calls() const { return _calls; }
    qint64 longestMs() const { return _longest; }
    quint64 mostReadDuringACall() const { return _mostRead; }
    // The median of the counts read during a call; asked after stop().
    quint64 medianReadDuringACall() const
    {
        std::vector<quint64> reads = _reads;
        if (reads.empty())
            return 0;
        std::nth_element(reads.begin(), reads.begin() + reads.size() / 2, reads.end());
        return reads[reads.size() / 2];
    }

private:
    void run(quint16 port)
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A call made as the event loop ends is never answered: the wait
        // for it ends after a while, so that stop() returns.
        timeval wait{};
        wait.tv_sec = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
            ::close(fd);
            return;
        }
        while (!_stop) {
            QElapsedTimer call;
            call.start();
            const quint64 before = _read();
            char byte = 'x';
            if (::send(fd, &byte, 1, 0) != 1 || ::recv(fd, &byte, 1, 0) != 1)
                break;
            _mostRead = std::max(_mostRead.load(), _read() - before);
            _reads.push_back(_read() - before);
            _longest = std::max<qint64>(_longest, call.elapsed());
            ++_calls;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ::close(fd);
    }

    const ReadCount _read;
    std::atomic<bool> _stop{false};
    std::atomic<int> _calls{0};
    std::atomic<qint64> _longest{0};
    std::atomic<quint64> _mostRead{0};
    std::vector<quint64> _reads; // the caller's thread's until stop()
    std::thread _thread;
};

bool bringLoopbackUp()
{
    return QProcess::execute(QStringLiteral("ip"), {QStringLiteral("link"), QStringLiteral("set"),
                                                   QStringLiteral("lo"), QStringLiteral("up")}) == 0;
}

// The timer ticks and the TCP calls a run waits for before SIGTERM: enough
// to show that both went on through the flood and to give the calls a median.
constexpr int floodTicksWanted = 21;
constexpr int floodCallsWanted = 6;

// Floods the port for at least two seconds while a 10 ms timer and the echo
// server's caller run, and until the timer ticked floodTicksWanted times and
// the caller made floodCallsWanted calls (on a busy machine both come slower;
// a reader that starves them is given up on after 20 seconds), then raises
// SIGTERM from another thread and waits for the event loop to end. Prints
// "ticks <n> reading <ticks by which the reader had read since the one
// before> calls <n> median <datagrams read while the median call waited> most
// <the most while one call waited> term <datagrams read between SIGTERM and
// the loop's end> read <n> sent <n> ms <longest tick gap> <longest call>
// <SIGTERM to end>"; the times are for the reader of the log only.
int floodAndMeasure(quint16 port, const QByteArray& datagram, const ReadCount& read)
{
    SignalHandlers handlers;
    EchoServer echo;
    QElapsedTimer sinceTick;
    qint64 longestGap = 0;
    std::atomic<int> ticks{0};
    int readingTicks = 0;
    quint64 readAtTick = 0;
    QTimer ticker;
    ticker.setInterval(10);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        longestGap = std::max(longestGap, sinceTick.restart());
        const quint64 now = read();
        if (now != readAtTick)
            ++readingTicks;
        readAtTick = now;
        ++ticks;
    });

    Flooder flood(port, datagram);
    // Let the flood fill the socket's buffer before measuring.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Caller caller(echo.serverPort(), read);
    readAtTick = read();
    sinceTick.start();
    ticker.start();

    QElapsedTimer sinceTerm;
    std::atomic<quint64> readAtTerm{0};
    std::thread terminator([&] {
        QElapsedTimer flooding;
        flooding.start();
        while (flooding.elapsed() < 20000 &&
               (flooding.elapsed() < 2000 || ticks < floodTicksWanted || caller.calls() < floodCallsWanted))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        sinceTerm.start();
        readAtTerm = read();
        ::kill(::getpid(), SIGTERM);
    });
    // A hang must end the child, not the test run.
    QTimer::singleShot(30000, [] { std::_Exit(3); });
    QCoreApplication::exec();
    const quint64 afterTerm = read() - readAtTerm;
    const qint64 term = sinceTerm.elapsed();
    terminator.join();
    ticker.stop();
    caller.stop();
    flood.stop();
    std::printf("ticks %d reading %d calls %d median %llu most %llu term %llu read %llu sent %lld ms %lld %lld %lld\n",
                ticks.load(), readingTicks, caller.calls(), (unsigned long long)caller.medianReadDuringACall(),
                (unsigned long long)caller.mostReadDuringACall(), (unsigned long long)afterTerm,
                (unsigned long long)read(), flood.sent(), (long long)longestGap, (long long)caller.longestMs(),
                (long long)term);
    return 0;
}

TEST_CHILD(floodUdpListener)
{
    SignalHandlers::blockQuitSignals();
    TestSupport::ChildApplication app("child");
    Cryptography::init();
    if (!bringLoopbackUp())
        return 2;
    FakeHub hub;
    Set<PublicKey> trusted;
    NameClient names(hub, trusted, nullptr, new NetworkMonitor);
    UDP::Listener listener(QHostAddress::LocalHost, 0, false, true, names, hub, nullptr);
    // Not uTP: every datagram is read, handed to libutp and refused.
    return floodAndMeasure(listener.port(), QByteArray(60, 'j'), [&listener] { return listener.datagramsRead(); });
}

TEST_CHILD(floodBroadcaster)
{
    SignalHandlers::blockQuitSignals();
    TestSupport::ChildApplication app("child");
    Cryptography::init();
    if (!bringLoopbackUp())
        return 2;
    CertificateDatabase database;
    const Broadcaster& broadcaster = database.addListener<Broadcaster>(PrivateKey::random().publicKey(),
                                                                       [] { return QList<QHostAddress>(); });
    // An announcement whose certificate cannot be read: each one is decoded
    // and refused.
    return floodAndMeasure(Broadcaster::port, Broadcaster::announcePrefix() + QByteArray(60, '\x7f'),
                           [&broadcaster] { return broadcaster.datagramsRead(); });
}

bool canMakeNamespaces(std::string* reason)
{
    if (::geteuid() != 0 || QStandardPaths::findExecutable(QStringLiteral("unshare")).isEmpty() ||
        QStandardPaths::findExecutable(QStringLiteral("ip")).isEmpty()) {
        *reason = "needs root, unshare and ip for a network namespace of its own";
        return false;
    }
    if (QProcess::execute(QStringLiteral("unshare"), {QStringLiteral("-n"), QStringLiteral("true")}) != 0) {
        *reason = "network namespaces cannot be made here";
        return false;
    }
    return true;
}

// A flooded reader and the batch it reads per turn of the event loop.
struct Reader {
    const char* child;
    int batch;
};

void PrintTo(const Reader& reader, std::ostream* out)
{
    *out << reader.child;
}

class FloodTest : public ::testing::TestWithParam<Reader> {};

// How long anything else waits under a flood is a count of datagrams, not a
// time: an unbounded reader reads for as long as the flood outpaces it, a
// bounded one reads one batch per turn. A TCP call waits for the turn that
// reads it and the one that writes the answer, each of which may read a batch
// first (the order among ready sockets is the dispatcher's), and for the
// turns that posted events and timers take between them; the caller's count
// may take in one more. SIGTERM waits for fewer. The bound counts sixty-four
// turns, against the whole flood for an unbounded reader (hundreds of
// thousands of datagrams): on two cores shared with the senders and another
// test, the caller's thread waits for a core while the reader goes on, and
// its median call counted 29 batches there. What a batch costs in time is
// the benchmark's business.
TEST_P(FloodTest, TimersOtherSocketsAndSignalsWaitForAtMostAFewBatches)
{
    std::string reason;
    if (!canMakeNamespaces(&reason))
        GTEST_SKIP() << reason;
    const Reader reader = GetParam();
    TestSupport::ChildProcess child(QString::fromLatin1(reader.child));
    child.setWrapper({QStringLiteral("unshare"), QStringLiteral("-n"), QStringLiteral("--")});
    child.start();
    const TestSupport::ChildResult result = child.wait(60000);
    ASSERT_TRUE(result.exited) << result.err.toStdString();
    ASSERT_EQ(result.exitCode, 0) << result.err.toStdString();
    int ticks = 0, reading = 0, calls = 0;
    unsigned long long median = 0, most = 0, term = 0, read = 0;
    long long sent = -1, gap = -1, tcp = -1, termMs = -1;
    ASSERT_EQ(std::sscanf(result.out.constData(),
                          "ticks %d reading %d calls %d median %llu most %llu term %llu read %llu sent %lld ms %lld "
                          "%lld %lld",
                          &ticks, &reading, &calls, &median, &most, &term, &read, &sent, &gap, &tcp, &termMs),
              11)
        << result.out.toStdString();
    std::printf("%s", result.out.constData());
    // How much the sender gets out, how much the reader reads and how often
    // the timer ticks depend on what else the machine runs: these count
    // events of the run itself. The socket overflowed: a reader that read
    // all it was sent would never have had to yield. More than a tenth of the
    // flood was dropped, thousands of times what the socket's buffer holds (a
    // reader on two cores shared with the four senders read 71%).
    EXPECT_GT(sent - (long long)read, sent / 10) << "the flood outpaced the reader";
    // Each turn reads a batch while the flood lasts: a reader that stopped
    // (a lost wake-up) reads nothing between the later ticks.
    EXPECT_GE(2 * reading, ticks) << "the reader read through the flood";
    // Each turn also lets the timer tick and the TCP calls through; the run
    // waits for both, and a reader that starves them ends it unreached.
    EXPECT_GE(ticks, floodTicksWanted) << "the timer ran through the flood";
    EXPECT_GE(calls, floodCallsWanted) << "the TCP calls were answered through the flood";
    const unsigned long long bound = 64ull * (unsigned long long)reader.batch;
    // The median call, not the longest: a caller's thread that the machine
    // leaves unscheduled for a while counts the batches read meanwhile, which
    // says nothing of the reader. An unbounded reader makes every call wait
    // for the flood.
    EXPECT_LE(median, bound) << "a TCP call waited for at most a few batches (the longest: " << most << ")";
    EXPECT_LE(term, bound) << "SIGTERM ended the event loop after at most a few batches";
}

INSTANTIATE_TEST_SUITE_P(Readers, FloodTest,
                         ::testing::Values(Reader{"floodUdpListener", UDP::Listener::readBatch},
                                           Reader{"floodBroadcaster", Broadcaster::readBatch}));

} // namespace

} // namespace FloodTestLocal
