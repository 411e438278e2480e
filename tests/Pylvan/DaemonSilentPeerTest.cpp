// A member that keeps its connection but never answers GetValue: real
// daemons in one loopback-only network namespace with the realm stand-in.
// The joining device gives the silent member up once it has delivered no
// answer for the request time-out and fetches the content from the other
// member that holds it.
#include "CommandApi.h"
#include "Daemon.h"
#include "GeneratedTrees.h"
#include "Nodes.h"
#include "RealmStandIn.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <memory>

namespace DaemonSilentPeerTestLocal {

namespace {

using DaemonSupport::Answer;
using DaemonSupport::jailTool;
using DaemonSupport::Node;
using GeneratedTrees::pollFor;

const QString apiPassword = QStringLiteral("silent pw");
// The request time-out the daemons run with: above the keepalive interval
// (15 s), so that keepalives alone would keep a request waiting if they
// counted.
constexpr int requestTimeoutSeconds = 20;
// A command of the jail tool.
constexpr int jailToolTimeoutMs = 300000;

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
        _nodes.stopAll();
        realm.stop();
    }

    QString jail(const QString& name) const { return _nodes.jail(name); }
    static quint16 port(const QString& name) { return name == "a" ? 18573 : name == "b" ? 18574 : 18575; }
    Node& node(const QString& name) { return _nodes.node(name); }

    void start(const QString& name, const QMap<QString, QString>& environment = {})
    {
        QMap<QString, QString> all{{"PYLVAN_TEST_REQUEST_TIMEOUT", QString::number(requestTimeoutSeconds)}};
        all.insert(environment);
        ASSERT_TRUE(_nodes.start(name, DaemonSupport::networkNamespaceOf(realm.pid()), all))
            << node(name).log().toStdString();
    }
    void stop(const QString& name) { _nodes.stop(name); }

    // The device holds A's head and downloads nothing more.
    bool holdsHeadOfA(const QString& name, const QString& uuid)
    {
        const QJsonArray heads = api.headsOf("a", uuid);
        return api.stateOf(name, uuid) == "Active" && heads.size() == 1 && api.headsOf(name, uuid) == heads &&
               api.downloadsDone(name, uuid);
    }

    // A invites the device; the invitation reaches it and waits there.
    void invite(const QString& uuid, const QString& invitee)
    {
        const Answer invited = api.call("a", "POST", "/projects/" + uuid + "/members",
                                        QJsonDocument(QJsonObject{{"role", "Participant"}, {"key", _keys[invitee]}})
                                            .toJson(QJsonDocument::Compact));
        ASSERT_EQ(invited.status, 201) << invited.body.toStdString();
        EXPECT_TRUE(pollFor(
            [&] { return api.call(invitee, "GET", "/projects").json().array().contains(uuid); }, 120000))
            << node("a").log().right(20000).toStdString();
    }
    void accept(const QString& uuid, const QString& invitee)
    {
        const Answer accepted = api.call(invitee, "PUT", "/projects/" + uuid + "/state", R"({"state":"accept"})");
        ASSERT_EQ(accepted.status, 204) << accepted.body.toStdString();
    }

    QTemporaryDir _dir;
    DaemonSupport::RealmStandIn realm;
    DaemonSupport::CommandApi api{apiPassword, _dir.path(), [this](const QString& name) {
                                      return DaemonSupport::CommandApi::Place{realm.pid(), port(name)};
                                  }};
    DaemonSupport::Nodes _nodes{_dir.path()};
    const QMap<QString, QString>& _keys = _nodes.peerKeys();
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
        api.registerAtRealm(name, realm, node(name));
    ASSERT_FALSE(HasFailure());
    for (const QString& name : {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")})
        stop(name);
    DaemonSupport::meet(_keys, _dir.path());
    ASSERT_FALSE(HasFailure());

    const QString uuid = jailTool({"create", jail("a"), realm.key(), "silent"}, jailToolTimeoutMs);
    ASSERT_EQ(uuid.size(), 22);
    const QString tree = _dir.filePath("tree");
    ASSERT_NO_FATAL_FAILURE(writeTree(tree, 6, 512 * 1024));
    ASSERT_FALSE(jailTool({"commit", jail("a"), uuid, tree}, jailToolTimeoutMs).isEmpty());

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
    EXPECT_NE(api.stateOf("b", uuid), "Active");

    // The other holder comes up.
    start("c");
    ASSERT_FALSE(HasFailure());
    QElapsedTimer since;
    since.start();
    // A join ends once the content is stored. The poll waits longer than
    // the bound, so that a failure tells how long it took.
    const bool joined =
        pollFor([&] { return api.stateOf("b", uuid) == "Active" && api.downloadsDone("b", uuid); }, 240000);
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
