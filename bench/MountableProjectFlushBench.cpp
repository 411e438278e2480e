// The flush of the writable project view for 1, 100 and 10000 changed files
// (one version made and merged per iteration: latency per flush, versions
// per second as items) against the same work done directly on the project
// in the same run: Project::updateVersionRootDir on a tree with the same
// changes, then Project::merge. And the listing of the history folder of a
// project with 1000 versions.
//
// The projects are made once, before the timing, by a project database
// under a new device key (default stores and chunker) in a temporary data
// directory; the view and the anchor work on projects of their own. The
// changes of an iteration are made with the timing paused: every file of the
// set gets the other of two stored contents.
#include "Pylvan/Model/Dir.h"
#include "Pylvan/Model/File.h"
#include "Pylvan/Mount/MountableHistory.h"
#include "Pylvan/Mount/MountableProject.h"
#include "Pylvan/Project/Project.h"
#include "Pylvan/Project/ProjectDescriptor.h"
#include "Pylvan/Project/ProjectStore.h"
#include "Pylvan/ProjectDatabase/NoRealms.h"
#include "Pylvan/ProjectDatabase/ProjectDatabase.h"
#include "Pylvan/PylvanEventLog.h"
#include "Pylvan/Statistics/StatisticsCollector.h"
#include "Wemba/Application/Settings.h"
#include "Wemba/Cryptography/Cryptography.h"
#include "Wemba/Networking/NetworkStack.h"
#include "Wemba/Serialization/Merkle/Store.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QTemporaryDir>

#include <map>
#include <memory>

namespace {

// Has to run before flushFixture(), so that the application object and the cryptography set-up
// exist when the fixture draws its key and pumps events.
void ensureFlushBenchApplication()
{
    // QCoreApplication keeps referring to argc and argv for its whole life, so they are static
    // rather than locals that end with the call. The static pointer makes the application once,
    // however often this runs.
    static int argc = 1;
    static char name[] = "bench_MountableProjectFlushBench";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* application = new QCoreApplication(argc, argv);
    (void)application;
    Cryptography::init();
}

// One hour per delay is far longer than an iteration, so no delay set here comes due while the
// changes are prepared, and the timed flush() finds them still pending.
MountableProject::FlushTimings benchQuiet()
{
    MountableProject::FlushTimings timings;
    timings.changeMs = 3600000;
    timings.closeMs = 3600000;
    timings.maxDelayMs = 3600000;
    return timings;
}

// Later members are built from earlier ones: the stack from the key, the statistics from the
// settings, and the database from the hub, event log, settings, statistics and realms. Keep this
// order when adding members.
struct FlushFixture {
    QTemporaryDir dir{QDir::temp().filePath(QStringLiteral("mountable-flush-bench-XXXXXX"))};
    PrivateKey key = PrivateKey::random();
    std::unique_ptr<Settings> settings = Settings::fromMap({});
    std::unique_ptr<NetworkStack> stack = std::make_unique<NetworkStack>(key);
    PylvanEventLog eventLog;
    StatisticsCollector statistics{*settings, false};
    NoRealms realms;
    std::unique_ptr<ProjectDatabase> database;
    std::map<QString, ProjectDescriptor*> projects;

    FlushFixture()
    {
        database = std::make_unique<ProjectDatabase>(stack->hub, eventLog, QDir(dir.path()), *settings, statistics,
                                                     realms, nullptr);
        bool loaded = false;
        // Connected before load(), so the signal is caught even if it comes during that call.
        QObject::connect(database.get(), &ProjectDatabase::projectsLoaded, [&] { loaded = true; });
        database->load();
        while (!loaded)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }

    // Makes a project on the first request for a name and returns the same one afterwards. Google
    // Benchmark may call a benchmark function several times while it settles the iteration count;
    // those calls go on with the same project.
    ProjectDescriptor& project(const QString& name)
    {
        // For a new name operator[] inserts a null pointer, and the reference lets the assignment
        // below fill that map entry directly.
        ProjectDescriptor*& found = projects[name];
        if (!found) {
            auto made = database->createNewProject(name, QString(), QString(), database->defaultChunker(), {}, {});
            made.waitForFinished();
            // Only the address is kept, so the descriptor has to outlive the future.
            found = &made.result().get();
        }
        return *found;
    }

    // Two stored contents: the files of a set swap between them.
    std::shared_ptr<File> content(ProjectDescriptor& descriptor, const QString& name, int which)
    {
        // A which of 0 gives 1000 times 'a', other values 1000 times 'b': equal sizes, different
        // content.
        const QByteArray bytes = QByteArray(1000, which == 0 ? 'a' : 'b');
        const QByteArray stored = descriptor.store()->content(true).merkle().put(
            bytes, descriptor.store()->contentStreamChunker());
        // The File gets the size and the result of put(), not the bytes themselves.
        return std::make_shared<File>(name, QDateTime::currentDateTimeUtc(), quint64(bytes.size()), stored);
    }
};

// Built on the first call and never deleted, so no fixture destructor runs during static teardown.
FlushFixture& flushFixture()
{
    static FlushFixture* made = new FlushFixture;
    return *made;
}

void BM_ProjectViewFlush(benchmark::State& state)
{
    ensureFlushBenchApplication();
    FlushFixture& data = flushFixture();
    const int files = int(state.range(0));
    ProjectDescriptor& descriptor = data.project(QStringLiteral("view-%1").arg(files));
    MountableProject view(descriptor, data.eventLog, false);
    view.setFlushTimings(benchQuiet());
    // Both contents are stored here, before the loop, so storing them is not part of the measured
    // time.
    const std::shared_ptr<File> contents[2] = {data.content(descriptor, "f", 0), data.content(descriptor, "f", 1)};
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ++round;
        for (int i = 0; i < files; ++i) {
            // Round 1 takes contents[1], round 2 contents[0], and so on. A copy is needed because
            // name() changes the object: without it the entries would share one File carrying the
            // last name set.
            auto file = std::static_pointer_cast<File>(contents[round % 2]->copy());
            file->name(QStringLiteral("f%1").arg(i));
            if (!view.updateEntry(QStringLiteral("/f%1").arg(i), file))
                state.SkipWithError("updateEntry failed");
        }
        state.ResumeTiming();
        // The only work inside the timed part.
        if (!view.flush())
            state.SkipWithError("flush failed");
    }
    // One item per iteration whatever the number of files: a flush of 10000 files still counts as
    // one version.
    state.SetItemsProcessed(state.iterations());
}

void BM_UpdateVersionRootDir(benchmark::State& state)
{
    ensureFlushBenchApplication();
    FlushFixture& data = flushFixture();
    const int files = int(state.range(0));
    ProjectDescriptor& descriptor = data.project(QStringLiteral("anchor-%1").arg(files));
    const QSharedPointer<Project> project = descriptor.project();
    const std::shared_ptr<File> contents[2] = {data.content(descriptor, "f", 0), data.content(descriptor, "f", 1)};
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ++round;
        // Read again in each iteration, because the merge at the end of the previous one may have
        // moved the head.
        const ProjectVersionPtr head = project->headVersion();
        // The changes go into a copy, so that head still stands for the state before them when
        // both are passed to updateVersionRootDir().
        std::shared_ptr<Dir> root = head->root()->copyDir();
        const QDateTime now = QDateTime::currentDateTimeUtc();
        for (int i = 0; i < files; ++i) {
            auto file = std::static_pointer_cast<File>(contents[round % 2]->copy());
            file->name(QStringLiteral("f%1").arg(i));
            if (!root->updateEntry(QStringLiteral("/f%1").arg(i), file, now))
                state.SkipWithError("updateEntry failed");
        }
        state.ResumeTiming();
        const ProjectVersionPtr version = project->updateVersionRootDir(head, root);
        // A null version must not reach merge(), so the loop ends here.
        if (!version) {
            state.SkipWithError("no version");
            break;
        }
        project->merge(version);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_HistoryListing(benchmark::State& state)
{
    ensureFlushBenchApplication();
    FlushFixture& data = flushFixture();
    const int versions = int(state.range(0));
    ProjectDescriptor& descriptor = data.project(QStringLiteral("history-%1").arg(versions));
    const QSharedPointer<Project> project = descriptor.project();
    const std::shared_ptr<File> contents[2] = {data.content(descriptor, "f", 0), data.content(descriptor, "f", 1)};
    // Counts the versions already there, so a repeated call adds none. With no ancestors the count
    // starts at 1, and rounds 1 to 999 add 999 versions to reach 1000. The alternating content
    // makes each added version differ from the one before.
    for (int round = project->headVersion()->ancestors().size() + 1; round < versions; ++round) {
        const ProjectVersionPtr head = project->headVersion();
        std::shared_ptr<Dir> root = head->root()->copyDir();
        if (!root->updateEntry(QStringLiteral("/f"), contents[round % 2]->copy(), QDateTime::currentDateTimeUtc()))
            state.SkipWithError("updateEntry failed");
        project->merge(project->updateVersionRootDir(head, root));
    }
    qunique_ptr<MountableProject> view(new MountableProject(descriptor, data.eventLog, false));
    view->setFlushTimings(benchQuiet());
    // The timings have to be set before this line, since the move hands the view over to history.
    MountableHistory history(std::move(view));
    for (auto _ : state) {
        const std::optional<Mountable::Listing> listing = history.listEntries(MountableHistory::historyFolderPath);
        if (!listing || listing->size() != versions)
            state.SkipWithError("the listing has another size");
        benchmark::DoNotOptimize(listing);
    }
    // Items are listed versions: 5 iterations over 1000 versions count as 5000.
    state.SetItemsProcessed(state.iterations() * versions);
}

} // namespace

// Real time also counts the time in which the benchmark thread waits for work done elsewhere,
// which CPU time of that thread would leave out.
BENCHMARK(BM_ProjectViewFlush)->Arg(1)->Arg(100)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UpdateVersionRootDir)->Arg(1)->Arg(100)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HistoryListing)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();
