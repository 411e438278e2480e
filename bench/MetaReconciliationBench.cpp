// Metadata reconciliation between two devices of this process on the
// loopback network (real hubs, sessions and handshakes, no latency): device
// A serves N metadata keys, device B, a real project, lacks d of them.
//   Reconcile/<N>/<d>   one ProjectMetaDownloader run from B to A, to the
//                       end of the fetched batch, with both stores' key
//                       summaries already built (as after a device's first
//                       pull of the project): wall time (manual time),
//                       request_bytes and answer_bytes of the three
//                       reconciliation procedures (the Bix payloads, without
//                       framing), get_values (the values fetched, d), pages
//                       (ListKeys requests) and by_prefix
//   FirstReconcile/<N>/<d>  the same run as the stores' first: the time
//                       includes building both key summaries from a scan
//   ListAll/<N>/<d>     the anchor, in the same run on the same stores: B
//                       lists all A's keys in pages of 2000 with ListKeys and
//                       asks its store has() for each, as the fall-back does;
//                       list_bytes for the whole listing
//   Has/<N>             the synchronous has() of B's store alone, per key
//                       (us_per_key), which the listing pays once per key
// One iteration per case: each case builds its two stores once. The summary
// sizes alone (without the RPC) are in SetReconciliationBench.
#include "tests/Pylvan/Download/Support/PeerServer.h"
#include "tests/Wemba/Networking/Support/HubDevice.h"

#include "Pylvan/Download/ContentDownloader.h"
#include "Pylvan/Download/ProjectMetaDownloader.h"
#include "Pylvan/Project/ProjectDescriptor.h"
#include "Pylvan/Project/ProjectStore.h"
#include "Pylvan/PylvanEventLog.h"
#include "Pylvan/Realm/DatabaseInterface.h"
#include "Wemba/Application/Settings.h"
#include "Wemba/Cryptography/Cryptography.h"
#include "Wemba/Networking/Loopback/Connector.h"
#include "Wemba/Networking/Loopback/Interval.h"
#include "Wemba/Networking/Loopback/Listener.h"
#include "Wemba/Serialization/StoragePolicy.h"
#include "Wemba/Serialization/StoreFactory.h"
#include "Wemba/Serialization/StreamChunker.h"

#include "bench/Support/NoRealms.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QtEndian>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

using namespace std::chrono_literals;

namespace {

void ensureApplication()
{
    static int argc = 1;
    static char name[] = "bench_MetaReconciliationBench";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* application = new QCoreApplication(argc, argv);
    (void)application;
    Cryptography::init();
}

void run(const std::function<bool()>& done)
{
    while (!done())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
}

QByteArray valueOf(quint32 index)
{
    QByteArray value(48, 'b');
    qToBigEndian(index, value.data());
    qToBigEndian(index * 2654435761u, value.data() + 16);
    return value;
}

struct Node {
    explicit Node(QThreadPool& pool) : device(pool)
    {
        LocalHub& hub = *device.hub;
        const Loopback::Interval latency(0ms, 0ms);
        hub.connectMultiplexer().addConnector(
            "loopback", std::make_unique<Loopback::Connector>(hub, latency, Loopback::Interval(), Loopback::Interval()));
        hub.listeners().emplace_back(new Loopback::Listener(latency, hub, &hub));
    }
    void meet(Node& other)
    {
        device.hub->certificates().addCertificate(
            other.device.certificate({"loopback:" + other.device.peer().encodeBase64()},
                                     SynchronizationService2::identifiers()),
            false);
    }
    HubDevices::Device device;
};

// The payload bytes of the reconciliation procedures that A answered.
struct Traffic {
    std::atomic<long long> requestBytes{0};
    std::atomic<long long> answerBytes{0};
    std::atomic<int> pages{0};
    std::atomic<int> byPrefix{0};
};

// A with N keys, B a real project lacking d of them, connected.
struct Pair {
    QTemporaryDir root;
    QThreadPool pool;
    Node a{pool};
    Node b{pool};
    DownloadTesting::PeerServer server;
    Traffic traffic;
    StoreFactory factory{*QThreadPool::globalInstance(), QJsonObject{{"type", "Memory"}},
                         b.device.peer(), std::make_shared<StoragePolicy>(0)};
    Settings::FromMap settings{{}};
    BenchSupport::NoRealms realms;
    PylvanEventLog eventLog;
    std::unique_ptr<ProjectDescriptor> descriptor;
    std::vector<Packet::Lease> leases;

    Pair(int n, int d, bool summarized = true) : server(a.device.peer(), QByteArray(), DownloadTesting::memoryCas())
    {
        QDir(root.path()).mkpath("projects");
        descriptor = std::make_unique<ProjectDescriptor>(
            "bench", "", QDir(root.path()).filePath("projects/p"), QDir(root.path()).filePath("storeCleaner"),
            factory, QJsonObject{{"type", "Dara"}}, *b.device.hub, QDir(QDir(root.path()).filePath("projects")),
            settings, realms, StreamChunker::smallChunks(), std::nullopt, eventLog);
        server.setUuid(descriptor->projectUuid());
        ContentAddressed::Store local = descriptor->store()->metadata().ciphertext();
        // A holds B's own keys too, N keys in all: the difference is d.
        const ContentAddressed::Reader reader = local.reader();
        const List<QByteArray> own = reader.keys();
        for (const QByteArray& key : own)
            server.store().put(reader.get(key).result(), false).waitForFinished();
        // Every put is waited for before the commit and the timed run: a put
        // reaches the store from the pool and reports its end through the
        // future connector's thread, and a run timed while those reports
        // still drain would wait behind them.
        std::vector<QFuture<QByteArray>> puts;
        puts.reserve(std::size_t(2 * n));
        for (int i = 0; i < n - own.size(); ++i) {
            puts.push_back(server.store().put(valueOf(quint32(i)), false));
            if (i >= d)
                puts.push_back(local.put(valueOf(quint32(i)), false));
        }
        for (QFuture<QByteArray>& put : puts)
            put.waitForFinished();
        server.store().writer().commit().waitForFinished();
        local.writer().commit().waitForFinished();
        if (summarized) {
            server.store().reader().differenceEstimator();
            local.reader().differenceEstimator();
        }
        expose();
        a.meet(b);
        b.meet(a);
        leases.push_back(b.device.hub->lease(a.device.peer()));
        run([&] { return b.device.hub->isConnectedTo(a.device.peer()); });
    }
    ~Pair()
    {
        leases.clear();
        pool.waitForDone();
    }

    template <typename P>
    void count(const typename P::RequestType& request, const typename P::ResponseType& answer)
    {
        traffic.requestBytes += RPC::Payload<typename P::RequestType>::encode(request).size();
        traffic.answerBytes += RPC::Payload<typename P::ResponseType>::encode(answer).size();
    }
    void expose()
    {
        using S = SynchronizationService;
        RPC::Protocol::Map& map = a.device.map;
        map.addAsync<S::EstimateDifference>([this](const PeerKey& client, const EstimateDifferenceRequest& r) {
            const EstimateDifferenceResult answer = server.estimateDifference(client, r);
            count<S::EstimateDifference>(r, answer);
            return answer;
        });
        map.addAsync<S::ListKeys>([this](const PeerKey& client, const ListKeysRequest& r) {
            const ListKeysResult answer = server.listKeys(client, r);
            count<S::ListKeys>(r, answer);
            ++traffic.pages;
            return answer;
        });
        map.addAsync<S::ListKeysByPrefix>([this](const PeerKey& client, const ListKeysByPrefixRequest& r) {
            const ListKeysResult answer = server.listKeysByPrefix(client, r);
            count<S::ListKeysByPrefix>(r, answer);
            ++traffic.byPrefix;
            return answer;
        });
        map.addAsync<SynchronizationService2::GetValue>(
            [this](const PeerKey&, const GetValueRequest& r) { return server.getValue(r); });
    }
};

void reconcile(benchmark::State& state, bool summarized)
{
    ensureApplication();
    Pair pair(int(state.range(0)), int(state.range(1)), summarized);
    for (auto _ : state) {
        ContentDownloader contentDownloader(*pair.b.device.hub);
        ProjectMetaDownloader meta(*pair.b.device.hub, contentDownloader, *pair.descriptor);
        QElapsedTimer timer;
        timer.start();
        QFuture<void> done = meta.download(pair.a.device.peer());
        run([&] { return done.isFinished(); });
        state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9);
        try {
            done.waitForFinished();
        } catch (const Exception& e) {
            state.SkipWithError(e.message().toStdString().c_str());
        }
    }
    state.counters["request_bytes"] = double(pair.traffic.requestBytes);
    state.counters["answer_bytes"] = double(pair.traffic.answerBytes);
    state.counters["pages"] = double(pair.traffic.pages);
    state.counters["by_prefix"] = double(pair.traffic.byPrefix);
    state.counters["get_values"] = double(pair.server.values);
}

void Reconcile(benchmark::State& state)
{
    reconcile(state, true);
}

void FirstReconcile(benchmark::State& state)
{
    reconcile(state, false);
}

void ListAll(benchmark::State& state)
{
    ensureApplication();
    Pair pair(int(state.range(0)), int(state.range(1)));
    LocalHub& hub = *pair.b.device.hub;
    const NetworkUuidHash hash(hub.peerKey(), pair.a.device.peer(), pair.descriptor->projectUuid());
    const ContentAddressed::Reader local = pair.descriptor->store()->metadata().ciphertext().reader();
    long long missing = 0;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        QByteArray after;
        for (;;) {
            const QFuture<ListKeysResult> page = hub.send<SynchronizationService::ListKeys>(
                pair.a.device.peer(),
                ListKeysRequest(hash.hashForSend(), after.isEmpty() ? Key() : Key(after), "metadata"));
            run([&] { return page.isFinished(); });
            const Set<Key> keys = page.result().keySet().keys();
            if (keys.isEmpty())
                break;
            for (const Key& key : keys.sorted()) {
                if (!local.has(key.key()).result())
                    ++missing;
                after = key.key();
            }
        }
        state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9);
    }
    state.counters["list_bytes"] = double(pair.traffic.requestBytes + pair.traffic.answerBytes);
    state.counters["pages"] = double(pair.traffic.pages);
    state.counters["missing"] = double(missing);
}

void Has(benchmark::State& state)
{
    ensureApplication();
    Pair pair(int(state.range(0)), 0);
    const ContentAddressed::Reader local = pair.descriptor->store()->metadata().ciphertext().reader();
    const List<QByteArray> keys = local.keys();
    long long asked = 0;
    for (auto _ : state) {
        for (const QByteArray& key : keys)
            benchmark::DoNotOptimize(local.has(key).result());
        asked += keys.size();
    }
    state.counters["us_per_key"] =
        benchmark::Counter(double(asked) / 1e6, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void cases(benchmark::internal::Benchmark* b)
{
    for (const long long n : {10000, 50000})
        for (const long long d : {0, 10, 100, 1000, 10000})
            b->Args({n, d});
}

} // namespace

BENCHMARK(Reconcile)->Apply(cases)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(FirstReconcile)->Apply(cases)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ListAll)->Apply(cases)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Has)->Arg(10000)->Arg(50000)->Iterations(1)->Unit(benchmark::kMillisecond);
