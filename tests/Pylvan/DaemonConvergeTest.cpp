// Two real daemons in one loopback-only network namespace converge on a
// project, driven through their command APIs: in a realm (the stand-in realm
// server beside them) the inviter's member route, the pushed invitation, the
// invitee's accept, the join and the download of a 100 MiB tree, then a 1 %
// change made while both were stopped; without a realm the same with an
// invitation planted by the jail tool, and a restart with the peers named
// in the test hook. Every socket of both daemons stays on loopback.
#include "Daemon.h"
#include "RealmStandIn.h"
#include "Sockets.h"

#include "Pylvan/CommandServer/DaemonShell.h"
#include "Wemba/Cryptography/Cryptography.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <functional>
#include <memory>

namespace DaemonConvergeTestLocal {

namespace {

using DaemonSupport::Node;

const QString convergeApiPassword = QStringLiteral("converge pw");
// Seeds of the generated tree and of its 1 % change; any fixed values do.
const QString convergeTreeSeed = QStringLiteral("converge");
const QString convergeChangeSeed = QStringLiteral("converge-change");
// How long a join or a pull of the tree may take on a loaded machine with a
// sanitized build.
constexpr int convergeTimeoutMs = 15 * 60 * 1000;

bool convergePollFor(const std::function<bool()>& condition, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QThread::msleep(200);
    }
    return true;
}

// The directory of gen.py and mutate.py: PYLVAN_BENCH_DATA, or the shared
// data directory beside the source tree.
QString benchDataDirectory()
{
    const QByteArray data = qgetenv("PYLVAN_BENCH_DATA");
    return data.isEmpty() ? QStringLiteral(PYLVAN_SOURCE_DIR "/../shared/bench-data") : QString::fromLocal8Bit(data);
}

struct ProgramResult {
    int exitCode = -1;
    QString out;
    QString err;
};

ProgramResult runProgram(const QString& program, const QStringList& arguments, int timeoutMs = 600000)
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("HOME", QDir::tempPath());
    environment.insert("ASAN_OPTIONS", "detect_leaks=0");
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    ProgramResult result;
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished();
        result.err = QStringLiteral("did not finish in time");
        return result;
    }
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = QString::fromUtf8(process.readAllStandardOutput()).trimmed();
    result.err += QString::fromUtf8(process.readAllStandardError());
    return result;
}

// The jail tool's one output line of a command that must succeed.
QString jailTool(const QStringList& arguments)
{
    const ProgramResult result = runProgram(QStringLiteral(PYLVAN_JAIL_TOOL), arguments);
    EXPECT_EQ(result.exitCode, 0) << arguments.join(' ').toStdString() << "\n" << result.err.toStdString();
    return result.out;
}

// A command API answer: the HTTP status (0 when curl failed) and the body.
struct Answer {
    int status = 0;
    QByteArray body;
    QJsonDocument json() const { return QJsonDocument::fromJson(body); }
};

class DaemonConvergeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const QString reason = DaemonSupport::RealmStandIn::unavailableReason();
        if (!reason.isEmpty())
            GTEST_SKIP() << reason.toStdString();
        for (const char* tool : {"curl", "python3", "diff"}) {
            if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
                GTEST_SKIP() << "needs " << tool;
        }
        if (!QFileInfo::exists(benchDataDirectory() + "/gen.py") || !QFileInfo::exists(benchDataDirectory() + "/mutate.py"))
            GTEST_SKIP() << "needs gen.py and mutate.py in " << benchDataDirectory().toStdString()
                         << " (set PYLVAN_BENCH_DATA)";
        Cryptography::init();
        ASSERT_TRUE(_dir.isValid());
        ASSERT_TRUE(realm.start(_dir.filePath("realm"))) << realm.output().toStdString();
        for (const QString& name : {QStringLiteral("a"), QStringLiteral("b")})
            DaemonSupport::configureJail(jail(name), {{"CommandServer/Enabled", true},
                                                      {"CommandServer/password", convergeApiPassword},
                                                      {"CommandServer/Port", port(name)},
                                                      {"Peer/BroadCaster", false}});
        _clock.start();
    }
    void TearDown() override
    {
        for (const QString& name : QStringList(_nodes.keys()))
            stop(name);
        realm.stop();
    }

    QString jail(const QString& name) const { return _dir.filePath(name); }
    static quint16 port(const QString& name) { return name == "a" ? 18543 : 18544; }
    QString path(const QString& name) const { return _dir.filePath(name); }
    Node& node(const QString& name) { return *_nodes[name]; }

    // Starts the daemon of the jail in the stand-in's namespace, with the
    // environment given (the test hook's peers).
    void start(const QString& name, const QMap<QString, QString>& environment = {})
    {
        auto started = std::make_shared<Node>(jail(name));
        for (auto it = environment.begin(); it != environment.end(); ++it)
            started->daemon.setEnvironment(it.key(), it.value());
        started->daemon.joinNamespaceOf(realm.pid());
        _nodes[name] = started;
        ASSERT_TRUE(started->startUp(120000)) << started->log().toStdString();
        _keys[name] = started->key();
    }
    // Stops it and expects a clean end; its sockets were checked before.
    void stop(const QString& name)
    {
        if (!_nodes.contains(name))
            return;
        expectLoopbackOnly(name);
        DaemonSupport::expectCleanEnd(_nodes[name]->stop());
        _nodes.remove(name);
    }
    void stopBoth()
    {
        stop("a");
        stop("b");
    }

    // Every socket of the running daemon is on loopback (or unbound).
    void expectLoopbackOnly(const QString& name)
    {
        const QList<DaemonSupport::Socket> sockets = DaemonSupport::socketsOf(_nodes[name]->daemon.pid());
        for (const DaemonSupport::Socket& socket : sockets) {
            EXPECT_TRUE(DaemonSupport::isLoopbackOrUnset(socket.local) && DaemonSupport::isLoopbackOrUnset(socket.remote))
                << name.toStdString() << ":\n"
                << DaemonSupport::describe(sockets).toStdString();
        }
    }

    // Each daemon's certificate in the other's peer cache, as if they had
    // met before: both stopped, both started once.
    void meet()
    {
        for (const auto& [from, to] : {std::pair<QString, QString>{"a", "b"}, {"b", "a"}}) {
            const QString file = "/peers/" + _keys[from] + ".PeerCertificate";
            ASSERT_TRUE(QFileInfo::exists(jail(from) + file)) << file.toStdString();
            QDir().mkpath(jail(to) + "/peers");
            QFile::remove(jail(to) + file);
            ASSERT_TRUE(QFile::copy(jail(from) + file, jail(to) + file));
        }
    }

    // A command API call on the daemon, with curl in the namespace.
    Answer call(const QString& name, const QString& method, const QString& target, const QByteArray& body = {})
    {
        const QString stem = path(QStringLiteral("call-%1").arg(++_calls));
        QString data;
        if (!body.isNull()) {
            QFile file(stem + ".body");
            EXPECT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(body);
            data = QStringLiteral("-H 'Content-Type: application/json' --data-binary '@%1.body' ").arg(stem);
        }
        const ApiTest::ShellResult result = ApiTest::shellIn(
            realm.pid(), QStringLiteral("curl -s -m 60 -u 'admin:%1' -X %2 %3-o '%4.answer' -w '%{http_code}' "
                                        "'http://127.0.0.1:%5%6'")
                             .arg(convergeApiPassword, method, data, stem)
                             .arg(port(name))
                             .arg(target));
        Answer answer;
        answer.status = result.out.trimmed().toInt();
        QFile file(stem + ".answer");
        if (file.open(QIODevice::ReadOnly))
            answer.body = file.readAll();
        return answer;
    }
    QJsonObject object(const QString& name, const QString& target)
    {
        const Answer answer = call(name, "GET", target);
        EXPECT_EQ(answer.status, 200) << target.toStdString() << " " << answer.body.toStdString();
        return answer.json().object();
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
    QJsonArray projectsOf(const QString& name) { return call(name, "GET", "/projects").json().array(); }

    void registerAtRealm(const QString& name)
    {
        const QByteArray body = QJsonDocument(QJsonObject{{"realm_key", realm.key()},
                                                          {"peer_certificate", realm.certificate()}})
                                    .toJson(QJsonDocument::Compact);
        const Answer answer = call(name, "PUT", "/realm/register", body);
        ASSERT_EQ(answer.status, 200) << answer.body.toStdString() << node(name).log().toStdString();
        EXPECT_TRUE(realm.waitForCalls("RegisterPersistentPeer", _keys[name], 1)) << realm.output().toStdString();
    }

    void generateTree(const QString& tree, const QString& size)
    {
        const ProgramResult result =
            runProgram("python3", {benchDataDirectory() + "/gen.py", convergeTreeSeed, tree, size});
        ASSERT_EQ(result.exitCode, 0) << result.err.toStdString();
    }
    void changeTree(const QString& tree, const QString& percent)
    {
        const ProgramResult result =
            runProgram("python3", {benchDataDirectory() + "/mutate.py", convergeChangeSeed, tree, percent});
        ASSERT_EQ(result.exitCode, 0) << result.err.toStdString();
    }

    // B's project, once accepted through its command API, goes through
    // Joining to Active; the states it showed on the way, in order.
    QStringList acceptOnB(const QString& uuid)
    {
        const Answer accepted = call("b", "PUT", "/projects/" + uuid + "/state", R"({"state":"accept"})");
        EXPECT_EQ(accepted.status, 204) << accepted.body.toStdString();
        QStringList seen;
        const bool active = convergePollFor(
            [&] {
                const QString state = stateOf("b", uuid);
                if (!state.isEmpty() && (seen.isEmpty() || seen.last() != state))
                    seen << state;
                return state == "Active";
            },
            convergeTimeoutMs);
        EXPECT_TRUE(active) << seen.join(' ').toStdString() << "\n" << node("b").log().right(20000).toStdString();
        return seen;
    }

    // B holds A's heads, has nothing left to download, and its exported
    // files are the tree. Both are stopped afterwards.
    void expectConverged(const QString& uuid, const QString& tree, const QString& exportName)
    {
        const QJsonArray heads = headsOf("a", uuid);
        ASSERT_EQ(heads.size(), 1) << QJsonDocument(heads).toJson().toStdString();
        const bool same = convergePollFor([&] { return headsOf("b", uuid) == heads; }, convergeTimeoutMs);
        EXPECT_TRUE(same) << QJsonDocument(headsOf("b", uuid)).toJson().toStdString() << "\n"
                          << node("b").log().right(30000).toStdString();
        const bool idle = convergePollFor(
            [&] { return object("b", "/projects/" + uuid + "/downloads").value("downloads").toArray().isEmpty(); },
            convergeTimeoutMs);
        EXPECT_TRUE(idle) << QJsonDocument(object("b", "/projects/" + uuid + "/downloads")).toJson().toStdString();
        stopBoth();
        const QString out = path(exportName);
        ASSERT_EQ(jailTool({"export", jail("b"), uuid, out}), "");
        const ProgramResult diff = runProgram("diff", {"-r", "-q", tree, out});
        EXPECT_EQ(diff.exitCode, 0) << diff.out.toStdString() << diff.err.toStdString();
        QDir(out).removeRecursively();
    }

    void lap(const char* what)
    {
        std::printf("[ %6.1f s ] %s\n", double(_clock.elapsed()) / 1000, what);
        std::fflush(stdout);
    }

    QTemporaryDir _dir;
    DaemonSupport::RealmStandIn realm;
    QMap<QString, std::shared_ptr<Node>> _nodes;
    QMap<QString, QString> _keys;
    int _calls = 0;
    QElapsedTimer _clock;
};

} // namespace

TEST_F(DaemonConvergeTest, InARealmTheInviteeJoinsDownloadsAndFollowsAChangeAfterARestart)
{
    // Both register at the realm as persistent peers; the realm then names
    // both in its configuration, which keeps them connected.
    start("a");
    start("b");
    registerAtRealm("a");
    registerAtRealm("b");
    ASSERT_FALSE(HasFailure());
    stopBoth();
    meet();
    lap("registered");

    const QString uuid = jailTool({"create", jail("a"), realm.key(), "converge"});
    ASSERT_EQ(uuid.size(), 22);
    const QString tree = path("tree");
    generateTree(tree, "100M");
    ASSERT_FALSE(jailTool({"commit", jail("a"), uuid, tree}).isEmpty());
    lap("tree committed");

    start("a");
    start("b");
    ASSERT_FALSE(HasFailure());
    const Answer invited = call("a", "POST", "/projects/" + uuid + "/members",
                                QJsonDocument(QJsonObject{{"role", "Participant"}, {"key", _keys["b"]}})
                                    .toJson(QJsonDocument::Compact));
    ASSERT_EQ(invited.status, 201) << invited.body.toStdString();
    // The invitation is pushed to B, where it waits for an answer.
    EXPECT_TRUE(convergePollFor([&] { return projectsOf("b").contains(uuid); }, 120000))
        << node("a").log().right(20000).toStdString() << "\n"
        << node("b").log().right(20000).toStdString();
    EXPECT_EQ(stateOf("b", uuid), "Idle");
    lap("invitation received");

    const QStringList states = acceptOnB(uuid);
    EXPECT_TRUE(states == QStringList({"Joining", "Active"}) || states == QStringList({"Idle", "Joining", "Active"}) ||
                states == QStringList{"Active"})
        << states.join(' ').toStdString();
    lap("joined");

    // A knows B as the invited participant.
    QString invitation;
    for (const QJsonValue& member : call("a", "GET", "/projects/" + uuid + "/members").json().array()) {
        if (member.toObject().value("role") == "Participant")
            invitation = member.toObject().value("invitation_public_key").toString();
    }
    ASSERT_FALSE(invitation.isEmpty());
    EXPECT_TRUE(convergePollFor(
        [&] {
            return object("a", "/projects/" + uuid + "/members/" + invitation).value("peer_key") == _keys["b"];
        },
        120000));
    EXPECT_EQ(object("a", "/projects/" + uuid + "/members/" + invitation).value("role"), "Participant");
    expectConverged(uuid, tree, "b-export");
    lap("converged");

    // A change committed into A while both are stopped reaches B once both
    // are back, with nothing but the realm to keep them connected.
    changeTree(tree, "1");
    ASSERT_FALSE(jailTool({"commit", jail("a"), uuid, tree}).isEmpty());
    start("a");
    start("b");
    ASSERT_FALSE(HasFailure());
    EXPECT_FALSE(node("a").log().contains("Test hook"));
    expectConverged(uuid, tree, "b-export-changed");
    lap("change converged");
}

TEST_F(DaemonConvergeTest, WithoutARealmAPlantedInvitationJoinsAndARestartNeedsTheTestPeers)
{
    start("a");
    start("b");
    ASSERT_FALSE(HasFailure());
    const Answer created = call("a", "POST", "/projects", R"({"name":"demo"})");
    ASSERT_EQ(created.status, 201) << created.body.toStdString();
    const QString uuid = created.json().object().value("uuid").toString();
    ASSERT_EQ(uuid.size(), 22) << created.body.toStdString();
    const Answer refused = call("a", "POST", "/projects/" + uuid + "/members",
                                QJsonDocument(QJsonObject{{"role", "Participant"}, {"key", _keys["b"]}})
                                    .toJson(QJsonDocument::Compact));
    EXPECT_EQ(refused.status, 400);
    EXPECT_TRUE(refused.body.contains("Project is not in a Realm.")) << refused.body.toStdString();
    stopBoth();
    meet();

    const QString tree = path("tree");
    generateTree(tree, "100M");
    ASSERT_FALSE(jailTool({"commit", jail("a"), uuid, tree}).isEmpty());
    ASSERT_EQ(jailTool({"invite", jail("a"), uuid, _keys["b"], "Participant", jail("b")}).size(), 43);
    lap("tree committed, invitation planted");

    start("a");
    start("b");
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(projectsOf("b"), QJsonArray{uuid});
    EXPECT_EQ(stateOf("b", uuid), "Idle");
    const QStringList states = acceptOnB(uuid);
    EXPECT_EQ(states.last(), "Active");
    expectConverged(uuid, tree, "b-export");
    lap("converged");

    // Without a realm nothing keeps the two connected after a restart but
    // the peers the test hook names.
    changeTree(tree, "1");
    ASSERT_FALSE(jailTool({"commit", jail("a"), uuid, tree}).isEmpty());
    start("a", {{"PYLVAN_TEST_PEERS", _keys["b"]}});
    start("b", {{"PYLVAN_TEST_PEERS", _keys["a"]}});
    ASSERT_FALSE(HasFailure());
    EXPECT_TRUE(node("b").log().contains("Test hook"));
    expectConverged(uuid, tree, "b-export-changed");
    lap("change converged");
}

} // namespace DaemonConvergeTestLocal
