// The content downloader's fetch rate on a hub double that answers every
// GetValue after a fixed round trip, each next to its anchor in this binary:
//   Fetcher/<value bytes>/<round trip µs>   a job of 2,000 keys through the
//                  downloader (flow control, one request per key, hand-over
//                  to the job); keys/s, MB/s and µs per key
//   Direct/<value bytes>/<round trip µs>    the same 2,000 GetValue requests
//                  sent straight through the hub, 16 in flight
// With a 1 ms round trip both are bound by 16 × value size / RTT (64 MB/s at
// 4 KiB, 1 GB/s at 64 KiB); at zero latency µs per key is the downloader's own
// cost over the anchor's.
#include "Pylvan/Download/ContentDownloader.h"
#include "Pylvan/Project/ProjectDescriptor.h"
#include "Pylvan/PylvanEventLog.h"
#include "Pylvan/Realm/DatabaseInterface.h"
#include "Pylvan/Sync/SynchronizationService2.h"
#include "Wemba/Application/Settings.h"
#include "Wemba/Cryptography/Cryptography.h"
#include "Wemba/Cryptography/PrivateKey.h"
#include "Wemba/Networking/PacketLease.h"
#include "Wemba/Networking/RPC/Hub.h"
#include "Wemba/Networking/RPC/ProtocolMap.h"
#include "Wemba/Serialization/StoragePolicy.h"
#include "Wemba/Serialization/StoreFactory.h"
#include "Wemba/Serialization/StreamChunker.h"
#include "Wemba/Util/Promise.h"

#include "bench/Support/ConnectedHub.h"
#include "bench/Support/NoRealms.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QFutureWatcher>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QTimer>

#include <cstring>
#include <functional>
#include <memory>

namespace {

// Both benchmarks move this many keys per iteration and report() multiplies by it, so their
// figures compare only while both use it.
constexpr int keysPerRun = 2000;
// Read by Direct alone. 2,000 keys at 16 in flight make 125 rounds, so a 1 ms round trip costs at
// least 125 ms an iteration.
constexpr int window = 16;

void ensureApplication()
{
    // QCoreApplication keeps a reference to argc and uses argv for its whole life, so these are
    // static like the application itself. Later calls reuse the one instance.
    static int argc = 1;
    static char name[] = "bench_ContentFetcherBench";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* application = new QCoreApplication(argc, argv);
    (void)application;
    Cryptography::init();
}

// Answers every call with the value after the round trip, on its own thread.
class DelayHub : public BenchSupport::ConnectedHub {
public:
    void sendTo(const PeerKey&, const QByteArray&, const QByteArray&, std::unique_ptr<RPC::PromiseBase> promise) override
    {
        // A shared_ptr keeps the timer's lambda copyable, which a captured unique_ptr would not.
        std::shared_ptr<RPC::PromiseBase> pending(std::move(promise));
        const QByteArray answer = value;
        // Integer division turns microseconds into whole milliseconds: 1000 gives 1, anything
        // below 1000 gives 0. Even at 0 the promise is fulfilled from the event loop, not inside
        // sendTo. With this as context, a destroyed hub drops its pending answers.
        QTimer::singleShot(roundTripUs / 1000, Qt::PreciseTimer, this, [pending, answer] { pending->succeed(answer); });
    }

    QByteArray value;
    int roundTripUs = 0;
};

// An Active project whose uuid the requests carry.
struct Project {
    QTemporaryDir root;
    QThreadPool pool;
    RPC::Protocol::Map map{pool};
    // Serves only the factory and the descriptor; each benchmark measures a DelayHub of its own.
    DelayHub ownHub;
    StoreFactory factory{*QThreadPool::globalInstance(), QJsonObject{{"type", "Memory"}}, ownHub.peerKey(),
                         std::make_shared<StoragePolicy>(0)};
    Settings::FromMap settings{{}};
    BenchSupport::NoRealms realms;
    PylvanEventLog eventLog;
    // Declared last because it is built from the members above, which must exist before it and
    // outlive it.
    std::unique_ptr<ProjectDescriptor> descriptor;

    Project()
    {
        QDir(root.path()).mkpath("projects");
        descriptor = std::make_unique<ProjectDescriptor>(
            "bench", "", QDir(root.path()).filePath("projects/p"), QDir(root.path()).filePath("storeCleaner"),
            factory, QJsonObject{{"type", "Memory"}}, ownHub, QDir(QDir(root.path()).filePath("projects")), settings,
            realms, StreamChunker::smallChunks(), std::nullopt, eventLog);
    }
};

Project& project()
{
    // Built on first use, after the caller has run ensureApplication(), then shared by both
    // benchmarks and never destroyed.
    static Project* made = new Project;
    return *made;
}

// Takes every value as stored at once.
class CountingJob : public ContentSync {
public:
    CountingJob(const ProjectStoreType& storeType, int keys, const PeerKey& remote)
        : ContentSync(storeType, {remote}, QStringLiteral("bench")), _keys(keys)
    {
    }
    QByteArray takeNext() override
    {
        if (!_futureInterface.isStarted())
            _futureInterface.reportStarted();
        // Once the keys run out, each further call returns an empty array and leaves the counter
        // alone.
        if (_next >= _keys)
            return QByteArray();
        // The counter's bytes followed by zeros make every key distinct. The hub ignores the key,
        // so it need not match the value.
        QByteArray key(32, '\0');
        std::memcpy(key.data(), &_next, sizeof _next);
        ++_next;
        return key;
    }
    QFuture<void> storeValue(const QByteArray&, const QByteArray&, const PeerKey&) override
    {
        // The returned future is already finished, so no store's write time enters the
        // measurement.
        Promise<void> stored;
        stored.setResult();
        return stored.future();
    }
    void valueStored(const QByteArray&, const QByteArray&, SyncRelation relation, const PeerKey&) override
    {
        // Only Self reports count, and the equality test fires once, at the last key.
        if (relation == Self && ++_stored == _keys)
            _futureInterface.reportFinished();
    }

private:
    int _keys;
    int _next = 0;
    int _stored = 0;
};

// The hub's timers fire on this same thread, so a blocking wait would never see an answer. The
// condition has to become true through event processing.
void run(const std::function<bool()>& done)
{
    while (!done())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
}

void report(benchmark::State& state, int valueBytes)
{
    const double keys = double(state.iterations()) * keysPerRun;
    state.counters["keys_per_s"] = benchmark::Counter(keys, benchmark::Counter::kIsRate);
    state.counters["MB_per_s"] = benchmark::Counter(keys * valueBytes / 1e6, benchmark::Counter::kIsRate);
    // The rate is millions of keys per second, then inverted: 20,000 keys in 0.1 s give 0.02 / 0.1
    // = 0.2, hence 5 µs per key.
    state.counters["us_per_key"] =
        benchmark::Counter(keys / 1e6, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void Fetcher(benchmark::State& state)
{
    ensureApplication();
    Project& p = project();
    DelayHub hub;
    hub.value = QByteArray(int(state.range(0)), 'v');
    hub.roundTripUs = int(state.range(1));
    const PeerKey remote(PrivateKey::random().publicKey());
    ContentDownloader downloader(hub);
    const ProjectStoreType store(p.descriptor.get(), ProjectStoreType::Metadata);
    for (auto _ : state) {
        // A job's counters run through once, so each iteration needs a new one; the downloader and
        // hub are kept.
        const QFuture<void> job = downloader.handIn(std::make_unique<CountingJob>(store, keysPerRun, remote));
        run([&] { return job.isFinished(); });
    }
    report(state, int(state.range(0)));
}

void Direct(benchmark::State& state)
{
    ensureApplication();
    Project& p = project();
    DelayHub hub;
    hub.value = QByteArray(int(state.range(0)), 'v');
    hub.roundTripUs = int(state.range(1));
    const PeerKey remote(PrivateKey::random().publicKey());
    const QByteArray uuid = p.descriptor->projectUuid();
    for (auto _ : state) {
        int sent = 0, received = 0;
        // A named std::function lets the completion handler call it again, so each answer starts
        // the next request.
        std::function<void()> sendOne = [&] {
            QByteArray key(32, '\0');
            std::memcpy(key.data(), &sent, sizeof sent);
            ++sent;
            auto* watcher = new QFutureWatcher<QByteArray>;
            // Connected before setFuture() so that the finished signal cannot be missed. The
            // watcher is captured by value because the local pointer is gone when the handler
            // runs.
            QObject::connect(watcher, &QFutureWatcherBase::finished, watcher, [&, watcher] {
                benchmark::DoNotOptimize(watcher->future().result().size());
                ++received;
                // The handler runs inside the watcher's own signal, so deletion must wait.
                watcher->deleteLater();
                // After 1,984 answers all 2,000 requests are out, and the last 16 drain without
                // successors.
                if (sent < keysPerRun)
                    sendOne();
            });
            watcher->setFuture(hub.send<SynchronizationService2::GetValue>(remote, GetValueRequest(uuid, 0, key)));
        };
        for (int i = 0; i < window; ++i)
            sendOne();
        // Waits for answers, not sends: the handlers refer to this iteration's locals and must all
        // have run before it ends.
        run([&] { return received == keysPerRun; });
        // processEvents() outside exec() can leave deferred deletions queued; this frees the
        // iteration's watchers before the next one.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    report(state, int(state.range(0)));
}

void arguments(benchmark::internal::Benchmark* bench)
{
    // Four variants for each benchmark, with the value size read as range(0) and the round trip as
    // range(1).
    for (int bytes : {4096, 65536})
        for (int roundTripUs : {0, 1000})
            bench->Args({bytes, roundTripUs});
    bench->Unit(benchmark::kMillisecond)->UseRealTime();
}

} // namespace

BENCHMARK(Fetcher)->Apply(arguments);
BENCHMARK(Direct)->Apply(arguments);
