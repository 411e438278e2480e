// The jail tool on jails made by the real daemon: a committed tree becomes
// the head the restarted daemon serves and comes back out byte for byte; an
// invitation planted in the invitee's jail is taken in by its next start; a
// project made in a registered realm is one the daemon may invite into; and
// every bad command line, unknown project or running daemon is refused with
// a message and a non-zero status, changing nothing.
#include "Daemon.h"

#include "Pylvan/Model/Dir.h"
#include "Pylvan/Model/File.h"
#include "Pylvan/Project/Project.h"
#include "Pylvan/ProjectDatabase/NoRealms.h"
#include "Pylvan/ProjectDatabase/ProjectDatabase.h"
#include "Pylvan/PylvanEventLog.h"
#include "Pylvan/Realm/Support/RealmTesting.h"
#include "Pylvan/Startup.h"
#include "Pylvan/Statistics/StatisticsCollector.h"
#include "Support/Files.h"
#include "Wemba/Application/Settings.h"
#include "Wemba/Networking/NetworkStack.h"
#include "Wemba/Networking/Support/EventLoop.h"
#include "Wemba/Util/Utilities.h"

#include <gtest/gtest.h>

#include <QDirIterator>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTemporaryDir>

#include <map>
#include <tuple>

#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace JailToolTestLocal {

namespace {

using DaemonSupport::Node;

// Shared by prepareJail(), which writes it to the settings, and curl(), which logs in with it. Its
// space is kept together by the quotes curl() puts around the user and password.
const QString jailToolPassword = QStringLiteral("tool pw");

// An exit code of -1 means that the tool did not end by itself. It cannot be mistaken for a real
// status, which lies between 0 and 255.
struct ToolResult {
    int exitCode = -1;
    QString out;
    QString err;
};

// Runs the tool to its end.
ToolResult runTool(const QStringList& arguments)
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Points the home directory at the temporary one, so anything the tool looks up or writes
    // below HOME stays away from the real home of whoever runs the tests.
    environment.insert("HOME", QDir::tempPath());
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral(PYLVAN_JAIL_TOOL), arguments);
    const bool finished = process.waitForFinished(300000);
    EXPECT_TRUE(finished) << arguments.join(' ').toStdString();
    if (!finished)
        process.kill();
    ToolResult result;
    // exitCode() means something only after a normal exit, so a crash is turned into -1 and fails
    // a comparison with 0, 1 or 2.
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    // Trimmed so that a printed uuid or version can be passed straight on as an argument, without
    // its line end.
    result.out = QString::fromUtf8(process.readAllStandardOutput()).trimmed();
    result.err = QString::fromUtf8(process.readAllStandardError());
    return result;
}

// Runs the tool under a shell command line (its "$@" the tool and the
// arguments), for a umask or dropped capabilities.
ToolResult runToolIn(const QString& shell, const QStringList& arguments)
{
    QProcess process;
    // With sh -c, the first word after the script becomes $0 and the rest the positional
    // parameters. The extra "sh" fills $0, so "$@" starts with the tool's path and goes on with
    // its arguments, each still one word whatever spaces it holds.
    process.start("sh", QStringList{"-c", shell, "sh", QStringLiteral(PYLVAN_JAIL_TOOL)} + arguments);
    const bool finished = process.waitForFinished(300000);
    EXPECT_TRUE(finished) << arguments.join(' ').toStdString();
    if (!finished)
        process.kill();
    ToolResult result;
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = QString::fromUtf8(process.readAllStandardOutput()).trimmed();
    result.err = QString::fromUtf8(process.readAllStandardError());
    return result;
}

// The tool's one output line of a command that must succeed.
QString toolOutput(const QStringList& arguments)
{
    // ASSERT cannot be used in a function that returns a value, so a failure is recorded and the
    // output returned all the same. That is why the tests check the result for being empty, or for
    // its size, before they build on it.
    const ToolResult result = runTool(arguments);
    EXPECT_EQ(result.exitCode, 0) << arguments.join(' ').toStdString() << "\n" << result.err.toStdString();
    return result.out;
}

quint16 jailToolFreePort()
{
    // Listening on port 0 makes the system pick a free port. The probe closes when it goes out of
    // scope, which gives the port back for the daemon to take.
    QTcpServer probe;
    EXPECT_TRUE(probe.listen(QHostAddress::Any, 0));
    return probe.serverPort();
}

// Every file and directory below the root by relative path: a file's bytes
// and modification second, a directory's mark.
std::map<QString, std::pair<QByteArray, qint64>> treeOf(const QString& root)
{
    std::map<QString, std::pair<QByteArray, qint64>> tree;
    // Hidden brings in names starting with a dot and System the special files, so an entry that an
    // export adds or loses shows up in the comparison whatever its kind.
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info(path);
        const QString relative = QDir(root).relativeFilePath(path);
        if (info.isDir()) {
            // The fixed mark and the time 0 keep directory times out of the comparison, while an
            // empty directory still counts as an entry and is missed when absent.
            tree[relative] = {QByteArray("<dir>"), 0};
        } else {
            QFile file(path);
            EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
            tree[relative] = {file.readAll(), info.lastModified().toSecsSinceEpoch()};
        }
    }
    return tree;
}

// The time is set last, because writing the bytes would move it to the present. A failed ASSERT in
// here returns from this helper and not from the test that called it.
void writeTreeFile(const QString& path, const QByteArray& bytes, const QDateTime& modified)
{
    QDir().mkpath(QFileInfo(path).path());
    TestSupport::writeFile(path, bytes);
    QFile file(path);
    // ReadWrite keeps the contents, whereas opening a QFile for writing alone would truncate what
    // was just written.
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    ASSERT_TRUE(file.setFileTime(modified, QFileDevice::FileModificationTime));
}

// The same seed gives the same bytes, so a tree written twice is the same tree. The generator
// fills whole 4-byte words and the up to 3 bytes left over stay zero: of the sample's 3145745
// bytes, 786436 words cover 3145744 and the last byte is 0.
QByteArray randomBytes(int size, quint32 seed)
{
    QRandomGenerator generator(seed);
    QByteArray bytes(size, 0);
    generator.fillRange(reinterpret_cast<quint32*>(bytes.data()), size / 4);
    return bytes;
}

class JailToolTest : public ::testing::Test {
protected:
    // Each test has its own fixture and so its own temporary directory, which is removed with the
    // fixture. Jails, trees and exports of different tests therefore cannot meet, although they
    // share names such as "a" and "tree".
    void SetUp() override { ASSERT_TRUE(_dir.isValid()); }

    QString path(const QString& name) const { return _dir.filePath(name); }

    // A jail whose daemon has run once with its command API on a free port.
    quint16 prepareJail(const QString& jail)
    {
        const quint16 port = jailToolFreePort();
        DaemonSupport::configureJail(jail, {{"CommandServer/Enabled", true},
                                            {"CommandServer/password", jailToolPassword},
                                            {"CommandServer/Port", port},
                                            {"Peer/BroadCaster", false}});
        // Callers keep the port, as curl() needs it for the requests to this jail's daemon.
        return port;
    }

    // Runs the script where the daemon's network is; its standard output.
    static QByteArray shellNear(const Node& node, const QString& script)
    {
        QProcess process;
        if (DaemonSupport::namespacesAvailable())
            process.start("nsenter", {QStringLiteral("--net=/proc/%1/ns/net").arg(node.daemon.pid()), "--", "sh", "-c",
                                      script});
        else
            process.start("sh", {"-c", script});
        EXPECT_TRUE(process.waitForFinished(60000));
        // For a pipeline this is the status of its last command, here mostly jq. A curl that fails
        // in front of it shows up as missing output, which the comparison in the caller then
        // catches.
        EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
        return process.readAllStandardOutput().trimmed();
    }

    // Gives a command line that ends right after the port, so the caller appends the path and, if
    // wanted, a pipe into jq. Extra options go in front of the address through the arguments
    // parameter.
    static QString curl(quint16 port, const QString& arguments)
    {
        // The first arg() fills %1 and %2 in one pass, the second then replaces the lowest marker
        // left, which is %3. The arguments must therefore not hold a % followed by a digit; the
        // %{http_code} used further down is no such marker and passes through unchanged.
        return QStringLiteral("curl -s -u 'admin:%1' %2 http://127.0.0.1:%3").arg(jailToolPassword, arguments).arg(port);
    }

    // Starts the jail's daemon, makes a project through its command API and
    // stops it: the project's uuid and the device's key.
    std::pair<QString, QString> jailWithProject(const QString& jail, quint16 port)
    {
        // The daemon has to be stopped again before this returns, because the tool refuses a jail
        // whose daemon is running.
        Node node(jail);
        EXPECT_TRUE(node.startUp()) << node.log().toStdString();
        const QString uuid = QString::fromUtf8(
            shellNear(node, curl(port, R"(-X POST -d '{"name":"tooled"}')") + "/projects | jq -r .uuid"));
        // A uuid of 16 bytes takes 22 base64 digits without padding. If the request failed, jq
        // prints something else or nothing, and this check records it.
        EXPECT_EQ(uuid.size(), 22);
        const QString key = node.key();
        DaemonSupport::expectCleanEnd(node.stop());
        return {uuid, key};
    }

    // A tree with nested and empty directories, an empty file, a hidden one,
    // a name outside ASCII and a file of many chunks.
    void writeSampleTree(const QString& root)
    {
        // One base time with different offsets, a minute later and 30 days earlier, so an export
        // that gave a file the wrong time or the present one would not match. They are whole
        // seconds, which is the precision treeOf() compares.
        const QDateTime when(QDate(2025, 3, 4), QTime(5, 6, 7), Qt::UTC);
        writeTreeFile(root + "/a.txt", "alpha\n", when);
        writeTreeFile(root + "/empty", QByteArray(), when.addSecs(60));
        writeTreeFile(root + "/.hidden", "not shown, still kept", when);
        // 3 MiB and 17 bytes, so the size is no round multiple, and random content, so chunks put
        // back in the wrong order or left out would change the bytes.
        writeTreeFile(root + "/sub/deeper/big.bin", randomBytes(3 * 1024 * 1024 + 17, 7), when.addDays(-30));
        writeTreeFile(root + QStringLiteral("/sub/\u00fcn\u00efcode notes.txt"), QStringLiteral("sp\u00e4ce").toUtf8(), when);
        // Nothing but its own entry tells of this directory, so it is lost if directories are
        // derived from the paths of files.
        QDir().mkpath(root + "/sub/nothing-inside");
    }

    QTemporaryDir _dir;
};

TEST_F(JailToolTest, ACommittedTreeIsTheHeadTheDaemonServesAndExportsByteForByte)
{
    const QString jail = path("a");
    const quint16 port = prepareJail(jail);
    const auto [uuid, key] = jailWithProject(jail, port);
    // The helpers record failures without stopping the test. Stopping here avoids a row of
    // follow-up errors from an empty uuid.
    ASSERT_FALSE(HasFailure());

    // The metadata store's keys, counted by "keys": 32 bytes each, more of
    // them after every commit.
    const auto metadataKeys = [&] {
        // The tool prints two numbers, the count of keys and their total size in bytes. value()
        // gives an empty string for a missing field, so a malformed line fails the checks instead
        // of going out of range.
        const QStringList fields = toolOutput({"keys", jail, uuid}).split(' ');
        EXPECT_EQ(fields.size(), 2);
        const qint64 count = fields.value(0).toLongLong();
        EXPECT_EQ(fields.value(1).toLongLong(), count * 32);
        return count;
    };
    const qint64 keysOfNewProject = metadataKeys();
    EXPECT_GT(keysOfNewProject, 0);

    const QString tree = path("tree");
    writeSampleTree(tree);
    const QString first = toolOutput({"commit", jail, uuid, tree});
    ASSERT_FALSE(first.isEmpty());
    const qint64 keysAfterCommit = metadataKeys();
    EXPECT_GT(keysAfterCommit, keysOfNewProject);

    // The same tree again (a commit run again after one cut short once it
    // had made its version): nothing changes, and the tool says so.
    const ToolResult again = runTool({"commit", jail, uuid, tree});
    EXPECT_EQ(again.exitCode, 0) << again.err.toStdString();
    // Standard output still holds the version alone and the remark goes to standard error, so a
    // script that reads the version works the same whether or not something changed.
    EXPECT_EQ(again.out, first);
    EXPECT_TRUE(again.err.contains("Nothing changed: the head " + first + " already holds the tree of " + tree))
        << again.err.toStdString();
    EXPECT_EQ(metadataKeys(), keysAfterCommit);

    // The restarted daemon has the new version as the project's one head.
    {
        Node node(jail);
        ASSERT_TRUE(node.startUp()) << node.log().toStdString();
        // The list has exactly one entry, so the commit was built on the project's previous head
        // and did not leave a second one beside it.
        EXPECT_EQ(shellNear(node, curl(port, "") + "/projects/" + uuid + " | jq -c '[.state, .head_versions]'"),
                  QStringLiteral(R"(["Active",["%1"]])").arg(first).toUtf8());
        DaemonSupport::expectCleanEnd(node.stop());
    }
    const QString out = path("out");
    // A successful export prints nothing on standard output. It makes the directory itself, as
    // "out" does not exist before this line.
    ASSERT_EQ(toolOutput({"export", jail, uuid, out}), "");
    EXPECT_EQ(treeOf(out), treeOf(tree));

    // A changed tree: a file edited, one removed, one added. The head is the
    // new tree, the first version still exports as it was.
    const auto before = treeOf(tree);
    // The tree is edited in place, which is why its state was recorded in "before" first: the
    // export of the first version can no longer be compared with the folder itself.
    writeTreeFile(tree + "/a.txt", "alpha, edited\n", QDateTime(QDate(2025, 3, 5), QTime(1, 2, 3), Qt::UTC));
    ASSERT_TRUE(QFile::remove(tree + "/empty"));
    writeTreeFile(tree + "/sub/new.txt", "new", QDateTime(QDate(2025, 3, 5), QTime(1, 2, 3), Qt::UTC));
    const QString second = toolOutput({"commit", jail, uuid, tree});
    ASSERT_FALSE(second.isEmpty());
    EXPECT_NE(second, first);
    EXPECT_GT(metadataKeys(), keysAfterCommit);
    ASSERT_EQ(toolOutput({"export", jail, uuid, path("out-head")}), "");
    EXPECT_EQ(treeOf(path("out-head")), treeOf(tree));
    // The optional last argument names a version, where the export above, without it, took the
    // head.
    ASSERT_EQ(toolOutput({"export", jail, uuid, path("out-first"), first}), "");
    EXPECT_EQ(treeOf(path("out-first")), before);

    // Starts the daemon once more to see that it, too, takes the second version as the one head,
    // after a commit on top of a version that was itself made by the tool.
    Node node(jail);
    ASSERT_TRUE(node.startUp()) << node.log().toStdString();
    EXPECT_EQ(shellNear(node, curl(port, "") + "/projects/" + uuid + " | jq -c .head_versions"),
              QStringLiteral(R"(["%1"])").arg(second).toUtf8());
    DaemonSupport::expectCleanEnd(node.stop());
}

TEST_F(JailToolTest, RefusesBadInputAndARunningDaemonWithAMessage)
{
    const QString jail = path("a");
    const quint16 port = prepareJail(jail);
    const auto [uuid, key] = jailWithProject(jail, port);
    ASSERT_FALSE(HasFailure());
    const QString tree = path("tree");
    writeSampleTree(tree);
    const QString head = toolOutput({"commit", jail, uuid, tree});
    ASSERT_FALSE(head.isEmpty());

    const QString linked = path("linked");
    writeTreeFile(linked + "/file", "x", QDateTime::currentDateTimeUtc());
    // The link points to a regular file that exists, so the commit is refused for the link itself
    // and not for a missing target.
    ASSERT_TRUE(QFile::link(linked + "/file", linked + "/link"));
    const QString full = path("full");
    writeTreeFile(full + "/occupied", "x", QDateTime::currentDateTimeUtc());
    QDir().mkpath(path("never-started"));
    // Has the 22 digits of a real uuid, so it is refused for being unknown and not for its form.
    // The row with "not base64 at all!" covers a malformed one.
    const QString unknownUuid = QStringLiteral("AAAAAAAAAAAAAAAAAAAAAA");
    // A well-formed key that no realm is registered under. The rows that use it thus get past the
    // check of the key and fail on the role, the invitee's jail or the realm.
    const QString otherKey = RealmTesting::newPeer().encodeBase64();

    // Status 2 is for a command line that does not have the right shape, such as a missing
    // argument, and 1 for one that was understood but could not be carried out. Role names are
    // matched with their case, so "participant" is refused where "Participant" is a role.
    const std::vector<std::tuple<QStringList, int, QString>> cases{
        {{}, 2, "no command"},
        {{"frobnicate", jail}, 2, "unknown command frobnicate"},
        {{"commit", jail, uuid}, 2, "commit takes <jail> <project-uuid> <dir>"},
        {{"export", jail}, 2, "export takes"},
        {{"invite", jail, uuid, key}, 2, "invite takes"},
        {{"create", jail, otherKey}, 2, "create takes"},
        {{"keys", jail}, 2, "keys takes <jail> <project-uuid>"},
        {{"keys", jail, unknownUuid}, 1, "No project " + unknownUuid + " in " + jail},
        {{"commit", path("nowhere"), uuid, tree}, 1, "No jail at " + path("nowhere")},
        {{"commit", path("never-started"), uuid, tree}, 1, "holds no device key"},
        {{"commit", jail, unknownUuid, tree}, 1, "No project " + unknownUuid + " in " + jail},
        {{"export", jail, "not base64 at all!", path("o1")}, 1, "No project not base64 at all!"},
        {{"commit", jail, uuid, path("missing-tree")}, 1, path("missing-tree") + " is not a directory"},
        {{"commit", jail, uuid, linked}, 1, linked + "/link is a symbolic link"},
        {{"export", jail, uuid, full}, 1, full + " is not empty"},
        {{"export", jail, uuid, path("o2"), "bm9wZQ"}, 1, "No version bm9wZQ in project " + uuid},
        {{"invite", jail, uuid, "short", "Participant"}, 1, "Invalid device key short"},
        {{"invite", jail, uuid, otherKey, "participant"}, 1, "Invalid role participant"},
        {{"invite", jail, uuid, otherKey, "Participant", path("never-started")}, 1, "holds no device key"},
        {{"create", jail, "short", "name"}, 1, "Invalid realm key short"},
        {{"create", jail, otherKey, "name"}, 1, "No realm " + otherKey + " is registered in " + jail},
        {{"ticket", jail, uuid}, 2, "ticket takes"},
        {{"ticket", jail, uuid, "a.txt"}, 1, "The file path a.txt does not start with /"},
        {{"ticket", jail, uuid, "/a.txt", "soon"}, 1, "Invalid number of seconds soon"},
        {{"ticket", jail, unknownUuid, "/a.txt"}, 1, "No project " + unknownUuid + " in " + jail},
    };
    for (const auto& [arguments, status, message] : cases) {
        SCOPED_TRACE(arguments.join(' ').toStdString());
        const ToolResult result = runTool(arguments);
        EXPECT_EQ(result.exitCode, status) << result.err.toStdString();
        EXPECT_TRUE(result.err.contains(message)) << result.err.toStdString();
        // A refusal prints nothing on standard output, so a caller that captures it cannot take an
        // error text for a version or a uuid.
        EXPECT_TRUE(result.out.isEmpty()) << result.out.toStdString();
    }
    // Nothing was left behind by the refusals.
    EXPECT_FALSE(QFileInfo::exists(path("o1")));
    EXPECT_FALSE(QFileInfo::exists(path("o2")));
    EXPECT_FALSE(QFileInfo::exists(path("nowhere")));
    // The commit and the invitation aimed at this directory were refused for want of a device key.
    // It must still be empty, so the tool did not create a key or a database in it on the way.
    EXPECT_TRUE(QDir(path("never-started")).isEmpty());

    // While the daemon runs, its jail is refused; the daemon is unharmed and
    // the project keeps its head.
    Node node(jail);
    ASSERT_TRUE(node.startUp()) << node.log().toStdString();
    // This tree is already the head, so with the daemon stopped the same command would end with
    // status 0. The status 1 therefore comes from the running daemon and not from the tree.
    const ToolResult running = runTool({"commit", jail, uuid, tree});
    EXPECT_EQ(running.exitCode, 1);
    EXPECT_TRUE(running.err.contains("The daemon of " + jail + " is running")) << running.err.toStdString();
    EXPECT_EQ(shellNear(node, curl(port, "") + "/projects/" + uuid + " | jq -c .head_versions"),
              QStringLiteral(R"(["%1"])").arg(head).toUtf8());
    DaemonSupport::expectCleanEnd(node.stop());
    // Every refused edit changed nothing: the head is the committed one.
    ASSERT_EQ(toolOutput({"export", jail, uuid, path("o3")}), "");
    EXPECT_EQ(treeOf(path("o3")), treeOf(tree));
}

TEST_F(JailToolTest, AnInvitationPlantedInTheInviteesJailIsTakenInAtItsStart)
{
    const QString a = path("a");
    const QString b = path("b");
    const quint16 aPort = prepareJail(a);
    const quint16 bPort = prepareJail(b);
    const auto [uuid, aKey] = jailWithProject(a, aPort);
    ASSERT_FALSE(HasFailure());
    // The invitee's key is read from its own daemon and is needed twice: to name the invited
    // device and to recognise the message about the wrong key below.
    QString bKey;
    {
        Node node(b);
        ASSERT_TRUE(node.startUp()) << node.log().toStdString();
        bKey = node.key();
        DaemonSupport::expectCleanEnd(node.stop());
    }

    // The invitee's jail must be the invited device's: refused before the
    // project changes.
    const ToolResult wrong = runTool({"invite", a, uuid, RealmTesting::newPeer().encodeBase64(), "Participant", b});
    EXPECT_EQ(wrong.exitCode, 1);
    EXPECT_TRUE(wrong.err.contains("The device key of " + b + " is " + bKey)) << wrong.err.toStdString();
    EXPECT_FALSE(QFileInfo::exists(b + "/invitations"));

    const QString invitation = toolOutput({"invite", a, uuid, bKey, "Participant", b});
    // 43 digits are 32 bytes in base64. This string identifies the new member: it names the file
    // planted in b's jail and is the last part of the member's path in the command API.
    ASSERT_EQ(invitation.size(), 43);
    EXPECT_EQ(QDir(b + "/invitations").entryList(QDir::Files), QStringList{invitation + ".PylvanInvitation"});

    {
        Node node(a);
        ASSERT_TRUE(node.startUp()) << node.log().toStdString();
        // On the inviter's side the member is already part of the project, with the role asked for
        // and the invitee's device key, although b's daemon has not run since.
        EXPECT_EQ(shellNear(node, curl(aPort, "") + "/projects/" + uuid + "/members/" + invitation +
                                      " | jq -c '[.role, .peer_key]'"),
                  QStringLiteral(R"(["Participant","%1"])").arg(bKey).toUtf8());
        // Sorted by jq, so the order in which the daemon lists the members does not matter. The
        // second role belongs to the device that made the project.
        EXPECT_EQ(shellNear(node, curl(aPort, "") + "/projects/" + uuid + "/members | jq -c '[.[].role] | sort'"),
                  R"(["Administrator","Participant"])");
        DaemonSupport::expectCleanEnd(node.stop());
    }
    Node node(b);
    ASSERT_TRUE(node.startUp()) << node.log().toStdString();
    EXPECT_TRUE(node.log().contains("Invitation migrated")) << node.log().toStdString();
    // The daemon of a was stopped above, so b can know the project's uuid only from the planted
    // invitation.
    EXPECT_EQ(shellNear(node, curl(bPort, "") + "/projects | jq -c ."), QStringLiteral(R"(["%1"])").arg(uuid).toUtf8());
    EXPECT_EQ(shellNear(node, curl(bPort, "") + "/projects/" + uuid + "/state | jq -r .state"), "Idle");
    DaemonSupport::expectCleanEnd(node.stop());
    // The folder is gone under its old name and stands as "invitations-migrated", so the next
    // start finds no invitation to take in a second time.
    EXPECT_FALSE(QFileInfo::exists(b + "/invitations"));
    EXPECT_TRUE(QFileInfo(b + "/invitations-migrated").isDir());
}

TEST_F(JailToolTest, CreateMakesAProjectInARegisteredRealm)
{
    const QString jail = path("a");
    const quint16 port = prepareJail(jail);
    {
        // Starts and stops the daemon once without making a project, so the tool works on a jail
        // that a daemon has already set up and let go of.
        Node node(jail);
        ASSERT_TRUE(node.startUp()) << node.log().toStdString();
        DaemonSupport::expectCleanEnd(node.stop());
    }
    // Serves as the realm's key here. The folder below "realms" carries its base64 form as a name,
    // which is the same text the create command is given.
    const PeerKey realm = RealmTesting::newPeer();
    RealmTesting::writeRealmFiles(jail + "/realms/" + realm.encodeBase64(), RealmTesting::configJson(realm),
                                  RealmTesting::userJson());

    // The realm's files were written while the daemon was stopped, so the tool has to find the
    // realm in the jail's folder by itself.
    const QString uuid = toolOutput({"create", jail, realm.encodeBase64(), "in a realm"});
    ASSERT_EQ(uuid.size(), 22);

    Node node(jail);
    ASSERT_TRUE(node.startUp()) << node.log().toStdString();
    EXPECT_EQ(shellNear(node, curl(port, "") + "/projects | jq -c ."), QStringLiteral(R"(["%1"])").arg(uuid).toUtf8());
    EXPECT_EQ(shellNear(node, curl(port, "") + "/projects/" + uuid + " | jq -c '[.name, .state]'"),
              R"(["in a realm","Active"])");
    // Only a project in a realm takes members through the command API.
    const QString body =
        QStringLiteral(R"({"role":"Observer","key":"%1"})").arg(RealmTesting::newPeer().encodeBase64());
    // The body of the answer is thrown away and -w prints the status code, so the whole output is
    // "201", the HTTP status for something created.
    EXPECT_EQ(shellNear(node, curl(port, "-X POST -o /dev/null -w '%{http_code}' -d '" + body + "'") + "/projects/" +
                                  uuid + "/members"),
              "201");
    DaemonSupport::expectCleanEnd(node.stop());
}

// A tree from a peer may name an entry "..", or hold a "/" in a name: the
// export refuses it and writes nothing outside its output directory.
TEST_F(JailToolTest, ExportRefusesNamesThatLeaveTheOutputDirectory)
{
    const QString jail = path("a");
    // No command server is configured, as no daemon runs in this test: the project is made in this
    // process and then exported by the tool.
    DaemonSupport::configureJail(jail, {{"Peer/BroadCaster", false}});
    const QDateTime when(QDate(2025, 1, 2), QTime(3, 4, 5), Qt::UTC);
    // The name given to the entry, and the same name in quotes as the tool's message shows it.
    const std::vector<std::pair<QString, QString>> hostile{{"..", "\"..\""}, {"a/b", "\"a/b\""}};
    std::vector<QString> uuids;
    {
        // Made with the daemon's classes, as a peer's version would arrive.
        const QDir dataDir(jail);
        auto settings = Settings::fromQSettings(jail + "/Pylvan/Pylvan.ini");
        // The database is opened with the jail's own key and settings, so that the tool finds the
        // projects when it opens the same jail afterwards.
        const PrivateKey key = Startup::getPrivateKey(dataDir, *settings);
        NetworkStack stack(key);
        PylvanEventLog eventLog;
        StatisticsCollector statistics(*settings, false);
        NoRealms realms;
        // Declared last, so it is destroyed first, while the hub, event log, settings, statistics
        // and realms it was given still exist. The end of this block also closes the database
        // before the tool opens the jail.
        ProjectDatabase database(stack.hub, eventLog, dataDir, *settings, statistics, realms, nullptr);
        // The signal is connected before load() is called, so it is noticed even if it is sent
        // during the call. pumpUntil() keeps the event loop turning until it has come.
        bool loaded = false;
        QObject::connect(&database, &ProjectDatabase::projectsLoaded, [&] { loaded = true; });
        database.load();
        ASSERT_TRUE(pumpUntil([&] { return loaded; }));
        for (const auto& [name, quoted] : hostile) {
            auto made = database.createNewProject("hostile", "", QString(), StreamChunker::smallChunks(), {}, {});
            // Checked before result() is taken: on an unfinished future that call would block this
            // thread, and with it the event loop the work may depend on.
            ASSERT_TRUE(made.isFinished());
            ProjectDescriptor& descriptor = made.result().get();
            const QSharedPointer<Project> project = descriptor.project();
            ProjectStore::Domain content = descriptor.store()->content(true);
            // The content is stored and committed first, so the file entry made below refers to
            // content that is there. The 7 passed to File is the length of "escaped".
            const QByteArray contentKey = content.merkle().put("escaped", descriptor.store()->contentStreamChunker());
            ASSERT_TRUE(content.commit());
            auto inner = std::make_shared<QMap<QString, EntryPtr>>();
            inner->insert("escaped", std::make_shared<File>("escaped", when, 7, contentKey));
            auto top = std::make_shared<QMap<QString, EntryPtr>>();
            // The directory is built directly with the name in question, since no real folder
            // could have it: the file system keeps ".." for itself and does not allow "/" in a
            // name.
            top->insert(name, Dir::create(name, when, inner, QByteArray()));
            const ProjectVersionPtr version =
                project->updateVersionRootDir(project->headVersion(), Dir::create("root", when, top, QByteArray()));
            ASSERT_TRUE(version);
            // Makes the version the project's head, which is the one an export without a version
            // argument takes.
            project->merge(version);
            uuids.push_back(toBase64Url(descriptor.projectUuid()));
        }
    }
    for (size_t i = 0; i < hostile.size(); ++i) {
        SCOPED_TRACE(hostile[i].first.toStdString());
        // One level deeper than needed on purpose: a file written through ".." would land in
        // "exports", inside the test's own directory, where the listing below would show it next
        // to "out".
        const QString out = path("exports/out");
        const ToolResult result = runTool({"export", jail, uuids[i], out});
        EXPECT_EQ(result.exitCode, 1) << result.err.toStdString();
        EXPECT_TRUE(result.err.contains("The tree holds an entry that cannot be a file name: " + hostile[i].second))
            << result.err.toStdString();
        EXPECT_EQ(QDir(path("exports")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{"out"});
        // Covers the other name, "a/b", which would have put its file below the output directory
        // instead of beside it.
        EXPECT_TRUE(QDir(out).isEmpty());
        // The next round uses the same path and must start without it, or leftovers of this one
        // could be taken for its own.
        ASSERT_TRUE(QDir(path("exports")).removeRecursively());
    }
}

// What the commit cannot keep fails it with the path, through the tool as
// an operator runs it, and the project keeps its head: an unreadable folder
// (with root's permission overrides dropped, as an ordinary owner's commit
// runs), names that are not UTF-8. A time in the first millisecond of 1970
// is kept.
TEST_F(JailToolTest, ACommitFailsNamingWhatItCannotKeepAndKeepsTheHead)
{
    const QString jail = path("a");
    const quint16 port = prepareJail(jail);
    const auto [uuid, key] = jailWithProject(jail, port);
    ASSERT_FALSE(HasFailure());
    const QString tree = path("tree");
    writeSampleTree(tree);
    // Sets the head that the refused commits below must leave in place; it is compared with this
    // tree at the end of the cases.
    ASSERT_FALSE(toolOutput({"commit", jail, uuid, tree}).isEmpty());

    // Root keeps its overrides only when setpriv cannot drop them.
    const QString ordinaryOwner =
        ::geteuid() == 0 ? QStringLiteral("exec setpriv --inh-caps=-dac_override,-dac_read_search "
                                          "--bounding-set=-dac_override,-dac_read_search -- \"$@\"")
                         : QStringLiteral("exec \"$@\"");
    const QString probe = path("probe");
    ASSERT_TRUE(QDir().mkpath(probe));
    ASSERT_EQ(::chmod(QFile::encodeName(probe).constData(), 0), 0);
    // The probe folder has mode 0, so "test -r" exits with 1 if the permission bits count for this
    // process and with 0 if root's override is still in force. It runs through the same command
    // line as the commits below, so it tells what they will meet.
    const bool canDrop = QProcess::execute("sh", {"-c", ordinaryOwner, "sh", "test", "-r", probe}) == 1;
    struct Case {
        const char* name;
        // Adds the one offending entry to a tree that is otherwise fine. It takes raw bytes, as
        // the names that are not UTF-8 have to reach the file system exactly as given.
        std::function<void(const QByteArray& root)> make;
        // Follows the path of the tree in the tool's message, so the test checks that the
        // offending entry itself is named and not just the tree.
        QString message;
    };
    const Case cases[] = {
        {"unreadable folder",
         [](const QByteArray& root) {
             ASSERT_EQ(::mkdir((root + "/locked").constData(), 0755), 0);
             const int fd = ::open((root + "/locked/inside.txt").constData(), O_WRONLY | O_CREAT, 0644);
             ASSERT_GE(fd, 0);
             ::close(fd);
             // Comes after the file inside was made, since an ordinary owner can create nothing in
             // a folder with mode 0.
             ASSERT_EQ(::chmod((root + "/locked").constData(), 0), 0);
         },
         "/locked: Permission denied"},
        {"file name not UTF-8",
         [](const QByteArray& root) {
             // The byte e9 opens a three-byte sequence in UTF-8 and would need two continuation
             // bytes; "." is not one, so the name is invalid. The message shows the byte as a
             // backslash, "x" and its two hex digits.
             const int fd = ::open((root + "/caf\xe9.txt").constData(), O_WRONLY | O_CREAT, 0644);
             ASSERT_GE(fd, 0);
             ::close(fd);
         },
         "/caf\\xe9.txt has a name that is not valid UTF-8"},
        {"folder name not UTF-8", [](const QByteArray& root) { ASSERT_EQ(::mkdir((root + "/\xff\xfe").constData(), 0755), 0); },
         "/\\xff\\xfe has a name that is not valid UTF-8"},
        {"FIFO", [](const QByteArray& root) { ASSERT_EQ(::mkfifo((root + "/pipe").constData(), 0644), 0); },
         "/pipe is not a regular file or directory and cannot be committed"},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A folder of its own for each case, so what one case plants cannot make the next one fail
        // for the wrong reason.
        const QString bad = path(QStringLiteral("bad%1").arg(index++));
        // Without the drop, root would read the folder and the commit would succeed. The case is
        // passed over here and reported as skipped at the end, once the other checks have run.
        if (!canDrop && QByteArray(c.name) == "unreadable folder")
            continue;
        writeSampleTree(bad);
        c.make(QFile::encodeName(bad));
        const ToolResult result = runToolIn(ordinaryOwner, {"commit", jail, uuid, bad});
        EXPECT_EQ(result.exitCode, 1) << result.err.toStdString();
        EXPECT_TRUE(result.err.contains(bad + c.message)) << result.err.toStdString();
        EXPECT_TRUE(result.out.isEmpty()) << result.out.toStdString();
        (void)std::system(QFile::encodeName("chmod -R u+rwx '" + bad + "'").constData());
    }
    // Exports the head after the refused commits. It must still be the first tree, with nothing of
    // the "bad" ones in it.
    ASSERT_EQ(toolOutput({"export", jail, uuid, path("unchanged")}), "");
    EXPECT_EQ(treeOf(path("unchanged")), treeOf(tree));

    // The first millisecond of 1970, and the one before it.
    const QString epoch = path("epoch");
    writeTreeFile(epoch + "/zero", "0", QDateTime::currentDateTimeUtc());
    writeTreeFile(epoch + "/before", "-1", QDateTime::currentDateTimeUtc());
    // The first entry is the access time, which UTIME_OMIT leaves alone; the second is the
    // modification time, half a millisecond after the start of 1970. In whole milliseconds that is
    // 0, a value that must not be taken for "no time".
    const timespec halfMs[2] = {{0, UTIME_OMIT}, {0, 500000}};
    // The nanoseconds count upwards from the second, so -1 s and 999500000 ns is half a
    // millisecond before 1970. Rounded down this is -1 ms, which stat shows as -1 s and 999000000
    // ns; cutting towards zero would give 0 and make it the same as the other file.
    const timespec justBefore[2] = {{0, UTIME_OMIT}, {-1, 999500000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(epoch + "/zero").constData(), halfMs, 0), 0);
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(epoch + "/before").constData(), justBefore, 0), 0);
    ASSERT_FALSE(toolOutput({"commit", jail, uuid, epoch}).isEmpty());
    ASSERT_EQ(toolOutput({"export", jail, uuid, path("epoch-out")}), "");
    struct stat zero {};
    struct stat before {};
    ASSERT_EQ(::stat(QFile::encodeName(path("epoch-out/zero")).constData(), &zero), 0);
    ASSERT_EQ(::stat(QFile::encodeName(path("epoch-out/before")).constData(), &before), 0);
    EXPECT_EQ(zero.st_mtim.tv_sec, 0);
    EXPECT_EQ(zero.st_mtim.tv_nsec, 0);
    EXPECT_EQ(before.st_mtim.tv_sec, -1);
    EXPECT_EQ(before.st_mtim.tv_nsec, 999000000);
    // Comes last because GTEST_SKIP returns from the test: placed earlier, it would leave the
    // other cases and the times unchecked.
    if (!canDrop)
        GTEST_SKIP() << "running as root, and setpriv cannot drop the permission overrides: the unreadable folder "
                        "was not checked";
}

// The section of docs/operating.md on what a version keeps, its statements
// checked against the tool: modes, time precision, extended attributes, hard
// links, sparse files, special files, and an export under the umask as the
// document shows it.
TEST_F(JailToolTest, TheDocsSayWhatAVersionKeepsAndHowAnExportStaysPrivate)
{
    QFile doc(QStringLiteral(PYLVAN_SOURCE_DIR "/docs/operating.md"));
    ASSERT_TRUE(doc.open(QIODevice::ReadOnly));
    const QString markdown = QString::fromUtf8(doc.readAll());
    const int start = markdown.indexOf("\n## What a version keeps\n");
    ASSERT_GE(start, 0);
    // Searches from one character further on, as the section's own heading would match otherwise.
    // A third "#" does not match the pattern, so subsections stay inside the section.
    const int end = markdown.indexOf("\n## ", start + 1);
    // simplified() turns each run of white space, line ends included, into one space, so a
    // statement is found however the document wraps it. If no further heading follows, the length
    // -1 takes the rest of the text.
    const QString section = markdown.mid(start, end < 0 ? -1 : end - start).simplified();
    // Used twice: it must stand in the document in this form, and further down the same string is
    // turned into the command that is run.
    const QString privateExport = "(umask 077 && pylvan-jail-tool export <jail> <project uuid> <out-dir>)";
    for (const QString& statement : {
             QStringLiteral("| Permission bits, owner, group | Not kept"),
             QStringLiteral("12:00:07.1239 comes back as 12:00:07.123"),
             QStringLiteral("| Extended attributes, ACLs | Not kept |"),
             QStringLiteral("| Hard links | Not kept: every name is a file of its own, and an export writes copies |"),
             QStringLiteral("| Sparse files | The holes are kept as zeros; an export writes them out in full |"),
             QStringLiteral("| Symbolic links, FIFOs, sockets, devices | Refused: the commit fails naming the path |"),
             QStringLiteral("its path shown with those bytes as `\\xNN`"),
             QStringLiteral("\"Cannot create File with invalid modification time: \" and the path"),
             QStringLiteral("changed while it was read, each of the 4 times: commit it again once nothing writes to it"),
             QStringLiteral("under the usual umask 022 files come out 0644 and folders 0755"),
             QStringLiteral("export with the umask 077 (files 0600, folders 0700)"),
             privateExport,
         })
        EXPECT_TRUE(section.contains(statement)) << statement.toStdString();

    const QString jail = path("a");
    const quint16 port = prepareJail(jail);
    const auto [uuid, key] = jailWithProject(jail, port);
    ASSERT_FALSE(HasFailure());
    const QString tree = path("tree");
    const QByteArray treeBytes = QFile::encodeName(tree);
    const QDateTime when(QDate(2025, 6, 7), QTime(12, 0, 7), Qt::UTC);
    writeTreeFile(tree + "/closed/private.txt", "private", when);
    writeTreeFile(tree + "/one", "linked", when);
    // Modes tighter than what the usual umask gives, so if they were kept, the export would show
    // 0600 and 0700 where 0644 and 0755 are expected.
    ASSERT_EQ(::chmod((treeBytes + "/closed/private.txt").constData(), 0600), 0);
    ASSERT_EQ(::chmod((treeBytes + "/closed").constData(), 0700), 0);
    ASSERT_EQ(::link((treeBytes + "/one").constData(), (treeBytes + "/two").constData()), 0);
    // Not every file system takes user attributes, so the outcome is remembered and the check
    // after the export is left out where setting one failed.
    const bool xattrs = ::setxattr((treeBytes + "/one").constData(), "user.note", "kept?", 5, 0) == 0;
    // 8 MiB of which one byte was written.
    {
        const int fd = ::open((treeBytes + "/sparse").constData(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        // One byte at offset 8388607 makes the file 8388608 bytes long, with a hole in front of it
        // where the file system supports holes.
        ASSERT_EQ(::pwrite(fd, "x", 1, 8 * 1024 * 1024 - 1), 1);
        ::close(fd);
    }
    // 12:00:07.1239
    const timespec precise[2] = {{0, UTIME_OMIT}, {time_t(when.toSecsSinceEpoch()), 123900000}};
    // Set after the file was written, which would have changed it. The 123900000 ns are cut to
    // whole milliseconds and not rounded, so 123000000 is expected below, not 124000000.
    ASSERT_EQ(::utimensat(AT_FDCWD, (treeBytes + "/closed/private.txt").constData(), precise, 0), 0);
    ASSERT_FALSE(toolOutput({"commit", jail, uuid, tree}).isEmpty());

    // The umask is set in the shell and not taken from the test run, so the modes do not depend on
    // who runs it: 0666 without 022 is 0644, and 0777 without 022 is 0755.
    const ToolResult usual = runToolIn("umask 022 && exec \"$@\"", {"export", jail, uuid, path("usual")});
    ASSERT_EQ(usual.exitCode, 0) << usual.err.toStdString();
    const auto statOf = [](const QString& file) {
        struct stat info {};
        EXPECT_EQ(::stat(QFile::encodeName(file).constData(), &info), 0) << file.toStdString();
        return info;
    };
    // The mask keeps the permission bits with setuid, setgid and sticky, and drops the file type
    // that st_mode also holds.
    EXPECT_EQ(statOf(path("usual/closed")).st_mode & 07777, 0755u);
    EXPECT_EQ(statOf(path("usual/closed/private.txt")).st_mode & 07777, 0644u);
    EXPECT_EQ(statOf(path("usual/closed/private.txt")).st_mtim.tv_sec, when.toSecsSinceEpoch());
    EXPECT_EQ(statOf(path("usual/closed/private.txt")).st_mtim.tv_nsec, 123000000);
    // In the tree "one" and "two" were names of the same inode. Different inodes and a link count
    // of 1 show that the export wrote two separate files.
    EXPECT_NE(statOf(path("usual/one")).st_ino, statOf(path("usual/two")).st_ino);
    EXPECT_EQ(statOf(path("usual/one")).st_nlink, 1u);
    EXPECT_EQ(TestSupport::readFile(path("usual/two")), "linked");
    EXPECT_EQ(statOf(path("usual/sparse")).st_size, 8 * 1024 * 1024);
    // st_blocks counts units of 512 bytes whatever the block size of the file system, so a file
    // without holes needs at least 16384 of them here. A sparse copy would have the same size but
    // far fewer blocks.
    EXPECT_GE(statOf(path("usual/sparse")).st_blocks * 512, 8 * 1024 * 1024) << "written out in full";
    if (xattrs)
        EXPECT_LT(::getxattr(QFile::encodeName(path("usual/one")).constData(), "user.note", nullptr, 0), 0);

    // The document's own command line, run as written.
    QString command = privateExport;
    // Each placeholder becomes a quoted positional parameter, so paths with spaces stay whole, and
    // the angle brackets are gone before the shell could read them as redirections. The tool is
    // $0, as it is the first word after the script.
    command.replace("pylvan-jail-tool", "\"$0\"").replace("<jail>", "\"$1\"").replace("<project uuid>", "\"$2\"");
    command.replace("<out-dir>", "\"$3\"");
    QProcess shell;
    shell.start("sh", {"-c", command, QStringLiteral(PYLVAN_JAIL_TOOL), jail, uuid, path("private")});
    ASSERT_TRUE(shell.waitForFinished(300000));
    ASSERT_EQ(shell.exitCode(), 0) << shell.readAllStandardError().toStdString();
    // The output directory made by the export is closed as well: 0777 without 077 is 0700, and for
    // the files 0666 without 077 is 0600. The umask was set inside the parentheses, in a subshell,
    // so it ends with that one command.
    EXPECT_EQ(statOf(path("private")).st_mode & 07777, 0700u);
    EXPECT_EQ(statOf(path("private/closed")).st_mode & 07777, 0700u);
    EXPECT_EQ(statOf(path("private/closed/private.txt")).st_mode & 07777, 0600u);
    EXPECT_EQ(statOf(path("private/sparse")).st_mode & 07777, 0600u);
}

} // namespace

} // namespace JailToolTestLocal
