// The realm database's start-up with 100 realm directories (each a
// "config.json" and a "current_user.json") against reading the same 200
// files with QFile in the same run. The ratio is what parsing the two files,
// building each realm with its clients and leases, and handing its keys to
// the network stack cost on top of reading the bytes.
//
//   build-release/bench/bench_RealmDatabaseStartupBench
#include "Pylvan/Realm/Database.h"
#include "Wemba/Cryptography/PrivateKey.h"
#include "Wemba/Networking/NetworkStack.h"
#include "Wemba/Util/TimedNetworkAccessManager.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <sodium.h>

namespace {

constexpr int realmCount = 100;

void writeJson(const QString& path, const QJsonObject& json)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(QJsonDocument(json).toJson()) < 0)
        std::abort();
}

// The realms directory, made once for the whole run, and the network parts
// a daemon hands the database.
struct World {
    World()
    {
        static int argc = 1;
        static char name[] = "bench";
        static char* argv[] = {name, nullptr};
        if (!QCoreApplication::instance())
            new QCoreApplication(argc, argv);
        if (sodium_init() < 0)
            std::abort();
        stack = std::make_unique<NetworkStack>(PrivateKey::random());
        realms = QDir(dir.filePath("realms"));
        for (int i = 0; i < realmCount; ++i) {
            const PeerKey key = PrivateKey::random().publicKey();
            const QString path = realms.filePath(key.encodeBase64());
            QDir().mkpath(path);
            QJsonArray peers;
            for (int p = 0; p < 2; ++p)
                peers.append(QJsonObject{{"peer_key", PrivateKey::random().publicKey().encodeBase64()},
                                         {"title", "storage"},
                                         {"description", "persistent peer"}});
            writeJson(QDir(path).filePath("config.json"),
                      QJsonObject{{"name", QStringLiteral("Realm %1").arg(i)},
                                  {"peer_key", key.encodeBase64()},
                                  {"download_page_url", "https://example.org/download"},
                                  {"binaries_download_url", "https://example.org/binaries"},
                                  {"current_version", "2.2.0"},
                                  {"minimum_supported_version", "2.0.0"},
                                  {"persistent_peers", peers}});
            writeJson(QDir(path).filePath("current_user.json"),
                      QJsonObject{{"name", "Ada"}, {"email", "ada@example.org"}, {"company", "Acme"},
                                  {"description", "staff"}, {"is_guest", false}, {"is_removed", false}});
            files << QDir(path).filePath("config.json") << QDir(path).filePath("current_user.json");
        }
    }

    QTemporaryDir dir;
    QDir realms;
    QStringList files;
    std::unique_ptr<NetworkStack> stack;
    TimedNetworkAccessManager network{nullptr, std::chrono::seconds(180)};
};

World& world()
{
    static World* made = new World;
    return *made;
}

void StartupWith100Realms(benchmark::State& state)
{
    World& w = world();
    for (auto _ : state) {
        auto database = std::make_unique<Realm::Database>(
            w.realms, w.stack->hub, w.stack->hub.certificates(), w.network, w.stack->wantedRouters(),
            w.stack->persistentPeerKeys(), QStringLiteral("https://api.invalid"), std::nullopt, std::nullopt, nullptr);
        if (database->realms().size() != realmCount)
            state.SkipWithError("not every realm loaded");
        state.PauseTiming();
        database.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * realmCount);
}
BENCHMARK(StartupWith100Realms)->Unit(benchmark::kMillisecond);

// The anchor: the same 200 files read whole with QFile.
void Read200FilesWithQFile(benchmark::State& state)
{
    World& w = world();
    for (auto _ : state) {
        qint64 bytes = 0;
        for (const QString& path : w.files) {
            QFile file(path);
            if (!file.open(QIODevice::ReadOnly))
                state.SkipWithError("a file did not open");
            bytes += file.readAll().size();
        }
        benchmark::DoNotOptimize(bytes);
    }
    state.SetItemsProcessed(state.iterations() * realmCount);
}
BENCHMARK(Read200FilesWithQFile)->Unit(benchmark::kMillisecond);

} // namespace
