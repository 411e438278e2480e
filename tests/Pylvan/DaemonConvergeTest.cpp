// Real daemons in one loopback-only network namespace converge on a project,
// driven through their command APIs and the jail tool: in a realm (the
// stand-in realm server beside them) the inviter's member route, the pushed
// invitation, the invitee's accept, the join and the download of a 100 MiB
// tree, then a 1 % change made while both were stopped; without a realm the
// same with an invitation planted by the jail tool, and a restart with the
// peers named in the test hook. In a realm also: edits made apart on two
// stopped devices merged into one head on both, a third device over two
// rounds of edits, devices killed with SIGKILL mid-download, a connection
// replaced mid-download, and the cold join, a kill and edits over TCP alone
// and over uTP alone. Every socket of every daemon stays on loopback. Each
// test is a CTest entry of its own.
#include "CommandApi.h"
#include "Daemon.h"
#include "GeneratedTrees.h"
#include "Nodes.h"
#include "RealmStandIn.h"
#include "Sockets.h"

#include "Pylvan/CommandServer/DaemonShell.h"
#include "Pylvan/Model/Dir.h"
#include "Pylvan/Model/File.h"
#include "Pylvan/Download/MerkleBuffer.h"
#include "Pylvan/Project/LowestSingleCommonAncestor.h"
#include "Pylvan/Project/MergeMulti.h"
#include "Pylvan/Project/Project.h"
#include "Pylvan/ProjectDatabase/NoRealms.h"
#include "Pylvan/ProjectDatabase/ProjectDatabase.h"
#include "Pylvan/PylvanEventLog.h"
#include "Pylvan/Startup.h"
#include "Pylvan/Statistics/StatisticsCollector.h"
#include "Wemba/Application/Settings.h"
#include "Wemba/Cryptography/Cryptography.h"
#include "Wemba/Networking/NetworkStack.h"
#include "Wemba/Networking/Support/EventLoop.h"
#include "Wemba/Util/Utilities.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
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

#include <algorithm>
#include <csignal>
#include <functional>
#include <memory>

namespace DaemonConvergeTestLocal {

namespace {

using DaemonSupport::Answer;
using DaemonSupport::jailTool;
using DaemonSupport::Node;
using DaemonSupport::ProgramResult;
using DaemonSupport::runProgram;

const QString convergeApiPassword = QStringLiteral("converge pw");
// Seeds of the generated tree and of its 1 % change; any fixed values do.
const QString convergeTreeSeed = QStringLiteral("converge");
const QString convergeChangeSeed = QStringLiteral("converge-change");
// How long a join or a pull of the tree may take on a loaded machine with a
// sanitized build.
constexpr int convergeTimeoutMs = 15 * 60 * 1000;

// The size of the realm run's cold tree: 100 MiB, or PYLVAN_CONVERGE_COLD_SIZE
// (as gen.py takes it, "1G" for the full-size run).
QString coldTreeSize()
{
    const QByteArray size = qgetenv("PYLVAN_CONVERGE_COLD_SIZE");
    return size.isEmpty() ? QStringLiteral("100M") : QString::fromLatin1(size);
}

// Writes the bytes as the file, making its directory.
void writeConvergeFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    ASSERT_EQ(file.write(bytes), bytes.size());
}

void copyTree(const QString& from, const QString& to)
{
    const ProgramResult copied = runProgram("cp", {"-a", from, to});
    ASSERT_EQ(copied.exitCode, 0) << copied.err.toStdString();
}

// The regular files below the root, relative, sorted.
QStringList filesBelow(const QString& root)
{
    QStringList files;
    QDirIterator it(root, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << QDir(root).relativeFilePath(it.next());
    files.sort();
    return files;
}

// A stopped daemon's jail loaded in this process as the daemon loads it
// (without its realms), for what the command API does not show.
class LoadedJail {
public:
    explicit LoadedJail(const QString& jail)
        : _dataDir(jail),
          _settings(Settings::fromQSettings(jail + "/Pylvan/Pylvan.ini")),
          _key(Startup::getPrivateKey(_dataDir, *_settings)),
          _stack(_key),
          _statistics(*_settings, false),
          _database(_stack.hub, _eventLog, _dataDir, *_settings, _statistics, _realms, nullptr)
    {
        bool loaded = false;
        QObject::connect(&_database, &ProjectDatabase::projectsLoaded, [&] { loaded = true; });
        _database.load();
        EXPECT_TRUE(pumpUntil([&] { return loaded; }, 300000));
    }
    ProjectDescriptor* descriptor(const QString& uuid) const
    {
        return _database.projectDescriptorByUuid(fromBase64Url(uuid));
    }
    // The project's one head; null (and a failure) otherwise.
    ProjectVersionPtr head(const QString& uuid) const
    {
        ProjectDescriptor* found = descriptor(uuid);
        const QSharedPointer<Project> project = found ? found->project() : QSharedPointer<Project>();
        EXPECT_TRUE(project) << uuid.toStdString();
        if (!project)
            return {};
        const Set<ProjectVersionPtr> heads = project->headVersions();
        EXPECT_EQ(heads.size(), 1u);
        return heads.size() == 1 ? *heads.begin() : ProjectVersionPtr();
    }

private:
    QDir _dataDir;
    std::unique_ptr<Settings> _settings;
    PrivateKey _key;
    NetworkStack _stack;
    PylvanEventLog _eventLog;
    StatisticsCollector _statistics;
    NoRealms _realms;
    ProjectDatabase _database;
};

// Whether the head of the project in the stopped jail is the merge the
// merge rule makes of its parents; its parents' ids.
struct MergeCheck {
    QStringList parents;
    bool rebuiltEqual = false;
};
MergeCheck mergeOfHead(const QString& jail, const QString& uuid)
{
    MergeCheck check;
    LoadedJail loaded(jail);
    const ProjectVersionPtr head = loaded.head(uuid);
    if (!head)
        return check;
    const Set<ProjectVersionPtr> parents = head->parents();
    for (const ProjectVersionPtr& parent : parents)
        check.parents << toBase64Url(parent->versionId());
    check.parents.sort();
    if (parents.size() != 2)
        return check;
    const ProjectVersionPtr base = LowestSingleCommonAncestor(parents).ancestor();
    EXPECT_TRUE(base);
    if (!base)
        return check;
    const std::shared_ptr<const Dir> rebuilt = MergeMulti::mergeDirs(base, parents);
    const std::shared_ptr<const Dir> stored = head->root();
    check.rebuiltEqual = rebuilt && stored && *rebuilt == *stored;
    return check;
}

// The files of the head whose merkle trees lack a chunk in the project's
// content store, with the first missing key's tag; empty when every tree
// is whole.
QStringList incompleteFiles(const QString& jail, const QString& uuid)
{
    QStringList incomplete;
    LoadedJail loaded(jail);
    const ProjectVersionPtr head = loaded.head(uuid);
    ProjectDescriptor* descriptor = loaded.descriptor(uuid);
    if (!head || !descriptor || !head->root())
        return {QStringLiteral("<no head>")};
    MerkleBuffer& buffer = descriptor->store()->merkleBuffer();
    std::function<void(const Dir&, const QString&)> walk = [&](const Dir& dir, const QString& prefix) {
        const QMap<QString, EntryPtr> entries = dir.entries();
        for (auto it = entries.begin(); it != entries.end(); ++it) {
            if (it.value()->isDir()) {
                walk(static_cast<const Dir&>(*it.value()), prefix + it.key() + "/");
            } else if (const auto* file = dynamic_cast<const File*>(it.value().get())) {
                if (file->filesize() == 0)
                    continue;
                const QList<MerkleBuffer::MissingKey> missing = buffer.missingKeys(file->contentKey(), file->filesize());
                if (!missing.isEmpty())
                    incomplete << prefix + it.key();
            }
        }
    };
    walk(*head->root(), QString());
    return incomplete;
}

// The scenarios that restart and kill devices many times (three devices,
// kills mid-download, each transport alone) take 5 to 15 minutes each with
// sanitizers; they run when PYLVAN_LONG_TESTS is set, the others always.
bool convergeLongScenario()
{
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string suite = info->test_suite_name();
    const std::string name = info->name();
    return suite.find("DaemonConvergeTransportTest") != std::string::npos
        || name == "ThreeDevicesConvergeAfterEditsOnEachAndOneStopped"
        || name == "KilledMidDownloadTheDevicesComeBackAndConverge";
}

class DaemonConvergeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (convergeLongScenario() && qEnvironmentVariableIsEmpty("PYLVAN_LONG_TESTS"))
            GTEST_SKIP() << "a long scenario (many daemon restarts and kills): set PYLVAN_LONG_TESTS=1 to run it";
        const QString reason = DaemonSupport::RealmStandIn::unavailableReason();
        if (!reason.isEmpty())
            GTEST_SKIP() << reason.toStdString();
        for (const char* tool : {"curl", "python3", "diff"}) {
            if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
                GTEST_SKIP() << "needs " << tool;
        }
        if (!QFileInfo::exists(GeneratedTrees::dataDirectory() + "/gen.py") || !QFileInfo::exists(GeneratedTrees::dataDirectory() + "/mutate.py"))
            GTEST_SKIP() << "needs gen.py and mutate.py in " << GeneratedTrees::dataDirectory().toStdString()
                         << " (set PYLVAN_BENCH_DATA)";
        Cryptography::init();
        ASSERT_TRUE(_dir.isValid());
        ASSERT_TRUE(realm.start(_dir.filePath("realm"))) << realm.output().toStdString();
        for (const QString& name : {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")})
            DaemonSupport::configureJail(jail(name), {{"CommandServer/Enabled", true},
                                                      {"CommandServer/password", convergeApiPassword},
                                                      {"CommandServer/Port", port(name)},
                                                      {"Peer/BroadCaster", false}});
        _clock.start();
    }
    void TearDown() override
    {
        for (const QString& name : _nodes.names())
            stop(name);
        realm.stop();
    }

    QString jail(const QString& name) const { return _nodes.jail(name); }
    static quint16 port(const QString& name) { return name == "a" ? 18543 : name == "b" ? 18544 : 18545; }
    QString path(const QString& name) const { return _dir.filePath(name); }
    Node& node(const QString& name) { return _nodes.node(name); }

    // Starts the daemon of the jail in the stand-in's namespace, with the
    // environment given (the test hook's peers).
    void start(const QString& name, const QMap<QString, QString>& environment = {})
    {
        QMap<QString, QString> all = _environment;
        all.insert(environment);
        ASSERT_TRUE(_nodes.start(name, DaemonSupport::networkNamespaceOf(realm.pid()), all))
            << node(name).log().toStdString();
    }
    // Stops it and expects a clean end; its sockets were checked before.
    void stop(const QString& name)
    {
        if (!_nodes.running(name))
            return;
        expectLoopbackOnly(name);
        _nodes.stop(name);
    }
    void stopBoth()
    {
        for (const QString& name : _nodes.names())
            stop(name);
    }

    // Every socket of the running daemon is on loopback (or unbound).
    void expectLoopbackOnly(const QString& name)
    {
        const QList<DaemonSupport::Socket> sockets = DaemonSupport::socketsOf(node(name).daemon.pid());
        for (const DaemonSupport::Socket& socket : sockets) {
            EXPECT_TRUE(DaemonSupport::isLoopbackOrUnset(socket.local) && DaemonSupport::isLoopbackOrUnset(socket.remote))
                << name.toStdString() << ":\n"
                << DaemonSupport::describe(sockets).toStdString();
        }
    }

    // Each daemon's certificate in the others' peer caches, as if they had
    // met before: all stopped, each started once.
    void meet() { DaemonSupport::meet(_keys, _dir.path()); }

    // A command API call on the daemon, with curl in the namespace.
    Answer call(const QString& name, const QString& method, const QString& target, const QByteArray& body = {})
    {
        return api.call(name, method, target, body);
    }
    QJsonObject object(const QString& name, const QString& target)
    {
        const Answer answer = call(name, "GET", target);
        EXPECT_EQ(answer.status, 200) << target.toStdString() << " " << answer.body.toStdString();
        return answer.json().object();
    }
    QString stateOf(const QString& name, const QString& uuid) { return api.stateOf(name, uuid); }
    QJsonArray headsOf(const QString& name, const QString& uuid) { return api.headsOf(name, uuid); }
    QJsonArray projectsOf(const QString& name) { return call(name, "GET", "/projects").json().array(); }

    void registerAtRealm(const QString& name) { api.registerAtRealm(name, realm, node(name)); }

    void generateTree(const QString& tree, const QString& size)
    {
        const ProgramResult result =
            runProgram("python3", {GeneratedTrees::dataDirectory() + "/gen.py", convergeTreeSeed, tree, size});
        ASSERT_EQ(result.exitCode, 0) << result.err.toStdString();
    }
    void changeTree(const QString& tree, const QString& percent)
    {
        const ProgramResult result =
            runProgram("python3", {GeneratedTrees::dataDirectory() + "/mutate.py", convergeChangeSeed, tree, percent});
        ASSERT_EQ(result.exitCode, 0) << result.err.toStdString();
    }

    // B's project, once accepted through its command API, goes through
    // Joining to Active; the states it showed on the way, in order.
    QStringList acceptOnB(const QString& uuid, const QString& invitee = QStringLiteral("b"))
    {
        const Answer accepted = call(invitee, "PUT", "/projects/" + uuid + "/state", R"({"state":"accept"})");
        EXPECT_EQ(accepted.status, 204) << accepted.body.toStdString();
        QStringList seen;
        const bool active = GeneratedTrees::pollFor(
            [&] {
                const QString state = stateOf(invitee, uuid);
                if (!state.isEmpty() && (seen.isEmpty() || seen.last() != state))
                    seen << state;
                return state == "Active";
            },
            convergeTimeoutMs);
        EXPECT_TRUE(active) << seen.join(' ').toStdString() << "\n" << node(invitee).log().right(20000).toStdString();
        return seen;
    }

    // B holds A's heads, has nothing left to download, and its exported
    // files are the tree. Both are stopped afterwards.
    void expectConverged(const QString& uuid, const QString& tree, const QString& exportName)
    {
        const QJsonArray heads = headsOf("a", uuid);
        ASSERT_EQ(heads.size(), 1) << QJsonDocument(heads).toJson().toStdString();
        for (const QString& name : _nodes.names()) {
            if (name == "a")
                continue;
            const bool same = GeneratedTrees::pollFor([&] { return headsOf(name, uuid) == heads; }, convergeTimeoutMs);
            EXPECT_TRUE(same) << name.toStdString() << " " << QJsonDocument(headsOf(name, uuid)).toJson().toStdString()
                              << "\n"
                              << node(name).log().right(30000).toStdString();
            const bool idle = GeneratedTrees::pollFor(
                [&] { return object(name, "/projects/" + uuid + "/downloads").value("downloads").toArray().isEmpty(); },
                convergeTimeoutMs);
            EXPECT_TRUE(idle) << QJsonDocument(object(name, "/projects/" + uuid + "/downloads")).toJson().toStdString();
        }
        const QStringList names = _nodes.names();
        stopBoth();
        for (const QString& name : names)
            expectExported(name, uuid, tree, exportName + "-" + name);
    }
    // The device's exported head equals the tree.
    void expectExported(const QString& name, const QString& uuid, const QString& tree, const QString& exportName)
    {
        const QString out = path(exportName);
        ASSERT_EQ(jailTool({"export", jail(name), uuid, out}), "");
        const ProgramResult diff = runProgram("diff", {"-r", "-q", tree, out});
        EXPECT_EQ(diff.exitCode, 0) << name.toStdString() << ": " << diff.out.toStdString() << diff.err.toStdString();
        QDir(out).removeRecursively();
    }

    // A and B registered in the realm, the tree of that size committed into
    // a realm project on A, both running and B invited through A's member
    // route. The project's uuid.
    QString inviteInRealm(const QString& tree, const QString& size)
    {
        start("a");
        start("b");
        registerAtRealm("a");
        registerAtRealm("b");
        if (HasFailure())
            return {};
        stopBoth();
        meet();
        lap("registered");

        const QString uuid = jailTool({"create", jail("a"), realm.key(), "converge"});
        EXPECT_EQ(uuid.size(), 22);
        generateTree(tree, size);
        EXPECT_FALSE(jailTool({"commit", jail("a"), uuid, tree}).isEmpty());
        lap("tree committed");

        start("a");
        start("b");
        if (HasFailure())
            return {};
        invite(uuid, "b");
        lap("invitation received");
        return uuid;
    }
    // As inviteInRealm, then B accepts and converges; both stopped.
    QString joinInRealm(const QString& tree, const QString& size)
    {
        const QString uuid = inviteInRealm(tree, size);
        if (uuid.isEmpty() || HasFailure())
            return {};
        const QStringList states = acceptOnB(uuid);
        // The states are sampled: a quick join may show no Joining between two samples.
        EXPECT_TRUE(states == QStringList({"Joining", "Active"}) ||
                    states == QStringList({"Idle", "Joining", "Active"}) || states == QStringList{"Active"} ||
                    states == QStringList({"Idle", "Active"}))
            << states.join(' ').toStdString();
        lap("joined");
        expectConverged(uuid, tree, "joined");
        lap("converged");
        return uuid;
    }

    // Both devices, stopped, change the project apart: files added on both,
    // one deleted and one modified on A, one file modified on both, a
    // directory replaced by a file on B. Once both are back they hold one
    // head, the same merge of the two edits, whose files are what the merge
    // rule gives; the merge rule run here on the two edits rebuilds it.
    void editApartAndMerge(const QString& uuid, const QString& tree)
    {
        const QStringList files = filesBelow(tree);
        ASSERT_GE(files.size(), 20);
        // A leaf directory replaced by a file, and three files outside it.
        const QString replaced = QFileInfo(files.last()).path();
        QStringList outside;
        for (const QString& file : files) {
            if (!file.startsWith(replaced + "/"))
                outside << file;
        }
        ASSERT_GE(outside.size(), 3);
        const QString both = outside[0];
        const QString deletedOnA = outside[1];
        const QString modifiedOnA = outside[2];

        const QString treeA = path("tree-a");
        const QString treeB = path("tree-b");
        const QString expected = path("tree-merged");
        copyTree(tree, treeA);
        copyTree(tree, treeB);
        copyTree(tree, expected);
        for (const QString& root : {treeA, expected}) {
            writeConvergeFile(root + "/added-on-a/new.txt", "made on A\n");
            ASSERT_TRUE(QFile::remove(root + "/" + deletedOnA));
            writeConvergeFile(root + "/" + modifiedOnA, QByteArray("changed on A only\n").repeated(50));
        }
        for (const QString& root : {treeB, expected}) {
            writeConvergeFile(root + "/added-on-b.txt", "made on B\n");
            ASSERT_TRUE(QDir(root + "/" + replaced).removeRecursively());
            writeConvergeFile(root + "/" + replaced, "a file where a directory was\n");
        }
        // Of two edits of one file the larger wins: B's.
        writeConvergeFile(treeA + "/" + both, QByteArray("A's edit\n").repeated(100));
        writeConvergeFile(treeB + "/" + both, QByteArray("B's edit\n").repeated(200));
        writeConvergeFile(expected + "/" + both, QByteArray("B's edit\n").repeated(200));

        const QString versionA = jailTool({"commit", jail("a"), uuid, treeA});
        const QString versionB = jailTool({"commit", jail("b"), uuid, treeB});
        ASSERT_FALSE(versionA.isEmpty());
        ASSERT_FALSE(versionB.isEmpty());
        lap("edits committed");

        start("a");
        start("b");
        ASSERT_FALSE(HasFailure());
        QJsonArray heads;
        const bool merged = GeneratedTrees::pollFor(
            [&] {
                heads = headsOf("a", uuid);
                return heads.size() == 1 && heads != QJsonArray{versionA} && headsOf("b", uuid) == heads;
            },
            convergeTimeoutMs);
        EXPECT_TRUE(merged) << QJsonDocument(headsOf("a", uuid)).toJson().toStdString()
                            << QJsonDocument(headsOf("b", uuid)).toJson().toStdString() << "\n"
                            << node("a").log().right(20000).toStdString() << "\n"
                            << node("b").log().right(20000).toStdString();
        for (const QString& name : {QStringLiteral("a"), QStringLiteral("b")}) {
            const bool idle = GeneratedTrees::pollFor(
                [&] { return object(name, "/projects/" + uuid + "/downloads").value("downloads").toArray().isEmpty(); },
                convergeTimeoutMs);
            EXPECT_TRUE(idle) << name.toStdString();
        }
        // Still one and the same head once everything settled.
        EXPECT_EQ(headsOf("a", uuid), heads);
        EXPECT_EQ(headsOf("b", uuid), heads);
        // A's edit of the file both changed was left out: the device that
        // merged says so, naming the path and A's version, which holds it.
        const QByteArray dropped = "A merge kept one side's version of a path; another version still holds the other.";
        bool noticed = false;
        for (const QString& name : {QStringLiteral("a"), QStringLiteral("b")}) {
            // The line's values follow it, one per line.
            const QByteArray log = node(name).log();
            for (int at = log.indexOf(dropped); at >= 0; at = log.indexOf(dropped, at + 1)) {
                const QByteArray entry = log.mid(at, 800);
                if (entry.contains(both.toUtf8()) && entry.contains(versionA.toUtf8()))
                    noticed = true;
            }
        }
        EXPECT_TRUE(noticed) << node("a").log().right(10000).toStdString() << node("b").log().right(10000).toStdString();
        stopBoth();
        lap("merged");

        for (const QString& name : {QStringLiteral("a"), QStringLiteral("b")}) {
            SCOPED_TRACE(name.toStdString());
            expectExported(name, uuid, expected, "merged-" + name);
            const MergeCheck check = mergeOfHead(jail(name), uuid);
            QStringList edits{versionA, versionB};
            edits.sort();
            EXPECT_EQ(check.parents, edits);
            EXPECT_TRUE(check.rebuiltEqual);
        }
    }

    // Whether the two running daemons hold the two ends of one established
    // TCP connection.
    bool tcpPairBetween(const QString& one, const QString& other)
    {
        constexpr int established = 0x01;
        const QList<DaemonSupport::Socket> ones = DaemonSupport::socketsOf(node(one).daemon.pid());
        const QList<DaemonSupport::Socket> others = DaemonSupport::socketsOf(node(other).daemon.pid());
        for (const DaemonSupport::Socket& a : ones) {
            if (!a.protocol.startsWith("tcp") || a.state != established)
                continue;
            for (const DaemonSupport::Socket& b : others) {
                if (b.protocol.startsWith("tcp") && b.state == established && a.localPort == b.remotePort &&
                    a.remotePort == b.localPort)
                    return true;
            }
        }
        return false;
    }
    QString peerState(const QString& name, const QString& peer)
    {
        return object(name, "/network/peers/" + _keys[peer] + "/state").value("state").toString();
    }

    // The bytes of the files below the directory.
    static qint64 bytesBelow(const QString& root)
    {
        qint64 bytes = 0;
        QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            it.next();
            bytes += it.fileInfo().size();
        }
        return bytes;
    }
    // How far the device's download of the tree has come, in percent: what
    // its jail grew by since it held the baseline. A device with the content
    // key shows no progress of the version as a whole in its downloads (only
    // of the files in flight), so the stored bytes tell it.
    int storedPercent(const QString& name, qint64 baseline, qint64 treeBytes)
    {
        return int((bytesBelow(jail(name)) - baseline) * 100 / std::max<qint64>(treeBytes, 1));
    }

    // Notes the bytes the daemon's TCP connections have had acknowledged so
    // far (ss -ti in the namespace), each connection's greatest count kept
    // in the map, so that the sum over the map is what it sent over TCP
    // while it was sampled.
    void sampleSentBytes(const QString& name, QMap<QString, qint64>& sent)
    {
        const ApiTest::ShellResult result = ApiTest::shellIn(realm.pid(), QStringLiteral("ss -tinpH"));
        const QString pid = QStringLiteral("pid=%1,").arg(node(name).daemon.pid());
        const QRegularExpression acked(QStringLiteral("bytes_acked:(\\d+)"));
        QString connection;
        for (const QString& line : QString::fromUtf8(result.out).split('\n')) {
            if (!line.startsWith(' ') && !line.startsWith('\t')) {
                const QStringList fields = line.simplified().split(' ');
                connection = line.contains(pid) && fields.size() > 4 ? fields[3] + " " + fields[4] : QString();
                continue;
            }
            const QRegularExpressionMatch match = acked.match(line);
            if (!connection.isEmpty() && match.hasMatch())
                sent[connection] = std::max(sent.value(connection), match.captured(1).toLongLong());
        }
    }

    // Ends the daemon with SIGKILL, as a crash would.
    void kill(const QString& name) { _nodes.kill(name); }

    // A invites the device through its member route; the invitation is
    // pushed there, where it waits for an answer.
    void invite(const QString& uuid, const QString& invitee)
    {
        const Answer invited = call("a", "POST", "/projects/" + uuid + "/members",
                                    QJsonDocument(QJsonObject{{"role", "Participant"}, {"key", _keys[invitee]}})
                                        .toJson(QJsonDocument::Compact));
        ASSERT_EQ(invited.status, 201) << invited.body.toStdString();
        EXPECT_TRUE(GeneratedTrees::pollFor([&] { return projectsOf(invitee).contains(uuid); }, 120000))
            << node("a").log().right(20000).toStdString() << "\n"
            << node(invitee).log().right(20000).toStdString();
        EXPECT_EQ(stateOf(invitee, uuid), "Idle");
    }

    void lap(const char* what)
    {
        std::printf("[ %6.1f s ] %s\n", double(_clock.elapsed()) / 1000, what);
        std::fflush(stdout);
    }

    QTemporaryDir _dir;
    DaemonSupport::RealmStandIn realm;
    // The command APIs, with curl in the namespace.
    DaemonSupport::CommandApi api{convergeApiPassword, _dir.path(), [this](const QString& name) {
                                      return DaemonSupport::CommandApi::Place{realm.pid(), port(name)};
                                  }};
    DaemonSupport::Nodes _nodes{_dir.path()};
    // Given to every daemon the test starts.
    QMap<QString, QString> _environment;
    const QMap<QString, QString>& _keys = _nodes.peerKeys();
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
    generateTree(tree, coldTreeSize());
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
    EXPECT_TRUE(GeneratedTrees::pollFor([&] { return projectsOf("b").contains(uuid); }, 120000))
        << node("a").log().right(20000).toStdString() << "\n"
        << node("b").log().right(20000).toStdString();
    EXPECT_EQ(stateOf("b", uuid), "Idle");
    lap("invitation received");

    const QStringList states = acceptOnB(uuid);
    // The states are sampled: a quick join may show no Joining between two samples.
    EXPECT_TRUE(states == QStringList({"Joining", "Active"}) || states == QStringList({"Idle", "Joining", "Active"}) ||
                states == QStringList{"Active"} || states == QStringList({"Idle", "Active"}))
        << states.join(' ').toStdString();
    lap("joined");

    // A knows B as the invited participant.
    QString invitation;
    for (const QJsonValue& member : call("a", "GET", "/projects/" + uuid + "/members").json().array()) {
        if (member.toObject().value("role") == "Participant")
            invitation = member.toObject().value("invitation_public_key").toString();
    }
    ASSERT_FALSE(invitation.isEmpty());
    EXPECT_TRUE(GeneratedTrees::pollFor(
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
    EXPECT_TRUE(GeneratedTrees::pollFor(
        [&] { return node("b").log().contains(("Test hook: connected to \"" + _keys["a"] + "\"").toUtf8()); }, 120000))
        << node("b").log().right(20000).toStdString();
    expectConverged(uuid, tree, "b-export-changed");
    lap("change converged");
}

// The join's downloads show how far they have come: the entry of the head's
// history (and each version's) follows the bytes stored of the files found
// missing, in the percentage text of the downloads route, from above 0 to
// below 100 on the way; file entries carry their sizes.
TEST_F(DaemonConvergeTest, AJoinsDownloadsShowTheirProgress)
{
    const QString tree = path("tree");
    const QString uuid = inviteInRealm(tree, "64M");
    ASSERT_FALSE(uuid.isEmpty());
    ASSERT_FALSE(HasFailure());
    const Answer accepted = call("b", "PUT", "/projects/" + uuid + "/state", R"({"state":"accept"})");
    ASSERT_EQ(accepted.status, 204) << accepted.body.toStdString();

    QMap<QString, QList<int>> seen;
    bool fileSizes = true;
    const QRegularExpression percent(QStringLiteral("^(\\d+)%$"));
    const bool done = GeneratedTrees::pollFor(
        [&] {
            const QJsonArray downloads = object("b", "/projects/" + uuid + "/downloads").value("downloads").toArray();
            for (const QJsonValue& value : downloads) {
                const QJsonObject entry = value.toObject();
                const QString name = entry.value("name").toString();
                const QRegularExpressionMatch match = percent.match(entry.value("progress").toString());
                EXPECT_TRUE(match.hasMatch()) << entry.value("progress").toString().toStdString();
                const QString kind = name.section(' ', 0, 0);
                if (kind == "History" || kind == "Branch" || kind == "Version")
                    seen[name] << match.captured(1).toInt();
                else if (entry.value("size").toDouble() <= 0)
                    fileSizes = false;
            }
            return downloads.isEmpty() && stateOf("b", uuid) == "Active";
        },
        convergeTimeoutMs);
    ASSERT_TRUE(done) << node("b").log().right(20000).toStdString();
    bool between = false;
    for (auto it = seen.cbegin(); it != seen.cend(); ++it) {
        for (const int value : it.value())
            between = between || (value > 0 && value < 100);
    }
    QStringList described;
    for (auto it = seen.cbegin(); it != seen.cend(); ++it) {
        QStringList values;
        for (const int value : it.value())
            values << QString::number(value);
        described << it.key() + ": " + values.join(',');
    }
    EXPECT_TRUE(between) << described.join('\n').toStdString();
    EXPECT_TRUE(fileSizes);
    expectConverged(uuid, tree, "progress");
}

// Both devices change the project while apart: files added on both, one
// deleted and one modified on A, one file modified on both, a directory
// replaced by a file on B. Once both are back they hold one head, the same
// merge of the two edits, whose files are what the merge rule gives.
// A caller's mistakes are answered with the status and title the command API
// document gives; leaving an Active project ends in Idle with the project
// still listed (its directory keeps what a later invitation needs).
TEST_F(DaemonConvergeTest, CallerMistakesAndLeavingAnswerAsDocumented)
{
    const QString tree = path("tree");
    const QString uuid = inviteInRealm(tree, "1M");
    ASSERT_FALSE(uuid.isEmpty());
    ASSERT_FALSE(HasFailure());
    struct Case {
        const char* device;
        const char* method;
        QString target;
        QByteArray body;
        int status;
        const char* title;
    };
    const QString unknown = toBase64Url(QByteArray(16, '\x01'));
    const QList<Case> cases{
        {"a", "POST", "/projects", R"({"name":" leading space"})", 400, "Invalid project name \" leading space\""},
        {"a", "POST", "/projects", R"({})", 400, "Invalid project name \"\""},
        {"a", "POST", "/projects", "{\"name\":\"" + QByteArray(101, 'n') + "\"}", 400, "Invalid project name"},
        {"b", "PUT", "/projects/" + uuid + "/state", R"({"state":"bogus"})", 400, "Invalid state bogus"},
        {"a", "PUT", "/projects/" + uuid + "/state", R"({"state":"accept"})", 500,
         "Project's state can't be set to accept"},
        {"a", "GET", "/projects/" + unknown, {}, 404, "No project found with ID "},
        {"a", "POST", "/projects/" + uuid + "/members", R"({"role":"Boss","key":"x"})", 400, "Invalid role Boss"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE((QString(c.method) + ' ' + c.target + ' ' + c.body).toStdString());
        const Answer answer = call(c.device, c.method, c.target, c.body);
        EXPECT_EQ(answer.status, c.status) << answer.body.toStdString();
        const QJsonObject problem = answer.json().object();
        EXPECT_EQ(problem.value("status").toInt(), c.status) << answer.body.toStdString();
        EXPECT_TRUE(problem.value("title").toString().startsWith(QLatin1String(c.title))) << answer.body.toStdString();
    }
    EXPECT_EQ(projectsOf("a").size(), 1);

    // Leaving: B joins, leaves, and its project reads Idle and stays listed.
    const QStringList states = acceptOnB(uuid);
    ASSERT_EQ(states.last(), "Active");
    const Answer left = call("b", "PUT", "/projects/" + uuid + "/state", R"({"state":"leave"})");
    EXPECT_EQ(left.status, 204) << left.body.toStdString();
    EXPECT_TRUE(GeneratedTrees::pollFor([&] { return stateOf("b", uuid) == "Idle"; }, 120000)) << stateOf("b", uuid).toStdString();
    EXPECT_TRUE(projectsOf("b").contains(uuid));
}

TEST_F(DaemonConvergeTest, ConcurrentEditsWhileApartMergeToTheSameHeadOnBoth)
{
    const QString tree = path("tree");
    const QString uuid = joinInRealm(tree, "20M");
    ASSERT_FALSE(uuid.isEmpty());
    ASSERT_FALSE(HasFailure());

    editApartAndMerge(uuid, tree);
}

// Empties every head-log file below the jail, as a power cut leaves files
// whose data was never synced; the number of files emptied.
int emptyHeadLogs(const QString& jail)
{
    int emptied = 0;
    QDirIterator logs(jail, {QStringLiteral("headlog")}, QDir::Dirs | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (logs.hasNext()) {
        const QString directory = logs.next();
        for (const QFileInfo& file : QDir(directory).entryInfoList(QDir::Files | QDir::NoDotAndDotDot)) {
            if (!QFile::resize(file.absoluteFilePath(), 0))
                return -1;
            ++emptied;
        }
    }
    return emptied;
}

// A device whose head-log files were emptied while it was stopped (what a
// power cut leaves of files never synced) reports the damage, comes back
// Active at its peer's head and exports the tree; then the same for the
// other device.
TEST_F(DaemonConvergeTest, AHeadLogEmptiedWhileStoppedComesBackFromThePeer)
{
    const QString tree = path("tree");
    const QString uuid = joinInRealm(tree, "4M");
    ASSERT_FALSE(uuid.isEmpty());
    ASSERT_FALSE(HasFailure());
    for (const QString& damaged : {QStringLiteral("b"), QStringLiteral("a")}) {
        SCOPED_TRACE(damaged.toStdString());
        ASSERT_GE(emptyHeadLogs(jail(damaged)), 2);
        start("a");
        start("b");
        ASSERT_FALSE(HasFailure());
        const bool back = GeneratedTrees::pollFor(
            [&] { return stateOf(damaged, uuid) == "Active" && headsOf(damaged, uuid).size() == 1; },
            convergeTimeoutMs);
        ASSERT_TRUE(back) << stateOf(damaged, uuid).toStdString() << "\n"
                          << node(damaged).log().right(30000).toStdString();
        EXPECT_TRUE(node(damaged).log().contains("The head log holds no readable head of this device"));
        expectConverged(uuid, tree, "after-" + damaged);
        ASSERT_FALSE(HasFailure());
    }
}

// A invites B and C; after edits on all three, in two rounds (the second
// with C stopped), all three hold one head and the same files.
TEST_F(DaemonConvergeTest, ThreeDevicesConvergeAfterEditsOnEachAndOneStopped)
{
    const QString tree = path("tree");
    const QString uuid = joinInRealm(tree, "20M");
    ASSERT_FALSE(uuid.isEmpty());
    ASSERT_FALSE(HasFailure());

    // C registers in the realm and is invited by A.
    start("c");
    registerAtRealm("c");
    ASSERT_FALSE(HasFailure());
    stop("c");
    meet();
    start("a");
    start("b");
    start("c");
    ASSERT_FALSE(HasFailure());
    invite(uuid, "c");
    const QStringList states = acceptOnB(uuid, "c");
    EXPECT_EQ(states.last(), "Active");
    expectConverged(uuid, tree, "three");
    lap("C joined");

    // Round one: each device adds a file of its own while all are stopped.
    // Round two: C stays stopped while A and B add more; C follows later.
    const QStringList devices{"a", "b", "c"};
    const QString expected = path("tree-expected");
    copyTree(tree, expected);
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        const QStringList editors = round == 1 ? devices : QStringList{"a", "b"};
        for (const QString& name : editors) {
            const QString own = path(QStringLiteral("tree-%1-%2").arg(name).arg(round));
            ASSERT_EQ(jailTool({"export", jail(name), uuid, own}), "");
            const QString file = QStringLiteral("/round-%1/from-%2.txt").arg(round).arg(name);
            writeConvergeFile(own + file, QStringLiteral("round %1 on %2\n").arg(round).arg(name).toUtf8());
            writeConvergeFile(expected + file, QStringLiteral("round %1 on %2\n").arg(round).arg(name).toUtf8());
            ASSERT_FALSE(jailTool({"commit", jail(name), uuid, own}).isEmpty());
        }
        for (const QString& name : editors)
            start(name);
        ASSERT_FALSE(HasFailure());
        const bool one = GeneratedTrees::pollFor(
            [&] {
                const QJsonArray heads = headsOf("a", uuid);
                if (heads.size() != 1)
                    return false;
                for (const QString& name : editors) {
                    if (headsOf(name, uuid) != heads)
                        return false;
                }
                return true;
            },
            convergeTimeoutMs);
        EXPECT_TRUE(one) << node("a").log().right(20000).toStdString();
        if (round == 2)
            start("c");
        expectConverged(uuid, expected, QStringLiteral("round-%1").arg(round));
        lap(round == 1 ? "round one" : "round two");
    }
}

// B is killed at a tenth, half and nine tenths of its first download, and
// A once while it serves; each comes back and B converges, with every file
// of the head whole in its store.
TEST_F(DaemonConvergeTest, KilledMidDownloadTheDevicesComeBackAndConverge)
{
    const QString tree = path("tree");
    const QString uuid = inviteInRealm(tree, "50M");
    ASSERT_FALSE(uuid.isEmpty());
    ASSERT_FALSE(HasFailure());
    const qint64 baseline = bytesBelow(jail("b"));
    const qint64 treeBytes = bytesBelow(tree);
    const Answer accepted = call("b", "PUT", "/projects/" + uuid + "/state", R"({"state":"accept"})");
    ASSERT_EQ(accepted.status, 204) << accepted.body.toStdString();

    QStringList kills;
    // What A sent over TCP, by connection: a device that fetched its
    // completed files again after a kill would make it grow by their bytes.
    QMap<QString, qint64> sent;
    for (const auto& [victim, percent] : {std::pair<QString, int>{"b", 10}, {"b", 50}, {"a", 70}, {"b", 90}}) {
        int reached = -1;
        const bool due = GeneratedTrees::pollFor(
            [&] {
                sampleSentBytes("a", sent);
                reached = storedPercent("b", baseline, treeBytes);
                return reached >= percent || stateOf("b", uuid) == "Active";
            },
            convergeTimeoutMs);
        ASSERT_TRUE(due) << node("b").log().right(20000).toStdString();
        if (stateOf("b", uuid) == "Active")
            break;
        kill(victim);
        kills << QStringLiteral("%1 at %2%").arg(victim).arg(reached);
        lap(qPrintable("killed " + kills.last()));
        start(victim);
        ASSERT_FALSE(HasFailure());
    }
    std::printf("kills: %s\n", qPrintable(kills.join(", ")));
    EXPECT_GE(kills.size(), 2) << "the download ended before most kills";
    EXPECT_TRUE(GeneratedTrees::pollFor(
        [&] {
            sampleSentBytes("a", sent);
            return stateOf("b", uuid) == "Active";
        },
        convergeTimeoutMs))
        << node("b").log().right(20000).toStdString();
    qint64 sentBytes = 0;
    for (const qint64 bytes : sent)
        sentBytes += bytes;
    std::printf("A sent %lld bytes over TCP for a tree of %lld\n", sentBytes, treeBytes);
    // Files in flight at a kill may be fetched again, and encryption and
    // requests add a little; completed files fetched again after the kill
    // at half the download alone would add half the tree, after all four
    // more than twice the tree.
    EXPECT_LT(sentBytes, treeBytes * 3 / 2);
    expectConverged(uuid, tree, "after-kills");
    EXPECT_EQ(incompleteFiles(jail("b"), uuid), QStringList());
    lap("converged");
}

// A's end of the TCP connection between A and B goes away mid-download
// while B's stays (ss -K on A's socket, the reset it sends dropped), so A
// dials B anew and B takes the new connection in place of the old one, with
// B's requests in flight on the old one. The download carries on over the
// new connection at once: no request and no download fails for it, nothing
// waits for the retry of the contents download, and B ends with the tree.
TEST_F(DaemonConvergeTest, AConnectionReplacedMidDownloadCarriesTheDownloadOnAtOnce)
{
    if (!DaemonSupport::namespacesAvailable())
        GTEST_SKIP() << "needs a network namespace of its own to kill one end of a connection";
    for (const char* tool : {"ss", "nft", "nsenter"}) {
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
            GTEST_SKIP() << "needs " << tool;
    }
    for (const QString& name : {QStringLiteral("a"), QStringLiteral("b")})
        DaemonSupport::configureJail(jail(name), {{"Udp/Sockets", false}});
    const QString tree = path("tree");
    const QString uuid = inviteInRealm(tree, "80M");
    ASSERT_FALSE(uuid.isEmpty());
    ASSERT_FALSE(HasFailure());
    const qint64 treeBytes = bytesBelow(tree);

    // The local ports of A's and B's ends of their established connection.
    const auto connection = [&]() -> std::pair<quint16, quint16> {
        constexpr int established = 0x01;
        for (const DaemonSupport::Socket& a : DaemonSupport::socketsOf(node("a").daemon.pid())) {
            if (!a.protocol.startsWith("tcp") || a.state != established)
                continue;
            for (const DaemonSupport::Socket& b : DaemonSupport::socketsOf(node("b").daemon.pid())) {
                if (b.protocol.startsWith("tcp") && b.state == established && a.localPort == b.remotePort &&
                    a.remotePort == b.localPort)
                    return {a.localPort, b.localPort};
            }
        }
        return {0, 0};
    };
    // The bytes B's end of the connection has received so far.
    const auto receivedByB = [&](quint16 port) -> qint64 {
        const QString sockets = QString::fromUtf8(
            ApiTest::shellOut(realm.pid(), QStringLiteral("ss -tinH state established src 127.0.0.1:%1").arg(port)));
        const QRegularExpressionMatch match =
            QRegularExpression(QStringLiteral("bytes_received:(\\d+)")).match(sockets);
        return match.hasMatch() ? match.captured(1).toLongLong() : 0;
    };
    const Answer accepted = call("b", "PUT", "/projects/" + uuid + "/state", R"({"state":"accept"})");
    ASSERT_EQ(accepted.status, 204) << accepted.body.toStdString();
    // A tenth of the tree has crossed, so B still has most of it to ask for.
    // What B has stored lags behind what it received, far behind on a busy
    // machine, so the bytes on the connection tell when to cut it.
    ASSERT_TRUE(GeneratedTrees::pollFor(
        [&] {
            const std::pair<quint16, quint16> now = connection();
            return now.first != 0 && receivedByB(now.second) >= treeBytes / 10;
        },
        convergeTimeoutMs))
        << node("b").log().right(20000).toStdString();
    ASSERT_NE(stateOf("b", uuid), "Active") << "the download ended before the connection could be replaced";
    const std::pair<quint16, quint16> old = connection();
    ASSERT_NE(old.first, 0) << DaemonSupport::describe(DaemonSupport::socketsOf(node("a").daemon.pid())).toStdString();
    const int logged = node("b").log().size();
    ApiTest::shellOut(realm.pid(), "nft add table inet replaced && "
                                   "nft add chain inet replaced in '{ type filter hook input priority 0 ; }' && "
                                   "nft add rule inet replaced in tcp flags rst drop");
    ApiTest::shellOut(realm.pid(), QStringLiteral("ss -K -tn src 127.0.0.1:%1 dst 127.0.0.1:%2")
                                       .arg(old.first)
                                       .arg(old.second));
    lap("A's end of the connection killed");
    EXPECT_TRUE(GeneratedTrees::pollFor(
        [&] {
            const std::pair<quint16, quint16> now = connection();
            return now.first != 0 && now != old;
        },
        120000))
        << node("a").log().right(20000).toStdString();
    EXPECT_TRUE(GeneratedTrees::pollFor([&] { return stateOf("b", uuid) == "Active"; }, convergeTimeoutMs))
        << node("b").log().right(20000).toStdString();
    lap("joined");
    const QByteArray after = node("b").log().mid(logged);
    // The requests the old connection took along were asked again on the new one.
    EXPECT_TRUE(after.contains("GetValue rpc ended on a live connection, asking again.")) << after.toStdString();
    EXPECT_FALSE(after.contains("Download failed.")) << after.toStdString();
    EXPECT_FALSE(after.contains("Retrying contents download")) << after.toStdString();
    expectConverged(uuid, tree, "replaced");
    EXPECT_EQ(incompleteFiles(jail("b"), uuid), QStringList());
}

// A slow link: A's packets to B cross a link shaped to 80 KiB/s (HTB on the
// loopback of the stand-in's namespace, A's packets to B classed into it by
// nftables on A's and B's peer ports), and B's request time-out is 10 s, so
// that the answers in flight at once on the one connection take several
// time-outs to cross. B joins a 3 MiB tree whose chunks reach 2 MiB: no
// request times out or is asked again, each chunk crosses the link once
// (what the shaped class sent is the tree and a little overhead), and B's
// log says once that the downloads from A slowed down, naming A.
TEST_F(DaemonConvergeTest, OverASlowLinkEachChunkCrossesOnceAndTheJoinConverges)
{
    if (!DaemonSupport::namespacesAvailable())
        GTEST_SKIP() << "needs a network namespace of its own to shape its loopback link";
    for (const char* tool : {"tc", "nft", "ethtool", "nsenter"}) {
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
            GTEST_SKIP() << "needs " << tool;
    }
    constexpr int aPort = 4601;
    constexpr int bPort = 4602;
    constexpr qint64 rate = 80 * 1024;
    constexpr int requestTimeoutSeconds = 10;
    DaemonSupport::configureJail(jail("a"), {{"Udp/Sockets", false}, {"Tcp/ListenerPort", aPort}, {"Tcp/ForcePort", true}});
    DaemonSupport::configureJail(jail("b"), {{"Udp/Sockets", false}, {"Tcp/ListenerPort", bPort}, {"Tcp/ForcePort", true}});
    _environment["PYLVAN_TEST_REQUEST_TIMEOUT"] = QString::number(requestTimeoutSeconds);
    const QString tree = path("tree");
    const QString uuid = inviteInRealm(tree, "3M");
    ASSERT_FALSE(uuid.isEmpty());
    ASSERT_FALSE(HasFailure());
    const qint64 treeBytes = bytesBelow(tree);

    const QString shape =
        QStringLiteral("ip link set lo mtu 1500 && ethtool -K lo gso off tso off gro off >/dev/null && "
                       "printf '%s\\n' 'table inet shape {' "
                       "'  chain out { type filter hook output priority -150; policy accept;' "
                       "'    tcp sport %1 meta priority set 1:10' "
                       "'    tcp dport %2 meta priority set 1:10' "
                       "'  }' '}' | nft -f - && "
                       "tc qdisc add dev lo root handle 1: htb default 0 && "
                       "tc class add dev lo parent 1: classid 1:10 htb rate %3bit ceil %3bit burst 4500 cburst 4500 && "
                       "tc qdisc add dev lo parent 1:10 handle 10: bfifo limit %4")
            .arg(aPort)
            .arg(bPort)
            .arg(rate * 8)
            .arg(rate * 5 / 2);
    const ApiTest::ShellResult shaped = ApiTest::shellIn(realm.pid(), shape);
    ASSERT_EQ(shaped.exitCode, 0) << shaped.err.toStdString();
    // What crossed the slow link: the bytes the class's queue sent.
    const auto slowBytes = [&]() -> qint64 {
        const ApiTest::ShellResult stats = ApiTest::shellIn(realm.pid(), QStringLiteral("tc -s qdisc show dev lo"));
        const QRegularExpression sent(QStringLiteral("qdisc bfifo 10:[^\\n]*\\n\\s*Sent (\\d+) bytes"));
        const QRegularExpressionMatch match = sent.match(QString::fromUtf8(stats.out));
        EXPECT_TRUE(match.hasMatch()) << stats.out.toStdString();
        return match.hasMatch() ? match.captured(1).toLongLong() : -1;
    };
    lap("link shaped");

    const int logged = node("b").log().size();
    const Answer accepted = call("b", "PUT", "/projects/" + uuid + "/state", R"({"state":"accept"})");
    ASSERT_EQ(accepted.status, 204) << accepted.body.toStdString();
    EXPECT_TRUE(GeneratedTrees::pollFor([&] { return stateOf("b", uuid) == "Active"; }, 240000))
        << node("b").log().right(20000).toStdString();
    lap("joined");
    const qint64 crossed = slowBytes();
    std::printf("the slow link carried %lld bytes for a tree of %lld (%.3f times)\n", crossed, treeBytes,
                double(crossed) / double(treeBytes));
    // Each packet of 1448 bytes of data travels in 1514 on the loopback
    // link; the versions, merkle nodes and encryption add a little.
    EXPECT_GT(crossed, treeBytes);
    EXPECT_LE(crossed, qint64(double(treeBytes) * 1.05 * 1514 / 1448) + 128 * 1024);
    const QByteArray after = node("b").log().mid(logged);
    EXPECT_FALSE(after.contains("asking again")) << after.toStdString();
    EXPECT_FALSE(after.contains("GetValue rpc timed out")) << after.toStdString();
    EXPECT_FALSE(after.contains("Download failed.")) << after.toStdString();
    EXPECT_EQ(after.count("Downloads from \"" + _keys["a"].left(8).toUtf8() + "\" slowed down"), 1) << after.toStdString();
    expectConverged(uuid, tree, "slow");
    EXPECT_EQ(incompleteFiles(jail("b"), uuid), QStringList());
}

// The same roads over one transport at a time, chosen by the network
// settings of A and B: TCP only (no UDP sockets), or uTP only (no TCP
// listener on either, so no TCP session can form between them; the
// stand-in realm stays reachable over TCP; no hole punching, which would
// wait for a rendezvous for every address that is not public, loopback
// included). B joins a 50 MiB tree and is
// killed once mid-download, then both edit apart and merge.
class DaemonConvergeTransportTest : public DaemonConvergeTest, public ::testing::WithParamInterface<const char*> {
protected:
    bool tcpOnly() const { return QByteArray(GetParam()) == "TcpOnly"; }
    void configureTransport()
    {
        for (const QString& name : {QStringLiteral("a"), QStringLiteral("b")}) {
            if (tcpOnly())
                DaemonSupport::configureJail(jail(name), {{"Udp/Sockets", false}});
            else // Loopback is no public address: without punching, uTP dials it directly.
                DaemonSupport::configureJail(jail(name), {{"Tcp/Listener", false}, {"Udp/Punching", "None"}});
        }
    }
    // While A and B are connected: a TCP pair between them in the TCP run,
    // none in the uTP run.
    void expectTransport()
    {
        ASSERT_TRUE(GeneratedTrees::pollFor([&] { return peerState("b", "a") == "Connected"; }, 120000))
            << node("b").log().right(20000).toStdString();
        if (tcpOnly()) {
            EXPECT_TRUE(GeneratedTrees::pollFor([&] { return tcpPairBetween("a", "b"); }, 60000))
                << DaemonSupport::describe(DaemonSupport::socketsOf(node("a").daemon.pid())).toStdString();
            EXPECT_TRUE(node("a").log().contains("UDP Sockets disabled"));
        } else {
            EXPECT_FALSE(tcpPairBetween("a", "b"))
                << DaemonSupport::describe(DaemonSupport::socketsOf(node("a").daemon.pid())).toStdString();
            EXPECT_TRUE(node("a").log().contains("TCP Listener disabled"));
        }
    }
};

TEST_P(DaemonConvergeTransportTest, ColdJoinWithAKillThenEditsApart)
{
    configureTransport();
    const QString tree = path("tree");
    const QString uuid = inviteInRealm(tree, "50M");
    ASSERT_FALSE(uuid.isEmpty());
    ASSERT_FALSE(HasFailure());
    const qint64 baseline = bytesBelow(jail("b"));
    const qint64 treeBytes = bytesBelow(tree);
    const Answer accepted = call("b", "PUT", "/projects/" + uuid + "/state", R"({"state":"accept"})");
    ASSERT_EQ(accepted.status, 204) << accepted.body.toStdString();
    expectTransport();

    int reached = -1;
    ASSERT_TRUE(GeneratedTrees::pollFor(
        [&] {
            reached = storedPercent("b", baseline, treeBytes);
            return reached >= 30 || stateOf("b", uuid) == "Active";
        },
        convergeTimeoutMs))
        << node("b").log().right(20000).toStdString();
    if (stateOf("b", uuid) != "Active") {
        kill("b");
        lap(qPrintable(QStringLiteral("killed b at %1%").arg(reached)));
        start("b");
        ASSERT_FALSE(HasFailure());
        expectTransport();
    }
    EXPECT_TRUE(GeneratedTrees::pollFor([&] { return stateOf("b", uuid) == "Active"; }, convergeTimeoutMs))
        << node("b").log().right(20000).toStdString();
    expectConverged(uuid, tree, "joined");
    EXPECT_EQ(incompleteFiles(jail("b"), uuid), QStringList());
    lap("converged");
    editApartAndMerge(uuid, tree);
    lap("merged");
}

INSTANTIATE_TEST_SUITE_P(DaemonConvergeOver, DaemonConvergeTransportTest, ::testing::Values("TcpOnly", "UtpOnly"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

} // namespace DaemonConvergeTestLocal
