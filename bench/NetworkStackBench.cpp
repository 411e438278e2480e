// The time from Pylvan::start() to started: the projects load (none here)
// and the network stack comes up with every default transport (UDP with the
// punching client, TCP listener, TLS and HTTP tunnel connectors, routed
// connector and listener), the peer cache and the peer exchange, and the own
// certificate is rebuilt. The LAN broadcaster stays off: a benchmark sends
// nothing beyond this machine. "first" starts on a new data directory (any
// free ports); "again" on one whose ports were written back by an earlier
// start.
#include "Pylvan/Model/EntryModel.h"
#include "Pylvan/Pylvan.h"
#include "Wemba/Application/Settings.h"
#include "Wemba/Cryptography/Cryptography.h"
#include "Wemba/Logging/Log.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <memory>

namespace {

void ensureApplication()
{
    static int argc = 1;
    static char name[] = "bench_NetworkStackBench";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* application = new QCoreApplication(argc, argv);
    (void)application;
    static bool initialised = [] {
        Cryptography::init();
        EntryModel::initialize();
        Logging::init(Severity::Warning, {});
        return true;
    }();
    (void)initialised;
}

// Builds the application object on the directory, then times start() to started.
double startToStarted(const QTemporaryDir& directory, const PrivateKey& key)
{
    auto settings = Settings::fromQSettings(directory.filePath("Pylvan.ini"));
    settings->setValue("Peer/BroadCaster", false);
    Pylvan pylvan(key, QDir(directory.path()), std::move(settings), false, "bench", nullptr);
    bool started = false;
    QObject::connect(&pylvan, &Pylvan::started, [&] { started = true; });
    QElapsedTimer timer;
    timer.start();
    pylvan.start();
    while (!started)
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    return seconds;
}

void drain()
{
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

void StartToStartedFirst(benchmark::State& state)
{
    ensureApplication();
    for (auto _ : state) {
        QTemporaryDir directory;
        state.SetIterationTime(startToStarted(directory, PrivateKey::random()));
        drain();
    }
}
BENCHMARK(StartToStartedFirst)->UseManualTime()->Unit(benchmark::kMillisecond);

void StartToStartedAgain(benchmark::State& state)
{
    ensureApplication();
    QTemporaryDir directory;
    const PrivateKey key = PrivateKey::random();
    startToStarted(directory, key);
    drain();
    for (auto _ : state) {
        state.SetIterationTime(startToStarted(directory, key));
        drain();
    }
}
BENCHMARK(StartToStartedAgain)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace
