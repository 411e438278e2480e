// True unreachability: the caller and the callee each sit in a network
// namespace joined only to the router's namespace by a veth pair, with no
// forwarding between them. The caller reaches the callee only through the
// router. Each device is a process of its own (this test binary again).
#include "Support/ChildApplication.h"
#include "Support/ChildProcess.h"
#include "Support/EventLoop.h"
#include "Support/TestProcedures.h"

#include "Wemba/Cryptography/Cryptography.h"
#include "Wemba/Networking/LocalHub.h"
#include "Wemba/Networking/NetworkMonitor.h"
#include "Wemba/Networking/PacketConnecting.h"
#include "Wemba/Networking/RPC/ProtocolMap.h"
#include "Wemba/Networking/Relay/Client.h"
#include "Wemba/Networking/Relay/Connector.h"
#include "Wemba/Networking/Relay/Listener.h"
#include "Wemba/Networking/Relay/RoutedUrl.h"
#include "Wemba/Networking/Relay/Server.h"
#include "Wemba/Networking/Relay/WantedRouters.h"
#include "Wemba/Networking/TCP/Connector.h"
#include "Wemba/Networking/TCP/Listener.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QThread>
#include <QThreadPool>
#include <QTimer>

#include <cstdio>
#include <unistd.h>

namespace RoutedNamespacesTestLocal {

namespace {

constexpr quint16 routerPort = 24961;

// Runs the event loop, waiting for events rather than polling, until the
// test kills the process; ends it when the test's process is gone, so that
// no device outlives a test that crashed. A device that stopped after a while
// of its own would refuse a caller that a busy machine starts late.
int serveUntilTheTestEnds()
{
    const pid_t test = ::getppid();
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [test] {
        if (::getppid() != test)
            QCoreApplication::quit();
    });
    watch.start(1000);
    return QCoreApplication::exec();
}

// args: role, own private key, router key, callee key. The router and the
// callee tell the test on stderr that they are "router ready" and "callee
// connected", then serve until killed; the caller prints its outcome on
// stdout, and on stderr what it could not do.
int runDevice(const QStringList& args)
{
    TestSupport::ChildApplication app("child");
    Cryptography::init();
    const QString role = args.value(0);
    const PrivateKey key = PrivateKey::fromBase64(args.value(1));
    const PeerKey router = PeerKey::fromBase64(args.value(2), std::nothrow).value_or(PeerKey());
    const PeerKey callee = PeerKey::fromBase64(args.value(3), std::nothrow).value_or(PeerKey());
    QThreadPool pool;
    RPC::Protocol::Map map(pool);
    map.addSync<TestProcedures::EchoJson>([](RPC::Connection&, const QJsonObject& request) { return request; });
    LocalHub hub(key, map, nullptr, new NetworkMonitor);
    hub.connectMultiplexer().addConnector("tcp", std::make_unique<TCP::Connector>(hub.privateKey(), hub.nameClient()));
    hub.connectMultiplexer().addConnector("routed", std::make_unique<Relay::Connector>(hub));
    Relay::WantedRouters wanted;
    std::unique_ptr<Relay::Server> server;
    auto dial = [&](const QUrl& url, const PeerKey& peer) {
        hub.addConnecting(hub.connectTo(url, peer, nullptr));
        if (pumpUntil([&] { return hub.isConnectedTo(peer); }))
            return true;
        std::fprintf(stderr, "%s could not connect to %s\n", qPrintable(role), qPrintable(url.toString()));
        return false;
    };
    if (role == "router") {
        server = std::make_unique<Relay::Server>(hub);
        server->expose(map);
        hub.listeners().emplace_back(new TCP::Listener(QHostAddress::AnyIPv4, {}, false, routerPort, true,
                                                       hub.nameClient(), hub, &hub));
        std::fprintf(stderr, "router ready\n");
        return serveUntilTheTestEnds();
    }
    if (role == "callee") {
        wanted.insert(router);
        hub.listeners().emplace_back(new Relay::Listener(map, wanted, hub, &hub));
        if (!dial(QUrl(QStringLiteral("tcp://198.51.100.1:%1").arg(routerPort)), router))
            return 2;
        std::fprintf(stderr, "callee connected\n");
        return serveUntilTheTestEnds();
    }
    Relay::Client::install(map);
    // The callee's side is out of reach.
    QTcpSocket probe;
    probe.connectToHost(QStringLiteral("198.51.100.2"), routerPort);
    const bool reached = probe.waitForConnected(2000);
    if (!dial(QUrl(QStringLiteral("tcp://192.0.2.1:%1").arg(routerPort)), router))
        return 3;
    if (!dial(Relay::routedUrl(router, callee), callee))
        return 4;
    QFuture<QJsonObject> call =
        hub.send<TestProcedures::EchoJson>(callee, QJsonObject{{"text", "through the router"}});
    if (!pumpUntil([&] { return call.isFinished(); })) {
        std::fprintf(stderr, "the call through the router was not answered\n");
        return 5;
    }
    std::printf("%s %s %s\n", reached ? "reached" : "unreachable",
                hub.connectedAddress(callee).scheme().toUtf8().constData(),
                call.result().value("text").toString().toUtf8().constData());
    std::fflush(stdout);
    return 0;
}

bool run(const QStringList& command)
{
    QProcess process;
    process.start(command.first(), command.mid(1));
    return process.waitForFinished(10000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

} // namespace

TEST_CHILD(relayDevice)
{
    return runDevice(args);
}

TEST(RoutedNamespaces, aCallerReachesACalleeItCannotSeeThroughTheRouter)
{
    if (::geteuid() != 0 || QStandardPaths::findExecutable("ip").isEmpty())
        GTEST_SKIP() << "needs root and ip(8) to make network namespaces";
    const QString tag = QString::number(::getpid() % 100000);
    const QString nsA = "rlA" + tag, nsB = "rlB" + tag, nsR = "rlR" + tag;
    const QStringList setup[] = {
        {"ip", "netns", "add", nsA},
        {"ip", "netns", "add", nsB},
        {"ip", "netns", "add", nsR},
        {"ip", "link", "add", "a" + tag, "netns", nsA, "type", "veth", "peer", "name", "ra" + tag, "netns", nsR},
        {"ip", "link", "add", "b" + tag, "netns", nsB, "type", "veth", "peer", "name", "rb" + tag, "netns", nsR},
        {"ip", "-n", nsA, "addr", "add", "192.0.2.2/30", "dev", "a" + tag},
        {"ip", "-n", nsR, "addr", "add", "192.0.2.1/30", "dev", "ra" + tag},
        {"ip", "-n", nsB, "addr", "add", "198.51.100.2/30", "dev", "b" + tag},
        {"ip", "-n", nsR, "addr", "add", "198.51.100.1/30", "dev", "rb" + tag},
        {"ip", "-n", nsA, "link", "set", "a" + tag, "up"},
        {"ip", "-n", nsB, "link", "set", "b" + tag, "up"},
        {"ip", "-n", nsR, "link", "set", "ra" + tag, "up"},
        {"ip", "-n", nsR, "link", "set", "rb" + tag, "up"},
        {"ip", "-n", nsA, "link", "set", "lo", "up"},
        {"ip", "-n", nsB, "link", "set", "lo", "up"},
        {"ip", "-n", nsR, "link", "set", "lo", "up"},
    };
    struct Cleanup {
        QStringList names;
        ~Cleanup()
        {
            for (const QString& ns : names)
                run({"ip", "netns", "del", ns});
        }
    } cleanup{{nsA, nsB, nsR}};
    for (const QStringList& command : setup) {
        if (!run(command))
            GTEST_SKIP() << "could not make the namespaces: " << command.join(' ').toStdString();
    }

    const PrivateKey a = PrivateKey::random(), b = PrivateKey::random(), r = PrivateKey::random();
    const QString rKey = r.publicKey().encodeBase64(), bKey = b.publicKey().encodeBase64();
    TestSupport::ChildProcess router("relayDevice", {"router", r.keyBase64(), rKey, bKey});
    router.setWrapper({"ip", "netns", "exec", nsR});
    // Each wait ends as soon as the device answers or ends; the time-outs
    // only guard against a hang, and a busy machine starts each device
    // (this whole test binary) slowly.
    router.start();
    ASSERT_TRUE(router.waitForErr("router ready", 120000)) << router.currentErr().toStdString();
    TestSupport::ChildProcess callee("relayDevice", {"callee", b.keyBase64(), rKey, bKey});
    callee.setWrapper({"ip", "netns", "exec", nsB});
    callee.start();
    ASSERT_TRUE(callee.waitForErr("callee connected", 120000)) << callee.currentErr().toStdString();
    TestSupport::ChildProcess caller("relayDevice", {"caller", a.keyBase64(), rKey, bKey});
    caller.setWrapper({"ip", "netns", "exec", nsA});
    caller.start();
    const TestSupport::ChildResult result = caller.wait(120000);
    router.kill(SIGKILL);
    callee.kill(SIGKILL);
    router.wait();
    callee.wait();
    ASSERT_TRUE(result.exited) << result.err.toStdString();
    EXPECT_EQ(result.exitCode, 0) << result.err.toStdString();
    EXPECT_EQ(result.out.trimmed(), QByteArray("unreachable routed through the router"));
}

} // namespace RoutedNamespacesTestLocal
