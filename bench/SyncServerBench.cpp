// The synchronization server's key-value procedures against their raw
// anchors, in the same run on the same data:
// - the project look-up by network hash that starts every request, with 1,
//   100 and 1000 projects (the hash named is the last project's, the worst
//   case), against computing the one hash of a known project;
// - "EstimateDifference" (estimate plus filter, against a remote holding 100
//   keys fewer) and "ListKeysByPrefix" (100 prefixes) over 10,000 and 50,000
//   metadata keys, against iterating the store's keys once;
// - "GetValue" of a 48-byte value (read on the server's pool, answered
//   through the event loop), against the store's own get.
// - resident memory while 32 callers that are not members of the project
//   each have a "ListKeysByPrefix" request of 7.5 MB (a million prefixes) in
//   hand, dispatched through the protocol map as sessions do
//   (HostileRequests, rss_growth_mb), against the same requests decoded
//   whole as they were before the project was checked (HostileDecodeAnchor).
// Projects are made once, before the timing, with in-memory content stores
// (the metadata store is the project's own SQLite-backed store).
#include "Pylvan/Access/AccessControl.h"
#include "Pylvan/Project/Project.h"
#include "Pylvan/Project/ProjectStore.h"
#include "Pylvan/ProjectDatabase/NoRealms.h"
#include "Pylvan/ProjectDatabase/ProjectDatabase.h"
#include "Pylvan/PylvanEventLog.h"
#include "Pylvan/Statistics/StatisticsCollector.h"
#include "Pylvan/Sync/Key.h"
#include "Pylvan/Sync/NetworkUuidHash.h"
#include "Pylvan/Sync/SynchronizationClient.h"
#include "Pylvan/Sync/SynchronizationServer.h"
#include "Wemba/Application/Settings.h"
#include "Wemba/Cryptography/Cryptography.h"
#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/LogEvent.h"
#include "Wemba/Logging/LogInterface.h"
#include "Wemba/Networking/NetworkStack.h"
#include "Wemba/Networking/RPC/Connection.h"
#include "Wemba/Networking/RPC/Payload.h"
#include "Wemba/Networking/RPC/ProtocolMap.h"
#include "Wemba/Serialization/SetDifferenceEstimator.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QFile>
#include <QThreadPool>
#include <QTemporaryDir>
#include <QtEndian>

#include <algorithm>
#include <map>
#include <vector>

namespace {

void syncBenchApplication()
{
    static int argc = 1;
    static char name[] = "bench_SyncServerBench";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* application = new QCoreApplication(argc, argv);
    (void)application;
    Cryptography::init();
    // The estimates log at Verbose; keep the log quiet.
    class QuietLog : public LogInterface {
    public:
        void write(const LogEvent&) override {}
    };
    static LogInterface* quiet = [] {
        auto* made = new QuietLog;
        Logging::exchangeLog(made);
        return made;
    }();
    (void)quiet;
}

QByteArray syncBenchValue(quint32 index, quint32 seed)
{
    QByteArray value(48, 'b');
    qToBigEndian(index, value.data());
    qToBigEndian(seed, value.data() + 4);
    qToBigEndian(index * 2654435761u + seed, value.data() + 20);
    return value;
}

// A data directory with a database, its server and projects, made once.
struct SyncBenchWorld {
    QTemporaryDir dir{QDir::temp().filePath(QStringLiteral("sync-server-bench-XXXXXX"))};
    PrivateKey key = PrivateKey::random();
    std::unique_ptr<Settings> settings = Settings::fromMap({{QStringLiteral("DefaultContentStore"), QStringLiteral("Memory")}});
    NetworkStack stack{key};
    PylvanEventLog eventLog;
    StatisticsCollector statistics{*settings, false};
    NoRealms realms;
    ProjectDatabase database{stack.hub, eventLog, QDir(dir.path()), *settings, statistics, realms, nullptr};
    SynchronizationClient client{database, stack.hub, *settings, eventLog};
    SynchronizationServer server{key, database, eventLog, statistics, client};
    PrivateKey memberKey = PrivateKey::random();
    PeerKey member{memberKey.publicKey()};
    std::vector<ProjectDescriptor*> projects;
    // Projects whose metadata store holds that many keys, with the remote's
    // estimator (100 keys fewer).
    std::map<int, std::pair<ProjectDescriptor*, QByteArray>> filled;

    SyncBenchWorld()
    {
        bool loaded = false;
        QObject::connect(&database, &ProjectDatabase::projectsLoaded, [&] { loaded = true; });
        database.load();
        while (!loaded)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }

    void growTo(std::size_t count)
    {
        while (projects.size() < count) {
            auto made = database.createNewProject(QStringLiteral("project %1").arg(projects.size()), QString(),
                                                  QString(), StreamChunker::smallChunks(), {}, {});
            made.waitForFinished();
            projects.push_back(&made.result().get());
        }
    }

    ProjectDescriptor& withMember(ProjectDescriptor& descriptor)
    {
        const QSharedPointer<Project> project = descriptor.project();
        AccessControl list = project->accessControl();
        if (list.maySync(member))
            return descriptor;
        const AccessControlListMember invited = list.deviceInvitation(
            "user", "project", AccessControlListRole::Participant, memberKey.publicKey(), key);
        list.merge(invited.accept(memberKey));
        project->merge(project->updateVersionAccessControl(project->headVersion(), list));
        return descriptor;
    }

    std::pair<ProjectDescriptor*, QByteArray>& filledWith(int keys)
    {
        auto found = filled.find(keys);
        if (found != filled.end())
            return found->second;
        auto made = database.createNewProject(QStringLiteral("filled %1").arg(keys), QString(), QString(),
                                              StreamChunker::smallChunks(), {}, {});
        made.waitForFinished();
        ProjectDescriptor& descriptor = withMember(made.result().get());
        ContentAddressed::Store metadata = descriptor.store()->metadata().ciphertext();
        const int own = int(metadata.keyCount().result());
        SetDifferenceEstimator remote;
        for (const QByteArray& ownKey : metadata.reader().keys())
            remote.insert(ownKey);
        for (int i = 0; i < keys - own; ++i) {
            const QByteArray stored = metadata.put(syncBenchValue(quint32(i), quint32(keys)), false).result();
            if (i >= 100)
                remote.insert(stored);
        }
        metadata.writer().commit().waitForFinished();
        return filled.emplace(keys, std::make_pair(&descriptor, remote.serialize())).first->second;
    }
};

SyncBenchWorld& syncBenchWorld()
{
    syncBenchApplication();
    static SyncBenchWorld* world = new SyncBenchWorld;
    return *world;
}

void BM_LookUpByNetworkHash(benchmark::State& state)
{
    SyncBenchWorld& w = syncBenchWorld();
    w.growTo(std::size_t(state.range(0)));
    // The last of the first n projects in uuid order.
    QByteArray lastUuid;
    for (std::size_t i = 0; i < std::size_t(state.range(0)); ++i)
        lastUuid = std::max(lastUuid, w.projects[i]->projectUuid());
    const QByteArray worst = NetworkUuidHash::hash(w.member, w.server.ownKey(), lastUuid);
    for (auto _ : state)
        benchmark::DoNotOptimize(w.database.projectDescriptorByNetworkHash(w.member, w.server.ownKey(), worst));
    state.counters["projects"] = double(w.database.projectDescriptors().size());
}

void BM_NetworkHashAnchor(benchmark::State& state)
{
    SyncBenchWorld& w = syncBenchWorld();
    w.growTo(1);
    const QByteArray uuid = w.projects.front()->projectUuid();
    for (auto _ : state)
        benchmark::DoNotOptimize(NetworkUuidHash::hash(w.member, w.server.ownKey(), uuid));
}

void BM_EstimateDifference(benchmark::State& state)
{
    SyncBenchWorld& w = syncBenchWorld();
    const auto& [descriptor, estimator] = w.filledWith(int(state.range(0)));
    const EstimateDifferenceRequest request(NetworkUuidHash::hash(w.member, w.server.ownKey(), descriptor->projectUuid()),
                                            estimator, QStringLiteral("metadata"));
    qint64 estimate = 0;
    for (auto _ : state) {
        const EstimateDifferenceResult result = w.server.estimateDifference(w.member, request);
        estimate = result.estimatedDifference();
        benchmark::DoNotOptimize(result);
    }
    state.counters["estimate"] = double(estimate);
}

void BM_ListKeysByPrefix(benchmark::State& state)
{
    SyncBenchWorld& w = syncBenchWorld();
    const auto& [descriptor, estimator] = w.filledWith(int(state.range(0)));
    (void)estimator;
    Set<qint64> prefixes;
    const List<QByteArray> keys = descriptor->store()->metadata().ciphertext().reader().keys();
    for (int i = 0; i < keys.size() && prefixes.size() < 100; i += 97)
        prefixes.insert(Key::prefix(keys.at(i)));
    const ListKeysByPrefixRequest request(NetworkUuidHash::hash(w.member, w.server.ownKey(), descriptor->projectUuid()),
                                          prefixes, QStringLiteral("metadata"));
    for (auto _ : state)
        benchmark::DoNotOptimize(w.server.listKeysByPrefix(w.member, request));
}

// Resident bytes of this process.
long long syncBenchResident()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? fields.at(1).toLongLong() * 4096 : 0;
}

// A caller that only names its device.
class SyncBenchConnection : public RPC::Connection {
public:
    explicit SyncBenchConnection(const PeerKey& peer) : _peer(peer) {}
    const PeerKey& peerKey() const override { return _peer; }
    RPC::Connection* resolve() override { return this; }
    void send(const QByteArray&, const QByteArray&, std::unique_ptr<RPC::PromiseBase>) override {}
    Packet::State state() const override { return Packet::State::Connected; }
    QUrl peerAddress() const override { return QUrl(); }

private:
    PeerKey _peer;
};

constexpr int syncBenchHostileCallers = 32;

// A stranger's request of a million prefixes for a project of the world.
QByteArray syncBenchHostileRequest(SyncBenchWorld& w, const PeerKey& stranger)
{
    const auto& [descriptor, estimator] = w.filledWith(10000);
    (void)estimator;
    Set<qint64> prefixes;
    prefixes.reserve(1000000);
    for (qint64 i = 0; i < 1000000; ++i)
        prefixes.insert(0x4000000000000000LL + i * 7919);
    return RPC::Payload<ListKeysByPrefixRequest>::encode(ListKeysByPrefixRequest(
        NetworkUuidHash::hash(stranger, w.server.ownKey(), descriptor->projectUuid()), prefixes,
        QStringLiteral("metadata")));
}

void BM_HostileRequests(benchmark::State& state)
{
    SyncBenchWorld& w = syncBenchWorld();
    QThreadPool pool;
    RPC::Protocol::Map map{pool};
    w.server.expose(map);
    std::vector<PeerKey> strangers;
    std::vector<QByteArray> requests;
    for (int i = 0; i < syncBenchHostileCallers; ++i) {
        strangers.emplace_back(PrivateKey::random().publicKey());
        requests.push_back(syncBenchHostileRequest(w, strangers.back()));
    }
    long long growth = 0;
    for (auto _ : state) {
        const long long before = syncBenchResident();
        std::vector<QFuture<QByteArray>> answers;
        for (int i = 0; i < syncBenchHostileCallers; ++i) {
            SyncBenchConnection connection(strangers[std::size_t(i)]);
            answers.push_back(
                map.dispatch(SynchronizationService::ListKeysByPrefix::identifierBytes(), connection, requests[std::size_t(i)]));
        }
        growth = std::max(growth, syncBenchResident() - before);
        for (QFuture<QByteArray>& answer : answers)
            answer.waitForFinished();
        pool.waitForDone();
        growth = std::max(growth, syncBenchResident() - before);
    }
    state.counters["rss_growth_mb"] = double(growth) / 1e6;
}

void BM_HostileDecodeAnchor(benchmark::State& state)
{
    SyncBenchWorld& w = syncBenchWorld();
    std::vector<QByteArray> requests;
    for (int i = 0; i < syncBenchHostileCallers; ++i)
        requests.push_back(syncBenchHostileRequest(w, PeerKey(PrivateKey::random().publicKey())));
    long long growth = 0;
    for (auto _ : state) {
        const long long before = syncBenchResident();
        // Held at once, as 32 pool tasks waiting for their turn held them.
        std::vector<ListKeysByPrefixRequest> decoded;
        for (const QByteArray& request : requests)
            decoded.push_back(RPC::Payload<ListKeysByPrefixRequest>::decode(request));
        growth = std::max(growth, syncBenchResident() - before);
    }
    state.counters["rss_growth_mb"] = double(growth) / 1e6;
}

void BM_RawKeyIteration(benchmark::State& state)
{
    SyncBenchWorld& w = syncBenchWorld();
    const auto& [descriptor, estimator] = w.filledWith(int(state.range(0)));
    (void)estimator;
    const ContentAddressed::Reader reader = descriptor->store()->metadata().ciphertext().reader();
    for (auto _ : state)
        benchmark::DoNotOptimize(reader.keys());
}

void BM_GetValue(benchmark::State& state)
{
    SyncBenchWorld& w = syncBenchWorld();
    const auto& [descriptor, estimator] = w.filledWith(10000);
    (void)estimator;
    const QByteArray key = descriptor->store()->metadata().ciphertext().reader().keys().at(5000);
    const GetValueRequest request(descriptor->projectUuid(), 0, key);
    // The read runs on the server's pool and its answer comes back through
    // this thread's event loop, as in the daemon.
    for (auto _ : state) {
        const QFuture<QByteArray> answer = w.server.getValue(w.member, request);
        while (!answer.isFinished())
            QCoreApplication::processEvents(QEventLoop::AllEvents);
        benchmark::DoNotOptimize(answer.result());
    }
}

void BM_RawGet(benchmark::State& state)
{
    SyncBenchWorld& w = syncBenchWorld();
    const auto& [descriptor, estimator] = w.filledWith(10000);
    (void)estimator;
    const ContentAddressed::Store store = descriptor->store()->metadata().ciphertext();
    const QByteArray key = store.reader().keys().at(5000);
    for (auto _ : state)
        benchmark::DoNotOptimize(store.get(key).result());
}

} // namespace

BENCHMARK(BM_NetworkHashAnchor);
BENCHMARK(BM_LookUpByNetworkHash)->Arg(1)->Arg(100)->Arg(1000);
BENCHMARK(BM_RawKeyIteration)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EstimateDifference)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListKeysByPrefix)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawGet);
BENCHMARK(BM_GetValue);
BENCHMARK(BM_HostileRequests)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostileDecodeAnchor)->Iterations(1)->Unit(benchmark::kMillisecond);
