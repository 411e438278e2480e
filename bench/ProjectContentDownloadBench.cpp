// A whole project pull between two devices of this process on the loopback
// network (real hubs, sessions and handshakes): device A holds a tree of
// <MiB> of file content in three versions in Dara stores; device B, a copy
// of A's project directory without stores or head log (so it is Joining and
// holds nothing), pulls A's metadata with the metadata downloader and then
// A's head with the project content downloader.
//   Pull/<MiB>/<round trip ms>  wall time of the pull (manual time), with
//                               MB_per_s of file content, metadata_s (the
//                               metadata pull), content_s (the head), files_s
//                               (the part of content_s with file downloads in
//                               flight) and versions_s (the rest: walking
//                               versions with nothing in flight)
//   CopyStores/<MiB>            the floor, in the same run on the same data:
//                               copying A's store files with cp -r
// One iteration per case: each case builds its stores once.
#include "tests/Pylvan/Download/Support/ContentServing.h"

#include "Pylvan/Download/ContentDownloader.h"
#include "Pylvan/Download/ProjectContentDownloader.h"
#include "Pylvan/Download/ProjectMetaDownloader.h"
#include "Pylvan/Model/Dir.h"
#include "Pylvan/Model/File.h"
#include "Pylvan/Project/Project.h"
#include "Pylvan/Project/ProjectDescriptor.h"
#include "Pylvan/Project/ProjectStore.h"
#include "Pylvan/PylvanEventLog.h"
#include "Pylvan/Realm/DatabaseInterface.h"
#include "Wemba/Application/Settings.h"
#include "Wemba/Cryptography/Cryptography.h"
#include "Wemba/Serialization/StoragePolicy.h"
#include "Wemba/Serialization/StoreFactory.h"
#include "Wemba/Serialization/StreamChunker.h"
#include "Wemba/Util/Utilities.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThreadPool>

#include <chrono>
#include <functional>
#include <map>
#include <memory>

using namespace std::chrono_literals;

namespace {

// Builds two loopback devices and a three-version project on the first, then times how long the
// second takes to fetch that project, and how long cp takes for the same stores. ContentBenchPair
// does the set-up in its constructor: descriptor and content for A, a stripped copy for B, a
// server over A's ciphertext, and a finished connection. Pull then runs the metadata stage before
// the content stage, because the head is looked up in B's store by A's version id. Progress
// depends on the main thread turning the Qt event loop, so the waits go through contentBenchRun.
void contentBenchApplication()
{
    // QCoreApplication keeps references to argc and argv, so these need static storage and must
    // not become plain locals.
    static int argc = 1;
    static char name[] = "bench_ProjectContentDownloadBench";
    static char* argv[] = {name, nullptr};
    // Both benchmarks call this function; the static pointer makes the first call create the
    // application and later calls reuse it.
    static QCoreApplication* application = new QCoreApplication(argc, argv);
    (void)application;
    Cryptography::init();
}

// Polls the condition between short rounds of event processing, so signals and queued calls for
// this thread still arrive while it waits. An already true condition returns without processing
// anything.
void contentBenchRun(const std::function<bool()>& done)
{
    while (!done())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
}

// Answers every lookup with no realm, which is enough for descriptors that need a realm database
// only as a constructor argument.
class ContentBenchNoRealms : public Realm::DatabaseInterface {
public:
    std::optional<std::reference_wrapper<Realm::Realm>> realm(const PeerKey&) const override { return std::nullopt; }
};

// Copies a project directory without its stores and head log.
bool contentBenchCopyProject(const QString& from, const QString& to)
{
    QDir().mkpath(to);
    // Hidden entries are included so that dot files of the project reach the copy too.
    QDirIterator it(from, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString source = it.next();
        const QString relative = QDir(from).relativeFilePath(source);
        // Only the first path component decides: "store/x/y" gives "store" and is skipped, while
        // "x/store" gives "x" and is copied.
        const QString top = relative.section('/', 0, 0);
        if (top == "store" || top == "headlog" || top == "dataVersion" || top == "historyDownload")
            continue;
        const QString target = QDir(to).filePath(relative);
        // Directories are created in their own right so that empty ones survive. For files the
        // parent path is made first, so the copy does not depend on the order in which the
        // iterator yields entries.
        if (it.fileInfo().isDir()) {
            if (!QDir().mkpath(target))
                return false;
        } else if (!QDir().mkpath(QFileInfo(target).path()) || !QFile::copy(source, target)) {
            return false;
        }
    }
    return true;
}

// Member order matters. The pool precedes the two nodes built on it, and factory, settings, realms
// and event log precede the descriptors that are constructed with them. Destruction runs the other
// way, so server and descriptors go first and the temporary directory goes last.
struct ContentBenchPair {
    QTemporaryDir root;
    QThreadPool pool;
    ContentServing::LoopbackNode a;
    ContentServing::LoopbackNode b;
    // Reads A's peer key, so it has to stay below the member a. The descriptors are also handed
    // the dara configuration explicitly, next to this factory.
    StoreFactory factory{*QThreadPool::globalInstance(), QJsonObject{{"type", "Memory"}}, a.device.peer(),
                         std::make_shared<StoragePolicy>(0)};
    const QJsonObject dara{{"type", "Dara"}};
    Settings::FromMap settings{{}};
    ContentBenchNoRealms realms;
    PylvanEventLog eventLog;
    std::unique_ptr<ProjectDescriptor> aProject;
    std::unique_ptr<ProjectDescriptor> bProject;
    std::unique_ptr<ContentServing::ProjectStoresServer> server;
    std::vector<Packet::Lease> leases;
    QByteArray headId;
    // Sum of the generated file sizes and the numerator of both MB_per_s counters. For 200 MiB it
    // is 3 * 69905066 = 209715198, two bytes short because total / 3 rounds down.
    qint64 contentBytes = 0;

    ContentBenchPair(int mebibytes, std::chrono::milliseconds roundTrip) : a(pool, roundTrip), b(pool, roundTrip)
    {
        pool.setMaxThreadCount(32);
        const QDir dir(root.path());
        dir.mkpath("a");
        dir.mkpath("b");
        // A's descriptor and B's copy of it take A's device key: the copy
        // must read A's sealed settings.
        aProject = std::make_unique<ProjectDescriptor>("bench", "", dir.filePath("a/p"), dir.filePath("cleanup"),
                                                       factory, dara, *a.device.hub, QDir(dir.filePath("a")),
                                                       settings, realms, StreamChunker::smallChunks(), std::nullopt,
                                                       eventLog);
        // buildTree writes into this store, so loading has to be over before it starts.
        contentBenchRun([&] { return aProject->store()->state() != ProjectStore::Loading; });
        buildTree(qint64(mebibytes) * 1024 * 1024);

        // Copied only after the tree is built, so B's directory starts from A's finished project,
        // minus the entries that the copy skips.
        contentBenchCopyProject(dir.filePath("a/p"), dir.filePath("b/p"));
        // B's content store is set up under A's project UUID, the same UUID the server below is
        // created with.
        ProjectStore::initializeContentStore(dir.filePath("b/p"), factory, dara, 1,
                                             toBase64Url(aProject->projectUuid()));
        // This descriptor rests on A's hub for the key, but the downloaders in Pull are given
        // b.hub(), so the transfer itself still runs between two separate devices.
        bProject = std::make_unique<ProjectDescriptor>(dir.filePath("b/p"), dir.filePath("cleanup"), factory, dara,
                                                       *a.device.hub, QDir(dir.filePath("b")), settings, realms,
                                                       eventLog);
        // The store pointer is tested first because it is dereferenced right after.
        contentBenchRun([&] { return bProject->store() && bProject->store()->state() != ProjectStore::Loading; });

        // Serves the ciphertext side of A's metadata and content stores. It is exposed on A's map
        // before the devices connect, so the service is in place when B first asks.
        server = std::make_unique<ContentServing::ProjectStoresServer>(
            a.peer(), aProject->projectUuid(), aProject->store()->metadata().ciphertext(),
            aProject->store()->content(false).ciphertext());
        server->expose(a.device.map);
        a.meet(b);
        b.meet(a);
        leases.push_back(b.hub().lease(a.peer()));
        // Waiting here keeps connecting and the handshake out of the times that Pull measures.
        contentBenchRun([&] { return b.hub().isConnectedTo(a.peer()); });
    }
    // Gives up the lease first, then drains both thread pools while the members still exist, so
    // that no pool task is left running when stores, hubs and descriptors are destroyed. The
    // global pool counts too, since the factory was built on it.
    ~ContentBenchPair()
    {
        leases.clear();
        pool.waitForDone();
        QThreadPool::globalInstance()->waitForDone();
    }

    // Three versions, each adding a third of the content in files of 4 MiB.
    void buildTree(qint64 total)
    {
        const QSharedPointer<Project> project = aProject->project();
        const QDateTime when = QDateTime(QDate(2026, 6, 1), QTime(8, 0), Qt::UTC);
        // Kept across the three rounds, so a later version lists the earlier files as well and the
        // head ends up holding the whole content.
        std::map<QString, std::pair<quint64, QByteArray>> files;
        QRandomGenerator random(42);
        int index = 0;
        for (int version = 0; version < 3; ++version) {
            for (qint64 added = 0; added < total / 3;) {
                // The last file of a round takes the remainder. With 200 MiB a round has 69905066
                // bytes: 16 files of 4194304 and one of 2796202, so 17 files per version and 51 in
                // the head.
                const int size = int(std::min<qint64>(4 * 1024 * 1024, total / 3 - added));
                QByteArray bytes(size, Qt::Uninitialized);
                random.fillRange(reinterpret_cast<quint32*>(bytes.data()), size / 4);
                ProjectStore::Domain content = aProject->store()->content(true);
                const QByteArray key = content.merkle().put(bytes, aProject->store()->contentStreamChunker());
                // Committed before a version refers to the key, so the tree never names content
                // that is still pending.
                content.commit();
                files[QStringLiteral("/v%1/f%2").arg(version).arg(index++)] = {quint64(size), key};
                added += size;
                contentBytes += size;
            }
            std::shared_ptr<Dir> tree = Dir::create("root", when, nullptr, QByteArray());
            for (const auto& [path, file] : files)
                tree->insertEntry(path, std::make_shared<File>(path.section('/', -1), when, file.first, file.second),
                                  when);
            // Based on the current head and merged into the project at once, so the next round
            // builds on this version and the three form a chain.
            const ProjectVersionPtr next = project->updateVersionRootDir(project->headVersion(), tree);
            project->merge(next);
        }
        // Read after the last merge; Pull uses this id to find the same version in B's store.
        headId = project->headVersion()->versionId();
    }
};

void Pull(benchmark::State& state)
{
    contentBenchApplication();
    ContentBenchPair pair(int(state.range(0)), std::chrono::milliseconds(state.range(1)));
    for (auto _ : state) {
        // Declared before the two downloaders that take it by reference, so it outlives them.
        // Creating it is not part of the measured time.
        ContentDownloader contentDownloader(pair.b.hub());
        ProjectMetaDownloader meta(pair.b.hub(), contentDownloader, *pair.bProject);
        QElapsedTimer timer;
        timer.start();
        const QFuture<void> pulled = meta.download(pair.a.peer());
        // Both conditions are needed: the future reports the requested download, while runCount()
        // must also drop to zero so that no metadata run overlaps the content stage.
        contentBenchRun([&] { return pulled.isFinished() && meta.runCount() == 0; });
        const qint64 metadataMs = timer.elapsed();

        ProjectContentDownloader content(pair.b.hub(), contentDownloader, *pair.bProject, pair.settings);
        // Counts overlapping file downloads so that filesMs covers their union, not their sum.
        // Downloads at 0-30 ms and 10-50 ms add 50 ms, not 70; a later one at 60-70 ms adds 10
        // more.
        int inFlight = 0;
        QElapsedTimer filesTimer;
        qint64 filesMs = 0;
        QObject::connect(pair.bProject.get(), &ProjectDescriptor::downloadAdded, [&](std::shared_ptr<DownloadInfo> info) {
            // The type test comes first, so other kinds of download never touch the counter. Only
            // the step from 0 to 1 starts the timer.
            if (info->type == DownloadInfo::FileDownload && inFlight++ == 0)
                filesTimer.start();
        });
        QObject::connect(pair.bProject.get(), &ProjectDescriptor::downloadFinished,
                         [&](std::shared_ptr<DownloadInfo> info, bool, EventLog::Event) {
                             if (info->type == DownloadInfo::FileDownload && --inFlight == 0)
                                 filesMs += filesTimer.elapsed();
                         });
        // Taken after the content downloader and its connections are set up, so that small gap
        // counts in the total but in neither metadata_s nor content_s.
        const qint64 contentStart = timer.elapsed();
        // The lookup works only after the metadata stage has brought A's versions into B's store.
        // A is the sole source offered.
        const QFuture<void> done =
            content.downloadHead(pair.bProject->store()->getVersionById(pair.headId), {pair.a.peer()});
        contentBenchRun([&] { return done.isFinished(); });
        const qint64 totalMs = timer.elapsed();
        if (done.isCanceled())
            state.SkipWithError("the pull failed");
        state.SetIterationTime(double(totalMs) / 1000.0);
        // Megabytes are 10^6 bytes here, and the lower bound of 1 ms avoids a division by zero.
        // 209715198 bytes in 2000 ms give about 104.9.
        state.counters["MB_per_s"] = double(pair.contentBytes) / 1e6 / (double(std::max<qint64>(totalMs, 1)) / 1000.0);
        state.counters["metadata_s"] = double(metadataMs) / 1000.0;
        state.counters["content_s"] = double(totalMs - contentStart) / 1000.0;
        state.counters["files_s"] = double(filesMs) / 1000.0;
        // With a total of 2000 ms, a content start at 300 ms and 1500 ms of file downloads, this
        // leaves 0.2 s.
        state.counters["versions_s"] = double(totalMs - contentStart - filesMs) / 1000.0;
    }
}

void CopyStores(benchmark::State& state)
{
    contentBenchApplication();
    ContentBenchPair pair(int(state.range(0)), 0ms);
    const QString from = QDir(pair.root.path()).filePath("a/p/store");
    for (auto _ : state) {
        const QString to = QDir(pair.root.path()).filePath("copy");
        QElapsedTimer timer;
        timer.start();
        // Blocks until cp ends. QProcess::execute returns a negative value if cp cannot start or
        // crashes, so the test for nonzero covers those cases too.
        const int exit = QProcess::execute("cp", {"-r", from, to});
        const qint64 ms = timer.elapsed();
        if (exit != 0)
            state.SkipWithError("cp failed");
        state.SetIterationTime(double(ms) / 1000.0);
        state.counters["MB_per_s"] = double(pair.contentBytes) / 1e6 / (double(std::max<qint64>(ms, 1)) / 1000.0);
        // Removed after the time is taken. If the target were left behind, a further cp -r would
        // nest its copy inside it instead of creating it afresh.
        QDir(to).removeRecursively();
    }
}

} // namespace

// Arguments are MiB and round trip in ms. One iteration is the limit because a second pull would
// find the content already in B's store. Manual time keeps set-up out of the result.
BENCHMARK(Pull)->Args({200, 0})->Args({200, 1})->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(CopyStores)->Args({200})->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
