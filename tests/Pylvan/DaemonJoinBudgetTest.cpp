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
#include "Daemon.h"

#include "CommandServer/DaemonShell.h"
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
#include <QThread>

#include <functional>
#include <memory>

namespace DaemonJoinBudgetTestLocal {

namespace {

using DaemonSupport::Node;

const QString apiPassword = QStringLiteral("join budget pw");
constexpr quint16 portA = 18561;
constexpr quint16 portB = 18562;
// A start, a command or the strangers' set-up on a loaded machine.
constexpr int stepTimeoutMs = 120000;
// The join alone takes seconds; behind the strangers it took minutes (their
// 16 MiB frames arrive in over three minutes each).
constexpr int joinTimeoutMs = 120000;

bool pollUntil(const std::function<bool()>& condition, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QThread::msleep(100);
    }
    return true;
}

// A process that holds a network namespace whose loopback interface is up.
class Namespace {
public:
    bool start()
    {
        const QStringList wrapper = DaemonSupport::loopbackNamespace();
        _process.start(wrapper.first(), wrapper.mid(1) + QStringList{QStringLiteral("sleep"), QStringLiteral("900")});
        if (!_process.waitForStarted(10000))
            return false;
        return pollUntil(
            [&] {
                QFile comm(QStringLiteral("/proc/%1/comm").arg(_process.processId()));
                return comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == "sleep";
            },
            10000);
    }
    ~Namespace()
    {
        _process.kill();
        _process.waitForFinished(10000);
    }
    pid_t pid() const { return pid_t(_process.processId()); }

private:
    QProcess _process;
};

struct Answer {
    int status = 0;
    QByteArray body;
    QJsonDocument json() const { return QJsonDocument::fromJson(body); }
};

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
    void TearDown() override
    {
        for (const QString& name : QStringList(_nodes.keys()))
            stop(name);
    }

    QString jail(const QString& name) const { return _dir.filePath(name); }
    static quint16 port(const QString& name) { return name == "a" ? portA : portB; }
    Node& node(const QString& name) { return *_nodes[name]; }

    // Starts the daemon in the namespace, connected to the peer the test
    // hook names when one is given.
    void start(const QString& name, const QString& testPeer = QString())
    {
        auto started = std::make_shared<Node>(jail(name));
        started->daemon.joinNamespaceOf(_namespace.pid());
        if (!testPeer.isEmpty())
            started->daemon.setEnvironment("PYLVAN_TEST_PEERS", testPeer);
        _nodes[name] = started;
        ASSERT_TRUE(started->startUp(stepTimeoutMs)) << started->log().toStdString();
        _keys[name] = started->key();
        ASSERT_TRUE(pollUntil([&] { return call(name, "GET", "/about").status == 200; }, stepTimeoutMs));
    }
    void stop(const QString& name)
    {
        if (!_nodes.contains(name))
            return;
        DaemonSupport::expectCleanEnd(_nodes[name]->stop());
        _nodes.remove(name);
    }

    Answer call(const QString& name, const QString& method, const QString& target, const QByteArray& body = {})
    {
        const QString stem = _dir.filePath(QStringLiteral("call-%1").arg(++_calls));
        QString data;
        if (!body.isNull()) {
            QFile file(stem + ".body");
            EXPECT_TRUE(file.open(QIODevice::WriteOnly) && file.write(body) == body.size());
            data = QStringLiteral("-H 'Content-Type: application/json' --data-binary '@%1.body' ").arg(stem);
        }
        const ApiTest::ShellResult result = ApiTest::shellIn(
            _namespace.pid(), QStringLiteral("curl -s -m 60 -u 'admin:%1' -X %2 %3-o '%4.answer' -w '%{http_code}' "
                                             "'http://127.0.0.1:%5%6'")
                                  .arg(apiPassword, method, data, stem)
                                  .arg(port(name))
                                  .arg(target));
        Answer answer;
        answer.status = result.out.trimmed().toInt();
        QFile file(stem + ".answer");
        if (file.open(QIODevice::ReadOnly))
            answer.body = file.readAll();
        return answer;
    }
    QString stateOf(const QString& name, const QString& uuid)
    {
        const Answer answer = call(name, "GET", "/projects/" + uuid + "/state");
        return answer.status == 200 ? answer.json().object().value("state").toString() : QString();
    }
    QJsonArray headsOf(const QString& name, const QString& uuid)
    {
        const Answer answer = call(name, "GET", "/projects/" + uuid);
        return answer.status == 200 ? answer.json().object().value("head_versions").toArray() : QJsonArray();
    }
    bool downloadsDone(const QString& name, const QString& uuid)
    {
        const Answer answer = call(name, "GET", "/projects/" + uuid + "/downloads");
        return answer.status == 200 && answer.json().object().value("downloads").toArray().isEmpty();
    }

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
        const Answer created = call("a", "POST", "/projects", R"({"name":"join budget"})");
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
    Namespace _namespace;
    QMap<QString, std::shared_ptr<Node>> _nodes;
    QMap<QString, QString> _keys;
    int _calls = 0;
};

} // namespace

TEST_F(DaemonJoinBudgetTest, StrangersHoldingTheirPartOfTheBudgetDoNotDelayAJoinWithoutARealm)
{
    const QString uuid = plantInvitation();
    ASSERT_FALSE(uuid.isEmpty());
    start("a", _keys["b"]);
    start("b", _keys["a"]);
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(pollUntil([&] { return stateOf("b", uuid) == "Idle"; }, stepTimeoutMs))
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
    strangers.setWrapper({"nsenter", QStringLiteral("--net=/proc/%1/ns/net").arg(_namespace.pid()), "--"});
    strangers.start();
    ASSERT_TRUE(pumpUntil([&] { return strangers.currentOut().contains("sent"); }, stepTimeoutMs))
        << strangers.currentErr().toStdString();
    // Strangers wait for their part of the budget: every part of it is held.
    ASSERT_TRUE(pollUntil([&] { return node("b").log().contains("(\"a stranger\") waits for the receive budget"); },
                          stepTimeoutMs))
        << node("b").log().right(6000).toStdString();

    QElapsedTimer joining;
    joining.start();
    const Answer accepted = call("b", "PUT", "/projects/" + uuid + "/state", R"({"state":"accept"})");
    ASSERT_EQ(accepted.status, 204) << accepted.body.toStdString();
    const bool joined = pollUntil(
        [&] {
            const QJsonArray ofA = headsOf("a", uuid);
            return ofA.size() == 1 && stateOf("b", uuid) == "Active" && headsOf("b", uuid) == ofA &&
                   downloadsDone("b", uuid);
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
    EXPECT_TRUE(joined) << stateOf("b", uuid).toStdString() << "\n" << log.right(20000).toStdString();
    // The inviter's frames never waited as a stranger's.
    for (const QByteArray& line : log.split('\n')) {
        EXPECT_FALSE(line.contains(inviterAsStranger) && line.contains("(\"a stranger\")")) << line.toStdString();
    }
}

} // namespace DaemonJoinBudgetTestLocal
