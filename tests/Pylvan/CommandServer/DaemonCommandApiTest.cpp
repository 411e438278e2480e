// The real daemon with its command server on: curl and jq drive it from
// inside its network namespace; a project made through it survives SIGKILL;
// a missing password or a busy port ends the start-up with exit code 1.
#include "../Daemon.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>

#include <csignal>

namespace DaemonCommandApiTestLocal {

namespace {

using DaemonSupport::Node;

// The space in it shows that the credentials survive the shell: curl() puts them in single quotes,
// so a password with a single quote of its own would break that command line.
const QString password = QStringLiteral("s3cret pw");

quint16 freePort()
{
    // Listening on port 0 lets the system pick the number; the probe's destructor gives the port
    // back on return, so the daemon can bind it afterwards.
    QTcpServer probe;
    EXPECT_TRUE(probe.listen(QHostAddress::Any, 0));
    return probe.serverPort();
}

class DaemonCommandApiTest : public ::testing::Test {
protected:
    // A failed ASSERT here keeps the test body from running, so no daemon is started on an
    // unusable path.
    void SetUp() override { ASSERT_TRUE(_dir.isValid()); }

    // Gives the same path on each call within a test, which is how a second Node finds what the
    // first one left behind.
    QString jail() const { return _dir.filePath("jail"); }
    // The password is a QVariant so that a test can also pass a null QString as the missing one.
    QMap<QString, QVariant> commandServer(const QVariant& pw, quint16 port) const
    {
        return {{"CommandServer/Enabled", true},
                {"CommandServer/password", pw},
                {"CommandServer/Port", port},
                {"Peer/BroadCaster", false}};
    }

    // Runs the shell script where the daemon's network is: its namespace,
    // or this host when there is none; the script's standard output.
    static QByteArray shellNear(pid_t pid, const QString& script)
    {
        // nsenter enters only the network namespace, so curl and jq still come from this host's
        // file system. The pid must belong to a live process, or its /proc entry is gone.
        QProcess process;
        if (DaemonSupport::namespacesAvailable())
            process.start("nsenter", {QStringLiteral("--net=/proc/%1/ns/net").arg(pid), "--", "sh", "-c", script});
        else
            process.start("sh", {"-c", script});
        // The exit code is that of the last command in a pipe: when curl fails ahead of jq, the
        // sign is missing output rather than a code. Trimming drops the final newline, so expected
        // values are written without one.
        EXPECT_TRUE(process.waitForFinished(60000));
        EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
        return process.readAllStandardOutput().trimmed();
    }

    // Ends right after the port, outside any quotes, so callers append the path and then a pipe.
    // The two-argument arg() fills %1 and %2 in one pass; a "%{http_code}" in the arguments is no
    // place marker and reaches curl intact.
    QString curl(quint16 port, const QString& arguments) const
    {
        return QStringLiteral("curl -s -u 'admin:%1' %2 http://127.0.0.1:%3").arg(password, arguments).arg(port);
    }

    QTemporaryDir _dir;
};

TEST_F(DaemonCommandApiTest, CurlMakesAProjectThatOutlivesSigkill)
{
    const quint16 port = freePort();
    DaemonSupport::configureJail(jail(), commandServer(password, port));
    QString uuid;
    {
        // The block ends the first Node's life before a second one opens the same jail.
        Node node(jail());
        ASSERT_TRUE(node.startUp()) << node.log().toStdString();
        const pid_t pid = node.daemon.pid();
        // jq sorts the keys, so the order in which the daemon writes them does not matter.
        EXPECT_EQ(shellNear(pid, curl(port, "") + "/ | jq -c '[keys, (.public_key | length), .project_count]'"),
                  R"([["compile_timestamp","data_dir","name","project_count","public_key","pylvan_git_hash",)"
                  R"("version_number","wemba_git_hash"],43,0])");
        EXPECT_EQ(shellNear(pid, curl(port, "") + "/about | jq -c 'keys | length'"), "4");
        // Sent without credentials; the body is thrown away so that only the status code is
        // printed.
        EXPECT_EQ(shellNear(pid, QStringLiteral("curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:%1/").arg(port)),
                  "401");

        // curl appends the status on a line of its own after the body, as in {"uuid":"..."},
        // newline, 201. The last line is therefore the code, and what precedes the last newline is
        // the JSON.
        const QByteArray made = shellNear(
            pid, curl(port, R"(-X POST -d '{"name":"demo"}' -w '\n%{http_code}')") + "/projects");
        const QList<QByteArray> lines = made.split('\n');
        ASSERT_FALSE(lines.isEmpty());
        EXPECT_EQ(lines.last(), "201") << made.toStdString();
        uuid = QJsonDocument::fromJson(made.left(made.lastIndexOf('\n'))).object().value("uuid").toString();
        // A reply that does not parse yields an empty uuid, which must stop the test before it is
        // used in paths.
        ASSERT_EQ(uuid.size(), 22) << made.toStdString();

        // SIGKILL cannot be caught, so no shutdown code gets to save anything. The wait lets the
        // process end before its successor starts.
        node.daemon.kill(SIGKILL);
        node.daemon.wait(30000);
    }

    // The jail is not configured again: port and password are those written before the first
    // start.
    Node node(jail());
    ASSERT_TRUE(node.startUp()) << node.log().toStdString();
    const pid_t pid = node.daemon.pid();
    // Compares the whole list, so a lost project and a duplicated one both fail.
    EXPECT_EQ(shellNear(pid, curl(port, "") + "/projects | jq -c ."), "[\"" + uuid.toUtf8() + "\"]");
    EXPECT_EQ(shellNear(pid, curl(port, "") + "/projects/" + uuid + "/state | jq -r .state"), "Active");
    EXPECT_EQ(shellNear(pid, curl(port, "") + "/projects/" + uuid + " | jq -r .name"), "demo");
    DaemonSupport::expectCleanEnd(node.stop());
}

// The member, invitation and downloads routes of a project made with curl:
// it has no realm, so nothing can be invited into it; its one member is this
// device; nothing downloads. "realm" is mounted: a body without a realm key
// is refused before any registration starts.
TEST_F(DaemonCommandApiTest, CurlReadsMembersAndDownloadsOfAProjectWithoutRealm)
{
    const quint16 port = freePort();
    DaemonSupport::configureJail(jail(), commandServer(password, port));
    Node node(jail());
    ASSERT_TRUE(node.startUp()) << node.log().toStdString();
    const pid_t pid = node.daemon.pid();
    const QString uuid = QString::fromUtf8(
        shellNear(pid, curl(port, R"(-X POST -d '{"name":"demo"}')") + "/projects | jq -r .uuid"));
    // Without a uuid in the reply jq -r prints "null", four characters, and the test stops here.
    ASSERT_EQ(uuid.size(), 22);
    const QString members = QStringLiteral("/projects/") + uuid + QStringLiteral("/members");
    const QString someKey = QStringLiteral("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8");
    const QString status = QStringLiteral(" | jq -c '[.status, .title]'");

    // A key, an email address and a body that is no JSON get the same answer, so the missing realm
    // decides before the body matters.
    for (const QString& body : {QStringLiteral(R"({"role":"Observer","key":"%1"})").arg(someKey),
                                QStringLiteral(R"({"role":"Observer","email":"guest@example.org"})"),
                                QStringLiteral("not json")}) {
        SCOPED_TRACE(body.toStdString());
        EXPECT_EQ(shellNear(pid, curl(port, "-X POST -d '" + body + "'") + members + status),
                  R"([400,"Project is not in a Realm."])");
    }
    EXPECT_EQ(shellNear(pid, curl(port, "") + members + " | jq -c '[.[].role]'"), R"(["Administrator"])");
    EXPECT_EQ(shellNear(pid, curl(port, "") + members + "?role=Administrator | jq -c '[.[].invitation_public_key | length]'"),
              "[43]");
    // Role names are case-sensitive: the lower-case spelling is refused, not treated as an empty
    // filter.
    EXPECT_EQ(shellNear(pid, curl(port, "") + members + "?role=administrator" + status),
              R"([400,"Invalid role administrator"])");
    // A well-formed key that is no member's is not a 404: it is reported as Uninvited, with the
    // key echoed back.
    EXPECT_EQ(shellNear(pid, curl(port, "") + members + "/" + someKey + " | jq -c '[.role, .peer_key, .invitation_public_key, .versions]'"),
              QStringLiteral(R"(["Uninvited","","%1",[]])").arg(someKey).toUtf8());
    EXPECT_EQ(shellNear(pid, curl(port, "") + members + "/short" + status), R"([400,"Invalid public key short"])");
    EXPECT_EQ(shellNear(pid, curl(port, "-X DELETE") + members + "/" + someKey + status),
              R"([500,"Failed to remove project member"])");
    EXPECT_EQ(shellNear(pid, curl(port, "") + "/projects/" + uuid + "/downloads | jq -c ."),
              R"({"downloads":[],"speed":0})");
    EXPECT_EQ(shellNear(pid, curl(port, "-X PUT -d '{}'") + "/realm/register" + status),
              R"([500,"Invalid size byte array for public key"])");
    // None of the refused requests above may have changed the project's state.
    EXPECT_EQ(shellNear(pid, curl(port, "") + "/projects/" + uuid + "/state | jq -r .state"), "Active");
    DaemonSupport::expectCleanEnd(node.stop());
}

// The port is held where the daemon runs: by a child (the network tests'
// port holder) in a namespace of its own that the daemon joins, or here.
TEST_F(DaemonCommandApiTest, MissingPasswordOrBusyPortEndsTheStartUp)
{
    struct Case {
        const char* name;
        QVariant password;
        // May hold a %1 for the port, which is not known yet when the table is built.
        QString message;
    };
    // The port is held in both rounds, so the first one expects the password message although
    // listening would fail too.
    for (const Case& c : {Case{"empty password", QString(), "Command server's password is not configured."},
                          Case{"busy port", password, "Couldn't listen to port %1"}}) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<TestSupport::ChildProcess> holder;
        // Declared outside the branch so that it keeps listening until the round ends.
        QTcpServer localHolder;
        quint16 busy = 0;
        Node node(jail());
        if (DaemonSupport::namespacesAvailable()) {
            holder = std::make_unique<TestSupport::ChildProcess>("portHolder");
            holder->setWrapper({"unshare", "-n", "--"});
            holder->start();
            // Waits up to 600 times 50 ms, 30 seconds, for a whole line; the newline shows that
            // the number has been printed completely.
            for (int i = 0; i < 600 && !holder->currentOut().contains('\n'); ++i)
                QThread::msleep(50);
            // Output that is no number becomes 0, which the ASSERT_NE below catches.
            busy = quint16(holder->currentOut().trimmed().toUInt());
            node.daemon.joinNamespaceOf(holder->pid());
        } else {
            ASSERT_TRUE(localHolder.listen(QHostAddress::Any, 0));
            busy = localHolder.serverPort();
        }
        ASSERT_NE(busy, 0);
        DaemonSupport::configureJail(jail(), commandServer(c.password, busy));

        node.daemon.start();
        // The holder may be killed only after this wait, or the port would be free while the
        // daemon tries it.
        const TestSupport::ChildResult result = node.daemon.wait(60000);
        if (holder)
            holder->kill(SIGKILL);
        EXPECT_TRUE(result.exited);
        EXPECT_EQ(result.exitCode, 1) << result.err.toStdString();
        // Only the port message has a marker to fill; arg() on text without one would print a
        // warning.
        const QString message = c.message.contains("%1") ? c.message.arg(busy) : c.message;
        EXPECT_TRUE(result.err.contains(message.toUtf8())) << result.err.toStdString();
        // The start-up must end before the log mentions the peer exchanger.
        EXPECT_FALSE(result.err.contains("Peer exchanger"));
    }
}

} // namespace

} // namespace DaemonCommandApiTestLocal
