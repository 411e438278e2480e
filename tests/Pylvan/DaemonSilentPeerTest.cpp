// A member that keeps its connection but never answers GetValue: real
// daemons in one loopback-only network namespace with the realm stand-in.
// The joining device gives the silent member up once it has delivered no
// answer for the request time-out and fetches the content from the other
// member that holds it.
#include "Daemon.h"
#include "RealmStandIn.h"

#include "Pylvan/CommandServer/DaemonShell.h"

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

namespace DaemonSilentPeerTestLocal {

namespace {

using DaemonSupport::Node;

const QString apiPassword = QStringLiteral("silent pw");
// The request time-out the daemons run with: above the keepalive interval
// (15 s), so that keepalives alone would keep a request waiting if they
// counted.
constexpr int requestTimeoutSeconds = 20;

// Whether the condition held within the milliseconds, checked every 200 ms.
bool pollFor(const std::function<bool()>& condition, int timeoutMs)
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

struct Answer {
    int status = 0;
    QByteArray body;
    QJsonDocument json() const { return QJsonDocument::fromJson(body); }
};

// The jail tool's output of a command that must succeed.
QString jailTool(const QStringList& arguments)
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("HOME", QDir::tempPath());
    environment.insert("ASAN_OPTIONS", "detect_leaks=0");
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral(PYLVAN_JAIL_TOOL), arguments);
    if (!process.waitForFinished(300000)) {
        process.kill();
        process.waitForFinished();
        ADD_FAILURE() << arguments.join(' ').toStdString() << " did not finish in time";
        return {};
    }
    EXPECT_EQ(process.exitCode(), 0) << arguments.join(' ').toStdString() << "\n"
                                     << process.readAllStandardError().toStdString();
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

// Files of pseudo-random bytes: nothing in them repeats or compresses.
void writeTree(const QString& root, int files, int bytes)
{
    quint32 state = 12345;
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

class DaemonSilentPeerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const QString reason = DaemonSupport::RealmStandIn::unavailableReason();
        if (!reason.isEmpty())
            GTEST_SKIP() << reason.toStdString();
        if (QStandardPaths::findExecutable("curl").isEmpty())
            GTEST_SKIP() << "needs curl";
        ASSERT_TRUE(_dir.isValid());
        ASSERT_TRUE(realm.start(_dir.filePath("realm"))) << realm.output().toStdString();
        for (const QString& name : {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")})
            DaemonSupport::configureJail(jail(name), {{"CommandServer/Enabled", true},
                                                      {"CommandServer/password", apiPassword},
                                                      {"CommandServer/Port", port(name)},
                                                      {"Peer/BroadCaster", false}});
    }
    void TearDown() override
    {
        for (const QString& name : QStringList(_nodes.keys()))
            stop(name);
        realm.stop();
    }

    QString jail(const QString& name) const { return _dir.filePath(name); }
    static quint16 port(const QString& name) { return name == "a" ? 18573 : name == "b" ? 18574 : 18575; }
    Node& node(const QString& name) { return *_nodes[name]; }

    void start(const QString& name, const QMap<QString, QString>& environment = {})
    {
        auto started = std::make_shared<Node>(jail(name));
        started->daemon.setEnvironment("PYLVAN_TEST_REQUEST_TIMEOUT", QString::number(requestTimeoutSeconds));
        for (auto it = environment.begin(); it != environment.end(); ++it)
            started->daemon.setEnvironment(it.key(), it.value());
        started->daemon.joinNamespaceOf(realm.pid());
        _nodes[name] = started;
        ASSERT_TRUE(started->startUp(120000)) << started->log().toStdString();
        _keys[name] = started->key();
    }
    void stop(const QString& name)
    {
        if (!_nodes.contains(name))
            return;
        DaemonSupport::expectCleanEnd(_nodes[name]->stop());
        _nodes.remove(name);
    }

    // Each daemon's certificate in the others' peer caches.
    void meet()
    {
        for (const QString& from : _keys.keys()) {
            for (const QString& to : _keys.keys()) {
                if (from == to)
                    continue;
                const QString file = "/peers/" + _keys[from] + ".PeerCertificate";
                ASSERT_TRUE(QFileInfo::exists(jail(from) + file)) << file.toStdString();
                QDir().mkpath(jail(to) + "/peers");
                QFile::remove(jail(to) + file);
                ASSERT_TRUE(QFile::copy(jail(from) + file, jail(to) + file));
            }
        }
    }

    Answer call(const QString& name, const QString& method, const QString& target, const QByteArray& body = {})
    {
        const QString stem = _dir.filePath(QStringLiteral("call-%1").arg(++_calls));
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
    // The device holds A's head and downloads nothing more.
    bool holdsHeadOfA(const QString& name, const QString& uuid)
    {
        const QJsonArray heads = headsOf("a", uuid);
        return stateOf(name, uuid) == "Active" && heads.size() == 1 && headsOf(name, uuid) == heads &&
               downloadsDone(name, uuid);
    }

    void registerAtRealm(const QString& name)
    {
        const QByteArray body = QJsonDocument(QJsonObject{{"realm_key", realm.key()},
                                                          {"peer_certificate", realm.certificate()}})
                                    .toJson(QJsonDocument::Compact);
        const Answer answer = call(name, "PUT", "/realm/register", body);
        ASSERT_EQ(answer.status, 200) << answer.body.toStdString() << node(name).log().toStdString();
        EXPECT_TRUE(realm.waitForCalls("RegisterPersistentPeer", _keys[name], 1)) << realm.output().toStdString();
    }

    // A invites the device; the invitation reaches it and waits there.
    void invite(const QString& uuid, const QString& invitee)
    {
        const Answer invited = call("a", "POST", "/projects/" + uuid + "/members",
                                    QJsonDocument(QJsonObject{{"role", "Participant"}, {"key", _keys[invitee]}})
                                        .toJson(QJsonDocument::Compact));
        ASSERT_EQ(invited.status, 201) << invited.body.toStdString();
        EXPECT_TRUE(pollFor(
            [&] { return call(invitee, "GET", "/projects").json().array().contains(uuid); }, 120000))
            << node("a").log().right(20000).toStdString();
    }
    void accept(const QString& uuid, const QString& invitee)
    {
        const Answer accepted = call(invitee, "PUT", "/projects/" + uuid + "/state", R"({"state":"accept"})");
        ASSERT_EQ(accepted.status, 204) << accepted.body.toStdString();
    }

    QTemporaryDir _dir;
    DaemonSupport::RealmStandIn realm;
    QMap<QString, std::shared_ptr<Node>> _nodes;
    QMap<QString, QString> _keys;
    int _calls = 0;
};

} // namespace

// A (the inviter) holds the content but leaves every GetValue unanswered
// while it keeps its connection, keepalives and other calls included. B
// joins from A alone; then C, a member holding the same content, comes up.
// B gives A's requests up once A has delivered no answer for the time-out,
// disconnects A, and takes the content from C.
TEST_F(DaemonSilentPeerTest, AMemberThatNeverAnswersGetValueIsGivenUpAndTheOtherHolderServes)
{
    for (const QString& name : {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")})
        start(name);
    ASSERT_FALSE(HasFailure());
    for (const QString& name : {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")})
        registerAtRealm(name);
    ASSERT_FALSE(HasFailure());
    for (const QString& name : {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")})
        stop(name);
    meet();
    ASSERT_FALSE(HasFailure());

    const QString uuid = jailTool({"create", jail("a"), realm.key(), "silent"});
    ASSERT_EQ(uuid.size(), 22);
    const QString tree = _dir.filePath("tree");
    ASSERT_NO_FATAL_FAILURE(writeTree(tree, 6, 512 * 1024));
    ASSERT_FALSE(jailTool({"commit", jail("a"), uuid, tree}).isEmpty());

    // C joins while A still answers: both hold the content, and C holds
    // the access list that names B, whom A invites while all answer.
    start("a");
    start("b");
    start("c");
    ASSERT_FALSE(HasFailure());
    invite(uuid, "c");
    accept(uuid, "c");
    ASSERT_TRUE(pollFor([&] { return holdsHeadOfA("c", uuid); }, 300000))
        << node("c").log().right(20000).toStdString();
    invite(uuid, "b");
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(pollFor([&] { return holdsHeadOfA("c", uuid); }, 300000))
        << node("c").log().right(20000).toStdString();
    for (const QString& name : {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")})
        stop(name);

    // A comes back silent; B joins from it alone.
    start("a", {{"PYLVAN_TEST_UNANSWERED_GETVALUE", "1"}});
    start("b");
    ASSERT_FALSE(HasFailure());
    accept(uuid, "b");
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(pollFor(
        [&] { return node("a").log().contains("Test hook: a GetValue request is left unanswered."); }, 120000))
        << node("b").log().right(20000).toStdString() << "\n"
        << node("a").log().right(20000).toStdString();
    EXPECT_NE(stateOf("b", uuid), "Active");

    // The other holder comes up.
    start("c");
    ASSERT_FALSE(HasFailure());
    QElapsedTimer since;
    since.start();
    // A join ends once the content is stored. The poll waits longer than
    // the bound, so that a failure tells how long it took.
    const bool joined = pollFor([&] { return stateOf("b", uuid) == "Active" && downloadsDone("b", uuid); }, 240000);
    EXPECT_TRUE(joined) << node("b").log().right(30000).toStdString();
    // The join asks the silent member again after its first requests were
    // given up (its own pulls of the member's head, the retried head
    // download): a few time-outs pass, where the content itself would
    // cross in a second.
    EXPECT_LE(since.elapsed(), (6 * requestTimeoutSeconds + 30) * 1000) << node("b").log().right(30000).toStdString();
    std::printf("B joined %.1f s after C came up (request time-out %d s)\n", double(since.elapsed()) / 1000,
                requestTimeoutSeconds);
    EXPECT_TRUE(node("b").log().contains("GetValue rpc timed out, disconnecting from remote."))
        << node("b").log().right(20000).toStdString();
}

} // namespace DaemonSilentPeerTestLocal
