// The jail tool's commit and export of one 20 MiB file (gen.py's files of
// seed "remote-store", joined) into a project whose content store is a local
// Forest store (the anchor), an OpenStack Swift store or an S3 store, all in
// the same run. The remote stores live on the local Swift server
// (scripts/swift-aio: TempAuth for Swift, its S3 layer for S3).
//
// Each iteration makes a fresh jail with one empty project whose content-store
// template names the store (untimed), then times the tool's two steps through
// the tool's own classes: the commit (the jail opened as a stopped daemon's,
// the tree imported into the content store, a version made and merged) and
// the export of the head's files into an empty directory. The counters
// "commit s" and "export s" are the mean seconds of each step.
//
// The server is the one named by PYLVAN_SWIFT_AIO_DIR, or one started for the
// run (root and the packages of scripts/swift-aio install needed). gen.py is
// in ../shared/bench-data (PYLVAN_BENCH_DATA overrides the directory).
#include "Pylvan/Model/Dir.h"
#include "Pylvan/Project/Project.h"
#include "Pylvan/ProjectDatabase/NoRealms.h"
#include "Pylvan/ProjectDatabase/ProjectDatabase.h"
#include "Pylvan/PylvanEventLog.h"
#include "Pylvan/Startup.h"
#include "Pylvan/Statistics/StatisticsCollector.h"
#include "StoppedJail.h"
#include "TreeExporter.h"
#include "TreeImporter.h"
#include "Wemba/Application/Settings.h"
#include "Wemba/Cryptography/Cryptography.h"
#include "Wemba/Networking/NetworkStack.h"
#include "Wemba/Serialization/StreamChunker.h"
#include "Wemba/Util/Utilities.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSettings>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <cstdlib>

namespace {

enum RemoteStoreBenchKind { remoteBenchForest = 0, remoteBenchSwift = 1, remoteBenchS3 = 2 };

QCoreApplication& remoteBenchApplication()
{
    static int argc = 1;
    static char name[] = "RemoteContentStoreBench";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* application = new QCoreApplication(argc, argv);
    return *application;
}

QString remoteBenchScript()
{
    return QStringLiteral(PYLVAN_SOURCE_DIR "/scripts/swift-aio");
}

struct RemoteBenchServer {
    QString authUrl;
    QString endPoint;
    QString host;
    QString ownDir;
};

RemoteBenchServer* remoteBenchServer()
{
    static RemoteBenchServer* server = []() -> RemoteBenchServer* {
        QString dir = QProcessEnvironment::systemEnvironment().value("PYLVAN_SWIFT_AIO_DIR");
        auto* made = new RemoteBenchServer;
        if (dir.isEmpty()) {
            dir = QDir::temp().filePath(
                QStringLiteral("pylvan-remote-store-bench-%1").arg(QCoreApplication::applicationPid()));
            if (QProcess::execute(remoteBenchScript(), {"start", dir}) != 0)
                return nullptr;
            made->ownDir = dir;
            std::atexit([] {
                QProcess::execute(remoteBenchScript(), {"stop", remoteBenchServer()->ownDir});
                QDir(remoteBenchServer()->ownDir).removeRecursively();
            });
        }
        QFile env(QDir(dir).filePath("env"));
        if (!env.open(QIODevice::ReadOnly))
            return nullptr;
        for (const QByteArray& line : env.readAll().split('\n')) {
            if (line.startsWith("SWIFT_AIO_S3_ENDPOINT="))
                made->endPoint = QString::fromUtf8(line.mid(22));
            else if (line.startsWith("SWIFT_AIO_AUTH_URL="))
                made->authUrl = QString::fromUtf8(line.mid(19));
        }
        made->host = QUrl(made->endPoint).authority();
        return made->endPoint.isEmpty() || made->authUrl.isEmpty() ? nullptr : made;
    }();
    return server;
}

// The 20 MiB file in a directory of its own, made once for the run.
const QString& remoteBenchTree()
{
    static QTemporaryDir scratch(QDir::temp().filePath(QStringLiteral("remote-store-bench-tree-XXXXXX")));
    static const QString tree = [&]() -> QString {
        const QByteArray data = qgetenv("PYLVAN_BENCH_DATA");
        const QString generator =
            (data.isEmpty() ? QStringLiteral(PYLVAN_SOURCE_DIR "/../shared/bench-data") : QString::fromLocal8Bit(data)) +
            QStringLiteral("/gen.py");
        const QString generated = scratch.filePath("generated");
        if (QProcess::execute("python3", {generator, "remote-store", generated, "20M"}) != 0)
            return QString();
        QStringList files;
        QDirIterator it(generated, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext())
            files << it.next();
        std::sort(files.begin(), files.end());
        const QString made = scratch.filePath("tree");
        QDir().mkpath(made);
        QFile out(made + "/file.bin");
        if (!out.open(QIODevice::WriteOnly))
            return QString();
        for (const QString& path : files) {
            QFile in(path);
            if (!in.open(QIODevice::ReadOnly))
                return QString();
            out.write(in.readAll());
        }
        out.close();
        QDir(generated).removeRecursively();
        return made;
    }();
    return tree;
}

QJsonObject remoteBenchTemplate(RemoteStoreBenchKind kind, const RemoteBenchServer* server)
{
    switch (kind) {
    case remoteBenchSwift:
        return QJsonObject{{"type", "Swift"},
                           {"AuthURL", server->authUrl},
                           {"username", "test:tester"},
                           {"password", "testing"},
                           {"tennant", ""}};
    case remoteBenchS3:
        return QJsonObject{{"type", "S3"},
                           {"account_details", QJsonObject{{"provider", "S3"},
                                                           {"access_key", "test:tester"},
                                                           {"secret_key", "testing"},
                                                           {"end_point", server->endPoint},
                                                           {"host", server->host}}}};
    default:
        return QJsonObject{{"type", "Forest"}};
    }
}

bool remoteBenchPump(const std::function<bool()>& condition)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > 120000)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(1);
    }
    return true;
}

// A jail with one empty project in the template's content store, as a
// stopped daemon leaves it; the project's uuid, or empty on failure.
QString remoteBenchJail(const QString& jail, const QJsonObject& storeTemplate)
{
    QDir().mkpath(jail + "/Pylvan");
    {
        QSettings settings(jail + "/Pylvan/Pylvan.ini", QSettings::IniFormat);
        settings.setValue("Peer/BroadCaster", false);
    }
    const QDir dataDir(jail);
    auto settings = Settings::fromQSettings(jail + "/Pylvan/Pylvan.ini");
    const PrivateKey key = Startup::getPrivateKey(dataDir, *settings);
    Startup::checkIdentityStore(dataDir, key);
    NetworkStack stack(key);
    PylvanEventLog eventLog;
    StatisticsCollector statistics(*settings, false);
    NoRealms realms;
    ProjectDatabase database(stack.hub, eventLog, dataDir, *settings, statistics, realms, nullptr);
    bool loaded = false;
    QObject::connect(&database, &ProjectDatabase::projectsLoaded, [&] { loaded = true; });
    database.load();
    if (!remoteBenchPump([&] { return loaded; }))
        return QString();
    database.setContentStoreTemplate(storeTemplate);
    auto made = database.createNewProject("bench", "", QString(), database.defaultChunker(), {}, {});
    if (!remoteBenchPump([&] { return made.isFinished(); }))
        return QString();
    return toBase64Url(made.result().get().projectUuid());
}

// The tool's commit: the tree as the project's new head.
void remoteBenchCommit(const QString& jailPath, const QString& uuid, const QString& tree)
{
    StoppedJail jail(jailPath);
    ProjectDescriptor& descriptor = jail.descriptor(uuid);
    const QSharedPointer<Project> project = descriptor.project();
    const ProjectVersionPtr head = project->headVersion();
    TreeImporter importer(*descriptor.store());
    const std::shared_ptr<Dir> root = importer.import(QDir(tree), head->root()->name());
    const ProjectVersionPtr version = project->updateVersionRootDir(head, root);
    if (!version)
        throw RuntimeException("Could not make a version", {}, HERE);
    project->merge(version);
}

// The tool's export of the head's files.
void remoteBenchExport(const QString& jailPath, const QString& uuid, const QString& out)
{
    StoppedJail jail(jailPath);
    ProjectDescriptor& descriptor = jail.descriptor(uuid);
    const ProjectVersionPtr head = descriptor.project()->headVersion();
    TreeExporter(*descriptor.store()).exportTree(*head->root(), out);
}

void RemoteStoreCommitAndExport(benchmark::State& state)
{
    remoteBenchApplication();
    Cryptography::init();
    const auto kind = RemoteStoreBenchKind(state.range(0));
    const RemoteBenchServer* server = nullptr;
    if (kind != remoteBenchForest) {
        server = remoteBenchServer();
        if (!server) {
            state.SkipWithError("no local Swift server (root and scripts/swift-aio install needed)");
            return;
        }
    }
    const QString tree = remoteBenchTree();
    if (tree.isEmpty()) {
        state.SkipWithError("gen.py could not make the file (set PYLVAN_BENCH_DATA)");
        return;
    }
    const QByteArray original = [&] {
        QFile file(tree + "/file.bin");
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }();
    QTemporaryDir scratch(QDir::temp().filePath(QStringLiteral("remote-store-bench-XXXXXX")));
    double commitSeconds = 0;
    double exportSeconds = 0;
    int round = 0;
    for (auto _ : state) {
        const QString jail = scratch.filePath(QStringLiteral("jail%1").arg(round));
        const QString out = scratch.filePath(QStringLiteral("out%1").arg(round));
        ++round;
        const QString uuid = remoteBenchJail(jail, remoteBenchTemplate(kind, server));
        if (uuid.isEmpty()) {
            state.SkipWithError("could not make the jail's project");
            return;
        }
        try {
            QElapsedTimer timer;
            timer.start();
            remoteBenchCommit(jail, uuid, tree);
            const qint64 committed = timer.nsecsElapsed();
            remoteBenchExport(jail, uuid, out);
            const qint64 total = timer.nsecsElapsed();
            commitSeconds += double(committed) / 1e9;
            exportSeconds += double(total - committed) / 1e9;
            state.SetIterationTime(double(total) / 1e9);
        } catch (const Exception& e) {
            state.SkipWithError(e.message().toStdString().c_str());
            return;
        }
        QFile exported(out + "/file.bin");
        if (!exported.open(QIODevice::ReadOnly) || exported.readAll() != original) {
            state.SkipWithError("the exported file differs");
            return;
        }
        QDir(jail).removeRecursively();
        QDir(out).removeRecursively();
    }
    state.counters["commit s"] = commitSeconds / double(std::max(round, 1));
    state.counters["export s"] = exportSeconds / double(std::max(round, 1));
    state.SetBytesProcessed(int64_t(round) * original.size());
    state.SetLabel(kind == remoteBenchForest ? "Forest (anchor)" : kind == remoteBenchSwift ? "Swift" : "S3");
}
BENCHMARK(RemoteStoreCommitAndExport)
    ->Arg(remoteBenchForest)
    ->Arg(remoteBenchSwift)
    ->Arg(remoteBenchS3)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

} // namespace
