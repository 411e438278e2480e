// Two real daemons, A and B, in one network namespace of their own, B
// keeping A connected, and a stranger S there: S dials A over TCP and pushes
// valid certificates of fresh keys that offer the name and the punching
// service, each naming an address where S listens. A has no reason of its
// own to rely on any of those devices: it keeps none of them connected, dials
// none of their addresses, and passes none of the certificates on to B.
#include "Daemon.h"
#include "Support/ChildApplication.h"
#include "Statistics/StatisticsHubs.h"

#include "Wemba/Cryptography/PrivateKey.h"
#include "Wemba/Networking/NameService.h"
#include "Wemba/Networking/PeerExchanger.h"
#include "Wemba/Networking/PeerExchangerServer.h"
#include "Wemba/Networking/PunchingService.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <optional>

namespace DaemonStrangerCertificatesTestLocal {

namespace {

using DaemonSupport::loggedPort;

// A stranger: listens on 127.0.0.1, dials the daemon over TCP, pushes
// <count> certificates of new keys offering the name and punching services
// at its listening address, then counts the connections made to that
// address for <seconds>.
//   args: <daemon key> <tcp port> <count> <seconds>
//   prints "pushed <n>", then "accepted <n>"
TEST_CHILD(certificateStranger)
{
    TestSupport::ChildApplication application("certificateStranger");
    const std::optional<PeerKey> announced = PeerKey::fromBase64(args.value(0), std::nothrow);
    if (!announced)
        return 8;
    const PeerKey daemonKey = *announced;
    const QUrl url(QStringLiteral("tcp://127.0.0.1:%1").arg(args.value(1)));
    const int count = args.value(2).toInt();
    const int seconds = args.value(3).toInt();

    QTcpServer trap;
    if (!trap.listen(QHostAddress(QHostAddress::LocalHost), 0))
        return 2;
    int accepted = 0;
    QObject::connect(&trap, &QTcpServer::newConnection, [&] {
        while (QTcpSocket* socket = trap.nextPendingConnection()) {
            ++accepted;
            socket->abort();
            socket->deleteLater();
        }
    });
    const QString trapAddress = QStringLiteral("tcp://127.0.0.1:%1").arg(trap.serverPort());

    QThreadPool pool;
    HubDevices::Device stranger(pool);
    StatisticsHubs::addTcp(stranger);
    auto candidate = stranger.hub->connectTo(url, daemonKey, nullptr);
    if (!candidate)
        return 3;
    stranger.hub->addConnecting(std::move(candidate));
    if (!pumpUntil([&] { return stranger.hub->isConnectedTo(daemonKey); }, 120000))
        return 4;

    RPC::ProcedureIds served = NameService::identifiers();
    for (const auto& identifier : PunchingService::identifiers())
        served.insert(identifier);
    std::vector<QFuture<PeerCertificate>> answers;
    for (int i = 0; i < count; ++i) {
        answers.push_back(stranger.hub->send<PeerExchanger::UpdatePeerCertificate>(
            daemonKey, TestCertificates::make(PrivateKey::random(), QDateTime::currentDateTimeUtc().addSecs(-10),
                                              served, {trapAddress})));
    }
    if (!pumpUntil(
            [&] {
                for (const auto& answer : answers)
                    if (!answer.isFinished())
                        return false;
                return true;
            },
            120000))
        return 5;
    std::printf("pushed %d\n", count);
    std::fflush(stdout);

    QElapsedTimer waited;
    waited.start();
    pumpUntil([&] { return waited.elapsed() >= qint64(seconds) * 1000; }, seconds * 1000 + 60000);
    std::printf("accepted %d\n", accepted);
    std::fflush(stdout);
    return 0;
}

int certificateFiles(const QString& jail)
{
    return QDir(jail + "/peers").entryList({QStringLiteral("*.PeerCertificate")}, QDir::Files).size();
}

class DaemonStrangerCertificatesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!DaemonSupport::namespacesAvailable())
            GTEST_SKIP() << "needs root, unshare(1) and nsenter(1): the stranger's addresses stay inside a namespace";
        ASSERT_TRUE(_dir.isValid());
        a = std::make_unique<DaemonSupport::Node>(_dir.filePath("a"));
        b = std::make_unique<DaemonSupport::Node>(_dir.filePath("b"));
        for (DaemonSupport::Node* node : {a.get(), b.get()})
            node->configure({{"Peer/BroadCaster", false}});
    }

    void TearDown() override
    {
        for (DaemonSupport::Node* node : {b.get(), a.get()}) {
            if (node && node->daemon.pid() > 0)
                DaemonSupport::expectCleanEnd(node->stop());
        }
    }

    QTemporaryDir _dir;
    std::unique_ptr<DaemonSupport::Node> a;
    std::unique_ptr<DaemonSupport::Node> b;
};

} // namespace

TEST_F(DaemonStrangerCertificatesTest, PushedCertificatesAreNeitherDialledNorPassedOn)
{
    // B runs once so that A holds its certificate and counts it as a peer
    // of the exchange, to which A passes on what it relies on.
    ASSERT_TRUE(b->startUp()) << b->log().toStdString();
    ASSERT_TRUE(a->learn(*b));
    const QString bKey = b->key();
    DaemonSupport::expectCleanEnd(b->stop());

    ASSERT_TRUE(a->startUp()) << a->log().toStdString();
    const quint16 tcpPort = loggedPort(a->log(), "TCP Listener enabled on port ");
    ASSERT_NE(tcpPort, 0);
    ASSERT_TRUE(b->learn(*a));
    b->daemon.joinNamespaceOf(a->daemon.pid());
    b->daemon.setEnvironment("PYLVAN_TEST_PEERS", a->key());
    ASSERT_TRUE(b->startUp()) << b->log().toStdString();
    ASSERT_EQ(b->key(), bKey);
    ASSERT_TRUE(b->daemon.waitForErr(QString("Test hook: \"%1\" answered over").arg(a->key()).toUtf8(), 120000))
        << "B:\n"
        << b->log().toStdString() << "\nA:\n"
        << a->log().toStdString();
    const int bFilesBefore = certificateFiles(b->jail);

    const int count = 200;
    TestSupport::ChildProcess stranger("certificateStranger",
                                       {a->key(), QString::number(tcpPort), QString::number(count), "20"});
    stranger.setWrapper({"nsenter", QStringLiteral("--net=/proc/%1/ns/net").arg(a->daemon.pid()), "--"});
    stranger.start();
    const TestSupport::ChildResult result = stranger.wait(600000);
    ASSERT_TRUE(result.exited && result.exitCode == 0) << result.exitCode << "\n" << result.err.toStdString();
    ASSERT_TRUE(result.out.contains(QString("pushed %1").arg(count).toUtf8())) << result.out.toStdString();
    // A stored what one caller may push in a minute (the exchange verifies,
    // not trusts): the stranger had every chance to be dialled.
    EXPECT_TRUE(result.out.contains("accepted 0\n")) << result.out.toStdString();

    DaemonSupport::expectCleanEnd(b->stop());
    DaemonSupport::expectCleanEnd(a->stop());
    EXPECT_GE(certificateFiles(a->jail), std::min(count, PeerExchangerServer::forwardedPushesPerMinute))
        << "A kept the stranger's certificates";
    EXPECT_EQ(certificateFiles(b->jail), bFilesBefore) << "A passed the stranger's certificates on";
}

} // namespace DaemonStrangerCertificatesTestLocal
