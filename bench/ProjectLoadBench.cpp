// The start-up load of 1000 projects against a `find` walk that stats every
// entry of the same tree, in the same run. The projects are made once, before
// the timing, by a project database under the device key (default Forest
// content stores, small chunks); each iteration builds a new database on
// the data directory, loads it and waits for projectsLoaded, then tears it
// down (the teardown is not timed). The two times the load logs, the scan
// ("Loaded ... project descriptors in ... ms.") and the cache warm-up
// ("Project caches warmed-up in ... ms."), are reported as counters scan_ms
// and warmup_ms, averaged over the iterations; first_load_ms is the time of
// the run's first load, the one a daemon's start-up makes.
//
// PYLVAN_BENCH_PROJECTS=<n> changes the number of projects.
#include "Pylvan/ProjectDatabase/NoRealms.h"
#include "Pylvan/ProjectDatabase/ProjectDatabase.h"
#include "Pylvan/PylvanEventLog.h"
#include "Pylvan/Statistics/StatisticsCollector.h"
#include "Wemba/Application/Settings.h"
#include "Wemba/Cryptography/Cryptography.h"
#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/LogEvent.h"
#include "Wemba/Logging/LogInterface.h"
#include "Wemba/Networking/NetworkStack.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>

#include <atomic>
#include <cstdlib>

namespace {

void ensureApplication()
{
    static int argc = 1;
    static char name[] = "bench_ProjectLoadBench";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* application = new QCoreApplication(argc, argv);
    (void)application;
    Cryptography::init();
}

// Keeps nothing but the two times of the load.
class TimesLog : public LogInterface {
public:
    void write(const LogEvent& event) override
    {
        const qint64 elapsed = event.variables.value(QStringLiteral("timer.elapsed()")).toLongLong();
        if (event.messageTemplate.startsWith(QLatin1String("Loaded ")))
            scanMs += elapsed;
        else if (event.messageTemplate.startsWith(QLatin1String("Project caches warmed-up")))
            warmupMs += elapsed;
    }
    std::atomic<qint64> scanMs{0};
    std::atomic<qint64> warmupMs{0};
};

TimesLog& timesLog()
{
    static TimesLog* log = [] {
        auto* made = new TimesLog;
        Logging::exchangeLog(made);
        return made;
    }();
    return *log;
}

int projectCount()
{
    const QByteArray given = qgetenv("PYLVAN_BENCH_PROJECTS");
    return given.isEmpty() ? 1000 : given.toInt();
}

// The data directory with the projects, made once for the whole run.
struct Projects {
    QTemporaryDir dir{QDir::temp().filePath(QStringLiteral("project-load-bench-XXXXXX"))};
    PrivateKey key = PrivateKey::random();
    std::unique_ptr<Settings> settings = Settings::fromMap({});

    Projects()
    {
        NetworkStack stack(key);
        PylvanEventLog eventLog;
        StatisticsCollector statistics(*settings, false);
        NoRealms realms;
        ProjectDatabase database(stack.hub, eventLog, QDir(dir.path()), *settings, statistics, realms, nullptr);
        bool loaded = false;
        QObject::connect(&database, &ProjectDatabase::projectsLoaded, [&] { loaded = true; });
        database.load();
        while (!loaded)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        for (int i = 0; i < projectCount(); ++i) {
            auto made = database.createNewProject(QStringLiteral("project %1").arg(i), QString(), QString(),
                                                  StreamChunker::smallChunks(), {}, {});
            made.waitForFinished();
        }
    }
};

Projects& projects()
{
    static Projects* made = new Projects;
    return *made;
}

void BM_ProjectDatabaseLoad(benchmark::State& state)
{
    ensureApplication();
    TimesLog& log = timesLog();
    Projects& data = projects();
    log.scanMs = 0;
    log.warmupMs = 0;
    std::size_t registered = 0;
    // A daemon loads once per process: the first load of the run, with its
    // threads' first allocations, is kept apart from the average.
    static double firstLoadMs = -1;
    for (auto _ : state) {
        QElapsedTimer loadTimer;
        loadTimer.start();
        NetworkStack stack(data.key);
        PylvanEventLog eventLog;
        StatisticsCollector statistics(*data.settings, false);
        NoRealms realms;
        auto database = std::make_unique<ProjectDatabase>(stack.hub, eventLog, QDir(data.dir.path()),
                                                          *data.settings, statistics, realms, nullptr);
        bool loaded = false;
        QObject::connect(database.get(), &ProjectDatabase::projectsLoaded, [&] { loaded = true; });
        database->load();
        while (!loaded)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        registered = database->projectDescriptors().size();
        if (firstLoadMs < 0)
            firstLoadMs = double(loadTimer.nsecsElapsed()) / 1e6;
        state.PauseTiming();
        database.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        state.ResumeTiming();
    }
    if (registered != std::size_t(projectCount()))
        state.SkipWithError("not every project loaded");
    state.counters["projects"] = double(registered);
    state.counters["scan_ms"] = double(log.scanMs) / double(state.iterations());
    state.counters["warmup_ms"] = double(log.warmupMs) / double(state.iterations());
    state.counters["first_load_ms"] = firstLoadMs;
}

void BM_FindStatWalk(benchmark::State& state)
{
    ensureApplication();
    timesLog();
    Projects& data = projects();
    const QString root = QDir(data.dir.path()).filePath(QStringLiteral("projects"));
    for (auto _ : state) {
        QProcess find;
        find.setStandardOutputFile(QProcess::nullDevice());
        // -printf with the size and time stats every entry.
        find.start(QStringLiteral("find"), {root, QStringLiteral("-printf"), QStringLiteral("%p %s %T@\\n")});
        if (!find.waitForFinished(-1) || find.exitCode() != 0)
            state.SkipWithError("find failed");
    }
}

} // namespace

BENCHMARK(BM_ProjectDatabaseLoad)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FindStatWalk)->Unit(benchmark::kMillisecond)->UseRealTime();
