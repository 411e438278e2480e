// The daemon as a network node: the real binary in a temporary jail, in a
// network namespace of its own where the test may make one.
#include "Daemon.h"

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
using DaemonSupport::loggedPort;
using TestSupport::ChildResult;

// One inet socket of a process, as the kernel lists it for the process's
// network namespace.
struct Socket {
    QString protocol;
    QHostAddress local;
    quint16 localPort = 0;
    QHostAddress remote;
    quint16 remotePort = 0;
    int state = 0;
};

// "0100007F" -> 127.0.0.1; IPv6 as four such words.
QHostAddress procAddress(const QString& hex)
{
    const QByteArray raw = QByteArray::fromHex(hex.toLatin1());
    QByteArray bytes(raw.size(), '\0');
    for (int i = 0; i < raw.size(); ++i)
        bytes[i] = raw[(i / 4) * 4 + 3 - i % 4];
    if (bytes.size() == 4)
        return QHostAddress(QString("%1.%2.%3.%4")
                                .arg(quint8(bytes[0]))
                                .arg(quint8(bytes[1]))
                                .arg(quint8(bytes[2]))
                                .arg(quint8(bytes[3])));
    if (bytes.size() == 16)
        return QHostAddress(reinterpret_cast<const quint8*>(bytes.constData()));
    return QHostAddress();
}

// The inet sockets the process holds open.
QList<Socket> socketsOf(pid_t pid)
{
    QSet<QString> inodes;
    const QString fdDirectory = QString("/proc/%1/fd").arg(pid);
    for (const QString& fd : QDir(fdDirectory).entryList(QDir::System | QDir::Files | QDir::NoDotAndDotDot)) {
        const QString target = QFile::symLinkTarget(fdDirectory + "/" + fd);
        const QString name = QFileInfo(target).fileName();
        if (name.startsWith("socket:["))
            inodes.insert(name.mid(8, name.size() - 9));
    }
    QList<Socket> sockets;
    for (const char* protocol : {"tcp", "tcp6", "udp", "udp6"}) {
        QFile table(QString("/proc/%1/net/%2").arg(pid).arg(protocol));
        if (!table.open(QIODevice::ReadOnly))
            continue;
        table.readLine();
        while (!table.atEnd()) {
            const QStringList fields = QString::fromLatin1(table.readLine()).simplified().split(' ');
            if (fields.size() < 10 || !inodes.contains(fields[9]))
                continue;
            Socket socket;
            socket.protocol = QString::fromLatin1(protocol);
            const QStringList local = fields[1].split(':');
            const QStringList remote = fields[2].split(':');
            socket.local = procAddress(local.value(0));
            socket.localPort = quint16(local.value(1).toUInt(nullptr, 16));
            socket.remote = procAddress(remote.value(0));
            socket.remotePort = quint16(remote.value(1).toUInt(nullptr, 16));
            socket.state = fields[3].toInt(nullptr, 16);
            sockets << socket;
        }
    }
    return sockets;
}

bool isLoopbackOrUnset(const QHostAddress& address)
{
    if (address.isNull() || address == QHostAddress::AnyIPv4 || address == QHostAddress::AnyIPv6)
        return true;
    bool mapped = false;
    const quint32 v4 = address.toIPv4Address(&mapped);
    if (mapped && v4 == 0)
        return true;
    return address.isLoopback();
}

QString describe(const QList<Socket>& sockets)
{
    QStringList lines;
    for (const Socket& s : sockets)
        lines << QString("%1 %2:%3 -> %4:%5 state %6")
                     .arg(s.protocol, s.local.toString())
                     .arg(s.localPort)
                     .arg(s.remote.toString())
                     .arg(s.remotePort)
                     .arg(s.state);
    return lines.join('\n');
}

// Runs the daemon in a namespace of its own that also has a non-loopback
// interface with a default route, so that a dial to any outside address
// would stand as a socket (its packets go nowhere beyond the namespace).
QStringList routedNamespace()
{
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
    int argc = 1;
    char name[] = "portHolder";
    char* argv[] = {name, nullptr};
    QCoreApplication application(argc, argv);
    QProcess::execute("ip", {"link", "set", "lo", "up"});
    QTcpServer server;
    if (!server.listen(QHostAddress::Any, 0))
        return 2;
    std::printf("%u\n", unsigned(server.serverPort()));
    std::fflush(stdout);
    for (;;)
        QThread::sleep(1);
}

class DaemonNetworkTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(_dir.isValid()); }

    QString jail() const { return _dir.filePath("x"); }
    QString ini() const { return jail() + "/Pylvan/Pylvan.ini"; }

    void configure(const QMap<QString, QVariant>& values) { DaemonSupport::configureJail(jail(), values); }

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
            const QList<Socket> sockets = socketsOf(node->pid());
            for (const Socket& socket : sockets) {
                EXPECT_TRUE(isLoopbackOrUnset(socket.remote)) << describe(sockets).toStdString();
            }
            if (look == 0) {
                bool tcpListening = false;
                bool udpBound = false;
                for (const Socket& socket : sockets) {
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
        for (int i = 0; i < 600 && !holder->currentOut().contains('\n'); ++i)
            QThread::msleep(50);
        busy = quint16(holder->currentOut().trimmed().toUInt());
        node->joinNamespaceOf(holder->pid());
    } else {
        ASSERT_TRUE(localHolder.listen(QHostAddress::Any, 0));
        busy = localHolder.serverPort();
    }
    ASSERT_NE(busy, 0);
    configure({{"Tcp/ListenerPort", busy}, {"Tcp/ForcePort", true}, {"Peer/BroadCaster", false}});

    node->start();
    const ChildResult result = node->wait(60000);
    if (holder)
        holder->kill(SIGKILL);
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exitCode, 1) << result.err.toStdString();
    EXPECT_TRUE(result.err.contains(
        QString("TCP Listener could not bind to port %1 0x%2").arg(busy).arg(busy, 4, 16, QLatin1Char('0')).toUtf8()))
        << result.err.toStdString();
    EXPECT_TRUE(result.err.contains(QString("Could not bind to port %1").arg(busy).toUtf8()));
    EXPECT_FALSE(result.err.contains("Peer exchanger enabled"));
}

TEST_F(DaemonNetworkTest, AnUnreadableTestPeerStopsStartUp)
{
    configure({{"Peer/BroadCaster", false}});
    auto node = daemon();
    node->setEnvironment("PYLVAN_TEST_PEERS", "not-a-key");
    node->start();
    const ChildResult result = node->wait(60000);
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exitCode, 1) << result.err.toStdString();
    EXPECT_TRUE(result.err.contains("Invalid test peer not-a-key")) << result.err.toStdString();
}

} // namespace DaemonNetworkTestLocal
