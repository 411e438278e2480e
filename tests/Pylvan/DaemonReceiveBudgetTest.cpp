// The real daemon's receive budget against peers it counts as members (keys
// it wants as routers), in a network namespace of its own, with the floor's
// window shortened to 5 s: members' connections that hold the pool with
// frames trickled a byte every 15 s lose it while another member's request
// waits, and that request is answered; a member's request arriving at
// 20 KiB/s keeps its room for four windows while a stranger's frame waits,
// and is answered.
#include "Daemon.h"
#include "PacedSocket.h"
#include "StreamSessions.h"
#include "Support/ChildApplication.h"

#include "Pylvan/Sync/ListKeysByPrefixRequest.h"
#include "Pylvan/Sync/SynchronizationService.h"
#include "Wemba/Cryptography/EntropyPool.h"
#include "Wemba/Cryptography/PrivateKey.h"
#include "Wemba/Networking/PacketDispatcher.h"
#include "Wemba/Networking/RPC/Payload.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTemporaryDir>

#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

namespace DaemonReceiveBudgetTestLocal {

namespace {

using DaemonSupport::ConnectionPtr;
using DaemonSupport::dialSessions;
using DaemonSupport::loggedPort;
using DaemonSupport::PacedSocket;

// The floor's window of the daemons here, in seconds.
constexpr int window = 5;

// Counts the answers to the request of tag 1 (a response or an error), and
// the disconnects; the daemon's own requests go unanswered.
class BudgetCountingDispatcher : public Packet::Dispatcher {
public:
    void dispatch(const QByteArray& packet) override
    {
        if (packet.size() >= 2 && (packet.at(0) == '\x01' || packet.at(0) == '\x02') && packet.at(1) == '\x01')
            ++answers;
    }
    void disconnected() override { ++disconnects; }
    int answers = 0;
    int disconnects = 0;
};

// A connection with each private key of the comma-separated list (base64):
// the first `shareHolders` each send a frame of about 1 MiB, all but its last
// KiB at once, the others a frame of 16 MiB, 64 KiB of it at once; then each
// a byte every 15 s. Prints "sent" once all have started, and how many are
// open every few seconds, until killed.
TEST_CHILD(budgetTricklingMembers)
{
    TestSupport::ChildApplication application("budgetTricklingMembers");
    const std::optional<PeerKey> daemon = PeerKey::fromBase64(args.value(0), std::nothrow);
    if (!daemon)
        return 8;
    std::vector<PrivateKey> keys;
    for (const QString& text : args.value(2).split(',')) {
        const std::optional<PrivateKey> key = PrivateKey::fromBase64(text, std::nothrow);
        if (!key)
            return 8;
        keys.push_back(*key);
    }
    const quint16 port = quint16(args.value(1).toUInt());
    const int shareHolders = args.value(3).toInt();
    const int sessions = int(keys.size());
    BudgetCountingDispatcher dispatcher;
    std::vector<PacedSocket*> sockets;
    const std::vector<ConnectionPtr> connections = dialSessions(*daemon, port, keys, dispatcher, sockets, 32);
    if (connections.empty())
        return 4;
    const QByteArray sharePacket(1024 * 1024 - 64, 's');
    const QByteArray poolPacket(16 * 1024 * 1024, 'p');
    for (int i = 0; i < sessions; ++i) {
        const bool share = i < shareHolders;
        sockets[i]->pace(share ? sharePacket.size() - 1024 : 64 * 1024, 1, 15000);
        connections[i]->send(share ? sharePacket : poolPacket);
        QCoreApplication::processEvents();
    }
    DaemonSupport::reportOpenSessions(sessions, dispatcher.disconnects, 2000);
}

// Connects with the private key (base64) and sends one "ListKeysByPrefix"
// request of `prefixes` prefixes, for a project nobody has, paced at
// `bytesPerTick` bytes every 100 ms (0: at once), its link quiet for the
// milliseconds given after each mark of bytes written (a comma-separated list
// of bytes:ms, if any); prints "sent" and then "answered in <ms> ms" once the
// daemon's answer came, or "disconnected".
TEST_CHILD(budgetPacedRequest)
{
    TestSupport::ChildApplication application("budgetPacedRequest");
    const std::optional<PeerKey> daemon = PeerKey::fromBase64(args.value(0), std::nothrow);
    const std::optional<PrivateKey> key = PrivateKey::fromBase64(args.value(2), std::nothrow);
    if (!daemon || !key)
        return 8;
    const quint16 port = quint16(args.value(1).toUInt());
    const qint64 prefixCount = args.value(3).toLongLong();
    const int bytesPerTick = args.value(4).toInt();
    BudgetCountingDispatcher dispatcher;
    std::vector<PacedSocket*> sockets;
    const std::vector<ConnectionPtr> connections = dialSessions(*daemon, port, {*key}, dispatcher, sockets, 32);
    if (connections.empty())
        return 4;
    Set<qint64> prefixes;
    prefixes.reserve(prefixCount);
    for (qint64 i = 0; i < prefixCount; ++i)
        prefixes.insert(0x4000000000000000LL + i * 7919);
    // An RPC request as the sessions frame it: its kind, the procedure, a
    // tag of one byte, the payload.
    QByteArray request(1, '\0');
    request += SynchronizationService::ListKeysByPrefix::identifierBytes();
    request += '\x01';
    request += RPC::Payload<ListKeysByPrefixRequest>::encode(
        ListKeysByPrefixRequest(EntropyPool::randomBytes(32), prefixes, QStringLiteral("metadata")));
    if (bytesPerTick > 0)
        sockets[0]->pace(0, bytesPerTick, 100);
    for (const QString& outage : args.value(5).split(',', Qt::SkipEmptyParts)) {
        const QStringList mark = outage.split(':');
        if (mark.size() != 2)
            return 8;
        sockets[0]->quiet(mark[0].toLongLong(), mark[1].toInt());
    }
    QElapsedTimer elapsed;
    elapsed.start();
    connections[0]->send(request);
    std::printf("sent %d bytes\n", int(request.size()));
    std::fflush(stdout);
    if (!pumpUntil([&] { return dispatcher.answers > 0 || dispatcher.disconnects > 0; }, 600000))
        return 5;
    if (dispatcher.answers == 0) {
        std::printf("disconnected after %lld ms\n", static_cast<long long>(elapsed.elapsed()));
        return 0;
    }
    std::printf("answered in %lld ms\n", static_cast<long long>(elapsed.elapsed()));
    std::fflush(stdout);
    return 0;
}

class DaemonReceiveBudgetTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!DaemonSupport::namespacesAvailable())
            GTEST_SKIP() << "needs root, unshare(1) and nsenter(1): the peers stay inside a namespace of their own";
        ASSERT_TRUE(_dir.isValid());
        _node = std::make_unique<DaemonSupport::Node>(_dir.filePath("jail"));
        // Devices the daemon wants as routers: the receive budget counts
        // their frames as a member's.
        QStringList routers = {_member.publicKey().encodeBase64()};
        for (const PrivateKey& key : _tricklers)
            routers << key.publicKey().encodeBase64();
        _node->daemon.setEnvironment("PYLVAN_TEST_ROUTERS", routers.join(','));
        _node->daemon.setEnvironment("PYLVAN_TEST_RECEIVE_BUDGET_WINDOW", QString::number(window));
        _node->configure({{"Peer/BroadCaster", false}});
        ASSERT_TRUE(_node->startUp()) << _node->log().toStdString();
        ASSERT_TRUE(_node->daemon.waitForErr("Peer exchanger enabled", 60000)) << _node->log().toStdString();
        _tcpPort = loggedPort(_node->log(), "TCP Listener enabled on port ");
        ASSERT_NE(_tcpPort, 0);
    }

    // A child of this binary in the daemon's network namespace.
    std::unique_ptr<TestSupport::ChildProcess> peer(const char* name, const QStringList& args)
    {
        auto child = std::make_unique<TestSupport::ChildProcess>(
            name, QStringList{_node->key(), QString::number(_tcpPort)} + args);
        child->setWrapper(DaemonSupport::networkNamespaceOf(_node->daemon.pid()));
        child->start();
        return child;
    }

    // The lines of the daemon's log that close a connection to the key's
    // device.
    QStringList closingLines(const PrivateKey& key) const
    {
        const QString closing =
            QStringLiteral("Closing the connection to \"%1\"").arg(PeerKey(key.publicKey()).toTag());
        QStringList lines;
        for (const QString& line : QString::fromUtf8(_node->log()).split('\n'))
            if (line.contains(closing))
                lines << line;
        return lines;
    }

    QTemporaryDir _dir;
    // Each device keeps one session with the daemon: a connection of its
    // own key replaces the one before.
    std::vector<PrivateKey> _tricklers = {PrivateKey::random(), PrivateKey::random()};
    PrivateKey _member = PrivateKey::random();
    std::unique_ptr<DaemonSupport::Node> _node;
    quint16 _tcpPort = 0;
};

} // namespace

// Two members' connections hold the pool with frames of 16 MiB trickled a
// byte every 15 s; another member's request of about 5 MB takes a free share
// and waits for the pool. The trickling connections fall below the floor
// within the window and are closed, and the request is answered within
// seconds, where before a byte in 30 s kept the pool for good and it was
// never answered.
TEST_F(DaemonReceiveBudgetTest, MembersFramesTrickledAByteEvery15sLoseTheirRoomAndAWaitingMembersRequestIsAnswered)
{
    QStringList keys;
    for (const PrivateKey& key : _tricklers)
        keys << key.keyBase64();
    const auto trickler = peer("budgetTricklingMembers", {keys.join(','), QStringLiteral("0")});
    ASSERT_TRUE(pumpUntil([&] { return trickler->currentOut().contains("sent"); }, 300000))
        << trickler->currentErr().toStdString();
    // Long enough for the daemon to read every frame as far as it lets it.
    pumpUntil([] { return false; }, 3000);
    for (const PrivateKey& key : _tricklers)
        ASSERT_TRUE(closingLines(key).isEmpty()) << "nobody waited yet";

    const auto member = peer("budgetPacedRequest", {_member.keyBase64(), QStringLiteral("500000"), QStringLiteral("0")});
    const QString waits = QStringLiteral("Receiving from \"%1\"").arg(PeerKey(_member.publicKey()).toTag());
    const bool answered = pumpUntil([&] { return member->currentOut().contains("answered"); }, 120000);
    trickler->kill(SIGKILL);
    trickler->wait(60000);
    const TestSupport::ChildResult result = member->wait(60000);
    const QString log = QString::fromUtf8(_node->log());
    ASSERT_TRUE(log.contains(waits + QStringLiteral(" at ")) && log.contains("(\"a member\") waits for the receive budget"))
        << "the member's request did not wait: the test shows nothing\n"
        << log.toStdString();
    EXPECT_TRUE(answered) << result.out.toStdString() << result.err.toStdString();
    QStringList closed;
    for (const PrivateKey& key : _tricklers)
        closed << closingLines(key);
    ASSERT_FALSE(closed.isEmpty()) << log.toStdString();
    for (const QString& line : closed)
        EXPECT_TRUE(line.contains("came slower than")) << line.toStdString();
    EXPECT_TRUE(closingLines(_member).isEmpty());
    std::printf("%s%d trickling connections closed\n", result.out.constData(), int(closed.size()));
    DaemonSupport::expectCleanEnd(_node->stop());
}

// While a stranger's frame of 16 MiB waits for the strangers' part of the
// pool, a member's request of about 500 KB arrives at 20 KiB/s, holding a
// free share for four of the floor's windows: it keeps it, and is answered.
TEST_F(DaemonReceiveBudgetTest, AMembersRequestAt20KiBPerSecondKeepsItsRoomWhileOthersWait)
{
    // Two strangers' frames of 16 MiB at 80 KiB/s, above the lease: the
    // second waits for minutes.
    const auto strangers =
        peer("poolHoldingSessions", {QStringLiteral("0"), QStringLiteral("2"), QString::number(80 * 1024)});
    ASSERT_TRUE(pumpUntil([&] { return strangers->currentOut().contains("sent"); }, 300000))
        << strangers->currentErr().toStdString();
    ASSERT_TRUE(pumpUntil([&] { return _node->log().contains("(\"a stranger\") waits for the receive budget"); },
                          30000))
        << _node->log().toStdString();

    // 2 KiB every 100 ms.
    const auto member = peer("budgetPacedRequest", {_member.keyBase64(), QStringLiteral("50000"), QStringLiteral("2048")});
    const TestSupport::ChildResult result = member->wait(300000);
    const bool strangerStillWaits = !_node->log().contains("Closing the connection to");
    strangers->kill(SIGKILL);
    strangers->wait(60000);
    ASSERT_TRUE(result.exited && result.exitCode == 0) << result.err.toStdString();
    EXPECT_TRUE(result.out.contains("answered")) << result.out.toStdString();
    EXPECT_TRUE(closingLines(_member).isEmpty()) << closingLines(_member).join('\n').toStdString();
    const QRegularExpression took(QStringLiteral("answered in (\\d+) ms"));
    const qint64 ms = took.match(QString::fromUtf8(result.out)).captured(1).toLongLong();
    EXPECT_GT(ms, 4 * window * 1000) << "the request came faster than the test means it to";
    EXPECT_TRUE(strangerStillWaits) << _node->log().toStdString();
    std::printf("%s", result.out.constData());
    DaemonSupport::expectCleanEnd(_node->stop());
}

// While a stranger's frame of 16 MiB waits for the strangers' part of the
// pool, a member's request of about 130 KB arrives at 2 KiB/s, holding a free
// share, and its link goes quiet twice for 4 s, each time for most of one of
// the floor's windows of 5 s: those windows are excused, the member is not
// cut nor put on probation, and its request is answered; where before the
// floor closed its connection after an outage and it counted as a stranger
// for ten minutes.
TEST_F(DaemonReceiveBudgetTest, AMembersRequestAt2KiBPerSecondOverALinkThatGoesQuietIsAnsweredWithoutProbation)
{
    const auto strangers =
        peer("poolHoldingSessions", {QStringLiteral("0"), QStringLiteral("2"), QString::number(80 * 1024)});
    ASSERT_TRUE(pumpUntil([&] { return strangers->currentOut().contains("sent"); }, 300000))
        << strangers->currentErr().toStdString();
    ASSERT_TRUE(pumpUntil([&] { return _node->log().contains("(\"a stranger\") waits for the receive budget"); },
                          30000))
        << _node->log().toStdString();

    // 200 bytes every 100 ms; quiet for 4 s after 30 KB and after 80 KB.
    const auto member = peer("budgetPacedRequest", {_member.keyBase64(), QStringLiteral("16000"),
                                                    QStringLiteral("200"), QStringLiteral("30000:4000,80000:4000")});
    const TestSupport::ChildResult result = member->wait(300000);
    const QString log = QString::fromUtf8(_node->log());
    strangers->kill(SIGKILL);
    strangers->wait(60000);
    ASSERT_TRUE(result.exited && result.exitCode == 0) << result.err.toStdString();
    EXPECT_TRUE(result.out.contains("answered")) << result.out.toStdString();
    EXPECT_TRUE(closingLines(_member).isEmpty()) << closingLines(_member).join('\n').toStdString();
    EXPECT_FALSE(log.contains("counts as a stranger for")) << log.toStdString();
    const QString tag = PeerKey(_member.publicKey()).toTag();
    EXPECT_TRUE(log.contains(QStringLiteral("Receiving from \"%1\"").arg(tag)) &&
                log.contains("(\"a member\") keeps its room of the receive budget"))
        << "no window fell short: the test shows nothing\n"
        << log.toStdString();
    std::printf("%s", result.out.constData());
    DaemonSupport::expectCleanEnd(_node->stop());
}

} // namespace DaemonReceiveBudgetTestLocal
