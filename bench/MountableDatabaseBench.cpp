// Reading a 100 MiB file through the root of the mountable tree (group,
// history folder, project view) in blocks of 1 MiB, against the same read
// through the project view alone and against plain read(2) calls on a local
// file holding the same bytes, in the same run; and listEntries("/") of a
// root with 1000 projects.
//
// The projects are made once, before the timing, by a project database
// under a new device key (default stores and chunker) in a temporary data
// directory. PYLVAN_BENCH_MIB=<n> changes the file size, and
// PYLVAN_BENCH_PROJECTS=<n> the number of projects listed.
#include "Pylvan/Mount/MountableDatabase.h"
#include "Pylvan/Mount/MountableProject.h"
#include "Pylvan/Project/ProjectDescriptor.h"
#include "Pylvan/ProjectDatabase/NoRealms.h"
#include "Pylvan/ProjectDatabase/ProjectDatabase.h"
#include "Pylvan/PylvanEventLog.h"
#include "Pylvan/Statistics/StatisticsCollector.h"
#include "Wemba/Application/Settings.h"
#include "Wemba/Cryptography/Cryptography.h"
#include "Wemba/Networking/NetworkStack.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <random>
#include <vector>

namespace {

// The statics are set up on the first call only, so every benchmark can call this. argc and argv
// are static too because QCoreApplication keeps references to them for its whole life.
void ensureRootBenchApplication()
{
    static int argc = 1;
    static char name[] = "bench_MountableDatabaseBench";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* application = new QCoreApplication(argc, argv);
    (void)application;
    Cryptography::init();
}

// An unset or empty variable gives the fallback. Text that is not a number gives 0, not the
// fallback, because toLongLong returns 0 when it cannot convert.
qint64 rootBenchEnv(const char* name, qint64 fallback)
{
    const QByteArray given = qgetenv(name);
    return given.isEmpty() ? fallback : given.toLongLong();
}

// Member order matters: the stack is built from key, statistics from settings, and the constructor
// body then hands stack, settings, statistics and realms to the database, so these must be
// declared before it.
struct RootFixture {
    QTemporaryDir dir{QDir::temp().filePath(QStringLiteral("mountable-root-bench-XXXXXX"))};
    PrivateKey key = PrivateKey::random();
    std::unique_ptr<Settings> settings = Settings::fromMap({});
    std::unique_ptr<NetworkStack> stack = std::make_unique<NetworkStack>(key);
    PylvanEventLog eventLog;
    StatisticsCollector statistics{*settings, false};
    NoRealms realms;
    std::unique_ptr<ProjectDatabase> database;
    std::unique_ptr<MountableDatabase> root;
    std::unique_ptr<MountableProject> view;
    QByteArray content;
    QString localPath;

    RootFixture()
    {
        database = std::make_unique<ProjectDatabase>(stack->hub, eventLog, QDir(dir.path()), *settings, statistics,
                                                     realms, nullptr);
        bool loaded = false;
        // Connected before load() so that the signal is caught even if it is emitted during that
        // call.
        QObject::connect(database.get(), &ProjectDatabase::projectsLoaded, [&] { loaded = true; });
        database->load();
        // The constructor runs outside any event loop, so events are processed here until the
        // signal has set the flag.
        while (!loaded)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        auto made = database->createNewProject(QStringLiteral("bench"), QString(), QString(),
                                               database->defaultChunker(), {}, {});
        made.waitForFinished();
        root = std::make_unique<MountableDatabase>(QStringLiteral("bench"), *database, realms, *settings, eventLog);

        // The size must fit an int: the default of 100 gives 104857600 bytes, and 2047 is the
        // largest value that fits.
        content = QByteArray(int(rootBenchEnv("PYLVAN_BENCH_MIB", 100) * 1048576), '\0');
        std::mt19937_64 random(7);
        // Whole MiB are a multiple of 8, so these steps fill the content to its last byte. The
        // fixed seed gives the same bytes in each run.
        for (int i = 0; i + 8 <= content.size(); i += 8) {
            const quint64 word = random();
            memcpy(content.data() + i, &word, 8);
        }
        root->writeFile(QStringLiteral("/bench/read.bin"), content);
        if (!root->flush())
            qFatal("Could not flush the file");
        view = std::make_unique<MountableProject>(made.result().get(), eventLog, false);
        // The QFile is closed by its destructor when the constructor ends, which writes out what
        // it still buffers before a benchmark reads the file.
        localPath = QDir(dir.path()).filePath(QStringLiteral("local.bin"));
        QFile local(localPath);
        if (!local.open(QIODevice::WriteOnly) || local.write(content) != content.size())
            qFatal("Could not write the local file");
    }

    // Tops the database up to count projects and adds none if it already has them, so repeated
    // calls are cheap. With only "bench" present, a count of 1000 creates "project 1" to "project
    // 999".
    void addProjects(int count)
    {
        for (int i = int(database->projectDescriptors().size()); i < count; ++i) {
            auto made = database->createNewProject(QStringLiteral("project %1").arg(i), QString(), QString(),
                                                   database->defaultChunker(), {}, {});
            made.waitForFinished();
        }
    }
};

// Built on first use and then shared by all benchmarks, so the projects and the file are made
// once. ensureRootBenchApplication() must have run before, since the constructor processes events
// and uses cryptography. The object is never deleted.
RootFixture& rootFixture()
{
    static RootFixture* made = new RootFixture;
    return *made;
}

// Opening and closing the file are part of each timed iteration. The caller has already built the
// fixture to pass its mountable, so the setup stays outside the timing.
void readThrough(benchmark::State& state, Mountable& mountable, const QString& path)
{
    const quint64 block = 1048576;
    const quint64 size = quint64(rootFixture().content.size());
    std::vector<char> buffer(block);
    for (auto _ : state) {
        const Mountable::FileHandle handle = mountable.openFile(path, Mountable::ReadOnly);
        quint64 offset = 0;
        while (offset < size) {
            // A read may return less than a block: the offset advances by what arrived, and only
            // zero or a negative count before the end is an error.
            const qint64 count = mountable.read(handle, offset, block, buffer.data());
            if (count <= 0) {
                state.SkipWithError("short read");
                // Leaves only the inner loop, so the handle is still closed below.
                break;
            }
            offset += quint64(count);
        }
        mountable.close(handle);
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(qint64(state.iterations()) * qint64(size));
}

void BM_ReadThroughRoot(benchmark::State& state)
{
    ensureRootBenchApplication();
    readThrough(state, *rootFixture().root, QStringLiteral("/bench/read.bin"));
}

void BM_ReadThroughProjectView(benchmark::State& state)
{
    ensureRootBenchApplication();
    readThrough(state, *rootFixture().view, QStringLiteral("/read.bin"));
}

void BM_ReadLocalFile(benchmark::State& state)
{
    ensureRootBenchApplication();
    RootFixture& data = rootFixture();
    const std::size_t block = 1048576;
    std::vector<char> buffer(block);
    const QByteArray path = QFile::encodeName(data.localPath);
    for (auto _ : state) {
        const int fd = ::open(path.constData(), O_RDONLY);
        // The end is found by a read that returns 0, so 100 MiB in full blocks takes 101 calls,
        // while readThrough stops at the known size after 100.
        while (::read(fd, buffer.data(), block) > 0)
            benchmark::DoNotOptimize(buffer.data());
        ::close(fd);
    }
    state.SetBytesProcessed(qint64(state.iterations()) * qint64(data.content.size()));
}

void BM_ListRoot(benchmark::State& state)
{
    ensureRootBenchApplication();
    RootFixture& data = rootFixture();
    const int projects = int(rootBenchEnv("PYLVAN_BENCH_PROJECTS", 1000));
    // Done before the timed loop, so creating the projects is not measured.
    data.addProjects(projects);
    for (auto _ : state) {
        const std::optional<Mountable::Listing> listing = data.root->listEntries(QStringLiteral("/"));
        // More entries than projects are accepted; no listing at all counts as a failure.
        if (!listing || listing->size() < projects)
            state.SkipWithError("the root lists fewer projects");
        benchmark::DoNotOptimize(listing);
    }
    state.SetItemsProcessed(state.iterations() * projects);
}

} // namespace

// Wall time is used because CPU time of the benchmark thread would leave out waiting and work done
// on other threads.
BENCHMARK(BM_ReadThroughRoot)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadThroughProjectView)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadLocalFile)->Unit(benchmark::kMillisecond)->UseRealTime();
// Registered last, so in the default order the reads above run before the many projects are added
// to the shared database.
BENCHMARK(BM_ListRoot)->Unit(benchmark::kMillisecond)->UseRealTime();
