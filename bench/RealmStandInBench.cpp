// A device registering at, and being pushed to by, the stand-in realm server
// (its configuration in settings, its users in SQLite) over the simulated
// loopback network, against an empty call on the same two hubs.
//   EmptyCall     a JSON call from the device answered with an empty object
//                 by a handler on the realm's RPC pool: the anchor
//   Registration  a new user's plain code registered by a fresh realm
//                 database of the device: the registration call, the
//                 realm's registry writes, the device's files, and the
//                 device opening the invitation key sealed under the code
//   PasswordKdf   sealing and opening a key under a registration code alone
//                 (twice per registration: the realm seals, the device
//                 opens), to be taken out of Registration
//   PushToFile    a name set on the realm until the device's "config.json"
//                 carries it
// Each reports operations per second and p50/p99 latency (µs).
#include "RealmStandInServer.h"
#include "Support/HubDevice.h"

#include "Pylvan/Identity/EncryptedPrivateKey.h"
#include "Pylvan/PylvanEventLog.h"
#include "Pylvan/Realm/ClientRPCServer.h"
#include "Pylvan/Realm/Database.h"
#include "Pylvan/Realm/RealmConfig.h"
#include "Pylvan/Realm/User.h"
#include "Pylvan/Realm/UserStore.h"
#include "Wemba/Application/Settings.h"
#include "Wemba/Cryptography/Cryptography.h"
#include "Wemba/Logging/Exception.h"
#include "Wemba/Logging/Log.h"
#include "Wemba/Model/Identifier.h"
#include "Wemba/Networking/Loopback/Connector.h"
#include "Wemba/Networking/Loopback/Listener.h"
#include "Wemba/Networking/PersistentPeerKeys.h"
#include "Wemba/Networking/RPC/Catalogue.h"
#include "Wemba/Networking/RPC/Procedure.h"
#include "Wemba/Networking/Relay/WantedRouters.h"
#include "Wemba/Util/TimedNetworkAccessManager.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QThreadPool>

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

namespace {

inline constexpr Identifier<16> standInEmptyCallId("9d41c7a2e05b4f3896a1d2c7e4b08f61");
using StandInEmptyCall = RPC::Procedure<QJsonObject, QJsonObject, standInEmptyCallId>;

void ensureApplication()
{
    static int argc = 1;
    static char name[] = "bench_RealmStandInBench";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* application = new QCoreApplication(argc, argv);
    (void)application;
    // The lambda runs only to initialise the static, so cryptography and logging are set up once
    // however often the benchmarks are entered.
    static bool initialised = [] {
        Cryptography::init();
        Logging::init(Severity::Warning, {});
        return true;
    }();
    (void)initialised;
}

// The device and the stand-in realm on two joined hubs.
struct StandInRig {
    // The device calls and the realm serves, so the realm's certificate goes to the device's hub
    // and the lease is taken there too. The server comes after the configuration and the store it
    // is given, and its handlers are in the realm's map before the device connects.
    StandInRig()
    {
        for (HubDevices::Device* node : {&device, &realm}) {
            LocalHub& hub = *node->hub;
            hub.connectMultiplexer().addConnector("loopback", std::make_unique<Loopback::Connector>(
                                                                  hub, Loopback::Interval(), Loopback::Interval(),
                                                                  Loopback::Interval()));
            hub.listeners().emplace_back(new Loopback::Listener(Loopback::Interval(), hub, &hub));
        }
        RPC::ProcedureIds served = RPC::Catalogue::identifiersOf(QStringLiteral("RealmService"));
        served.insert(StandInEmptyCall::identifier());
        device.hub->certificates().addCertificate(
            realm.certificate({QStringLiteral("loopback:") + realm.peer().encodeBase64()}, served), false);

        // The values are set before RealmConfig is built on the settings, so it finds them even if
        // it reads them at once.
        settings = Settings::fromQSettings(dir.filePath("realm.ini"));
        settings->setValue("Realm/Name", "Bench");
        settings->setValue("Realm/MinimumSupportedVersion", "1.0.0");
        settings->setValue("Realm/CurrentVersion", "2.0.0");
        config = std::make_unique<Realm::RealmConfig>(*settings, realm.key, nullptr);
        store.emplace(Realm::UserStore::create(dir.filePath("users.sqlite")));
        server = std::make_unique<Realm::RealmStandInServer>(*realm.hub, realm.key, *config, *store, nullptr);
        server->expose(realm.map);
        realm.map.addAsync<StandInEmptyCall>([](const PeerKey&, const QJsonObject&) { return QJsonObject(); });

        lease = std::make_unique<Packet::Lease>(device.hub->lease(realm.peer()));
        HubDevices::spinUntil([&] { return device.hub->isConnectedTo(realm.peer()); });
    }
    ~StandInRig()
    {
        // Only PushToFile creates the push service; in the other benchmarks the pointer is null.
        if (pushes)
            pushes->stop();
        // Handlers on the pool may still be using the realm's server or the device's database, so
        // they finish before anything is freed.
        pool.waitForDone();
        lease.reset();
        // The push service was given the database by reference and goes before it.
        pushes.reset();
        database.reset();
        HubDevices::drainEvents();
    }

    // A fresh realm database of the device on a directory of its own.
    Realm::Database& freshDatabase()
    {
        // The old database is gone before the new one is made, so two never work on the device's
        // hub together. A reference returned by an earlier call is dead from here on.
        database.reset();
        // In a new, empty directory the device knows no realm yet, so each registration starts
        // from nothing. The old directories stay until the rig goes.
        databases.push_back(std::make_unique<QTemporaryDir>());
        database = std::make_unique<Realm::Database>(QDir(databases.back()->path()), *device.hub,
                                                     device.hub->certificates(), network, routers, keys,
                                                     QStringLiteral("http://127.0.0.1:1"), std::nullopt,
                                                     std::nullopt, nullptr);
        return *database;
    }

    QTemporaryDir dir;
    QThreadPool pool;
    HubDevices::Device device{pool};
    HubDevices::Device realm{pool};
    TimedNetworkAccessManager network{nullptr, std::chrono::seconds(5)};
    PersistentPeerKeys keys;
    Relay::WantedRouters routers;
    PylvanEventLog eventLog;
    std::unique_ptr<Settings> settings;
    std::unique_ptr<Realm::RealmConfig> config;
    std::optional<Realm::UserStore> store;
    std::unique_ptr<Realm::RealmStandInServer> server;
    // Declared before the database, so the directories outlive it. In the same way the server
    // follows the configuration and the store, and is destroyed before them.
    std::vector<std::unique_ptr<QTemporaryDir>> databases;
    std::unique_ptr<Realm::Database> database;
    std::unique_ptr<Realm::ClientRPCServer> pushes;
    std::unique_ptr<Packet::Lease> lease;
};

// Sorts the caller's samples in place. With the 50 samples of Registration and PasswordKdf the
// indexes are 25 and 50 * 99 / 100 = 49, so their p99 is the slowest sample.
void reportLatencies(benchmark::State& state, std::vector<double>& latencies)
{
    std::sort(latencies.begin(), latencies.end());
    if (!latencies.empty()) {
        state.counters["p50_us"] = latencies[latencies.size() / 2];
        state.counters["p99_us"] = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
    }
    state.counters["per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void EmptyCall(benchmark::State& state)
{
    ensureApplication();
    StandInRig rig;
    std::vector<double> latencies;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        // The request goes from the device to the realm, the same way as the registration call, so
        // the cost of the network is common to both.
        QFuture<QJsonObject> answer = rig.device.hub->send<StandInEmptyCall>(rig.realm.peer(), QJsonObject());
        while (!answer.isFinished())
            QCoreApplication::processEvents();
        latencies.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    reportLatencies(state, latencies);
}
BENCHMARK(EmptyCall)->UseRealTime();

void Registration(benchmark::State& state)
{
    ensureApplication();
    StandInRig rig;
    std::vector<double> latencies;
    int round = 0;
    for (auto _ : state) {
        // A code and an empty database are needed for each round, but making them is no part of a
        // registration, so the clock is off.
        state.PauseTiming();
        // Written straight into the realm's store, without a call. The round number keeps the
        // users distinct: "User 0", then "User 1".
        const Realm::User user = rig.store->createUser(QStringLiteral("User %1").arg(round),
                                                       QStringLiteral("user%1@example.org").arg(round), {}, {}, false);
        ++round;
        Realm::Database& database = rig.freshDatabase();
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        // The device is given the plain code and the key of the realm, to which the rig's lease
        // already keeps a connection.
        QFuture<std::reference_wrapper<Realm::Realm>> joined =
            database.registerNewRealm(user.registrationToken().secret(), rig.realm.peer());
        while (!joined.isFinished())
            QCoreApplication::processEvents();
        latencies.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        try {
            // Called for its exception: on a finished future it returns at once or rethrows what
            // made the registration fail.
            joined.result();
        } catch (const Exception& e) {
            state.SkipWithError(qPrintable(e.message()));
            return;
        }
    }
    reportLatencies(state, latencies);
}
// The count is fixed, since every round leaves a user in the store and a directory on disk; both
// would otherwise grow with the running time.
BENCHMARK(Registration)->UseRealTime()->Iterations(50);

void PasswordKdf(benchmark::State& state)
{
    ensureApplication();
    const PrivateKey key = PrivateKey::random();
    const QString code = QStringLiteral("Zm9vYmFyYmF6cXV4cXV1eA");
    std::vector<double> latencies;
    for (auto _ : state) {
        // One sample is one sealing plus one opening, as many of each as a registration has, so it
        // can be subtracted from Registration's time as it is.
        const auto start = std::chrono::steady_clock::now();
        const EncryptedPrivateKey sealed(key, code);
        // Opening needs the code the key was sealed under. The result is handed on so that the
        // compiler cannot drop the work.
        benchmark::DoNotOptimize(sealed.privateKey(code));
        latencies.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    reportLatencies(state, latencies);
}
BENCHMARK(PasswordKdf)->UseRealTime()->Iterations(50);

void PushToFile(benchmark::State& state)
{
    ensureApplication();
    StandInRig rig;
    const Realm::User user = rig.store->createUser("Ada", "ada@example.org", {}, {}, false);
    Realm::Database& database = rig.freshDatabase();
    QFuture<std::reference_wrapper<Realm::Realm>> joined =
        database.registerNewRealm(user.registrationToken().secret(), rig.realm.peer());
    // Joining is set-up: it has to be over before there is a "config.json" for the pushes to
    // change.
    HubDevices::spinUntil([&] { return joined.isFinished(); });
    try {
        joined.result();
    } catch (const Exception& e) {
        state.SkipWithError(qPrintable(e.message()));
        return;
    }
    // Kept in the rig and not on the stack, so that the rig's destructor can stop it before the
    // database goes.
    rig.pushes = std::make_unique<Realm::ClientRPCServer>(database, rig.routers, rig.keys, rig.eventLog);
    // The handlers have to be in the device's map before the first setName, or the push would find
    // none.
    rig.pushes->expose(rig.device.map);
    const QString file = QDir(rig.databases.back()->path()).filePath(rig.realm.peer().encodeBase64() + "/config.json");
    // Reads and parses the file anew on each call. A file that cannot be opened gives an empty
    // string, and so does JSON that is cut short; neither equals a name such as "Bench 1", so the
    // caller just asks again.
    const auto fileName = [&] {
        QFile in(file);
        if (!in.open(QIODevice::ReadOnly))
            return QString();
        return QJsonDocument::fromJson(in.readAll()).object().value("name").toString();
    };

    std::vector<double> latencies;
    int round = 0;
    for (auto _ : state) {
        // Counting up before use makes the first name "Bench 1", unlike the "Bench" of the
        // settings, so the file cannot match before a push has arrived.
        const QString name = QStringLiteral("Bench %1").arg(++round);
        const auto start = std::chrono::steady_clock::now();
        rig.server->setName(name);
        // The sample ends when the file shows the name, not when the push is answered. Each pass
        // reads the file and then runs events, so the polling itself is part of the measured time.
        while (fileName() != name)
            QCoreApplication::processEvents();
        latencies.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    reportLatencies(state, latencies);
}
BENCHMARK(PushToFile)->UseRealTime();

} // namespace
