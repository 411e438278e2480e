// Values through the content downloader's hand-over into a project's
// ciphertext store, each next to its anchor in this binary:
//   Batch/<value bytes>/<store>   one ciphertext batch of 1,000 content
//                  addresses fetched from a hub double that answers at once
//                  (zero latency), each value handed to the batch, checked
//                  against its key and put into the project's content store,
//                  then committed; values/s, MB/s and µs per value
//   Puts/<value bytes>/<store>    the same 1,000 values put straight into a
//                  fresh store of the same type through the same
//                  content-addressed writer (key check included), then
//                  committed
// <store> is 0 for the memory store and 1 for the Dara store. The ratio
// Batch µs per value / Puts µs per value is the cost of fetching through the
// downloader (request, flow control, hand-over, store accounting) over the
// store's own.
//
//   cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DPYLVAN_BENCH=ON
//   cmake --build build-release --target bench_BatchSyncBench
//   build-release/bench/bench_BatchSyncBench
#include "Pylvan/Download/ContentDownloader.h"
#include "Pylvan/Project/ProjectDescriptor.h"
#include "Pylvan/Project/ProjectStore.h"
#include "Pylvan/PylvanEventLog.h"
#include "Pylvan/Realm/DatabaseInterface.h"
#include "Pylvan/Sync/GetValueRequest.h"
#include "Wemba/Application/Settings.h"
#include "Wemba/Cryptography/Cryptography.h"
#include "Wemba/Cryptography/PrivateKey.h"
#include "Wemba/Networking/PacketLease.h"
#include "Wemba/Networking/RPC/Hub.h"
#include "Wemba/Networking/RPC/Payload.h"
#include "Wemba/Networking/RPC/ProtocolMap.h"
#include "Wemba/Serialization/ContentAddressed/KeyFor.h"
#include "Wemba/Serialization/ContentAddressed/Store.h"
#include "Wemba/Serialization/StoragePolicy.h"
#include "Wemba/Serialization/StoreFactory.h"
#include "Wemba/Serialization/StreamChunker.h"

#include "bench/Support/ConnectedHub.h"
#include "bench/Support/NoRealms.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QHash>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QTimer>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

namespace {

constexpr int valuesPerRun = 1000;

void ensureApplication()
{
    static int argc = 1;
    static char name[] = "bench_BatchSyncBench";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* application = new QCoreApplication(argc, argv);
    (void)application;
    Cryptography::init();
}

QJsonObject storeConfig(int store)
{
    return QJsonObject{{"type", store == 0 ? "Memory" : "Dara"}};
}

// Answers every GetValue at once, on the next turn of the event loop, with
// the value its key names.
class ValueHub : public BenchSupport::ConnectedHub {
public:
    void sendTo(const PeerKey&, const QByteArray&, const QByteArray& payload,
                std::unique_ptr<RPC::PromiseBase> promise) override
    {
        std::shared_ptr<RPC::PromiseBase> pending(std::move(promise));
        const QByteArray answer = values.value(std::get<2>(RPC::Payload<GetValueRequest>::decode(payload)));
        QTimer::singleShot(0, this, [pending, answer] { pending->succeed(answer); });
    }

    QHash<QByteArray, QByteArray> values;
};

// Fresh stores for each run, in one temporary directory.
struct Place {
    QTemporaryDir root;
    QThreadPool pool;
    RPC::Protocol::Map map{pool};
    ValueHub hub;
    StoreFactory factory{*QThreadPool::globalInstance(), QJsonObject{{"type", "Memory"}}, hub.peerKey(),
                         std::make_shared<StoragePolicy>(0)};
    Settings::FromMap settings{{}};
    BenchSupport::NoRealms realms;
    PylvanEventLog eventLog;
    int made = 0;

    QString fresh() { return QDir(root.path()).filePath(QStringLiteral("p%1").arg(made++)); }

    std::unique_ptr<ProjectDescriptor> project(int store)
    {
        QDir(root.path()).mkpath("projects");
        return std::make_unique<ProjectDescriptor>("bench", "", fresh(), QDir(root.path()).filePath("storeCleaner"),
                                                   factory, storeConfig(store), hub,
                                                   QDir(QDir(root.path()).filePath("projects")), settings, realms,
                                                   StreamChunker::smallChunks(), std::nullopt, eventLog);
    }
};

Place& place()
{
    static Place* made = new Place;
    return *made;
}

// The values of one run: random bytes, under their content addresses.
List<QByteArray> makeValues(ValueHub& hub, int bytes)
{
    QRandomGenerator random{quint32(bytes)};
    List<QByteArray> keys;
    hub.values.clear();
    for (int i = 0; i < valuesPerRun; ++i) {
        QByteArray value(bytes, Qt::Uninitialized);
        for (int at = 0; at + 4 <= bytes; at += 4) {
            const quint32 word = random.generate();
            std::memcpy(value.data() + at, &word, 4);
        }
        const QByteArray key = ContentAddressed::keyFor(value);
        hub.values.insert(key, value);
        keys.append(key);
    }
    return keys;
}

void run(const std::function<bool()>& done)
{
    while (!done())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
}

void report(benchmark::State& state, int valueBytes)
{
    const double values = double(state.iterations()) * valuesPerRun;
    state.counters["values_per_s"] = benchmark::Counter(values, benchmark::Counter::kIsRate);
    state.counters["MB_per_s"] = benchmark::Counter(values * valueBytes / 1e6, benchmark::Counter::kIsRate);
    state.counters["us_per_value"] =
        benchmark::Counter(values / 1e6, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void Batch(benchmark::State& state)
{
    ensureApplication();
    Place& p = place();
    const int bytes = int(state.range(0));
    const List<QByteArray> keys = makeValues(p.hub, bytes);
    const PeerKey remote(PrivateKey::random().publicKey());
    ContentDownloader downloader(p.hub);
    for (auto _ : state) {
        state.PauseTiming();
        std::unique_ptr<ProjectDescriptor> project = p.project(int(state.range(1)));
        state.ResumeTiming();
        const QFuture<void> job = downloader.syncCiphertextBatch(
            ProjectStoreType(project.get(), ProjectStoreType::Content), keys, {remote}, QStringLiteral("bench"));
        run([&] { return job.isFinished(); });
        if (job.isCanceled())
            state.SkipWithError("the batch failed");
        state.PauseTiming();
        project.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        state.ResumeTiming();
    }
    report(state, bytes);
}

void Puts(benchmark::State& state)
{
    ensureApplication();
    Place& p = place();
    const int bytes = int(state.range(0));
    const List<QByteArray> keys = makeValues(p.hub, bytes);
    for (auto _ : state) {
        state.PauseTiming();
        const QString path = p.fresh();
        p.factory.create(path, storeConfig(int(state.range(1))));
        KeyValueFactory::LoadResult opened = p.factory.load(path, nullptr);
        const QFuture<void> loaded = std::get<0>(opened);
        run([&] { return loaded.isFinished(); });
        auto store = std::make_unique<ContentAddressed::Store>(std::move(std::get<1>(opened)));
        state.ResumeTiming();
        {
            ContentAddressed::Writer writer = store->writer();
            std::vector<QFuture<void>> puts;
            puts.reserve(valuesPerRun);
            for (const QByteArray& key : keys)
                puts.push_back(writer.put(key, p.hub.values.value(key), true));
            for (QFuture<void>& put : puts)
                run([&] { return put.isFinished(); });
            QFuture<void> committed = writer.commit();
            run([&] { return committed.isFinished(); });
        }
        state.PauseTiming();
        store.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        state.ResumeTiming();
    }
    report(state, bytes);
}

void arguments(benchmark::internal::Benchmark* bench)
{
    for (int bytes : {4096, 65536})
        for (int store : {0, 1})
            bench->Args({bytes, store});
    bench->Unit(benchmark::kMillisecond)->UseRealTime();
}

} // namespace

BENCHMARK(Batch)->Apply(arguments);
BENCHMARK(Puts)->Apply(arguments);
