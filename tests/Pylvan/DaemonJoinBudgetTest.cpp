// A device joining a project without a realm, while strangers hold every part
// of its receive budget that strangers may hold: 32 connections with keys of
// their own announce frames of about 1 MiB and trickle them a byte every
// 10 s (the strangers' free shares, and a queue behind them), and 2 announce
// frames of 16 MiB and send them just faster than the strangers' lease asks
// (the strangers' part of the pool, for over three minutes each). The
// invitation is planted by the jail tool and the two daemons are connected
// by the test hook before the accept, so the inviter's connection is already
// open when its device becomes one the join downloads from. The join of a
// 16 MiB tree then converges within a minute or two on a loaded machine,
// where it waited behind the strangers for their frames while the inviter
// counted as a stranger. Every socket stays in a namespace of the test's own.
#include "CommandApi.h"
#include "Daemon.h"
#include "GeneratedTrees.h"
#include "NamespaceHolder.h"
#include "Nodes.h"

#include "Wemba/Cryptography/Cryptography.h"
#include "Wemba/Networking/Support/EventLoop.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <functional>
#include <memory>

namespace DaemonJoinBudgetTestLocal {

namespace {

using DaemonSupport::Answer;
using DaemonSupport::Node;

const QString apiPassword = QStringLiteral("join budget pw");
constexpr quint16 portA = 18561;
constexpr quint16 portB = 18562;
// A start, a command or the strangers' set-up on a loaded machine.
constexpr int stepTimeoutMs = 120000;
// The join alone takes seconds; behind the strangers it took minutes (their
// 16 MiB frames arrive in over three minutes each).
constexpr int joinTimeoutMs = 120000;

// Whether the condition held within the milliseconds, checked every 100 ms.
bool pollUntil(const std::function<bool()>& condition, int timeoutMs)
{
    return GeneratedTrees::pollFor(condition, timeoutMs, 100);
}

// Files of pseudo-random bytes (so nothing shrinks them), 16 MiB in all.
void writeTree(const QString& root)
{
    for (int i = 0; i < 8; ++i) {
        QByteArray data(2 * 1024 * 1024, Qt::Uninitialized);
        quint32 state = quint32(i + 1) * 2654435761u;
        for (char& c : data) {
            state = state * 1664525u + 1013904223u;
            c = char(state >> 24);
        }
        const QString path = QStringLiteral("%1/part%2/file%3.bin").arg(root).arg(i % 2).arg(i);
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.write(data) == data.size()) << path.toStdString();
    }
}

class DaemonJoinBudgetTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!DaemonSupport::namespacesAvailable())
            GTEST_SKIP() << "needs root, unshare(1) and nsenter(1): the strangers stay inside a namespace of their own";
        for (const char* tool : {"curl", "sleep"}) {
            if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
                GTEST_SKIP() << "needs " << tool;
        }
        Cryptography::init();
        ASSERT_TRUE(_dir.isValid());
        ASSERT_TRUE(_namespace.start());
        for (const QString& name : {QStringLiteral("a"), QStringLiteral("b")})
            DaemonSupport::configureJail(jail(name), {{"CommandServer/Enabled", true},
                                                      {"CommandServer/password", apiPassword},
                                                      {"CommandServer/Port", port(name)},
                                                      {"Peer/BroadCaster", false}});
    }
    void TearDown() override { _nodes.stopAll(); }

    QString jail(const QString& name) const { return _nodes.jail(name); }
    static quint16 port(const QString& name) { return name == "a" ? portA : portB; }
    Node& node(const QString& name) { return _nodes.node(name); }

    // Starts the daemon in the namespace, connected to the peer the test
    // hook names when one is given.
    void start(const QString& name, const QString& testPeer = QString())
    {
        QMap<QString, QString> environment;
        if (!testPeer.isEmpty())
            environment.insert("PYLVAN_TEST_PEERS", testPeer);
        const QStringList inNamespace = DaemonSupport::networkNamespaceOf(_namespace.pid());
        ASSERT_TRUE(_nodes.start(name, inNamespace, environment, stepTimeoutMs)) << node(name).log().toStdString();
        ASSERT_TRUE(pollUntil([&] { return api.call(name, "GET", "/about").status == 200; }, stepTimeoutMs));
    }
    void stop(const QString& name) { _nodes.stop(name); }

    // The jail tool's one output line of a command that must succeed.
    static QString jailTool(const QStringList& arguments)
    {
        QProcess process;
        process.start(QStringLiteral(PYLVAN_JAIL_TOOL), arguments);
        const bool finished = process.waitForFinished(stepTimeoutMs);
        EXPECT_TRUE(finished && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0)
            << arguments.join(' ').toStdString() << "\n"
            << process.readAllStandardError().toStdString();
        return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
    }

    // A's project holding the tree, and B's jail holding A's invitation to
    // it; both stopped, each holding the other's certificate. The uuid.
    QString plantInvitation()
    {
        start("a");
        start("b");
        if (HasFailure())
            return {};
        const Answer created = api.call("a", "POST", "/projects", R"({"name":"join budget"})");
        EXPECT_EQ(created.status, 201) << created.body.toStdString();
        const QString uuid = created.json().object().value("uuid").toString();
        stop("a");
        stop("b");
        for (const auto& [from, to] : {std::pair<QString, QString>{"a", "b"}, {"b", "a"}}) {
            const QString file = "/peers/" + _keys[from] + ".PeerCertificate";
            QDir().mkpath(jail(to) + "/peers");
            QFile::remove(jail(to) + file);
            EXPECT_TRUE(QFile::copy(jail(from) + file, jail(to) + file)) << file.toStdString();
        }
        const QString tree = _dir.filePath("tree");
        writeTree(tree);
        EXPECT_FALSE(jailTool({"commit", jail("a"), uuid, tree}).isEmpty());
        EXPECT_EQ(jailTool({"invite", jail("a"), uuid, _keys["b"], "Participant", jail("b")}).size(), 43);
        return HasFailure() ? QString() : uuid;
    }

    QTemporaryDir _dir;
    DaemonSupport::NamespaceHolder _namespace;
    DaemonSupport::CommandApi api{apiPassword, _dir.path(), [this](const QString& name) {
                                      return DaemonSupport::CommandApi::Place{_namespace.pid(), port(name)};
                                  }};
    DaemonSupport::Nodes _nodes{_dir.path()};
    const QMap<QString, QString>& _keys = _nodes.peerKeys();
};

} // namespace

TEST_F(DaemonJoinBudgetTest, StrangersHoldingTheirPartOfTheBudgetDoNotDelayAJoinWithoutARealm)
{
    const QString uuid = plantInvitation();
    ASSERT_FALSE(uuid.isEmpty());
    start("a", _keys["b"]);
    start("b", _keys["a"]);
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(pollUntil([&] { return api.stateOf("b", uuid) == "Idle"; }, stepTimeoutMs))
        << node("b").log().right(6000).toStdString();
    ASSERT_TRUE(pollUntil(
        [&] { return node("b").log().contains(("Test hook: connected to \"" + _keys["a"] + "\"").toUtf8()); },
        stepTimeoutMs))
        << node("b").log().right(6000).toStdString();
    const quint16 tcpPort = DaemonSupport::loggedPort(node("b").log(), "TCP Listener enabled on port ");
    ASSERT_NE(tcpPort, 0);

    // The raw-frame strangers of the hostile frames test: 32 frames of about
    // 1 MiB a byte every 10 s, 2 of 16 MiB at 80 KiB/s (the lease asks 64).
    TestSupport::ChildProcess strangers("poolHoldingSessions", {_keys["b"], QString::number(tcpPort),
                                                                QStringLiteral("32"), QStringLiteral("2"),
                                                                QString::number(80 * 1024)});
    strangers.setWrapper(DaemonSupport::networkNamespaceOf(_namespace.pid()));
    strangers.start();
    ASSERT_TRUE(pumpUntil([&] { return strangers.currentOut().contains("sent"); }, stepTimeoutMs))
        << strangers.currentErr().toStdString();
    // Strangers wait for their part of the budget: every part of it is held.
    ASSERT_TRUE(pollUntil([&] { return node("b").log().contains("(\"a stranger\") waits for the receive budget"); },
                          stepTimeoutMs))
        << node("b").log().right(6000).toStdString();

    QElapsedTimer joining;
    joining.start();
    const Answer accepted = api.call("b", "PUT", "/projects/" + uuid + "/state", R"({"state":"accept"})");
    ASSERT_EQ(accepted.status, 204) << accepted.body.toStdString();
    const bool joined = pollUntil(
        [&] {
            const QJsonArray ofA = api.headsOf("a", uuid);
            return ofA.size() == 1 && api.stateOf("b", uuid) == "Active" && api.headsOf("b", uuid) == ofA &&
                   api.downloadsDone("b", uuid);
        },
        joinTimeoutMs);
    const qint64 ms = joining.elapsed();
    strangers.kill(SIGKILL);
    const TestSupport::ChildResult held = strangers.wait(60000);
    const QByteArray opens = held.out.mid(held.out.lastIndexOf("open ")).trimmed();
    RecordProperty("join_ms", QString::number(ms).toStdString());
    std::printf("joined in %lld ms beside the strangers (%s)\n", static_cast<long long>(ms), opens.constData());
    const QByteArray log = node("b").log();
    // The log names a peer by the first characters of its key.
    const QByteArray inviterAsStranger = ("Receiving from \"" + _keys["a"].left(8) + "\" at").toUtf8();
    EXPECT_TRUE(joined) << api.stateOf("b", uuid).toStdString() << "\n" << log.right(20000).toStdString();
    // The inviter's frames never waited as a stranger's.
    for (const QByteArray& line : log.split('\n')) {
        EXPECT_FALSE(line.contains(inviterAsStranger) && line.contains("(\"a stranger\")")) << line.toStdString();
    }
}

} // namespace DaemonJoinBudgetTestLocal
