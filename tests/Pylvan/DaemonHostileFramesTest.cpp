// The real daemon while strangers send it large requests at once, in a
// network namespace of its own: 32 sessions of devices that are members of
// no project, each sending a "ListKeysByPrefix" of a million prefixes
// (7.5 MB), or 256 such sessions each sending one of about 1 MiB (what a
// connection may hold without asking the pool, had every connection a share
// of its own), raise the peak of its resident memory by less than 128 MiB,
// and every session is answered. So do 256 stream connections that each send
// all but the last KiB of a frame of 1 MiB and stay there, while another
// session's request of 1 MiB still gets through and is answered. And while
// strangers with keys of their own hold every free share they may and the
// pool with frames that keep coming just fast enough for the lease, a
// member's request of about 2 MiB is answered at once.
#include "Daemon.h"
#include "PacedSocket.h"
#include "Statistics/StatisticsHubs.h"
#include "StreamSessions.h"
#include "Support/ChildApplication.h"

#include "Pylvan/Sync/ListKeysByPrefixRequest.h"
#include "Pylvan/Sync/SynchronizationService.h"
#include "Wemba/Cryptography/EntropyPool.h"
#include "Wemba/Cryptography/PrivateKey.h"
#include "Wemba/Networking/RPC/Payload.h"
#include "Wemba/Networking/PacketDispatcher.h"
#include "Wemba/Networking/RPC/Promise.h"
#include "Wemba/Networking/TCP/Socket.h"

#include <gtest/gtest.h>

#include <QException>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThreadPool>

#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

namespace DaemonHostileFramesTestLocal {

namespace {

using DaemonSupport::ConnectionPtr;
using DaemonSupport::dialSessions;
using DaemonSupport::loggedPort;
using DaemonSupport::PacedSocket;
using DaemonSupport::randomKeys;

constexpr int hostileSessions = 32;
// Handshakes pending at once from one address stay below the daemon's bound.
constexpr int hostileConnectingAtOnce = 32;

// A field of a process's /proc status in KiB; 0 when unreadable.
qint64 hostileStatusKiB(pid_t pid, const QByteArray& field)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(field + ':'))
            return line.mid(field.size() + 1).trimmed().split(' ').value(0).toLongLong();
    }
    return 0;
}

// Starts counting the process's peak of resident memory from now.
bool resetResidentPeak(pid_t pid)
{
    QFile clear(QStringLiteral("/proc/%1/clear_refs").arg(pid));
    return clear.open(QIODevice::WriteOnly) && clear.write("5") == 1;
}

// Dials the daemon from `sessions` devices of its own, a few at a time, and,
// once all are connected, sends a "ListKeysByPrefix" of `prefixes` prefixes
// from each at once, for a project nobody has; prints how many were answered
// (refused) and how long that took. With a private key (base64) as a fifth
// argument, the one device uses it.
TEST_CHILD(hostileSessions)
{
    TestSupport::ChildApplication application("hostileSessions");
    const std::optional<PeerKey> announced = PeerKey::fromBase64(args.value(0), std::nothrow);
    if (!announced)
        return 8;
    const PeerKey daemonKey = *announced;
    const QUrl url(QStringLiteral("tcp://127.0.0.1:%1").arg(args.value(1)));
    const int sessions = args.value(2).toInt();
    const qint64 prefixCount = args.value(3).toLongLong();
    const std::optional<PrivateKey> ownKey = args.size() > 4
                                                 ? PrivateKey::fromBase64(args.value(4), std::nothrow)
                                                 : std::optional<PrivateKey>(PrivateKey::random());
    if (!ownKey)
        return 9;

    // Made before the sessions, which then carry it at once.
    Set<qint64> prefixes;
    prefixes.reserve(prefixCount);
    for (qint64 i = 0; i < prefixCount; ++i)
        prefixes.insert(0x4000000000000000LL + i * 7919);
    // Encoded once: encoding a million prefixes 32 times in a row would keep
    // this event loop from its keepalives for longer than the daemon waits
    // for a silent connection, and it would drop every session.
    const QByteArray payload = RPC::Payload<ListKeysByPrefixRequest>::encode(
        ListKeysByPrefixRequest(EntropyPool::randomBytes(32), prefixes, QStringLiteral("metadata")));
    QThreadPool pool;
    std::vector<std::unique_ptr<HubDevices::Device>> strangers;
    for (int i = 0; i < sessions; ++i) {
        strangers.push_back(std::make_unique<HubDevices::Device>(pool));
        if (args.size() > 4) {
            HubDevices::Device& device = *strangers.back();
            device.hub.reset();
            device.key = *ownKey;
            device.monitor = new NetworkMonitor;
            device.hub = std::make_unique<LocalHub>(device.key, device.map, nullptr, device.monitor);
        }
        StatisticsHubs::addTcp(*strangers.back());
        auto candidate = strangers.back()->hub->connectTo(url, daemonKey, nullptr);
        if (!candidate)
            return 3;
        strangers.back()->hub->addConnecting(std::move(candidate));
        if ((i + 1) % hostileConnectingAtOnce != 0 && i + 1 != sessions)
            continue;
        if (!pumpUntil(
                [&] {
                    for (const auto& stranger : strangers)
                        if (!stranger->hub->isConnectedTo(daemonKey))
                            return false;
                    return true;
                },
                120000))
            return 4;
    }
    std::printf("connected %d\n", sessions);
    std::fflush(stdout);

    QElapsedTimer elapsed;
    elapsed.start();
    std::vector<QFuture<ListKeysResult>> answers;
    for (const auto& stranger : strangers) {
        auto promise = std::make_unique<RPC::Promise<ListKeysResult>>();
        answers.push_back(promise->future());
        stranger->hub->sendTo(daemonKey, SynchronizationService::ListKeysByPrefix::identifierBytes(), payload,
                              std::move(promise));
        // Each frame is sealed on this thread: the sessions keep their
        // keepalives between them.
        QCoreApplication::processEvents();
    }
    if (!pumpUntil(
            [&] {
                for (const auto& answer : answers)
                    if (!answer.isFinished())
                        return false;
                return true;
            },
            600000))
        return 5;
    int refused = 0;
    QString firstRefusal;
    for (auto& answer : answers) {
        try {
            answer.waitForFinished();
            if (answer.isCanceled() && refused++ == 0)
                firstRefusal = QStringLiteral("canceled");
        } catch (const QException& e) {
            if (refused++ == 0)
                firstRefusal = QString::fromUtf8(e.what());
        }
    }
    std::printf("answered %d, refused %d: %s\n", int(answers.size()), refused, qPrintable(firstRefusal));
    std::printf("took %lld ms\n", static_cast<long long>(elapsed.elapsed()));
    std::fflush(stdout);
    return 0;
}

// A TCP socket that, once told, writes every large frame but its last KiB:
// the frame stays partial at the receiver until enough small frames (the
// keepalives) after it fill the gap, minutes later.
class HostileTruncatingSocket : public TCP::Socket {
public:
    using TCP::Socket::Socket;
    void send(const QByteArray& bytes) override
    {
        TCP::Socket::send(truncating && bytes.size() > 64 * 1024 ? bytes.left(bytes.size() - 1024) : bytes);
    }
    bool truncating = false;
};

class HostileIgnoringDispatcher : public Packet::Dispatcher {
public:
    void dispatch(const QByteArray&) override {}
    void disconnected() override { ++disconnects; }
    int disconnects = 0;
};

// Makes `sessions` stream connections to the daemon, a few handshakes at a
// time, then sends all but the last KiB of a frame of 1 MiB on each and keeps
// them until killed; prints how many are still open every few seconds.
TEST_CHILD(tricklingSessions)
{
    TestSupport::ChildApplication application("tricklingSessions");
    const std::optional<PeerKey> announced = PeerKey::fromBase64(args.value(0), std::nothrow);
    if (!announced)
        return 8;
    const quint16 port = quint16(args.value(1).toUInt());
    const int sessions = args.value(2).toInt();
    HostileIgnoringDispatcher dispatcher;
    std::vector<HostileTruncatingSocket*> sockets;
    const std::vector<ConnectionPtr> connections =
        dialSessions(*announced, port, randomKeys(sessions), dispatcher, sockets, hostileConnectingAtOnce);
    if (connections.empty())
        return 4;
    std::printf("connected %d\n", sessions);
    std::fflush(stdout);
    const QByteArray packet(1024 * 1024 - 64, 't');
    for (std::size_t i = 0; i < connections.size(); ++i) {
        sockets[i]->truncating = true;
        connections[i]->send(packet);
        QCoreApplication::processEvents();
    }
    DaemonSupport::reportOpenSessions(sessions, dispatcher.disconnects, 5000);
}

// Makes `shareHolders` stream connections that each send a frame of about
// 1 MiB, all but its last KiB at once and then a byte every 10 s, and then
// `poolHolders` that each send a frame of 16 MiB at `rate` bytes a second,
// each with a key of its own; prints "sent" once all have started, and keeps
// them until killed.
TEST_CHILD(poolHoldingSessions)
{
    TestSupport::ChildApplication application("poolHoldingSessions");
    const std::optional<PeerKey> announced = PeerKey::fromBase64(args.value(0), std::nothrow);
    if (!announced)
        return 8;
    const quint16 port = quint16(args.value(1).toUInt());
    const int shareHolders = args.value(2).toInt();
    const int poolHolders = args.value(3).toInt();
    const int rate = args.value(4).toInt();
    HostileIgnoringDispatcher dispatcher;
    std::vector<PacedSocket*> sockets;
    const int sessions = shareHolders + poolHolders;
    const std::vector<ConnectionPtr> connections =
        dialSessions(*announced, port, randomKeys(sessions), dispatcher, sockets, hostileConnectingAtOnce);
    if (connections.empty())
        return 4;
    const QByteArray sharePacket(1024 * 1024 - 64, 's');
    const QByteArray poolPacket(16 * 1024 * 1024, 'p');
    for (int i = 0; i < sessions; ++i) {
        if (i < shareHolders)
            sockets[i]->pace(sharePacket.size() - 1024, 1, 10000);
        else
            sockets[i]->pace(64 * 1024, rate / 10, 100);
        connections[i]->send(i < shareHolders ? sharePacket : poolPacket);
        QCoreApplication::processEvents();
    }
    DaemonSupport::reportOpenSessions(sessions, dispatcher.disconnects, 5000);
}

class DaemonHostileFramesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!DaemonSupport::namespacesAvailable())
            GTEST_SKIP() << "needs root, unshare(1) and nsenter(1): the strangers stay inside a namespace of their own";
        ASSERT_TRUE(_dir.isValid());
        _node = std::make_unique<DaemonSupport::Node>(_dir.filePath("jail"));
        // The member's device: a router this daemon wants, whose frames the
        // receive budget counts as a member's.
        if (_withMember)
            _node->daemon.setEnvironment("PYLVAN_TEST_ROUTERS", _member.publicKey().encodeBase64());
        // What the sanitizer holds back of freed memory to catch late uses
        // would count as the daemon's own.
        _node->daemon.setEnvironment("ASAN_OPTIONS",
                                     "detect_leaks=0:quarantine_size_mb=0:allocator_release_to_os_interval_ms=0");
        _node->configure({{"Peer/BroadCaster", false}});
        ASSERT_TRUE(_node->startUp()) << _node->log().toStdString();
        ASSERT_TRUE(_node->daemon.waitForErr("Peer exchanger enabled", 60000)) << _node->log().toStdString();
        _tcpPort = loggedPort(_node->log(), "TCP Listener enabled on port ");
        ASSERT_NE(_tcpPort, 0);
    }

    QTemporaryDir _dir;
    bool _withMember = false;
    PrivateKey _member = PrivateKey::random();
    std::unique_ptr<DaemonSupport::Node> _node;
    quint16 _tcpPort = 0;

    // Sends the requests from the sessions at once and checks that each is
    // answered and that the daemon's resident peak stays within 128 MiB of
    // its idle size with every session set up.
    void expectPeakWithinBound(int sessions, qint64 prefixes)
    {
        TestSupport::ChildProcess strangers(
            "hostileSessions",
            {_node->key(), QString::number(_tcpPort), QString::number(sessions), QString::number(prefixes)});
        strangers.setWrapper(DaemonSupport::networkNamespaceOf(_node->daemon.pid()));
        strangers.start();
        ASSERT_TRUE(pumpUntil([&] { return strangers.currentOut().contains("connected"); }, 600000))
            << strangers.currentErr().toStdString();
        // Idle with every session set up, before the first request.
        const pid_t daemon = _node->daemon.pid();
        const qint64 idle = hostileStatusKiB(daemon, "VmRSS");
        ASSERT_GT(idle, 0);
        ASSERT_TRUE(resetResidentPeak(daemon));

        const TestSupport::ChildResult result = strangers.wait(1800000);
        ASSERT_TRUE(result.exited && result.exitCode == 0) << result.err.toStdString();
        EXPECT_TRUE(result.out.contains(QStringLiteral("answered %1, refused 0").arg(sessions).toUtf8()))
            << result.out.toStdString();
        const qint64 peak = hostileStatusKiB(daemon, "VmHWM");
        RecordProperty("idle_kib", QString::number(idle).toStdString());
        RecordProperty("peak_kib", QString::number(peak).toStdString());
        std::printf("idle %lld KiB, peak %lld KiB\n%s\n", static_cast<long long>(idle), static_cast<long long>(peak),
                    result.out.constData());
#if defined(__SANITIZE_THREAD__)
        // Under ThreadSanitizer the resident size also counts the sanitizer's
        // shadow of every page touched, several times the page: the bound is
        // on the daemon's own memory, and the other builds check it.
        const bool residentSizeIsTheDaemons = false;
#else
        const bool residentSizeIsTheDaemons = true;
#endif
        if (residentSizeIsTheDaemons) {
            EXPECT_LT(peak - idle, 128 * 1024) << "idle " << idle << " KiB, peak " << peak << " KiB";
        }
        DaemonSupport::expectCleanEnd(_node->stop());
    }
};

// The daemon knows a member's device besides.
class DaemonHostileFramesWithAMemberTest : public DaemonHostileFramesTest {
protected:
    void SetUp() override
    {
        _withMember = true;
        DaemonHostileFramesTest::SetUp();
    }
};

} // namespace

TEST_F(DaemonHostileFramesTest, StrangersLargestRequestsAtOnceRaiseThePeakByLessThan128MiB)
{
    expectPeakWithinBound(hostileSessions, 1000000);
}

// Frames of about 1 MiB, each within what a connection may hold without
// asking, from many more sessions than there are free shares: the ones beyond
// them wait for the pool, where before every connection read its frame whole
// at once (about 256 MiB held together).
TEST_F(DaemonHostileFramesTest, ManyStrangersShareSizedRequestsAtOnceRaiseThePeakByLessThan128MiB)
{
    expectPeakWithinBound(256, 135000);
}

// Before the free shares were bounded, each of these connections held its
// partial frame (about 256 MiB together) for as long as it liked. The request
// that must still get through is a member's: a stranger's waits behind the
// other strangers for their part of the budget, which is how it should be.
TEST_F(DaemonHostileFramesWithAMemberTest,
       ManyPartialFramesHeldAtOnceRaiseThePeakByLessThan128MiBAndAMembersRequestStillGetsThrough)
{
    constexpr int tricklers = 256;
    TestSupport::ChildProcess strangers("tricklingSessions",
                                        {_node->key(), QString::number(_tcpPort), QString::number(tricklers)});
    strangers.setWrapper(DaemonSupport::networkNamespaceOf(_node->daemon.pid()));
    strangers.start();
    ASSERT_TRUE(pumpUntil([&] { return strangers.currentOut().contains("connected"); }, 600000))
        << strangers.currentErr().toStdString();
    const pid_t daemon = _node->daemon.pid();
    const qint64 idle = hostileStatusKiB(daemon, "VmRSS");
    ASSERT_GT(idle, 0);
    ASSERT_TRUE(resetResidentPeak(daemon));
    ASSERT_TRUE(pumpUntil([&] { return strangers.currentOut().contains("sent"); }, 600000))
        << strangers.currentErr().toStdString();
    // Long enough for every partial frame to be read as far as the daemon
    // lets it.
    pumpUntil([] { return false; }, 5000);

    // A member's request of about 1 MiB is answered although every part of
    // the budget strangers may hold is held.
    TestSupport::ChildProcess honest("hostileSessions",
                                     {_node->key(), QString::number(_tcpPort), QStringLiteral("1"),
                                      QStringLiteral("135000"), _member.keyBase64()});
    honest.setWrapper(DaemonSupport::networkNamespaceOf(daemon));
    honest.start();
    const TestSupport::ChildResult answered = honest.wait(900000);
    const qint64 peak = hostileStatusKiB(daemon, "VmHWM");
    strangers.kill(SIGKILL);
    const TestSupport::ChildResult held = strangers.wait(60000);
    ASSERT_TRUE(answered.exited && answered.exitCode == 0) << answered.err.toStdString();
    EXPECT_TRUE(answered.out.contains("answered 1, refused 0")) << answered.out.toStdString();
    RecordProperty("idle_kib", QString::number(idle).toStdString());
    RecordProperty("peak_kib", QString::number(peak).toStdString());
    const QByteArray opens = held.out.mid(held.out.lastIndexOf("open "));
    std::printf("idle %lld KiB, peak %lld KiB, %s\n", static_cast<long long>(idle), static_cast<long long>(peak),
                opens.trimmed().constData());
#if !defined(__SANITIZE_THREAD__)
    // Under ThreadSanitizer the resident size also counts its shadow memory.
    EXPECT_LT(peak - idle, 128 * 1024) << "idle " << idle << " KiB, peak " << peak << " KiB";
#endif
    DaemonSupport::expectCleanEnd(_node->stop());
}

// Strangers hold every free share they may and the pool with frames that
// arrive a byte every 10 s or just faster than the lease asks (32 frames of
// 1 MiB, 2 of 16 MiB at 80 KiB/s: each would hold the pool for minutes); a
// member's request of about 2 MiB is still answered within seconds, where
// before it waited until the 16 MiB frames had arrived.
TEST_F(DaemonHostileFramesWithAMemberTest, StrangersHoldingTheFreeSharesAndThePoolDoNotDelayAMembersRequest)
{
    TestSupport::ChildProcess strangers("poolHoldingSessions", {_node->key(), QString::number(_tcpPort),
                                                                QStringLiteral("32"), QStringLiteral("2"),
                                                                QString::number(80 * 1024)});
    strangers.setWrapper(DaemonSupport::networkNamespaceOf(_node->daemon.pid()));
    strangers.start();
    ASSERT_TRUE(pumpUntil([&] { return strangers.currentOut().contains("sent"); }, 300000))
        << strangers.currentErr().toStdString();
    // Long enough for the daemon to read every frame as far as it lets it.
    pumpUntil([] { return false; }, 3000);

    TestSupport::ChildProcess member("hostileSessions",
                                     {_node->key(), QString::number(_tcpPort), QStringLiteral("1"),
                                      QStringLiteral("270000"), _member.keyBase64()});
    member.setWrapper(DaemonSupport::networkNamespaceOf(_node->daemon.pid()));
    member.start();
    const TestSupport::ChildResult answered = member.wait(300000);
    strangers.kill(SIGKILL);
    const TestSupport::ChildResult held = strangers.wait(60000);
    ASSERT_TRUE(answered.exited && answered.exitCode == 0) << answered.err.toStdString();
    EXPECT_TRUE(answered.out.contains("answered 1, refused 0")) << answered.out.toStdString();
    const QRegularExpression took(QStringLiteral("took (\\d+) ms"));
    const qint64 ms = took.match(QString::fromUtf8(answered.out)).captured(1).toLongLong();
    std::printf("%s%s\n", answered.out.constData(), held.out.mid(held.out.lastIndexOf("open ")).trimmed().constData());
    RecordProperty("member_ms", QString::number(ms).toStdString());
    // The strangers' frames would hold the pool for over three minutes; the
    // member's request takes a second or two on a loaded machine.
    EXPECT_LT(ms, 60000) << answered.out.toStdString();
    DaemonSupport::expectCleanEnd(_node->stop());
}

} // namespace DaemonHostileFramesTestLocal
