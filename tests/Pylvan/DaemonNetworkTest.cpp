// The daemon as a network node: the real binary in a temporary jail, in a
// network namespace of its own where the test may make one.
#include "Daemon.h"
#include "Support/ChildApplication.h"
#include "Sockets.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QSettings>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>

#include <csignal>
#include <cstdio>

namespace DaemonNetworkTestLocal {

namespace {

using DaemonSupport::Daemon;
using DaemonSupport::describe;
using DaemonSupport::isLoopbackOrUnset;
using DaemonSupport::loggedPort;
using DaemonSupport::Socket;
using DaemonSupport::socketsOf;
using TestSupport::ChildResult;

// Runs the daemon in a namespace of its own that also has a non-loopback
// interface with a default route, so that a dial to any outside address
// would stand as a socket (its packets go nowhere beyond the namespace).
QStringList routedNamespace()
{
    // The wrapped command follows the last "sh", which the shell takes as $0, so "$@" is exactly
    // that command. The exec replaces the shell, so the daemon keeps the pid that is looked at and
    // signalled later. The && chain means a failed ip command ends the shell before the daemon
    // starts. Both veth ends are set up because one end has no carrier while its peer is down.
    return {"unshare",
            "-n",
            "--",
            "sh",
            "-c",
            "ip link set lo up && ip link add v0 type veth peer name v1 && ip addr add 198.51.100.1/24 dev v0 && "
            "ip link set v0 up && ip link set v1 up && ip route add default dev v0 && exec \"$@\"",
            "sh"};
}

// Holds a TCP port in a network namespace of its own with the loopback
// interface up, and prints the port.
TEST_CHILD(portHolder)
{
    TestSupport::ChildApplication application("portHolder");
    // A new network namespace starts with its loopback interface down.
    QProcess::execute("ip", {"link", "set", "lo", "up"});
    QTcpServer server;
    // Port 0 lets the system pick a free port, which the parent learns from the printed line.
    if (!server.listen(QHostAddress::Any, 0))
        return 2;
    std::printf("%u\n", unsigned(server.serverPort()));
    // Output to a pipe is buffered in full, and this process never exits by itself, so without the
    // flush the parent would wait for a line that stays in the buffer.
    std::fflush(stdout);
    // The listener stays bound while the process lives; nothing needs to accept. The loop has no
    // end, so the parent has to kill the process.
    for (;;)
        QThread::sleep(1);
}

// Each test gets a new fixture and so an empty temporary directory, while the daemons made within
// one test share its jail. Settings written by one run are therefore there for the next.
class DaemonNetworkTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(_dir.isValid()); }

    QString jail() const { return _dir.filePath("x"); }
    QString ini() const { return jail() + "/Pylvan/Pylvan.ini"; }

    void configure(const QMap<QString, QVariant>& values) { DaemonSupport::configureJail(jail(), values); }

    // Returns the daemon unstarted, so that a test can still set its environment or namespace.
    // Where namespaces can't be made the wrapper is dropped and the daemon runs in the test's own
    // network.
    std::unique_ptr<Daemon> daemon(const QStringList& wrapper = {})
    {
        auto daemon = std::make_unique<Daemon>(QStringList{"-jail", jail(), "-debug"});
        if (!wrapper.isEmpty() && DaemonSupport::namespacesAvailable())
            daemon->setWrapper(wrapper);
        return daemon;
    }

    QTemporaryDir _dir;
};

} // namespace

TEST_F(DaemonNetworkTest, DefaultDaemonConnectsToNothingButLoopbackAndKeepsItsPorts)
{
    quint16 udpPort = 0;
    quint16 tcpPort = 0;
    // The first run starts without stored ports and the second finds the same jail, so equal ports
    // in both show that the choice was kept.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        auto node = daemon(routedNamespace());
        node->start();
        ASSERT_TRUE(node->waitForErr("Peer exchanger enabled", 60000)) << node->currentErr().toStdString();
        const QByteArray err = node->currentErr();
        const quint16 udp = loggedPort(err, "UDP Listener enabled on port ");
        const quint16 tcp = loggedPort(err, "TCP Listener enabled on port ");
        ASSERT_NE(udp, 0) << err.toStdString();
        ASSERT_NE(tcp, 0) << err.toStdString();
        if (run == 1) {
            EXPECT_EQ(udp, udpPort);
            EXPECT_EQ(tcp, tcpPort);
        }
        udpPort = udp;
        tcpPort = tcp;
        for (const char* line : {"TCP TLS Listener disabled", "HTTP Listener disabled",
                                 "Peer will be reachable through routers.", "Peer cache enabled"})
            EXPECT_TRUE(err.contains(line)) << line;
        EXPECT_FALSE(err.contains("Name server enabled"));

        // For a while, every socket it holds is a listener or reaches
        // loopback only; the listeners are on the logged ports.
        for (int look = 0; look < 10; ++look) {
            // Ten looks 200 ms apart cover about two seconds, so a dial made shortly after
            // start-up is seen too.
            const QList<Socket> sockets = socketsOf(node->pid());
            for (const Socket& socket : sockets) {
                EXPECT_TRUE(isLoopbackOrUnset(socket.remote)) << describe(sockets).toStdString();
            }
            if (look == 0) {
                bool tcpListening = false;
                bool udpBound = false;
                for (const Socket& socket : sockets) {
                    // 0x0A is the kernel's number for a listening TCP socket. UDP has no such
                    // state, so below a bound port is enough. The prefix match also takes in the
                    // IPv6 tables.
                    tcpListening |= socket.protocol.startsWith("tcp") && socket.localPort == tcp && socket.state == 0x0A;
                    udpBound |= socket.protocol.startsWith("udp") && socket.localPort == udp;
                }
                EXPECT_TRUE(tcpListening) << describe(sockets).toStdString();
                EXPECT_TRUE(udpBound) << describe(sockets).toStdString();
            }
            QThread::msleep(200);
        }

        node->kill(SIGTERM);
        const ChildResult result = node->wait(60000);
        EXPECT_EQ(result.exitCode, 0) << result.err.toStdString();
        // Opened only after the daemon has exited, so the values are those it left on disk.
        QSettings settings(ini(), QSettings::IniFormat);
        EXPECT_EQ(settings.value("Udp/ListenerPort").toUInt(), udp);
        EXPECT_EQ(settings.value("Tcp/ListenerPort").toUInt(), tcp);
    }
}

TEST_F(DaemonNetworkTest, DaemonWithoutDefaultNetworkingOpensNoSocket)
{
    configure({{"Networking/Default", false}});
    auto node = daemon();
    node->start();
    // This line marks the point where start-up has passed the networking decision; an earlier look
    // could find no sockets merely because it came too soon.
    ASSERT_TRUE(node->waitForErr("Peer exchanger disabled", 60000)) << node->currentErr().toStdString();
    const QList<Socket> sockets = socketsOf(node->pid());
    EXPECT_TRUE(sockets.isEmpty()) << describe(sockets).toStdString();
    node->kill(SIGTERM);
    const ChildResult result = node->wait(60000);
    EXPECT_EQ(result.exitCode, 0) << result.err.toStdString();
    EXPECT_TRUE(result.err.contains("UDP Sockets disabled"));
    EXPECT_FALSE(QSettings(ini(), QSettings::IniFormat).contains("Udp/ListenerPort"));
    EXPECT_FALSE(QSettings(ini(), QSettings::IniFormat).contains("Tcp/ListenerPort"));
}

TEST_F(DaemonNetworkTest, ForcedBusyTcpPortEndsTheDaemonWithOne)
{
    // The port is held where the daemon runs: in a namespace of a holder
    // process, or in this process.
    std::unique_ptr<TestSupport::ChildProcess> holder;
    QTcpServer localHolder;
    quint16 busy = 0;
    auto node = daemon();
    if (DaemonSupport::namespacesAvailable()) {
        holder = std::make_unique<TestSupport::ChildProcess>("portHolder");
        holder->setWrapper({"unshare", "-n", "--"});
        holder->start();
        // Waits up to 30 s (600 times 50 ms) for the whole line, as a number without its newline
        // might be cut short. Without output the port converts to 0, which the assertion below
        // catches.
        for (int i = 0; i < 600 && !holder->currentOut().contains('\n'); ++i)
            QThread::msleep(50);
        busy = quint16(holder->currentOut().trimmed().toUInt());
        node->joinNamespaceOf(holder->pid());
    } else {
        // The daemon has no wrapper in this case, so it shares this process's ports and meets the
        // listener.
        ASSERT_TRUE(localHolder.listen(QHostAddress::Any, 0));
        busy = localHolder.serverPort();
    }
    ASSERT_NE(busy, 0);
    // Written once the port is known and before the start, when the daemon reads it.
    configure({{"Tcp/ListenerPort", busy}, {"Tcp/ForcePort", true}, {"Peer/BroadCaster", false}});

    node->start();
    // No signal is sent: the daemon has to end by itself. The holder is killed only afterwards, so
    // the port stays busy during the whole attempt.
    const ChildResult result = node->wait(60000);
    if (holder)
        holder->kill(SIGKILL);
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exitCode, 1) << result.err.toStdString();
    EXPECT_TRUE(result.err.contains(
        QString("TCP Listener could not bind to port %1").arg(busy).toUtf8()))
        << result.err.toStdString();
    EXPECT_TRUE(result.err.contains(QString("Could not bind to port %1").arg(busy).toUtf8()));
    // The failed bind must end start-up before the peer exchanger, whose line the default start
    // waits for.
    EXPECT_FALSE(result.err.contains("Peer exchanger enabled"));
}

TEST_F(DaemonNetworkTest, AnUnreadableTestPeerStopsStartUp)
{
    configure({{"Peer/BroadCaster", false}});
    auto node = daemon();
    node->setEnvironment("PYLVAN_TEST_PEERS", "not-a-key");
    node->start();
    // As with the busy port, the exit must come from the daemon itself, here over a test peer that
    // isn't a key.
    const ChildResult result = node->wait(60000);
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exitCode, 1) << result.err.toStdString();
    EXPECT_TRUE(result.err.contains("Invalid test peer not-a-key")) << result.err.toStdString();
}

} // namespace DaemonNetworkTestLocal
