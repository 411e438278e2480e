// A device whose disk fills up while it downloads heals once there is room
// again, without a restart, and says why it stopped meanwhile.
//
// Two real daemons share one loopback-only network namespace; B's jail is a
// tmpfs in a mount namespace of its own (both held by one sleeping process,
// which the daemons, the jail tool on B's jail and the remounts enter). A
// holds a project with a tree of a few MiB and plants B's invitation. The
// tmpfs is cut down to a little more than B uses before B accepts, so that
// the join's download fills it; later, with B Active, again before A takes
// a change that adds a few MiB. Each time, while the disk is full: B's log
// line "Download failed." and its Error event name the store's cause, and
// its download listing keeps the failed head's entry (not started), so that
// B does not look complete. Then the tmpfs grows with B left running, and B
// comes to A's head with nothing left to download; its export equals the
// tree.
#include "Daemon.h"
#include "GeneratedTrees.h"

#include "CommandServer/DaemonShell.h"

#include "Wemba/Cryptography/Cryptography.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <functional>
#include <memory>

#include <sys/statvfs.h>

namespace DaemonFullDiskTestLocal {

namespace {

using DaemonSupport::Node;
using GeneratedTrees::pollFor;

const QString apiPassword = QStringLiteral("full disk pw");
constexpr quint16 portA = 18581;
constexpr quint16 portB = 18582;
// How long a step (a start, a join, a pull, a retry after the disk grew) may
// take on a loaded machine with a sanitized build. A failed download is
// retried after 10 s, then 20 s, 40 s...: a few failures fit.
constexpr int stepTimeoutMs = 240000;
// What B's stores may write beyond what B holds before a download: less
// than the files the download brings.
constexpr qint64 headroomBytes = 2 * 1024 * 1024;

struct Answer {
    int status = 0;
    QByteArray body;
    QJsonObject object() const { return QJsonDocument::fromJson(body).object(); }
};

struct ProgramRun {
    int exitCode = -1;
    QString out;
    QString err;
};

ProgramRun runProgram(const QStringList& command, int timeoutMs = 240000)
{
    QProcess process;
    process.start(command.first(), command.mid(1));
    ProgramRun run;
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished();
        run.err = QStringLiteral("did not finish in time");
        return run;
    }
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = QString::fromUtf8(process.readAllStandardOutput()).trimmed();
    run.err = QString::fromUtf8(process.readAllStandardError());
    return run;
}

// The files of the tree, from fixed seeds, incompressible: round 1 about
// 6 MiB in two folders; round 2 changes one file and adds about 4 MiB.
void writeTree(const QString& root, int round)
{
    const auto write = [&](const QString& name, int seed, int bytes) {
        QByteArray data(bytes, Qt::Uninitialized);
        quint32 state = quint32(seed) * 2654435761u + 1;
        for (char& c : data) {
            state = state * 1664525u + 1013904223u;
            c = char(state >> 24);
        }
        const QString path = root + QLatin1Char('/') + name;
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(data) == data.size());
    };
    for (int i = 0; i < 12; ++i)
        write(QStringLiteral("docs/part-%1.bin").arg(i), i + 1, 384 * 1024 + 1000 * i);
    write(QStringLiteral("notes.txt"), 100, 900);
    write(QStringLiteral("data/large.bin"), round == 1 ? 200 : 201, 1536 * 1024);
    if (round == 2) {
        for (int i = 0; i < 8; ++i)
            write(QStringLiteral("added/file-%1.bin").arg(i), 300 + i, 512 * 1024 + 77 * i);
    }
}

// The causes a full disk gives, as the stores name them.
bool namesFullDisk(const QString& text)
{
    return text.contains(QStringLiteral("database or disk is full")) ||
           text.contains(QStringLiteral("No space left on device"));
}

class DaemonFullDiskTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!DaemonSupport::namespacesAvailable())
            GTEST_SKIP() << "needs root, unshare(1) and ip(8) for the namespaces of the daemons";
        for (const char* tool : {"nsenter", "curl", "mount", "diff", "sleep"}) {
            if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
                GTEST_SKIP() << "needs " << tool;
        }
        Cryptography::init();
        ASSERT_TRUE(_dir.isValid());
        QDir().mkpath(jail("a"));
        QDir().mkpath(jail("b"));
        // One process holds a network namespace (loopback up) and a mount
        // namespace in which B's jail is a tmpfs.
        _holder.start(QStringLiteral("unshare"),
                      {"-m", "-n", "--propagation", "private", "--", "sh", "-c",
                       "ip link set lo up && mount -t tmpfs -o size=256m tmpfs \"$1\" && exec sleep 900", "sh",
                       jail("b")});
        ASSERT_TRUE(_holder.waitForStarted(10000));
        const bool held = pollFor(
            [&] {
                QFile comm(QStringLiteral("/proc/%1/comm").arg(_holder.processId()));
                return _holder.state() != QProcess::Running ||
                       (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == "sleep");
            },
            10000);
        if (!held || _holder.state() != QProcess::Running)
            GTEST_SKIP() << "cannot mount a tmpfs in a mount namespace here: "
                         << _holder.readAllStandardError().toStdString();
        DaemonSupport::configureJail(jail("a"), config(portA));
        DaemonSupport::configureJail(inMount(jail("b")), config(portB));
    }
    void TearDown() override
    {
        for (const QString& name : QStringList(_nodes.keys()))
            stop(name);
        if (_holder.state() == QProcess::Running) {
            _holder.kill();
            _holder.waitForFinished(10000);
        }
    }

    static QMap<QString, QVariant> config(quint16 port)
    {
        return {{QStringLiteral("CommandServer/Enabled"), true},
                {QStringLiteral("CommandServer/password"), apiPassword},
                {QStringLiteral("CommandServer/Port"), port},
                {QStringLiteral("Peer/BroadCaster"), false}};
    }

    QString jail(const QString& name) const { return _dir.filePath(name); }
    QString path(const QString& name) const { return _dir.filePath(name); }
    pid_t holder() const { return pid_t(_holder.processId()); }
    // The path as the holder's mount namespace sees it (B's jail on the tmpfs).
    QString inMount(const QString& path) const { return QStringLiteral("/proc/%1/root%2").arg(holder()).arg(path); }
    QStringList enter() const
    {
        return {"nsenter", QStringLiteral("--net=/proc/%1/ns/net").arg(holder()),
                QStringLiteral("--mount=/proc/%1/ns/mnt").arg(holder()), "--"};
    }

    void start(const QString& name, const QString& testPeer = QString())
    {
        auto node = std::make_shared<Node>(jail(name));
        node->daemon.setWrapper(enter());
        if (!testPeer.isEmpty())
            node->daemon.setEnvironment(QStringLiteral("PYLVAN_TEST_PEERS"), testPeer);
        _nodes[name] = node;
        ASSERT_TRUE(node->startUp(stepTimeoutMs)) << node->log().toStdString();
        _keys[name] = node->key();
        ASSERT_TRUE(pollFor([&] { return call(name, "GET", "/about").status == 200; }, stepTimeoutMs));
    }
    void stop(const QString& name)
    {
        if (!_nodes.contains(name))
            return;
        DaemonSupport::expectCleanEnd(_nodes[name]->stop());
        _nodes.remove(name);
    }
    QString log(const QString& name) const
    {
        return _nodes.contains(name) ? QString::fromUtf8(_nodes[name]->log()) : QString();
    }

    // The jail tool's one output line, run in the holder's mount namespace.
    QString jailTool(const QStringList& arguments)
    {
        const ProgramRun run = runProgram(enter() + QStringList{QStringLiteral(PYLVAN_JAIL_TOOL)} + arguments);
        EXPECT_EQ(run.exitCode, 0) << arguments.join(' ').toStdString() << "\n" << run.err.toStdString();
        return run.out;
    }

    Answer call(const QString& name, const char* method, const QString& target, const QByteArray& body = {})
    {
        const QString stem = path(QStringLiteral("call-%1").arg(++_calls));
        QString data;
        if (!body.isNull()) {
            QFile file(stem + QStringLiteral(".body"));
            EXPECT_TRUE(file.open(QIODevice::WriteOnly) && file.write(body) == body.size());
            data = QStringLiteral("-H 'Content-Type: application/json' --data-binary '@%1.body' ").arg(stem);
        }
        const ApiTest::ShellResult result = ApiTest::shellIn(
            holder(), QStringLiteral("curl -s -m 60 -u 'admin:%1' -X %2 %3-o '%4.answer' -w '%{http_code}' "
                                     "'http://127.0.0.1:%5%6'")
                          .arg(apiPassword, QString::fromLatin1(method), data, stem)
                          .arg(name == QLatin1String("a") ? portA : portB)
                          .arg(target));
        Answer answer;
        answer.status = result.out.trimmed().toInt();
        QFile file(stem + QStringLiteral(".answer"));
        if (file.open(QIODevice::ReadOnly))
            answer.body = file.readAll();
        return answer;
    }
    QString state(const QString& name, const QString& uuid)
    {
        return call(name, "GET", "/projects/" + uuid + "/state").object().value("state").toString();
    }
    QJsonArray heads(const QString& name, const QString& uuid)
    {
        return call(name, "GET", "/projects/" + uuid).object().value("head_versions").toArray();
    }
    QJsonArray downloads(const QString& name, const QString& uuid)
    {
        return call(name, "GET", "/projects/" + uuid + "/downloads").object().value("downloads").toArray();
    }

    // Bytes in use on B's tmpfs.
    qint64 usedOnB() const
    {
        struct statvfs fs {};
        if (::statvfs(QFile::encodeName(inMount(jail("b"))).constData(), &fs) != 0)
            return -1;
        return qint64(fs.f_blocks - fs.f_bfree) * qint64(fs.f_frsize);
    }
    // Gives B's tmpfs that size (in whole KiB), B left running.
    void resizeB(qint64 bytes)
    {
        const ProgramRun run = runProgram(enter() + QStringList{"mount", "-o",
                                                         QStringLiteral("remount,size=%1k").arg((bytes + 1023) / 1024),
                                                         jail("b")});
        ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    }

    // While B's disk is full: a download failed (the failures seen before
    // do not count), its log line and an Error event name the cause, and the
    // failed head (its "History <version>" or "Branch <version>" entry, as
    // kind names) is listed, not started.
    void expectFailedForLackOfSpace(const QString& uuid, const QString& kind, int failuresBefore)
    {
        // Each entry with the lines of its values ("\t<name> = <value>").
        const auto failureLines = [&] {
            QStringList entries;
            bool inEntry = false;
            for (const QString& line : log("b").split(QLatin1Char('\n'))) {
                if (line.contains(QStringLiteral("Download failed."))) {
                    entries << line;
                    inEntry = true;
                } else if (inEntry && line.startsWith(QLatin1Char('\t'))) {
                    entries.last() += QLatin1Char('\n') + line;
                } else {
                    inEntry = false;
                }
            }
            return entries;
        };
        ASSERT_TRUE(pollFor([&] { return failureLines().size() > failuresBefore; }, stepTimeoutMs))
            << log("b").right(20000).toStdString();
        const QString line = failureLines().at(failuresBefore);
        EXPECT_TRUE(namesFullDisk(line)) << line.toStdString();

        bool eventNamesCause = false;
        const QJsonObject events = call("b", "GET", "/eventlog").object();
        for (auto event = events.begin(); event != events.end(); ++event) {
            const QString text =
                QString::fromUtf8(QJsonDocument(event.value().toObject()).toJson(QJsonDocument::Compact));
            if (text.contains(QStringLiteral("Download failed")) && namesFullDisk(text))
                eventNamesCause = true;
        }
        EXPECT_TRUE(eventNamesCause) << QJsonDocument(events).toJson().toStdString();

        // The head waits for its retry: listed, not started.
        const bool listed = pollFor(
            [&] {
                for (const QJsonValue& entry : downloads("b", uuid)) {
                    const QJsonObject download = entry.toObject();
                    if (download.value("name").toString().startsWith(kind + QLatin1Char(' ')) &&
                        !download.value("started").toBool())
                        return true;
                }
                return false;
            },
            30000);
        EXPECT_TRUE(listed) << QJsonDocument(downloads("b", uuid)).toJson().toStdString();
    }

    // B comes to A's one head, Active, with nothing left to download.
    void expectConverged(const QString& uuid)
    {
        const QJsonArray ofA = heads("a", uuid);
        ASSERT_EQ(ofA.size(), 1);
        const bool same = pollFor(
            [&] {
                return state("b", uuid) == QLatin1String("Active") && heads("b", uuid) == ofA &&
                       downloads("b", uuid).isEmpty();
            },
            stepTimeoutMs);
        ASSERT_TRUE(same) << QJsonDocument(downloads("b", uuid)).toJson().toStdString() << "\n"
                          << log("b").right(30000).toStdString();
    }

    int failuresLogged() const { return int(log("b").count(QStringLiteral("Download failed."))); }

    QTemporaryDir _dir;
    QProcess _holder;
    QMap<QString, std::shared_ptr<Node>> _nodes;
    QMap<QString, QString> _keys;
    int _calls = 0;
};

TEST_F(DaemonFullDiskTest, AJoinAndAnUpdateThatFillTheDiskHealOnceItGrowsWithoutARestart)
{
    start("a");
    start("b");
    const Answer created = call("a", "POST", "/projects", R"({"name":"full"})");
    ASSERT_EQ(created.status, 201) << created.body.toStdString();
    const QString uuid = created.object().value("uuid").toString();
    ASSERT_EQ(uuid.size(), 22);
    stop("a");
    stop("b");
    // They met before: each holds the other's certificate.
    const QString certificateA = QStringLiteral("/peers/%1.PeerCertificate").arg(_keys["a"]);
    const QString certificateB = QStringLiteral("/peers/%1.PeerCertificate").arg(_keys["b"]);
    QDir().mkpath(inMount(jail("b")) + "/peers");
    ASSERT_TRUE(QFile::copy(jail("a") + certificateA, inMount(jail("b")) + certificateA));
    ASSERT_TRUE(QFile::copy(inMount(jail("b")) + certificateB, jail("a") + certificateB));

    const QString tree = path("tree");
    writeTree(tree, 1);
    ASSERT_FALSE(jailTool({"commit", jail("a"), uuid, tree}).isEmpty());
    ASSERT_EQ(jailTool({"invite", jail("a"), uuid, _keys["b"], "Participant", jail("b")}).size(), 43);

    start("a", _keys["b"]);
    start("b", _keys["a"]);
    ASSERT_TRUE(pollFor([&] { return state("b", uuid) == QLatin1String("Idle"); }, stepTimeoutMs))
        << log("b").right(10000).toStdString();

    // The join fills the disk.
    const qint64 used = usedOnB();
    ASSERT_GT(used, 0);
    resizeB(used + headroomBytes);
    const Answer accepted = call("b", "PUT", "/projects/" + uuid + "/state", R"({"state":"accept"})");
    ASSERT_EQ(accepted.status, 204) << accepted.body.toStdString();
    expectFailedForLackOfSpace(uuid, QStringLiteral("History"), 0);
    EXPECT_NE(state("b", uuid), QLatin1String("Active"));

    // The disk grows, B runs on and converges.
    resizeB(256 * 1024 * 1024);
    expectConverged(uuid);

    // A later update fills it again.
    resizeB(usedOnB() + headroomBytes);
    const QJsonArray joined = heads("b", uuid);
    const int failuresBefore = failuresLogged();
    stop("a");
    writeTree(tree, 2);
    ASSERT_FALSE(jailTool({"commit", jail("a"), uuid, tree}).isEmpty());
    start("a", _keys["b"]);
    expectFailedForLackOfSpace(uuid, QStringLiteral("Branch"), failuresBefore);
    // B is Active on its older head, and does not look complete.
    EXPECT_EQ(state("b", uuid), QLatin1String("Active"));
    EXPECT_EQ(heads("b", uuid), joined);
    EXPECT_NE(heads("a", uuid), joined);
    EXPECT_FALSE(downloads("b", uuid).isEmpty());

    resizeB(256 * 1024 * 1024);
    expectConverged(uuid);
    stop("b");
    stop("a");
    const QString exported = path("export");
    ASSERT_EQ(jailTool({"export", jail("b"), uuid, exported}), "");
    const ProgramRun diff = runProgram({"diff", "-r", "-q", tree, exported});
    EXPECT_EQ(diff.exitCode, 0) << diff.out.toStdString() << diff.err.toStdString();
}

} // namespace

} // namespace DaemonFullDiskTestLocal
