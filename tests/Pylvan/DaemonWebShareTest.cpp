// The real daemon with its web-share site on: it listens on 127.0.0.1 at
// "WebShare/Port" only, serves the site without credentials, and a busy port
// ends its start-up with exit code 1.
#include "Daemon.h"
#include "WebShareDaemons.h"

#include <gtest/gtest.h>

#include <QHostAddress>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>

#include <csignal>

namespace DaemonWebShareTestLocal {

namespace {

using DaemonSupport::Node;

// A TCP socket of a process as /proc lists it: local address and port, and
// the kernel's state (0x0A: listening).
struct TcpSocket {
    QHostAddress local;
    quint16 port = 0;
    // The kernel's numeric state code, parsed from hexadecimal, so a listening socket holds 10
    // here.
    int state = 0;
};

// "0100007F" -> 127.0.0.1; IPv6 as four such words.
QHostAddress webShareProcAddress(const QString& hex)
{
    const QByteArray raw = QByteArray::fromHex(hex.toLatin1());
    QByteArray bytes(raw.size(), '\0');
    // Each group of four bytes is turned round, because the kernel prints an address as 32-bit
    // words in the machine's byte order. For i = 0 the source index is 3 and for i = 5 it is 4 + 3
    // - 1 = 6, so 01 00 00 7F becomes 7F 00 00 01.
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
    // Text of any other length gives a null address, which equals no real one, so a comparison
    // with loopback fails.
    return QHostAddress();
}

// The TCP sockets the process holds open.
QList<TcpSocket> tcpSocketsOf(pid_t pid)
{
    // The tables under /proc/<pid>/net cover the whole network namespace, not one process. The
    // inodes behind the process's own descriptors are gathered first and then used to pick out its
    // rows.
    QSet<QString> inodes;
    const QString fdDirectory = QString("/proc/%1/fd").arg(pid);
    // Links to sockets point at no real path, and QDir lists such entries only with the System
    // filter.
    for (const QString& fd : QDir(fdDirectory).entryList(QDir::System | QDir::Files | QDir::NoDotAndDotDot)) {
        const QString name = QFileInfo(QFile::symLinkTarget(fdDirectory + "/" + fd)).fileName();
        // For "socket:[12345]", 14 characters long, this takes 14 - 9 = 5 characters from position
        // 8: "12345".
        if (name.startsWith("socket:["))
            inodes.insert(name.mid(8, name.size() - 9));
    }
    QList<TcpSocket> sockets;
    for (const char* protocol : {"tcp", "tcp6"}) {
        QFile table(QString("/proc/%1/net/%2").arg(pid).arg(protocol));
        if (!table.open(QIODevice::ReadOnly))
            continue;
        // The first line holds the column titles.
        table.readLine();
        while (!table.atEnd()) {
            const QStringList fields = QString::fromLatin1(table.readLine()).simplified().split(' ');
            // Once runs of blanks are collapsed, field 1 is the local address and port, field 3
            // the state and field 9 the inode.
            if (fields.size() < 10 || !inodes.contains(fields[9]))
                continue;
            const QStringList local = fields[1].split(':');
            sockets << TcpSocket{webShareProcAddress(local.value(0)), quint16(local.value(1).toUInt(nullptr, 16)),
                                 fields[3].toInt(nullptr, 16)};
        }
    }
    return sockets;
}

class DaemonWebShareTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(_dir.isValid()); }

    QString jail() const { return _dir.filePath("jail"); }

    QTemporaryDir _dir;
};

} // namespace

TEST_F(DaemonWebShareTest, TheSiteListensOnLoopbackOnly)
{
    const quint16 port = WebShareDaemons::freePort();
    Node node(jail());
    node.configure({{"WebShare/Enabled", true}, {"WebShare/Port", port}, {"Peer/BroadCaster", false}});
    ASSERT_TRUE(node.startUp()) << node.log().toStdString();

    const QList<TcpSocket> sockets = tcpSocketsOf(node.daemon.pid());
    int listeners = 0;
    for (const TcpSocket& socket : sockets) {
        if (socket.port != port)
            continue;
        // Checked for every socket on the port, whatever its state, so a second listener on
        // another address fails here too.
        EXPECT_EQ(socket.local, QHostAddress(QHostAddress::LocalHost)) << socket.local.toString().toStdString();
        listeners += socket.state == 0x0A;
    }
    // Exactly one listener is required, so an empty socket list can't let the loop above pass
    // unnoticed.
    EXPECT_EQ(listeners, 1);

    if (!QStandardPaths::findExecutable("curl").isEmpty()) {
        EXPECT_EQ(WebShareDaemons::shellNear(node.daemon.pid(),
                                    QStringLiteral("curl -s -o /dev/null -w '%{http_code} %{content_type}' "
                                                   "http://127.0.0.1:%1/style.css")
                                        .arg(port)),
                  "200 text/css; charset=utf-8");
        EXPECT_EQ(WebShareDaemons::shellNear(node.daemon.pid(),
                                    QStringLiteral("curl -s -o /dev/null -w '%{http_code}' "
                                                   "http://127.0.0.1:%1/quickshare/bm90IGEgdGlja2V0")
                                        .arg(port)),
                  "400");
    }
    DaemonSupport::expectCleanEnd(node.stop());
}

// The port is held where the daemon runs: by a child (the network tests'
// port holder) in a namespace of its own that the daemon joins, or here.
TEST_F(DaemonWebShareTest, ABusyPortEndsTheStartUp)
{
    std::unique_ptr<TestSupport::ChildProcess> holder;
    QTcpServer localHolder;
    quint16 busy = 0;
    Node node(jail());
    if (DaemonSupport::namespacesAvailable()) {
        holder = std::make_unique<TestSupport::ChildProcess>("portHolder");
        holder->setWrapper({"unshare", "-n", "--"});
        holder->start();
        // Waits up to 600 * 50 ms = 30 s for a whole line; without the newline check, half a port
        // number could be read.
        for (int i = 0; i < 600 && !holder->currentOut().contains('\n'); ++i)
            QThread::msleep(50);
        // Text that is no number turns into 0, which the assertion below catches before the daemon
        // is configured.
        busy = quint16(holder->currentOut().trimmed().toUInt());
        node.daemon.joinNamespaceOf(holder->pid());
    } else {
        // Port 0 lets the system choose a free one, and listening on all addresses also occupies
        // it on 127.0.0.1.
        ASSERT_TRUE(localHolder.listen(QHostAddress::Any, 0));
        busy = localHolder.serverPort();
    }
    ASSERT_NE(busy, 0);
    node.configure({{"WebShare/Enabled", true}, {"WebShare/Port", busy}, {"Peer/BroadCaster", false}});

    // The process is started and waited for directly, since here it is expected to end by itself.
    node.daemon.start();
    const TestSupport::ChildResult result = node.daemon.wait(60000);
    // The holder is killed only after the wait, so the port stays taken for the whole start-up.
    if (holder)
        holder->kill(SIGKILL);
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exitCode, 1) << result.err.toStdString();
    EXPECT_TRUE(result.err.contains(QString("Couldn't listen to port %1").arg(busy).toUtf8()))
        << result.err.toStdString();
    EXPECT_FALSE(result.err.contains("Peer exchanger"));
}

} // namespace DaemonWebShareTestLocal
