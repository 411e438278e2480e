// Three daemons in one network namespace of the test's own: R routes, A and
// B listen on nothing and reach each other only through R, each with R as
// its wanted router and the other as a test peer. B joins A's project of a
// generated tree; R is killed with SIGKILL three times during B's download
// and started again at once on the same port. After each restart the routed
// path must carry the download on within a bound far below the request
// time-out (180 s), and B ends with A's heads and the tree.
#include "CommandApi.h"
#include "Daemon.h"
#include "GeneratedTrees.h"
#include "Namespaces.h"
#include "Nodes.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <csignal>
#include <cstdio>
#include <memory>

namespace DaemonRouterRestartTestLocal {

namespace {

using DaemonSupport::Answer;
using DaemonSupport::jailTool;
using DaemonSupport::Namespaces;
using DaemonSupport::Node;
using DaemonSupport::ProgramResult;
using DaemonSupport::runProgram;

const QString apiPassword = QStringLiteral("router restart pw");
// After R is back, the download must go on within this bound: a routed path
// that carried nothing would hold it until B's request time-out, 180 s.
constexpr int resumeBoundMs = 45000;
// The whole join on a loaded machine.
constexpr int joinTimeoutMs = 10 * 60 * 1000;

qint64 bytesBelow(const QString& root)
{
    qint64 total = 0;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        total += it.fileInfo().size();
    }
    return total;
}

class DaemonRouterRestartTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const QString reason = Namespaces::unavailableReason();
        if (!reason.isEmpty())
            GTEST_SKIP() << reason.toStdString();
        for (const char* tool : {"curl", "python3", "diff", "nsenter"}) {
            if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
                GTEST_SKIP() << "needs " << tool;
        }
        if (!QFileInfo::exists(GeneratedTrees::dataDirectory() + "/gen.py"))
            GTEST_SKIP() << "needs gen.py in " << GeneratedTrees::dataDirectory().toStdString()
                         << " (set PYLVAN_BENCH_DATA)";
        ASSERT_TRUE(_dir.isValid());
        ASSERT_TRUE(_namespaces.add({"rr"})) << _namespaces.failure().toStdString();
        DaemonSupport::configureJail(jail("r"), {{"Routed/Role", "Router"}, {"Udp/Sockets", false},
                                                 {"Peer/BroadCaster", false}});
        for (const QString& name : {QStringLiteral("a"), QStringLiteral("b")})
            DaemonSupport::configureJail(jail(name), {{"CommandServer/Enabled", true},
                                                      {"CommandServer/password", apiPassword},
                                                      {"CommandServer/Port", port(name)},
                                                      {"Peer/BroadCaster", false},
                                                      {"Tcp/Listener", false},
                                                      {"Udp/Sockets", false},
                                                      {"Routed/Sockets", true},
                                                      {"Routed/Role", "Node"}});
        _clock.start();
    }
    void TearDown() override { _nodes.stopAll(); }

    QString jail(const QString& name) const { return _nodes.jail(name); }
    static quint16 port(const QString& name) { return name == "a" ? 18643 : 18644; }
    Node& node(const QString& name) { return _nodes.node(name); }

    void start(const QString& name, const QMap<QString, QString>& environment = {})
    {
        ASSERT_TRUE(_nodes.start(name, _namespaces.wrapper("rr"), environment)) << node(name).log().toStdString();
    }
    void stop(const QString& name) { _nodes.stop(name); }
    void kill(const QString& name) { _nodes.kill(name); }

    // The answer of a GET on A or B; null unless it is 200.
    QJsonDocument get(const QString& name, const QString& target)
    {
        const Answer answer = api.call(name, "GET", target);
        return answer.status == 200 ? answer.json() : QJsonDocument();
    }

    void lap(const QString& what)
    {
        std::printf("[ %6.1f s ] %s\n", double(_clock.elapsed()) / 1000, qPrintable(what));
        std::fflush(stdout);
    }

    QTemporaryDir _dir;
    Namespaces _namespaces;
    // The command APIs of A and B, with curl in the namespace.
    DaemonSupport::CommandApi api{apiPassword, _dir.path(), [this](const QString& name) {
                                      return DaemonSupport::CommandApi::Place{node(name).daemon.pid(), port(name)};
                                  }};
    DaemonSupport::Nodes _nodes{_dir.path()};
    const QMap<QString, QString>& _keys = _nodes.peerKeys();
    QElapsedTimer _clock;
};

} // namespace

TEST_F(DaemonRouterRestartTest, ARouterKilledAndRestartedMidDownloadCarriesTheDownloadOnWithinSeconds)
{
    // A's project, the tree committed into it and B's invitation planted,
    // with every daemon stopped; each daemon has run once for its key.
    start("r");
    start("a");
    start("b");
    ASSERT_FALSE(HasFailure());
    const Answer created = api.call("a", "POST", "/projects", R"({"name":"restart"})");
    const QString uuid = created.json().object().value("uuid").toString();
    ASSERT_EQ(created.status, 201);
    ASSERT_EQ(uuid.size(), 22);
    const QString router = _keys["r"];
    stop("a");
    stop("b");
    const QString tree = _dir.filePath("tree");
    const ProgramResult generated =
        runProgram("python3", {GeneratedTrees::dataDirectory() + "/gen.py", "router-restart", tree, "60M"});
    ASSERT_EQ(generated.exitCode, 0) << generated.err.toStdString();
    ASSERT_FALSE(jailTool({"commit", jail("a"), uuid, tree}).isEmpty());
    ASSERT_EQ(jailTool({"invite", jail("a"), uuid, _keys["b"], "Participant", jail("b")}).size(), 43);
    // R's own certificate, with its TCP address, in A's and B's peer caches.
    const QString certificate = node("r").certificateFile();
    ASSERT_TRUE(GeneratedTrees::pollFor([&] { return QFileInfo::exists(certificate); }, 30000));
    for (const QString& name : {QStringLiteral("a"), QStringLiteral("b")}) {
        QDir().mkpath(jail(name) + "/peers");
        ASSERT_TRUE(QFile::copy(certificate, jail(name) + "/peers/" + QFileInfo(certificate).fileName()));
    }
    lap("tree committed, invitation planted");

    // A and B each want R as their router and the other as a peer; they learn
    // each other's routed addresses from R.
    start("a", {{"PYLVAN_TEST_ROUTERS", router}, {"PYLVAN_TEST_PEERS", _keys["b"]}});
    start("b", {{"PYLVAN_TEST_ROUTERS", router}, {"PYLVAN_TEST_PEERS", _keys["a"]}});
    ASSERT_FALSE(HasFailure());
    const QByteArray routedToA = QStringLiteral("Test hook: connected to \"%1\" at \"routed:").arg(_keys["a"]).toUtf8();
    ASSERT_TRUE(GeneratedTrees::pollFor([&] { return node("b").log().contains(routedToA); }, 120000))
        << node("b").log().right(20000).toStdString();
    EXPECT_FALSE(node("a").log().contains("TCP Listener enabled"));
    EXPECT_FALSE(node("b").log().contains("TCP Listener enabled"));

    const qint64 baseline = bytesBelow(jail("b"));
    const qint64 treeBytes = bytesBelow(tree);
    ASSERT_EQ(api.call("b", "PUT", "/projects/" + uuid + "/state", R"({"state":"accept"})").status, 204);
    lap("accepted");

    // R goes down three times during the download (a device redials a peer
    // it lost three times within a minute only after a minute). Each restart
    // sets both ends redialling each other through R 3 s after they lost
    // their routed session, often at the same moment: each end's attempt then
    // reaches the other while its own is pending.
    QStringList restarts;
    for (const int percent : {20, 45, 70}) {
        qint64 stored = 0;
        const bool due = GeneratedTrees::pollFor(
            [&] {
                stored = bytesBelow(jail("b")) - baseline;
                return stored * 100 >= percent * treeBytes || api.stateOf("b", uuid) == "Active";
            },
            joinTimeoutMs);
        ASSERT_TRUE(due) << node("b").log().right(20000).toStdString();
        if (api.stateOf("b", uuid) == "Active")
            break;
        kill("r");
        // What B stores of the packets that were on their way settles first.
        QThread::msleep(500);
        stored = bytesBelow(jail("b")) - baseline;
        start("r");
        ASSERT_FALSE(HasFailure());
        QElapsedTimer back;
        back.start();
        lap(QStringLiteral("R restarted with B at %1%").arg(stored * 100 / treeBytes));
        // The download goes on: B stores another 2 MiB, or it ends.
        const bool resumed = GeneratedTrees::pollFor(
            [&] {
                return bytesBelow(jail("b")) - baseline >= stored + 2 * 1024 * 1024 || api.stateOf("b", uuid) == "Active";
            },
            resumeBoundMs);
        restarts << QStringLiteral("at %1%: %2 s").arg(stored * 100 / treeBytes).arg(double(back.elapsed()) / 1000);
        ASSERT_TRUE(resumed) << "the download did not go on within " << resumeBoundMs / 1000
                             << " s of R's restart\nB:\n"
                             << node("b").log().right(30000).toStdString() << "\nA:\n"
                             << node("a").log().right(20000).toStdString();
        lap("download went on");
    }
    std::printf("restarts: %s\n", qPrintable(restarts.join(", ")));
    EXPECT_GE(restarts.size(), 2) << "the download ended before most restarts";

    ASSERT_TRUE(GeneratedTrees::pollFor([&] { return api.stateOf("b", uuid) == "Active"; }, joinTimeoutMs))
        << node("b").log().right(20000).toStdString();
    const QJsonArray heads = api.headsOf("a", uuid);
    ASSERT_EQ(heads.size(), 1);
    EXPECT_TRUE(GeneratedTrees::pollFor(
        [&] {
            return api.headsOf("b", uuid) == heads
                   && get("b", "/projects/" + uuid + "/downloads").object().value("downloads").toArray().isEmpty();
        },
        joinTimeoutMs));
    lap("joined");
    // No request waited out its time-out for a path that carried nothing.
    EXPECT_FALSE(node("b").log().contains("rpc timed out")) << node("b").log().right(20000).toStdString();
    stop("a");
    stop("b");
    const QString exported = _dir.filePath("export");
    ASSERT_EQ(jailTool({"export", jail("b"), uuid, exported}), "");
    const ProgramResult diff = runProgram("diff", {"-r", "-q", tree, exported});
    EXPECT_EQ(diff.exitCode, 0) << diff.out.toStdString() << diff.err.toStdString();
}

} // namespace DaemonRouterRestartTestLocal
