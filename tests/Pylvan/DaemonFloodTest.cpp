// The real daemon under floods from strangers, in a network namespace of its
// own: a UDP flood leaves its event loop serving an honest peer and honouring
// SIGTERM, bursts of the largest certificate requests leave its memory near
// idle, and certificates pushed by one peer are capped in the peer cache.
#include "Daemon.h"
#include "Support/ChildApplication.h"
#include "Statistics/StatisticsHubs.h"

#include "Wemba/Cryptography/PrivateKey.h"
#include "Wemba/Networking/CertificateDatabase.h"
#include "Wemba/Networking/PeerCertificateRequest.h"
#include "Wemba/Networking/PeerExchanger.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <QThreadPool>
#include <QUdpSocket>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>

namespace DaemonFloodTestLocal {

namespace {

using DaemonSupport::loggedPort;

// Resident memory of a process in KiB, from /proc; 0 when unreadable.
qint64 floodResidentKiB(pid_t pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return 0;
}

int floodCertificateFiles(const QString& jail)
{
    return QDir(jail + "/peers").entryList({QStringLiteral("*.PeerCertificate")}, QDir::Files).size();
}

// Sends junk datagrams to 127.0.0.1:<port> from 16 sockets as fast as the
// kernel takes them, until killed. Half of them start like a uTP SYN.
TEST_CHILD(udpFlooder)
{
    TestSupport::ChildApplication application("udpFlooder");
    const quint16 port = quint16(args.value(0).toUInt());
    std::vector<std::unique_ptr<QUdpSocket>> sockets;
    for (int i = 0; i < 16; ++i) {
        sockets.push_back(std::make_unique<QUdpSocket>());
        if (!sockets.back()->bind(QHostAddress(QHostAddress::LocalHost), 0))
            return 2;
    }
    QByteArray junk(1200, '\x5a');
    QByteArray syn(20, '\0');
    syn[0] = char(0x41); // uTP version 1, type SYN
    std::printf("flooding\n");
    std::fflush(stdout);
    for (quint32 n = 0;; ++n) {
        QUdpSocket& socket = *sockets[n % sockets.size()];
        const QByteArray& datagram = (n & 1) ? syn : junk;
        syn[2] = char(n >> 8); // a new connection id each time
        syn[3] = char(n);
        socket.writeDatagram(datagram, QHostAddress::LocalHost, port);
    }
}

// A stranger device: dials the daemon over TCP and then does what its
// command asks, printing one line per result.
//   args: <daemon key> <tcp port> <command> [count]
//   "call": one certificate request naming the daemon; prints "served <ms>"
//   "requests": <count> requests of 493,000 keys each; prints "answered <n>"
//   "push": <count> fresh certificates of new keys; prints "pushed <n>"
TEST_CHILD(floodStranger)
{
    TestSupport::ChildApplication application("floodStranger");
    const std::optional<PeerKey> announced = PeerKey::fromBase64(args.value(0), std::nothrow);
    if (!announced)
        return 8;
    const PeerKey daemonKey = *announced;
    const QUrl url(QStringLiteral("tcp://127.0.0.1:%1").arg(args.value(1)));
    const QString command = args.value(2);
    const int count = args.value(3).toInt();

    QThreadPool pool;
    HubDevices::Device stranger(pool);
    StatisticsHubs::addTcp(stranger);
    QElapsedTimer elapsed;
    elapsed.start();
    auto candidate = stranger.hub->connectTo(url, daemonKey, nullptr);
    if (!candidate)
        return 3;
    stranger.hub->addConnecting(std::move(candidate));
    if (!pumpUntil([&] { return stranger.hub->isConnectedTo(daemonKey); }, 120000))
        return 4;

    if (command == "call") {
        auto answer = stranger.hub->send<PeerExchanger::GetPeerCertificate>(
            daemonKey, PeerCertificateRequest(Set<QByteArray>{daemonKey.encode()}));
        if (!pumpUntil([&] { return answer.isFinished(); }, 120000))
            return 5;
        std::printf("served %lld\n", static_cast<long long>(elapsed.elapsed()));
    } else if (command == "requests") {
        Set<QByteArray> keys;
        for (int i = 0; i < 493000; ++i) {
            QByteArray key(32, '\0');
            std::memcpy(key.data(), &i, sizeof i);
            keys.insert(key);
        }
        const PeerCertificateRequest request(keys);
        int answered = 0;
        for (int i = 0; i < count; ++i) {
            auto answer = stranger.hub->send<PeerExchanger::GetPeerCertificate>(daemonKey, request);
            if (!pumpUntil([&] { return answer.isFinished(); }, 120000))
                return 6;
            ++answered;
        }
        std::printf("answered %d\n", answered);
    } else if (command == "push") {
        int pushed = 0;
        std::vector<QFuture<PeerCertificate>> answers;
        for (int i = 0; i < count; ++i) {
            const PrivateKey key = PrivateKey::random();
            answers.push_back(stranger.hub->send<PeerExchanger::UpdatePeerCertificate>(
                daemonKey, TestCertificates::make(key, QDateTime::currentDateTimeUtc().addSecs(-10), {},
                                                  {QStringLiteral("tcp://127.0.0.1:9")})));
            if (answers.size() >= 64 || i + 1 == count) {
                if (!pumpUntil([&] {
                        for (const auto& answer : answers)
                            if (!answer.isFinished())
                                return false;
                        return true;
                    },
                               120000))
                    return 7;
                pushed += int(answers.size());
                answers.clear();
            }
        }
        std::printf("pushed %d\n", pushed);
    }
    std::fflush(stdout);
    return 0;
}

class DaemonFloodTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!DaemonSupport::namespacesAvailable())
            GTEST_SKIP() << "needs root, unshare(1) and nsenter(1): the floods stay inside a namespace of their own";
        ASSERT_TRUE(_dir.isValid());
        _node = std::make_unique<DaemonSupport::Node>(_dir.filePath("jail"));
        // What the sanitizer holds back of freed memory to catch late uses
        // would count as the daemon's own.
        _node->daemon.setEnvironment("ASAN_OPTIONS",
                                     "detect_leaks=0:quarantine_size_mb=0:allocator_release_to_os_interval_ms=0");
        _node->configure({{"Peer/BroadCaster", false}});
        ASSERT_TRUE(_node->startUp()) << _node->log().toStdString();
        ASSERT_TRUE(_node->daemon.waitForErr("Peer exchanger enabled", 60000)) << _node->log().toStdString();
        _udpPort = loggedPort(_node->log(), "UDP Listener enabled on port ");
        _tcpPort = loggedPort(_node->log(), "TCP Listener enabled on port ");
        ASSERT_NE(_udpPort, 0);
        ASSERT_NE(_tcpPort, 0);
    }

    // A child in the daemon's network namespace.
    std::unique_ptr<TestSupport::ChildProcess> inNamespace(const QString& child, const QStringList& args)
    {
        auto process = std::make_unique<TestSupport::ChildProcess>(child, args);
        process->setWrapper({"nsenter", QStringLiteral("--net=/proc/%1/ns/net").arg(_node->daemon.pid()), "--"});
        return process;
    }

    TestSupport::ChildResult stranger(const QString& command, int count = 0)
    {
        auto process = inNamespace("floodStranger", {_node->key(), QString::number(_tcpPort), command,
                                                      QString::number(count)});
        process->start();
        // Only a guard against a stranger that hangs: each of its own steps
        // gives up after two minutes, and on two busy cores the eight
        // largest requests alone have taken over five.
        return process->wait(1800000);
    }

    QTemporaryDir _dir;
    std::unique_ptr<DaemonSupport::Node> _node;
    quint16 _udpPort = 0;
    quint16 _tcpPort = 0;
};

} // namespace

TEST_F(DaemonFloodTest, AUdpFloodLeavesAnHonestPeerServedAndSigtermHonoured)
{
    auto flooder = inNamespace("udpFlooder", {QString::number(_udpPort)});
    flooder->start();
    ASSERT_TRUE(pumpUntil([&] { return flooder->currentOut().contains("flooding"); }, 60000));
    QThread::msleep(1000);

    // An honest peer dials, is handshaken and answered by the flooded main
    // thread. Without a bound on each turn's reads it waited tens of seconds;
    // the bound here only tells a served peer from a starved one.
    const TestSupport::ChildResult call = stranger("call");
    EXPECT_TRUE(call.exited && call.exitCode == 0) << call.err.toStdString();
    const qint64 servedMs = call.out.mid(call.out.indexOf("served ") + 7).trimmed().toLongLong();
    RecordProperty("honest_call_ms", QString::number(servedMs).toStdString());
    EXPECT_LT(servedMs, 10000) << call.out.toStdString();

    QElapsedTimer elapsed;
    elapsed.start();
    _node->daemon.kill(SIGTERM);
    const TestSupport::ChildResult result = _node->daemon.wait(60000);
    RecordProperty("sigterm_ms", QString::number(elapsed.elapsed()).toStdString());
    flooder->kill(SIGKILL);
    flooder->wait(10000);
    DaemonSupport::expectCleanEnd(result);
    EXPECT_LT(elapsed.elapsed(), 10000) << "SIGTERM waited behind the flood";
}

TEST_F(DaemonFloodTest, BurstsOfTheLargestCertificateRequestsLeaveMemoryNearIdle)
{
    // Idle after one honest call has set up the session machinery.
    const TestSupport::ChildResult warm = stranger("call");
    ASSERT_TRUE(warm.exited && warm.exitCode == 0) << warm.err.toStdString();
    QThread::msleep(500);
    const qint64 idle = floodResidentKiB(_node->daemon.pid());
    ASSERT_GT(idle, 0);

    const TestSupport::ChildResult burst = stranger("requests", 8);
    ASSERT_TRUE(burst.exited && burst.exitCode == 0) << burst.err.toStdString();
    EXPECT_TRUE(burst.out.contains("answered 8")) << burst.out.toStdString();
    const qint64 after = floodResidentKiB(_node->daemon.pid());
    RecordProperty("idle_kib", QString::number(idle).toStdString());
    RecordProperty("after_kib", QString::number(after).toStdString());
#if defined(__SANITIZE_THREAD__)
    // Under ThreadSanitizer the resident size also counts the sanitizer's
    // shadow of every page the burst touched (several times the page) and the
    // history it keeps per thread, which stay after the memory is freed: the
    // bound is on the daemon's own memory, and the other builds check it.
    const bool residentSizeIsTheDaemons = false;
#else
    const bool residentSizeIsTheDaemons = true;
#endif
    if (residentSizeIsTheDaemons)
        EXPECT_LT(after - idle, 64 * 1024) << "idle " << idle << " KiB, after the burst " << after << " KiB";
    DaemonSupport::expectCleanEnd(_node->stop());
}

TEST_F(DaemonFloodTest, CertificatesPushedByOneStrangerAreCappedInThePeerCache)
{
    const int before = floodCertificateFiles(_node->jail);
    const TestSupport::ChildResult push = stranger("push", 20000);
    ASSERT_TRUE(push.exited && push.exitCode == 0) << push.err.toStdString();
    EXPECT_TRUE(push.out.contains("pushed 20000")) << push.out.toStdString();
    DaemonSupport::expectCleanEnd(_node->stop());
    const int files = floodCertificateFiles(_node->jail);
    RecordProperty("certificate_files", files);
    EXPECT_LE(files - before, CertificateDatabase::DefaultCapacity)
        << files << " certificate files after 20,000 pushed certificates";
}

} // namespace DaemonFloodTestLocal
