// A join cut short, by a power cut or by SIGKILL, finishes once the device is
// back.
//
// JoinPowerCut replays what a whole device writes when it joins a project and
// later takes a head update, cut at every sync, rename and acknowledgement
// under both disk models (see Support/PowerCutReplay.h). JoinKill kills a
// real daemon at each step of the writing of its join kit.
//
// The workload runs two real daemons in one loopback-only network namespace
// of its own: A outside the recorded directory (its jail and the tree beside
// it), B whose jail is the recorded directory. B's daemon and the jail
// tool's run on B's jail inherit the recorder through LD_PRELOAD; their
// records and the workload's acknowledgements share one log, each record
// whole. B starts once and stops (its key, identity, certificates and
// settings); A makes a project, the jail tool commits a small tree into it
// and plants B's invitation ("started"); both start, B lists the invitation
// ("listed"), accepts it and is answered ("accepted"), joins and downloads
// until it holds A's head with nothing left to fetch ("joined"); then a
// change committed into A while B runs reaches B ("updated"). The
// acknowledgements name the project; the heads B held at "joined" and
// "updated" and both devices' keys are left beside the recorded directory.
//
// Each rebuilt jail (its files dated an hour back, as a restart after a cut
// finds them) is loaded in this process as the daemon's start-up loads it:
// the device key from "private", the identity store checked, the settings
// file, then the project database over every project directory (keys,
// sealed settings, store.json, the stores, the head log, the invitations),
// without a realm (the project has none) and without any transport. Every
// tree must load with no project that fails at every start (a first start
// may mend what the cut left, as a planted invitation taken again into the
// directory it had begun, so a failed load is tried once more); from
// "listed" on the project must be there (in any state: a join cut short
// resumes or starts again from Idle or Joining); from "accepted" on it must
// be Idle with its invitation accepted, Joining with a peer's head to fetch
// from, or Active; from "joined" on it must be Active with one head, the
// acknowledged one or the update B took next, with that head's files whole
// in the content store; from "updated" on the updated head.
//
// Every tree cut from "accepted" on (while B joins, after it joined and
// after it took the update) is also kept as the cut left it, and B's real daemon is started on it next to A
// as A was when B had joined: the two must come to one head with nothing
// left to fetch and B, stopped, must export that head's tree. A few lanes,
// each with an A of its own in a namespace of its own, share these trees (a
// child process per lane).
#include "Daemon.h"

#include "CommandServer/DaemonShell.h"

#include "Pylvan/Download/MerkleBuffer.h"
#include "Pylvan/Model/Dir.h"
#include "Pylvan/Model/File.h"
#include "Pylvan/Project/Project.h"
#include "Pylvan/ProjectDatabase/NoRealms.h"
#include "Pylvan/ProjectDatabase/ProjectDatabase.h"
#include "Pylvan/PylvanEventLog.h"
#include "Pylvan/Startup.h"
#include "Pylvan/Statistics/StatisticsCollector.h"
#include "Wemba/Application/Settings.h"
#include "Wemba/Cryptography/Cryptography.h"
#include "Wemba/Logging/Exception.h"
#include "Wemba/Networking/NetworkStack.h"
#include "Wemba/Util/Utilities.h"

#include "Support/ChildApplication.h"
#include "Support/ChildProcess.h"
#include "Support/PowerCutReplay.h"
#include "Support/Preload.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <climits>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace JoinPowerCutTestLocal {

namespace {

using DaemonSupport::Node;

const QString apiPassword = QStringLiteral("power cut pw");
constexpr quint16 portA = 18571;
constexpr quint16 portB = 18572;
// How long a step of the workload (a start, a join, an update) may take on a
// loaded machine with a sanitized build.
constexpr int stepTimeoutMs = 120000;
// How long B, started on a rebuilt jail next to A, may take to come to A's
// head: a few seconds on a loaded machine.
constexpr int convergeTimeoutMs = 60000;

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

// What the tools this test needs are missing, or empty.
QString missingTools()
{
    if (!DaemonSupport::namespacesAvailable())
        return QStringLiteral("needs root, unshare(1) and ip(8) for a network namespace of the daemons' own");
    for (const char* tool : {"nsenter", "curl", "sleep"}) {
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
            return QStringLiteral("needs ") + tool;
    }
    return {};
}

// A loopback-only network namespace held by a sleeping process; the daemons
// join it, the command API calls run in it.
class Namespace {
public:
    bool start()
    {
        const QStringList wrapper = DaemonSupport::loopbackNamespace();
        _process.start(wrapper.first(), wrapper.mid(1) + QStringList{QStringLiteral("sleep"), QStringLiteral("900")});
        if (!_process.waitForStarted(10000))
            return false;
        // Once the program is sleep, the loopback interface is up.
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

// The facts the workload leaves beside the recorded directory for the test.
QString factsPath(const QString& work)
{
    return QFileInfo(work).path() + QStringLiteral("/facts.json");
}

// A's jail as it was when B had joined, and the tree then, for the test.
QString neighbourJail(const QString& work)
{
    return QFileInfo(work).path() + QStringLiteral("/a-joined");
}
QString joinedTree(const QString& work)
{
    return QFileInfo(work).path() + QStringLiteral("/tree-joined");
}

// The small tree of the project, made from fixed seeds: a few files of a
// few to a hundred KiB in two folders; round 2 changes one file and adds one.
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
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(data) != data.size())
            std::abort();
    };
    write(QStringLiteral("notes.txt"), 1, 900);
    write(QStringLiteral("docs/report.bin"), 2, 70 * 1024);
    write(QStringLiteral("docs/small.bin"), 3, 5000);
    write(QStringLiteral("data/large.bin"), round == 1 ? 4 : 40, 120 * 1024);
    if (round == 2)
        write(QStringLiteral("data/added.bin"), 5, 30 * 1024);
}

// The workload's side of the daemons: starts, stops and command API calls.
class Devices {
public:
    Devices(const QString& jailA, const QString& jailB, pid_t namespacePid, const QString& scratch)
        : _jails{{QStringLiteral("a"), jailA}, {QStringLiteral("b"), jailB}}, _namespace(namespacePid), _scratch(scratch)
    {
        DaemonSupport::configureJail(jailA, config(portA));
        DaemonSupport::configureJail(jailB, config(portB));
    }
    ~Devices()
    {
        for (const QString& name : QStringList(_nodes.keys()))
            stop(name);
    }

    QString jail(const QString& name) const { return _jails.value(name); }
    // Another jail for the device, configured as the first was.
    void setJail(const QString& name, const QString& jail)
    {
        _jails[name] = jail;
        DaemonSupport::configureJail(jail, config(name == QLatin1String("a") ? portA : portB));
    }
    QString key(const QString& name) const { return _keys.value(name); }

    bool start(const QString& name, const QString& testPeer = QString())
    {
        auto node = std::make_shared<Node>(jail(name));
        node->daemon.joinNamespaceOf(_namespace);
        if (!testPeer.isEmpty())
            node->daemon.setEnvironment(QStringLiteral("PYLVAN_TEST_PEERS"), testPeer);
        _nodes[name] = node;
        if (!node->startUp(stepTimeoutMs)) {
            fail(name + QStringLiteral(" did not start"));
            return false;
        }
        _keys[name] = node->key();
        return pollUntil([&] { return call(name, "GET", "/about").status == 200; }, stepTimeoutMs);
    }
    bool stop(const QString& name)
    {
        if (!_nodes.contains(name))
            return true;
        const TestSupport::ChildResult result = _nodes[name]->stop();
        _nodes.remove(name);
        if (!result.exited || result.exitCode != 0) {
            fail(name + QStringLiteral(" did not end cleanly: ") + QString::fromUtf8(result.err.right(4000)));
            return false;
        }
        return true;
    }

    pid_t pid(const QString& name) const { return _nodes.contains(name) ? _nodes[name]->daemon.pid() : -1; }
    // Waits for a daemon that ends by itself (or was killed) and forgets it.
    TestSupport::ChildResult reap(const QString& name)
    {
        if (!_nodes.contains(name))
            return {};
        const TestSupport::ChildResult result = _nodes[name]->daemon.wait(stepTimeoutMs);
        _nodes.remove(name);
        return result;
    }

    Answer call(const QString& name, const char* method, const QString& target, const QByteArray& body = {})
    {
        const QString stem = QDir(_scratch).filePath(QStringLiteral("call-%1").arg(++_calls));
        QString data;
        if (!body.isNull()) {
            QFile file(stem + QStringLiteral(".body"));
            if (!file.open(QIODevice::WriteOnly) || file.write(body) != body.size())
                return {};
            data = QStringLiteral("-H 'Content-Type: application/json' --data-binary '@%1.body' ").arg(stem);
        }
        const ApiTest::ShellResult result = ApiTest::shellIn(
            _namespace, QStringLiteral("curl -s -m 60 -u 'admin:%1' -X %2 %3-o '%4.answer' -w '%{http_code}' "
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
        const Answer answer = call(name, "GET", QStringLiteral("/projects/") + uuid + QStringLiteral("/state"));
        return answer.status == 200 ? answer.json().object().value(QStringLiteral("state")).toString() : QString();
    }
    QJsonArray heads(const QString& name, const QString& uuid)
    {
        const Answer answer = call(name, "GET", QStringLiteral("/projects/") + uuid);
        return answer.status == 200 ? answer.json().object().value(QStringLiteral("head_versions")).toArray()
                                    : QJsonArray();
    }
    // Nothing left to download, but for a waiting head entry of the
    // unservable version (named by a prefix of its id).
    bool idle(const QString& name, const QString& uuid, const QString& unservable = QString())
    {
        const Answer answer = call(name, "GET", QStringLiteral("/projects/") + uuid + QStringLiteral("/downloads"));
        if (answer.status != 200)
            return false;
        const QJsonArray downloads = answer.json().object().value(QStringLiteral("downloads")).toArray();
        return std::all_of(downloads.begin(), downloads.end(), [&](const QJsonValue& entry) {
            const QString version = entry.toObject().value(QStringLiteral("name")).toString().section(QLatin1Char(' '), 1);
            return !unservable.isEmpty() && !entry.toObject().value(QStringLiteral("started")).toBool() &&
                   version.size() >= 6 && unservable.startsWith(version);
        });
    }
    // B Active, holding A's one head, nothing left to download; that head.
    // A head entry of the unservable version may wait in B's list: one that
    // B heard of from an A that no longer holds it.
    QString waitForSameHead(const QString& uuid, const QString& wanted = QString(), int timeoutMs = stepTimeoutMs,
                            const QString& unservable = QString())
    {
        QString head;
        const bool same = pollUntil(
            [&] {
                const QJsonArray ofA = heads(QStringLiteral("a"), uuid);
                if (ofA.size() != 1 || (!wanted.isEmpty() && ofA.first().toString() != wanted))
                    return false;
                if (state(QStringLiteral("b"), uuid) != QLatin1String("Active") ||
                    heads(QStringLiteral("b"), uuid) != ofA || !idle(QStringLiteral("b"), uuid, unservable))
                    return false;
                head = ofA.first().toString();
                return true;
            },
            timeoutMs);
        if (!same)
            fail(QStringLiteral("B did not come to A's head: ") + node(QStringLiteral("b")).right(6000));
        return head;
    }
    QString node(const QString& name) const
    {
        return _nodes.contains(name) ? QString::fromUtf8(_nodes[name]->log()) : QString();
    }

    void fail(const QString& what) { std::fprintf(stderr, "workload: %s\n", qPrintable(what)); }

private:
    static QMap<QString, QVariant> config(quint16 port)
    {
        return {{QStringLiteral("CommandServer/Enabled"), true},
                {QStringLiteral("CommandServer/password"), apiPassword},
                {QStringLiteral("CommandServer/Port"), port},
                {QStringLiteral("Peer/BroadCaster"), false}};
    }

    QMap<QString, QString> _jails;
    pid_t _namespace;
    QString _scratch;
    QMap<QString, std::shared_ptr<Node>> _nodes;
    QMap<QString, QString> _keys;
    int _calls = 0;
};

// The jail tool's one output line; empty (and a line on stderr) on failure.
QString jailTool(const QStringList& arguments)
{
    QProcess process;
    process.start(QStringLiteral(PYLVAN_JAIL_TOOL), arguments);
    if (!process.waitForFinished(stepTimeoutMs) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0) {
        std::fprintf(stderr, "workload: jail tool %s failed: %s\n", qPrintable(arguments.join(' ')),
                     process.readAllStandardError().constData());
        return {};
    }
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

// Read and written (not cloned), so that the recorder sees the bytes.
bool copyFile(const QString& from, const QString& to)
{
    QFile source(from);
    if (!source.open(QIODevice::ReadOnly))
        return false;
    const QByteArray bytes = source.readAll();
    QDir().mkpath(QFileInfo(to).path());
    QFile target(to);
    return target.open(QIODevice::WriteOnly | QIODevice::Truncate) && target.write(bytes) == bytes.size();
}

TEST_CHILD(joinPowerCutWorkload)
{
    TestSupport::ChildApplication application("joinPowerCutWorkload");
    Cryptography::init();
    const QString jailB = args.value(0);
    QTemporaryDir scratch;
    Namespace network;
    if (!scratch.isValid() || !network.start()) {
        std::fprintf(stderr, "workload: no scratch directory or namespace\n");
        return 1;
    }
    // A's jail and the tree stay beside the recorded directory, where the
    // test starts A again next to each rebuilt jail of B.
    const QString jailA = QFileInfo(jailB).path() + QStringLiteral("/a");
    const QString tree = QFileInfo(jailB).path() + QStringLiteral("/tree");
    Devices devices(jailA, jailB, network.pid(), scratch.path());
    const QString a = QStringLiteral("a");
    const QString b = QStringLiteral("b");

    // First starts: keys, identities and certificates; A makes the project.
    if (!devices.start(a) || !devices.start(b))
        return 1;
    const Answer created = devices.call(a, "POST", QStringLiteral("/projects"), R"({"name":"cut"})");
    const QString uuid = created.json().object().value(QStringLiteral("uuid")).toString();
    if (created.status != 201 || uuid.size() != 22) {
        devices.fail(QStringLiteral("no project: ") + QString::fromUtf8(created.body));
        return 1;
    }
    if (!devices.stop(a) || !devices.stop(b))
        return 1;
    // They meet: each holds the other's certificate.
    for (const auto& [from, to] : {std::pair<QString, QString>{a, b}, {b, a}}) {
        const QString file = QStringLiteral("/peers/") + devices.key(from) + QStringLiteral(".PeerCertificate");
        if (!copyFile(devices.jail(from) + file, devices.jail(to) + file)) {
            devices.fail(QStringLiteral("no certificate ") + file);
            return 1;
        }
    }
    writeTree(tree, 1);
    if (jailTool({QStringLiteral("commit"), jailA, uuid, tree}).isEmpty() ||
        jailTool({QStringLiteral("invite"), jailA, uuid, devices.key(b), QStringLiteral("Participant"), jailB}).size() !=
            43)
        return 1;

    // B finds the planted invitation, accepts it and joins.
    PowerCutReplay::acknowledge("started " + uuid.toLatin1());
    if (!devices.start(a, devices.key(b)) || !devices.start(b, devices.key(a)))
        return 1;
    if (!pollUntil([&] { return devices.state(b, uuid) == QLatin1String("Idle"); }, stepTimeoutMs)) {
        devices.fail(QStringLiteral("B does not list the invitation: ") + devices.node(b).right(6000));
        return 1;
    }
    PowerCutReplay::acknowledge("listed " + uuid.toLatin1());
    const Answer accepted =
        devices.call(b, "PUT", QStringLiteral("/projects/") + uuid + QStringLiteral("/state"), R"({"state":"accept"})");
    if (accepted.status != 204) {
        devices.fail(QStringLiteral("accept refused: ") + QString::fromUtf8(accepted.body));
        return 1;
    }
    PowerCutReplay::acknowledge("accepted " + uuid.toLatin1());
    const QString joined = devices.waitForSameHead(uuid);
    if (joined.isEmpty())
        return 1;
    PowerCutReplay::acknowledge("joined " + uuid.toLatin1() + ' ' + joined.toLatin1());

    // A change committed into A (stopped) while B runs reaches B. A's jail
    // and the tree as they are when B has joined are kept for the test.
    if (!devices.stop(a))
        return 1;
    for (const auto& [from, to] : {std::pair<QString, QString>{jailA, neighbourJail(jailB)},
                                   {tree, joinedTree(jailB)}}) {
        if (QProcess::execute(QStringLiteral("cp"), {QStringLiteral("-a"), from, to}) != 0)
            return 1;
    }
    writeTree(tree, 2);
    const QString updated = jailTool({QStringLiteral("commit"), jailA, uuid, tree});
    if (updated.isEmpty() || !devices.start(a, devices.key(b)))
        return 1;
    if (devices.waitForSameHead(uuid, updated).isEmpty())
        return 1;
    PowerCutReplay::acknowledge("updated " + uuid.toLatin1() + ' ' + updated.toLatin1());
    if (!devices.stop(b) || !devices.stop(a))
        return 1;

    // For the test: what was acknowledged, beside the recorded directory.
    QFile facts(factsPath(jailB));
    const QJsonObject object{{QStringLiteral("uuid"), uuid},
                             {QStringLiteral("joined"), joined},
                             {QStringLiteral("updated"), updated},
                             {QStringLiteral("keyA"), devices.key(a)},
                             {QStringLiteral("keyB"), devices.key(b)}};
    if (!facts.open(QIODevice::WriteOnly) || facts.write(QJsonDocument(object).toJson()) < 0)
        return 1;
    return 0;
}

// A rebuilt jail loaded as the daemon's start-up loads it.
class LoadedJail {
public:
    explicit LoadedJail(const QString& jail)
        : _dataDir(jail), _settings(Settings::fromQSettings(jail + QStringLiteral("/Pylvan/Pylvan.ini")))
    {
        _key.emplace(Startup::getPrivateKey(_dataDir, *_settings));
        if (!Startup::firstStartPending(_dataDir))
            Startup::checkIdentityStore(_dataDir, *_key);
        _stack = std::make_unique<NetworkStack>(*_key);
        _statistics = std::make_unique<StatisticsCollector>(*_settings, false);
        _database = std::make_unique<ProjectDatabase>(_stack->hub, _eventLog, _dataDir, *_settings, *_statistics,
                                                      _realms, nullptr);
        bool loaded = false;
        QObject::connect(_database.get(), &ProjectDatabase::projectsLoaded,
                         [&](const QVector<ProjectLoadState>& states) {
                             loaded = true;
                             for (const ProjectLoadState& state : states) {
                                 if (state.result == ProjectLoadState::Failed)
                                     _failures << state.projectPath + QStringLiteral(": ") + state.message;
                             }
                         });
        _database->load();
        QElapsedTimer timer;
        timer.start();
        while (!loaded && timer.elapsed() < 60000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        if (!loaded)
            _failures << QStringLiteral("the projects did not load within a minute");
    }
    ~LoadedJail()
    {
        _database.reset();
        _statistics.reset();
        _stack.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }

    const QStringList& failures() const { return _failures; }
    ProjectDescriptor* descriptor(const QString& uuid) const
    {
        return _database->projectDescriptorByUuid(fromBase64Url(uuid));
    }

private:
    QDir _dataDir;
    std::unique_ptr<Settings> _settings;
    std::optional<PrivateKey> _key;
    std::unique_ptr<NetworkStack> _stack;
    PylvanEventLog _eventLog;
    std::unique_ptr<StatisticsCollector> _statistics;
    NoRealms _realms;
    std::unique_ptr<ProjectDatabase> _database;
    QStringList _failures;
};

// The files of the version whose merkle trees lack a chunk in the store.
QStringList incompleteFiles(ProjectDescriptor& descriptor, const ProjectVersionPtr& version)
{
    QStringList incomplete;
    if (!version->root())
        return {QStringLiteral("<the version's tree cannot be read>")};
    MerkleBuffer& buffer = descriptor.store()->merkleBuffer();
    std::function<void(const Dir&, const QString&)> walk = [&](const Dir& dir, const QString& prefix) {
        const QMap<QString, EntryPtr> entries = dir.entries();
        for (auto it = entries.begin(); it != entries.end(); ++it) {
            if (it.value()->isDir()) {
                walk(static_cast<const Dir&>(*it.value()), prefix + it.key() + QLatin1Char('/'));
            } else if (const auto* file = dynamic_cast<const File*>(it.value().get())) {
                if (file->filesize() > 0 && !buffer.missingKeys(file->contentKey(), file->filesize()).isEmpty())
                    incomplete << prefix + it.key();
            }
        }
    };
    walk(*version->root(), QString());
    return incomplete;
}

struct Facts {
    QString uuid;
    QString joined;
    QString updated;
    QString keyA;
    QString keyB;
};

// The first difference between two trees of files, or empty.
QString treeDifference(const QString& expected, const QString& actual)
{
    const auto files = [](const QString& root) {
        QMap<QString, QString> found;
        QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            found.insert(QDir(root).relativeFilePath(path), path);
        }
        return found;
    };
    const QMap<QString, QString> want = files(expected);
    const QMap<QString, QString> have = files(actual);
    if (want.keys() != have.keys())
        return QStringLiteral("the files are %1 instead of %2")
            .arg(QStringList(have.keys()).join(QLatin1Char(' ')), QStringList(want.keys()).join(QLatin1Char(' ')));
    for (auto it = want.begin(); it != want.end(); ++it) {
        QFile a(it.value());
        QFile b(have.value(it.key()));
        if (!a.open(QIODevice::ReadOnly) || !b.open(QIODevice::ReadOnly) || a.readAll() != b.readAll())
            return it.key() + QStringLiteral(" differs");
    }
    return {};
}

// The facts the workload left beside the recorded directory; empty fields
// where the file lacks them.
Facts readFacts(const QString& path)
{
    QFile file(path);
    const QJsonObject object =
        file.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(file.readAll()).object() : QJsonObject();
    Facts facts;
    for (const auto& [field, name] : {std::pair<QString*, const char*>{&facts.uuid, "uuid"},
                                      {&facts.joined, "joined"},
                                      {&facts.updated, "updated"},
                                      {&facts.keyA, "keyA"},
                                      {&facts.keyB, "keyB"}})
        *field = object.value(QString::fromLatin1(name)).toString();
    return facts;
}

// A in a namespace of its own, started from a copy of its jail as it was
// when B had joined (holding the head B joined at), next to which B's daemon
// is started on one rebuilt jail after another: the two must come to one
// head, the joined one or the update B took before the cut, and B must
// export that head's tree. An A that took the update from B starts again
// from the copy.
class NextToA {
public:
    // The workload's directory (A's jail and the trees) and the lane's own.
    NextToA(const QString& workload, const QString& lane, const Facts& facts)
        : _workload(workload), _lane(lane), _facts(facts)
    {
    }

    // Why A could not be started, or empty.
    QString start()
    {
        if (!_network.start())
            return QStringLiteral("no namespace");
        QDir().mkpath(_lane + QStringLiteral("/calls"));
        QDir().mkpath(_lane + QStringLiteral("/b-none"));
        return startA();
    }

    // Starts B on the jail; empty once both hold one head with nothing left
    // to fetch and, stopped, B exports that head's tree.
    QString converge(const QString& jail, int timeoutMs)
    {
        const QString b = QStringLiteral("b");
        _devices->setJail(b, jail);
        if (!_devices->start(b, _facts.keyA)) {
            const QString log = _devices->node(b).right(3000);
            _devices->stop(b);
            return QStringLiteral("B does not start: ") + log;
        }
        // B may have heard of the update from A before the cut: A, started
        // again as it was when B had joined, cannot serve it, and B shows it
        // as a head whose download waits for its retry. A device whose peer
        // really lost a head meets the same; here A's roll-back is the
        // replay's own.
        const QString head = _devices->waitForSameHead(_facts.uuid, QString(), timeoutMs, _facts.updated);
        const QString state = _devices->state(b, _facts.uuid);
        const QString log = _devices->node(b).right(3000);
        if (!_devices->stop(b))
            return QStringLiteral("B did not end cleanly");
        if (head.isEmpty())
            return QStringLiteral("B did not come to A's head (it is %1): %2").arg(state, log);
        if (head != _facts.joined) {
            const QString restarted = startA();
            if (!restarted.isEmpty())
                return restarted;
        }
        if (head != _facts.joined && head != _facts.updated)
            return QStringLiteral("the common head is %1, neither the joined nor the updated one").arg(head);
        const QString out = _lane + QStringLiteral("/export");
        QDir(out).removeRecursively();
        QProcess tool;
        tool.start(QStringLiteral(PYLVAN_JAIL_TOOL), {QStringLiteral("export"), jail, _facts.uuid, out});
        if (!tool.waitForFinished(stepTimeoutMs) || tool.exitStatus() != QProcess::NormalExit || tool.exitCode() != 0)
            return QStringLiteral("the export fails: ") + QString::fromUtf8(tool.readAllStandardError().right(2000));
        const QString work = _workload + QStringLiteral("/work");
        const QString difference =
            treeDifference(head == _facts.joined ? joinedTree(work) : _workload + QStringLiteral("/tree"), out);
        QDir(out).removeRecursively();
        return difference.isEmpty() ? QString() : QStringLiteral("the export is not the head's tree: ") + difference;
    }

private:
    // A from a fresh copy of its jail as it was when B had joined.
    QString startA()
    {
        _devices.reset();
        const QString jailA = _lane + QStringLiteral("/a");
        QDir(jailA).removeRecursively();
        if (QProcess::execute(QStringLiteral("cp"), {QStringLiteral("-a"), neighbourJail(_workload + QStringLiteral("/work")),
                                                     jailA}) != 0)
            return QStringLiteral("A's jail could not be copied");
        _devices = std::make_unique<Devices>(jailA, _lane + QStringLiteral("/b-none"), _network.pid(),
                                             _lane + QStringLiteral("/calls"));
        if (!_devices->start(QStringLiteral("a"), _facts.keyB))
            return QStringLiteral("A did not start: ") + _devices->node(QStringLiteral("a")).right(4000);
        if (_devices->heads(QStringLiteral("a"), _facts.uuid) != QJsonArray{_facts.joined})
            return QStringLiteral("A does not hold the joined head");
        return {};
    }

    QString _workload;
    QString _lane;
    Facts _facts;
    Namespace _network;
    std::unique_ptr<Devices> _devices;
};

// One lane of the daemons' replay: arguments the workload's directory, the
// lane's directory and a file naming a kept jail a line. Writes a line per
// jail to stdout, its number and tab and why B did not converge on it
// (nothing when it did).
TEST_CHILD(joinPowerCutLane)
{
    TestSupport::ChildApplication application("joinPowerCutLane");
    Cryptography::init();
    const QString workload = args.value(0);
    const QString lane = args.value(1);
    QFile list(args.value(2));
    if (!list.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "lane: no list of jails\n");
        return 1;
    }
    const QStringList jails = QString::fromUtf8(list.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    NextToA neighbour(workload, lane, readFacts(factsPath(workload + QStringLiteral("/work"))));
    const QString started = neighbour.start();
    if (!started.isEmpty()) {
        std::fprintf(stderr, "lane: %s\n", qPrintable(started));
        return 1;
    }
    for (const QString& jail : jails) {
        const QString reason = neighbour.converge(jail, convergeTimeoutMs).simplified();
        std::printf("%s\t%s\n", qPrintable(QFileInfo(jail).fileName()), qPrintable(reason));
        std::fflush(stdout);
    }
    return 0;
}

// Dates every file and folder below the directory an hour back, as a power
// cut followed by a restart leaves them: a lock file whose writer's id was
// lost is then stale at once, not after the lock's stale time.
void ageTree(const QString& directory)
{
    const QDateTime past = QDateTime::currentDateTimeUtc().addSecs(-3600);
    QDirIterator it(directory, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile file(it.next());
        if (file.open(it.fileInfo().isDir() ? QIODevice::ReadOnly : QIODevice::ReadWrite))
            file.setFileTime(past, QFileDevice::FileModificationTime);
    }
}

QString modelName(PowerCutReplay::Model model)
{
    return model == PowerCutReplay::Model::Strict ? QStringLiteral("strict") : QStringLiteral("data lost");
}

// What a tree cut after these acknowledgements must hold; empty when it does.
QString checkJail(const QString& jail, const QStringList& acks, const Facts& facts)
{
    const QString last = acks.isEmpty() ? QString() : acks.last().section(QLatin1Char(' '), 0, 0);
    try {
        std::unique_ptr<LoadedJail> loaded = std::make_unique<LoadedJail>(jail);
        if (!loaded->failures().isEmpty()) {
            // What a first start mends (an invitation taken again into the
            // directory it had begun) is no lasting damage: a second start
            // must load every project.
            const QStringList first = loaded->failures();
            loaded.reset();
            loaded = std::make_unique<LoadedJail>(jail);
            if (!loaded->failures().isEmpty())
                return QStringLiteral("a project fails to load at every start: ") +
                       loaded->failures().join(QStringLiteral("; "));
        }
        if (last.isEmpty() || last == QLatin1String("started"))
            return {};
        ProjectDescriptor* descriptor = loaded->descriptor(facts.uuid);
        if (!descriptor)
            return QStringLiteral("after \"%1\" the project is gone").arg(last);
        if (last == QLatin1String("listed"))
            return {};
        const QString state = Enum::toString(descriptor->state());
        if (last == QLatin1String("accepted")) {
            // The join goes on from what is there: the accepted invitation
            // to answer again, or the heads of the devices to fetch from.
            bool accepted = false;
            for (const ProjectInvitation& invitation : descriptor->invitations())
                accepted = accepted || invitation.isAccepted();
            bool otherHead = false;
            for (const DeviceHead& head : descriptor->deviceHeads())
                otherHead = otherHead || head.deviceId() != fromBase64Url(facts.keyB);
            if ((descriptor->state() == ProjectDescriptor::Idle && accepted) ||
                (descriptor->state() == ProjectDescriptor::Joining && otherHead) ||
                descriptor->state() == ProjectDescriptor::Active)
                return {};
            return QStringLiteral("after \"accepted\" the project is %1%2%3")
                .arg(state, accepted ? QStringLiteral(", its invitation accepted") : QString(),
                     otherHead ? QStringLiteral(", with a peer's head") : QString());
        }
        const QSharedPointer<Project> project = descriptor->project();
        if (descriptor->state() != ProjectDescriptor::Active || !project)
            return QStringLiteral("after \"%1\" the project is %2").arg(last, state);
        const Set<ProjectVersionPtr> heads = project->headVersions();
        QStringList ids;
        for (const ProjectVersionPtr& head : heads)
            ids << toBase64Url(head->versionId());
        const QStringList allowed = last == QLatin1String("joined") ? QStringList{facts.joined, facts.updated}
                                                                     : QStringList{facts.updated};
        if (heads.size() != 1 || !allowed.contains(ids.first()))
            return QStringLiteral("after \"%1\" the heads are %2").arg(last, ids.join(QLatin1Char(' ')));
        const QStringList incomplete = incompleteFiles(*descriptor, *heads.begin());
        if (!incomplete.isEmpty())
            return QStringLiteral("after \"%1\" the head lacks chunks of %2").arg(last, incomplete.join(QLatin1Char(' ')));
        return {};
    } catch (const Exception& e) {
        return QStringLiteral("the jail does not load: ") + e.message();
    }
}

TEST(JoinPowerCut, AJoinAndALaterHeadUpdateReadBackAfterACutAtEverySyncAndRename)
{
    if (!PowerCutReplay::available())
        GTEST_SKIP() << "the power-cut recorder is not built";
    const QString missing = missingTools();
    if (!missing.isEmpty())
        GTEST_SKIP() << missing.toStdString();
    if (!TestSupport::sanitizerRuntime().isEmpty())
        GTEST_SKIP() << "the workload does not yet record under the sanitizers (its run ends with exit status 1): "
                        "run in the build without them";
    Cryptography::init();
    PowerCutReplay replay;
    QElapsedTimer clock;
    clock.start();
    const QString recorded = replay.record(QStringLiteral("joinPowerCutWorkload"), 240000);
    ASSERT_TRUE(recorded.isEmpty()) << recorded.toStdString();
    std::printf("[ %6.1f s ] recorded\n", double(clock.elapsed()) / 1000);

    const Facts facts = readFacts(factsPath(replay.workDirectory()));
    ASSERT_EQ(facts.uuid.size(), 22);
    ASSERT_NE(facts.joined, facts.updated);
    ASSERT_EQ(facts.keyA.size(), 43);
    ASSERT_EQ(facts.keyB.size(), 43);

    // Every tree cut from "accepted" on that loads is kept, as the cut left it, for B's daemon to be started on
    // next to A once all are checked.
    const QString workload = QFileInfo(replay.workDirectory()).path();
    const QString kept = workload + QStringLiteral("/kept");
    struct Kept {
        PowerCutReplay::Model model;
        int cut;
        QString last;
    };
    std::vector<Kept> keptStates;
    QMap<QString, int> byAck;
    const PowerCutReplay::Result result = replay.check([&](const QString& jail, const QStringList& acks) {
        const QString last = acks.isEmpty() ? QString() : acks.last().section(QLatin1Char(' '), 0, 0);
        byAck[last]++;
        ageTree(jail);
        const bool keep = last == QLatin1String("accepted") || last == QLatin1String("joined") ||
                          last == QLatin1String("updated");
        const QString copy = kept + QLatin1Char('/') + QString::number(keptStates.size());
        if (keep && (!QDir().mkpath(kept) ||
                     QProcess::execute(QStringLiteral("cp"), {QStringLiteral("-a"), jail, copy}) != 0))
            return QStringLiteral("the tree could not be kept");
        const QString loaded = checkJail(jail, acks, facts);
        if (!keep)
            return loaded;
        if (!loaded.isEmpty()) {
            QDir(copy).removeRecursively();
            return loaded;
        }
        keptStates.push_back({replay.checkedModel(), replay.checkedCut(), last});
        return QString();
    });
    std::printf("[ %6.1f s ] %d trees checked: %d after \"listed\", %d after \"accepted\", %d after \"joined\", "
                "%d after \"updated\"\n",
                double(clock.elapsed()) / 1000, result.cuts, byAck.value(QStringLiteral("listed")),
                byAck.value(QStringLiteral("accepted")), byAck.value(QStringLiteral("joined")),
                byAck.value(QStringLiteral("updated")));
    EXPECT_EQ(result.acknowledged, 5);
    EXPECT_GE(byAck.value(QStringLiteral("accepted")), 1);
    EXPECT_GE(byAck.value(QStringLiteral("joined")), 1);
    EXPECT_GE(byAck.value(QStringLiteral("updated")), 1);
    QString failures;
    for (const PowerCutReplay::Failure& failure : result.failures) {
        failures += QStringLiteral("\n  %1 after record %2: %3")
                        .arg(modelName(failure.model))
                        .arg(failure.cut)
                        .arg(failure.reason);
    }
    EXPECT_TRUE(result.failures.empty()) << result.failures.size() << " of " << result.cuts
                                         << " cuts failed:" << failures.toStdString();

    // B's daemon on each kept tree next to A: the lanes, each with an A of
    // its own in a namespace of its own, take the trees in turn.
    const int laneCount = std::clamp(QThread::idealThreadCount() / 2, 2, 4);
    std::vector<std::unique_ptr<TestSupport::ChildProcess>> lanes;
    for (int lane = 0; lane < laneCount; ++lane) {
        QStringList jails;
        for (size_t i = size_t(lane); i < keptStates.size(); i += size_t(laneCount))
            jails << kept + QLatin1Char('/') + QString::number(i);
        const QString directory = workload + QStringLiteral("/lane-") + QString::number(lane);
        const QString list = directory + QStringLiteral(".list");
        QFile file(list);
        ASSERT_TRUE(QDir().mkpath(directory) && file.open(QIODevice::WriteOnly) &&
                    file.write(jails.join(QLatin1Char('\n')).toUtf8() + '\n') >= 0);
        file.close();
        lanes.push_back(std::make_unique<TestSupport::ChildProcess>(QStringLiteral("joinPowerCutLane"),
                                                                    QStringList{workload, directory, list}));
        lanes.back()->start();
    }
    std::map<size_t, QString> outcomes;
    for (const auto& lane : lanes) {
        const TestSupport::ChildResult ended = lane->wait(30 * 60 * 1000);
        EXPECT_TRUE(ended.exited && ended.exitCode == 0) << "a lane ended with " << ended.exitCode << ", signal "
                                                         << ended.signal << ": " << ended.err.right(4000).toStdString();
        for (const QByteArray& line : ended.out.split('\n')) {
            const int tab = line.indexOf('\t');
            if (tab > 0)
                outcomes[size_t(line.left(tab).toULongLong())] = QString::fromUtf8(line.mid(tab + 1));
        }
    }
    std::map<PowerCutReplay::Model, std::pair<int, int>> converged;
    QString strays;
    int strayCount = 0;
    for (size_t i = 0; i < keptStates.size(); ++i) {
        const Kept& state = keptStates[i];
        auto& [replayed, came] = converged[state.model];
        ++replayed;
        const auto outcome = outcomes.find(i);
        if (outcome != outcomes.end() && outcome->second.isEmpty()) {
            ++came;
            continue;
        }
        if (++strayCount <= 8)
            strays += QStringLiteral("\n  %1 after record %2 (after \"%3\"): %4")
                          .arg(modelName(state.model))
                          .arg(state.cut)
                          .arg(state.last, outcome == outcomes.end() ? QStringLiteral("not replayed")
                                                                     : outcome->second.left(3000));
    }
    for (const auto& [model, counts] : converged)
        std::printf("[ %6.1f s ] %s: B started on %d trees cut from the accept on next to A, %d converged\n",
                    double(clock.elapsed()) / 1000, qPrintable(modelName(model)), counts.first, counts.second);
    EXPECT_EQ(converged[PowerCutReplay::Model::DataLost].first + converged[PowerCutReplay::Model::Strict].first,
              int(keptStates.size()));
    EXPECT_GE(converged[PowerCutReplay::Model::DataLost].first, 1);
    EXPECT_GE(converged[PowerCutReplay::Model::Strict].first, 1);
    EXPECT_EQ(strayCount, 0) << strayCount << " of " << keptStates.size()
                             << " trees did not converge:" << strays.toStdString();
}

// Kills a process with SIGKILL once the n-th name has been made or renamed
// into a directory (its entries only, counted from the construction on), as
// a crash at that step of the writing of the directory leaves it: what was
// written stays, what was to follow never comes.
class KillAtName {
public:
    KillAtName(const QString& directory, pid_t pid, int n) : _pid(pid), _n(n)
    {
        _fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (_fd < 0 || ::pipe2(_stop, O_CLOEXEC) != 0 ||
            ::inotify_add_watch(_fd, QFile::encodeName(directory).constData(), IN_CREATE | IN_MOVED_TO) < 0) {
            _failed = true;
            return;
        }
        _thread = std::thread([this] { run(); });
    }
    ~KillAtName()
    {
        if (_thread.joinable()) {
            const char byte = 0;
            if (::write(_stop[1], &byte, 1) != 1)
                std::abort();
            _thread.join();
        }
        for (const int fd : {_fd, _stop[0], _stop[1]})
            if (fd >= 0)
                ::close(fd);
    }

    bool failed() const { return _failed; }
    bool killed() const { return _killed.load(); }
    // The names seen up to the kill.
    QStringList names() const
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _names;
    }

private:
    void run()
    {
        alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
        pollfd fds[2] = {{_fd, POLLIN, 0}, {_stop[0], POLLIN, 0}};
        while (!_killed.load()) {
            if (::poll(fds, 2, -1) < 0 && errno != EINTR)
                return;
            if (fds[1].revents != 0)
                return;
            const ssize_t got = ::read(_fd, buffer, sizeof buffer);
            for (ssize_t at = 0; got > 0 && at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                at += ssize_t(sizeof(inotify_event) + event->len);
                if (event->len == 0)
                    continue;
                std::lock_guard<std::mutex> lock(_mutex);
                _names << QFile::decodeName(event->name);
                if (_names.size() == _n) {
                    ::kill(_pid, SIGKILL);
                    _killed = true;
                    return;
                }
            }
        }
    }

    pid_t _pid;
    int _n;
    int _fd = -1;
    int _stop[2] = {-1, -1};
    bool _failed = false;
    std::atomic<bool> _killed{false};
    mutable std::mutex _mutex;
    QStringList _names;
    std::thread _thread;
};

// The directory of the project in a jail: the one that holds "uuid".
QString projectDirectory(const QString& jail)
{
    QDirIterator it(jail + QStringLiteral("/projects"), QDir::Dirs | QDir::NoDotAndDotDot);
    while (it.hasNext()) {
        const QString path = it.next();
        if (QFileInfo::exists(path + QStringLiteral("/uuid")))
            return path;
    }
    return {};
}

// B is killed with SIGKILL at one step of the writing of the join kit into
// its project directory after the accept was answered, at the n-th name made
// there (a temporary file of a setting, the setting renamed into place, the
// store, the head log); started again next to A, it must come to A's head
// and export A's tree. Each step is a test of its own: a step beyond the
// kit kills B later in its join, or not at all.
class JoinKill : public ::testing::TestWithParam<int> {
protected:
    static void SetUpTestSuite()
    {
        if (!missingTools().isEmpty())
            return;
        Cryptography::init();
        _template = new QTemporaryDir();
        const QString root = _template->path();
        Namespace network;
        if (!network.start()) {
            _setupFailure = QStringLiteral("no namespace");
            return;
        }
        QDir().mkpath(root + QStringLiteral("/calls"));
        Devices devices(root + QStringLiteral("/a"), root + QStringLiteral("/b"), network.pid(),
                        root + QStringLiteral("/calls"));
        const QString a = QStringLiteral("a");
        const QString b = QStringLiteral("b");
        if (!devices.start(a) || !devices.start(b)) {
            _setupFailure = QStringLiteral("the daemons did not start");
            return;
        }
        const Answer created = devices.call(a, "POST", QStringLiteral("/projects"), R"({"name":"kill"})");
        _uuid = created.json().object().value(QStringLiteral("uuid")).toString();
        _keyA = devices.key(a);
        _keyB = devices.key(b);
        if (created.status != 201 || _uuid.size() != 22 || !devices.stop(a) || !devices.stop(b)) {
            _setupFailure = QStringLiteral("no project: ") + QString::fromUtf8(created.body);
            return;
        }
        for (const auto& [from, to] : {std::pair<QString, QString>{a, b}, {b, a}}) {
            const QString file = QStringLiteral("/peers/") + devices.key(from) + QStringLiteral(".PeerCertificate");
            if (!copyFile(devices.jail(from) + file, devices.jail(to) + file)) {
                _setupFailure = QStringLiteral("no certificate ") + file;
                return;
            }
        }
        writeTree(root + QStringLiteral("/tree"), 1);
        if (jailTool({QStringLiteral("commit"), devices.jail(a), _uuid, root + QStringLiteral("/tree")}).isEmpty() ||
            jailTool({QStringLiteral("invite"), devices.jail(a), _uuid, _keyB, QStringLiteral("Participant"),
                      devices.jail(b)})
                    .size() != 43)
            _setupFailure = QStringLiteral("the tree or the invitation could not be planted");
    }
    static void TearDownTestSuite()
    {
        delete _template;
        _template = nullptr;
    }

    static QTemporaryDir* _template;
    static QString _setupFailure;
    static QString _uuid;
    static QString _keyA;
    static QString _keyB;
};

QTemporaryDir* JoinKill::_template = nullptr;
QString JoinKill::_setupFailure;
QString JoinKill::_uuid;
QString JoinKill::_keyA;
QString JoinKill::_keyB;

TEST_P(JoinKill, BKilledAtAStepOfWritingTheJoinKitComesToAsHeadOnceStartedAgain)
{
    const QString missing = missingTools();
    if (!missing.isEmpty())
        GTEST_SKIP() << missing.toStdString();
    ASSERT_TRUE(_setupFailure.isEmpty()) << _setupFailure.toStdString();
    QTemporaryDir scratch;
    const QString root = scratch.path();
    for (const char* name : {"a", "b"}) {
        ASSERT_EQ(QProcess::execute(QStringLiteral("cp"), {QStringLiteral("-a"),
                                                           _template->filePath(QString::fromLatin1(name)), root}),
                  0);
    }
    QDir().mkpath(root + QStringLiteral("/calls"));
    Namespace network;
    ASSERT_TRUE(network.start());
    Devices devices(root + QStringLiteral("/a"), root + QStringLiteral("/b"), network.pid(),
                    root + QStringLiteral("/calls"));
    const QString a = QStringLiteral("a");
    const QString b = QStringLiteral("b");
    ASSERT_TRUE(devices.start(a, _keyB));
    ASSERT_TRUE(devices.start(b, _keyA));
    ASSERT_TRUE(pollUntil([&] { return devices.state(b, _uuid) == QLatin1String("Idle"); }, stepTimeoutMs))
        << devices.node(b).right(6000).toStdString();
    const QString directory = projectDirectory(devices.jail(b));
    ASSERT_FALSE(directory.isEmpty());

    bool killed = false;
    QStringList names;
    {
        KillAtName killer(directory, devices.pid(b), GetParam());
        ASSERT_FALSE(killer.failed());
        const Answer accepted = devices.call(b, "PUT", QStringLiteral("/projects/") + _uuid + QStringLiteral("/state"),
                                             R"({"state":"accept"})");
        ASSERT_EQ(accepted.status, 204) << accepted.body.toStdString();
        pollUntil([&] { return killer.killed() || devices.state(b, _uuid) == QLatin1String("Active"); },
                  stepTimeoutMs);
        killed = killer.killed();
        names = killer.names();
    }
    std::printf("step %d: %s after %s\n", GetParam(), killed ? "killed" : "not killed",
                qPrintable(names.join(QLatin1Char(' '))));
    if (killed) {
        const TestSupport::ChildResult result = devices.reap(b);
        EXPECT_TRUE(result.signaled && result.signal == SIGKILL);
        ASSERT_TRUE(devices.start(b, _keyA));
    }
    const QString head = devices.waitForSameHead(_uuid);
    ASSERT_FALSE(head.isEmpty()) << "state " << devices.state(b, _uuid).toStdString() << "\n"
                                 << devices.node(b).right(8000).toStdString();
    ASSERT_TRUE(devices.stop(b));
    ASSERT_TRUE(devices.stop(a));
    const QString out = root + QStringLiteral("/export");
    QProcess tool;
    tool.start(QStringLiteral(PYLVAN_JAIL_TOOL), {QStringLiteral("export"), devices.jail(b), _uuid, out});
    ASSERT_TRUE(tool.waitForFinished(stepTimeoutMs));
    ASSERT_EQ(tool.exitCode(), 0) << tool.readAllStandardError().toStdString();
    EXPECT_EQ(treeDifference(_template->filePath(QStringLiteral("tree")), out), QString());
}

// The kit names a dozen names (each setting's temporary file and the
// setting, the store and the head log); the last steps kill B later.
INSTANTIATE_TEST_SUITE_P(Steps, JoinKill, ::testing::Range(1, 15));

} // namespace

} // namespace JoinPowerCutTestLocal
