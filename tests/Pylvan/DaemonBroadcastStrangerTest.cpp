// Two real daemons, A and B, that have never met, on a LAN segment of their
// own (two namespaces joined by a veth pair), and a stranger S on a second
// segment that only A reaches (a third namespace on a veth pair from A's).
// A's project holds B's invitation; B finds A by A's announcements alone and
// keeps it connected.
// S announces, by broadcast on its segment, valid certificates of fresh keys
// that offer every procedure there is or the name and punching services,
// each naming an address where S listens. A stores what it hears, but has no
// reason of its own to rely on any of those devices: it dials none of them
// and passes none of the certificates on to B, while B still joins A's
// project over the link.
#include "CommandApi.h"
#include "Daemon.h"
#include "GeneratedTrees.h"
#include "Namespaces.h"
#include "Nodes.h"
#include "Support/ChildApplication.h"

#include "Wemba/Cryptography/PrivateKey.h"
#include "Wemba/Networking/Broadcaster.h"
#include "Wemba/Networking/NameService.h"
#include "Wemba/Networking/PeerCertificate.h"
#include "Wemba/Networking/PunchingService.h"
#include "Wemba/Networking/RPC/ProtocolFilter.h"
#include "Wemba/Serialization/BloomFilter.h"
#include "Wemba/Serialization/ModelToBix.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QUdpSocket>

#include <csignal>
#include <cstdio>
#include <functional>

namespace DaemonBroadcastStrangerTestLocal {

namespace {

using DaemonSupport::Answer;
using DaemonSupport::Namespaces;
using GeneratedTrees::pollFor;

const QString apiPassword = QStringLiteral("broadcast stranger pw");
// The segment of A and B, and the stranger's segment, which only A reaches.
const QString addressA = QStringLiteral("192.0.2.1/24");
const QString addressB = QStringLiteral("192.0.2.2/24");
const QString addressAtStranger = QStringLiteral("198.51.100.1/24");
const QString strangerHost = QStringLiteral("198.51.100.3");
const QString strangerBroadcast = QStringLiteral("198.51.100.255");
constexpr int announcements = 300;
constexpr int announcementsPerSecond = 50;
// How long after its last announcement S goes on counting the connections
// made to it, at the least.
constexpr int windowMs = 30000;
constexpr int stepTimeoutMs = 120000;
constexpr int joinTimeoutMs = 300000;

// Runs the event loop for up to the time, or until the condition holds.
bool pumpFor(const std::function<bool()>& condition, qint64 ms)
{
    QElapsedTimer elapsed;
    elapsed.start();
    while (!condition()) {
        if (elapsed.elapsed() >= ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// The stranger: listens on its host, then broadcasts <count> announcements,
// <per second> a second, each of a certificate of a new key naming
// tcp://<host>:<its port>; even ones offer every procedure there is (a
// protocol filter with every bit set), odd ones the name and punching
// services. Then it goes on listening until it is ended, at most <seconds>.
//   args: <broadcast address> <host> <count> <per second> <seconds>
//   prints "key <base64url>" for each certificate, "sent <n>" once all went
//   out, and "accepted <n> from <address>" at every connection made to it.
TEST_CHILD(broadcastStranger)
{
    TestSupport::ChildApplication application("broadcastStranger");
    const QHostAddress broadcast(args.value(0));
    const QHostAddress host(args.value(1));
    const int count = args.value(2).toInt();
    const int perSecond = args.value(3).toInt();
    const int seconds = args.value(4).toInt();
    if (broadcast.isNull() || host.isNull() || count <= 0 || perSecond <= 0)
        return 2;

    QTcpServer trap;
    if (!trap.listen(host, 0))
        return 3;
    int accepted = 0;
    QObject::connect(&trap, &QTcpServer::newConnection, [&] {
        while (QTcpSocket* socket = trap.nextPendingConnection()) {
            std::printf("accepted %d from %s\n", ++accepted, qPrintable(socket->peerAddress().toString()));
            std::fflush(stdout);
            socket->abort();
            socket->deleteLater();
        }
    });
    const QString trapAddress = QStringLiteral("tcp://%1:%2").arg(host.toString()).arg(trap.serverPort());

    RPC::ProcedureIds named = NameService::identifiers();
    for (const auto& identifier : PunchingService::identifiers())
        named.insert(identifier);
    const QByteArray offers[] = {RPC::Protocol::Filter(BloomFilter(1, QByteArray(64, char(0xff)))).serialize(),
                                 RPC::Protocol::Filter(named, 0.001).serialize()};

    Set<QString> addresses;
    addresses.insert(trapAddress);
    QUdpSocket socket;
    QElapsedTimer elapsed;
    elapsed.start();
    int sent = 0;
    for (int i = 0; i < count; ++i) {
        // The i-th announcement leaves at i / perSecond seconds; the trap
        // accepts meanwhile.
        const qint64 due = qint64(i) * 1000 / perSecond;
        pumpFor([&] { return elapsed.elapsed() >= due; }, due + 1000);
        const PrivateKey key = PrivateKey::random();
        PeerCertificate certificate;
        certificate.encodedPeerKey(key.publicKey().encode())
            .freshness(QDateTime::currentDateTimeUtc().addSecs(-10))
            .encodedProtocols(offers[i % 2])
            .encodedAddresses(addresses);
        certificate.sign(key);
        const QByteArray datagram = Broadcaster::announcePrefix() + ModelToBix::convert(certificate, false);
        if (socket.writeDatagram(datagram, broadcast, Broadcaster::port) == datagram.size())
            ++sent;
        std::printf("key %s\n", qPrintable(PeerKey(key.publicKey()).encodeBase64()));
    }
    std::printf("sent %d\n", sent);
    std::fflush(stdout);
    pumpFor([] { return false; }, qint64(seconds) * 1000);
    return 0;
}

// Files of pseudo-random bytes.
void writeTree(const QString& root, int files, int bytes)
{
    quint32 state = 4711;
    for (int f = 0; f < files; ++f) {
        QByteArray data(bytes, Qt::Uninitialized);
        for (int i = 0; i < bytes; ++i) {
            state = state * 1103515245u + 12345u;
            data[i] = char(state >> 24);
        }
        const QString path = QStringLiteral("%1/dir-%2/file-%3.bin").arg(root).arg(f % 2).arg(f);
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(data), data.size());
    }
}

// The keys of the certificates in a daemon's peer cache.
QSet<QString> cachedKeys(const QString& jail)
{
    QSet<QString> keys;
    for (const QString& file : QDir(jail + "/peers").entryList({QStringLiteral("*.PeerCertificate")}, QDir::Files))
        keys.insert(file.section('.', 0, 0));
    return keys;
}

class DaemonBroadcastStrangerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const QString reason = Namespaces::unavailableReason();
        if (!reason.isEmpty() || !DaemonSupport::namespacesAvailable())
            GTEST_SKIP() << (reason.isEmpty() ? QStringLiteral("needs unshare(1) for network namespaces") : reason)
                                .toStdString();
        if (QStandardPaths::findExecutable("curl").isEmpty())
            GTEST_SKIP() << "needs curl";
        ASSERT_TRUE(_dir.isValid());
        for (const QString& name : {QStringLiteral("a"), QStringLiteral("b")})
            DaemonSupport::configureJail(_nodes.jail(name), {{"CommandServer/Enabled", true},
                                                             {"CommandServer/password", apiPassword},
                                                             {"CommandServer/Port", port(name)}});
    }
    void TearDown() override { _nodes.stopAll(); }

    static quint16 port(const QString& name) { return name == "a" ? 18593 : 18594; }
    DaemonSupport::Node& node(const QString& name) { return _nodes.node(name); }

    void start(const QString& name, const QStringList& wrapper, const QMap<QString, QString>& environment = {})
    {
        ASSERT_TRUE(_nodes.start(name, wrapper, environment, stepTimeoutMs)) << node(name).log().toStdString();
        ASSERT_TRUE(pollFor([&] { return api.call(name, "GET", "/about").status == 200; }, stepTimeoutMs));
    }

    // The keys with a certificate the daemon holds, from its command API.
    QSet<QString> heldKeys(const QString& name, const QString& query = QString())
    {
        const Answer answer = api.call(name, "GET", "/network/peers" + query);
        EXPECT_EQ(answer.status, 200) << answer.body.toStdString();
        QSet<QString> keys;
        for (const QJsonValue& key : answer.json().array())
            keys.insert(key.toString());
        return keys;
    }

    // A's project holding a small tree, and B's jail holding A's invitation
    // to it; each started once, apart on loopback, and stopped. The uuid.
    QString plantInvitation()
    {
        start("a", DaemonSupport::loopbackNamespace());
        if (HasFailure())
            return {};
        const Answer created = api.call("a", "POST", "/projects", R"({"name":"lan"})");
        EXPECT_EQ(created.status, 201) << created.body.toStdString();
        const QString uuid = created.json().object().value("uuid").toString();
        _nodes.stop("a");
        start("b", DaemonSupport::loopbackNamespace());
        _nodes.stop("b");
        if (HasFailure())
            return {};
        const QString tree = _dir.filePath("tree");
        writeTree(tree, 4, 64 * 1024);
        EXPECT_FALSE(DaemonSupport::jailTool({"commit", _nodes.jail("a"), uuid, tree}).isEmpty());
        EXPECT_EQ(DaemonSupport::jailTool({"invite", _nodes.jail("a"), uuid, _keys["b"], "Participant",
                                           _nodes.jail("b")})
                      .size(),
                  43);
        return HasFailure() ? QString() : uuid;
    }

    QTemporaryDir _dir;
    DaemonSupport::Nodes _nodes{_dir.path()};
    const QMap<QString, QString>& _keys = _nodes.peerKeys();
    DaemonSupport::CommandApi api{apiPassword, _dir.path(), [this](const QString& name) {
                                      return DaemonSupport::CommandApi::Place{pid_t(node(name).daemon.pid()),
                                                                              port(name)};
                                  }};
    Namespaces namespaces;
};

} // namespace

TEST_F(DaemonBroadcastStrangerTest, BroadcastCertificatesAreNeitherDialledNorPassedOnAndTheJoinGoesOn)
{
    const QString uuid = plantInvitation();
    ASSERT_FALSE(uuid.isEmpty());
    const QString keyA = _keys["a"];
    const QString keyB = _keys["b"];
    // They have never met.
    ASSERT_FALSE(cachedKeys(_nodes.jail("a")).contains(keyB));
    ASSERT_FALSE(cachedKeys(_nodes.jail("b")).contains(keyA));

    if (!namespaces.add({"la", "lb", "ls"}) || !namespaces.link("la", addressA, "lb", addressB) ||
        !namespaces.link("la", addressAtStranger, "ls", strangerHost + "/24"))
        GTEST_SKIP() << "could not make the namespaces: " << namespaces.failure().toStdString();
    // B keeps A connected (the test hook leases it), so that A counts B as
    // a peer of the exchange, to which it passes on what it relies on. B
    // learns A's address from A's announcements alone.
    start("a", namespaces.wrapper("la"));
    start("b", namespaces.wrapper("lb"), {{"PYLVAN_TEST_PEERS", keyA}});
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(pollFor(
        [&] { return node("b").log().contains(QString("Test hook: \"%1\" answered over").arg(keyA).toUtf8()); },
        stepTimeoutMs))
        << "B:\n"
        << node("b").log().right(10000).toStdString() << "\nA:\n"
        << node("a").log().right(10000).toStdString();
    ASSERT_TRUE(pollFor([&] { return api.stateOf("b", uuid) == "Idle"; }, stepTimeoutMs))
        << node("b").log().right(10000).toStdString();

    TestSupport::ChildProcess stranger(
        "broadcastStranger", {strangerBroadcast, strangerHost, QString::number(announcements),
                              QString::number(announcementsPerSecond), QString::number(joinTimeoutMs / 1000 + 600)});
    stranger.setWrapper(namespaces.wrapper("ls"));
    stranger.start();
    ASSERT_TRUE(pollFor([&] { return stranger.currentOut().contains("sent "); }, stepTimeoutMs))
        << stranger.currentOut().right(2000).toStdString() << stranger.currentErr().toStdString();
    QElapsedTimer sinceSent;
    sinceSent.start();
    QSet<QString> strangers;
    for (const QByteArray& line : stranger.currentOut().split('\n')) {
        if (line.startsWith("key "))
            strangers.insert(QString::fromLatin1(line.mid(4)));
    }
    ASSERT_EQ(strangers.size(), announcements);
    ASSERT_TRUE(stranger.currentOut().contains(QByteArray("sent ") + QByteArray::number(announcements)))
        << stranger.currentOut().right(2000).toStdString();

    // B joins A's project while A holds the stranger's certificates.
    const Answer accepted = api.call("b", "PUT", "/projects/" + uuid + "/state", R"({"state":"accept"})");
    ASSERT_EQ(accepted.status, 204) << accepted.body.toStdString();
    const bool joined = pollFor(
        [&] {
            const QJsonArray ofA = api.headsOf("a", uuid);
            return ofA.size() == 1 && api.stateOf("b", uuid) == "Active" && api.headsOf("b", uuid) == ofA &&
                   api.downloadsDone("b", uuid);
        },
        joinTimeoutMs);
    EXPECT_TRUE(joined) << api.stateOf("b", uuid).toStdString() << "\nB:\n"
                        << node("b").log().right(20000).toStdString() << "\nA:\n"
                        << node("a").log().right(20000).toStdString();

    // A had every chance to dial: the window runs on past the join.
    QThread::msleep(static_cast<unsigned long>(qMax<qint64>(0, windowMs - sinceSent.elapsed())));
    const QSet<QString> onA = heldKeys("a");
    const QSet<QString> onB = heldKeys("b");
    const QSet<QString> busyOnA = heldKeys("a", "?state=connecting") + heldKeys("a", "?state=connected");
    const int heard = QSet<QString>(onA).intersect(strangers).size();
    std::printf("A holds %d of the stranger's %d keys\n", heard, announcements);
    // A heard the stranger (it stores every valid certificate it hears).
    EXPECT_GT(heard, 0) << "A holds none of the stranger's keys";
    EXPECT_TRUE(QSet<QString>(busyOnA).intersect(strangers).isEmpty()) << "A connects to the stranger's keys";
    EXPECT_FALSE(stranger.currentOut().contains("accepted")) << stranger.currentOut().right(2000).toStdString();
    // B found A by broadcast, and got none of the stranger's keys from it.
    EXPECT_TRUE(onB.contains(keyA));
    EXPECT_TRUE(QSet<QString>(onB).intersect(strangers).isEmpty())
        << QSet<QString>(onB).intersect(strangers).size() << " of the stranger's keys on B";

    stranger.kill(SIGKILL);
    stranger.wait(30000);
    _nodes.stopAll();
    EXPECT_TRUE(cachedKeys(_nodes.jail("b")).intersect(strangers).isEmpty());
    EXPECT_TRUE(cachedKeys(_nodes.jail("b")).contains(keyA));
}

} // namespace DaemonBroadcastStrangerTestLocal
