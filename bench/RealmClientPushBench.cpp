// A realm pushing configuration changes to a device over the simulated
// loopback network, against an empty call on the same two hubs.
//   EmptyPoolCall  a JSON call answered with nothing by a handler on the
//                  device's RPC pool: the anchor
//   UpdateConfig   "RealmClientService::UpdateConfig" with a new name each
//                  time: the pool hands the change to the realm's thread,
//                  which rewrites "config.json"
// Both report round trips per second and p50/p99 latency (µs).
#include "Support/HubDevice.h"

#include "Pylvan/PylvanEventLog.h"
#include "Pylvan/Realm/ClientRPCServer.h"
#include "Pylvan/Realm/Database.h"
#include "Pylvan/Realm/RealmClientService.h"
#include "Wemba/Cryptography/Cryptography.h"
#include "Wemba/Model/Identifier.h"
#include "Wemba/Networking/Loopback/Connector.h"
#include "Wemba/Networking/Loopback/Listener.h"
#include "Wemba/Networking/PersistentPeerKeys.h"
#include "Wemba/Networking/RPC/Procedure.h"
#include "Wemba/Networking/Relay/WantedRouters.h"
#include "Wemba/Util/TimedNetworkAccessManager.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QThreadPool>

#include <algorithm>
#include <chrono>
#include <vector>

namespace {

inline constexpr Identifier<16> emptyPushId("5b2e8d0c4f7a41e99c03d6b1a87f2e54");
using EmptyPush = RPC::Procedure<QJsonObject, void, emptyPushId>;

void ensureApplication()
{
    static int argc = 1;
    static char name[] = "bench_RealmClientPushBench";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* application = new QCoreApplication(argc, argv);
    (void)application;
    Cryptography::init();
}

// The device with its realm database and service, and the realm, joined.
struct PushRig {
    // The order matters: the files are written before the database that loads them, and the
    // handlers are in the device's map before the lease lets the realm reach it.
    PushRig()
    {
        for (HubDevices::Device* node : {&device, &realm}) {
            LocalHub& hub = *node->hub;
            hub.connectMultiplexer().addConnector("loopback", std::make_unique<Loopback::Connector>(
                                                                  hub, Loopback::Interval(), Loopback::Interval(),
                                                                  Loopback::Interval()));
            hub.listeners().emplace_back(new Loopback::Listener(Loopback::Interval(), hub, &hub));
        }
        // These are the procedures the device's certificate will announce. The empty call is added
        // by hand, as it is no part of the service.
        RPC::ProcedureIds served = RealmClientService::identifiers();
        served.insert(EmptyPush::identifier());
        // The realm makes the calls, so its hub is the one that needs the device's certificate,
        // with the loopback address to reach it by.
        realm.hub->certificates().addCertificate(
            device.certificate({QStringLiteral("loopback:") + device.peer().encodeBase64()}, served), false);

        // A realm's directory is named after its peer key in base64, the same text as the
        // "peer_key" in its configuration.
        const QDir realms(dir.path());
        realms.mkpath(realm.peer().encodeBase64());
        const QJsonObject config{{"name", "Bench"},
                                 {"peer_key", realm.peer().encodeBase64()},
                                 {"current_version", "2.0.0"},
                                 {"minimum_supported_version", "1.0.0"},
                                 {"persistent_peers", QJsonArray()}};
        const QJsonObject user{{"name", "Ada"}, {"email", "ada@example.org"}};
        for (const auto& file : {std::make_pair("config.json", config), std::make_pair("current_user.json", user)}) {
            // The file is flushed and closed as it goes out of scope in each round, so both are
            // complete before the database is made.
            QFile out(QDir(realms.filePath(realm.peer().encodeBase64())).filePath(file.first));
            out.open(QIODevice::WriteOnly);
            out.write(QJsonDocument(file.second).toJson());
        }
        database = std::make_unique<Realm::Database>(realms, *device.hub, device.hub->certificates(), network,
                                                     routers, keys, QStringLiteral("http://127.0.0.1:1"),
                                                     std::nullopt, std::nullopt, nullptr);
        service = std::make_unique<Realm::ClientRPCServer>(*database, routers, keys, eventLog);
        service->expose(device.map);
        device.map.addAsync<EmptyPush>([](const PeerKey&, const QJsonObject&) {});

        // Taken on the realm's hub, the calling side, and held until the destructor so that the
        // samples share one standing connection.
        lease = std::make_unique<Packet::Lease>(realm.hub->lease(device.peer()));
        // Connecting is over before the constructor returns, so it does not end up in the first
        // sample.
        HubDevices::spinUntil([&] { return realm.hub->isConnectedTo(device.peer()); });
    }
    ~PushRig()
    {
        // Handlers on the pool work with the service and the database, so they are stopped and
        // waited for before either is freed. The service was given the database by reference and
        // goes before it.
        service->stop();
        pool.waitForDone();
        lease.reset();
        service.reset();
        database.reset();
        // Runs what the teardown left in the event queue while the hubs still exist.
        HubDevices::drainEvents();
    }

    QTemporaryDir dir;
    // Declared ahead of the devices that are built on it, so it is destroyed after them.
    QThreadPool pool;
    HubDevices::Device device{pool};
    HubDevices::Device realm{pool};
    TimedNetworkAccessManager network{nullptr, std::chrono::seconds(5)};
    PersistentPeerKeys keys;
    Relay::WantedRouters routers;
    PylvanEventLog eventLog;
    std::unique_ptr<Realm::Database> database;
    std::unique_ptr<Realm::ClientRPCServer> service;
    std::unique_ptr<Packet::Lease> lease;
};

// Times each call that call() starts, until its future finishes; a failed
// call ends the run with its error.
template <typename Call>
void timePushes(benchmark::State& state, Call call)
{
    std::vector<double> latencies;
    latencies.reserve(1 << 16);
    for (auto _ : state) {
        // The clock starts before call(), so encoding and sending the request are part of the
        // sample.
        const auto start = std::chrono::steady_clock::now();
        QFuture<void> future = call();
        while (!future.isFinished())
            QCoreApplication::processEvents();
        latencies.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        try {
            // The future is finished, so this does not wait: it is called to rethrow the exception
            // of a failed call, which a void future would otherwise not show.
            future.waitForFinished();
        } catch (const Exception& e) {
            state.SkipWithError(qPrintable(e.message()));
            return;
        }
    }
    std::sort(latencies.begin(), latencies.end());
    if (!latencies.empty()) {
        // Indexes into the sorted samples: 500 of them give 250 for p50 and 495 for p99.
        state.counters["p50_us"] = latencies[latencies.size() / 2];
        state.counters["p99_us"] = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
    }
    state.counters["calls_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void EmptyPoolCall(benchmark::State& state)
{
    ensureApplication();
    PushRig rig;
    // The object has the same shape as UpdateConfig's, so the two benchmarks differ in what the
    // device does with it and not in the form of the payload.
    timePushes(state, [&] { return rig.realm.hub->send<EmptyPush>(rig.device.peer(), QJsonObject{{"name", "x"}}); });
}
// Wall time, because part of the work is done on pool threads, whose CPU time the main thread's
// clock would miss.
BENCHMARK(EmptyPoolCall)->UseRealTime();

void UpdateConfig(benchmark::State& state)
{
    ensureApplication();
    PushRig rig;
    // Starts at 0 with each rig, whose file says "Bench". The pushes carry "Bench 1", "Bench 2"
    // and so on, each unlike the one before, so every push is a real change.
    int round = 0;
    timePushes(state, [&] {
        return rig.realm.hub->send<RealmClientService::UpdateConfig>(
            rig.device.peer(), QJsonObject{{"name", QStringLiteral("Bench %1").arg(++round)}});
    });
}
BENCHMARK(UpdateConfig)->UseRealTime();

} // namespace
