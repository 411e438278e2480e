// Quick-share "GetFileData" against its anchor, in the same run on the same
// data: a 16 MiB file of a project read in chunks of 262144 bytes, as a
// web-share site asks for them, by a peer on the in-process loopback network
// (ticket check, cached version, a view per chunk, the RPC both ways),
// against reading the same chunks through one version view directly. MB/s
// as bytes per second.
#include "tests/Wemba/Networking/Support/HubDevice.h"

#include "Pylvan/Model/Dir.h"
#include "Pylvan/Model/File.h"
#include "Pylvan/Mount/MountableVersion.h"
#include "Pylvan/Project/Project.h"
#include "Pylvan/Project/ProjectStore.h"
#include "Pylvan/ProjectDatabase/NoRealms.h"
#include "Pylvan/ProjectDatabase/ProjectDatabase.h"
#include "Pylvan/PylvanEventLog.h"
#include "Pylvan/Statistics/StatisticsCollector.h"
#include "Pylvan/WebShare/QuickShareServer.h"
#include "Pylvan/WebShare/QuickShareTicket.h"
#include "Wemba/Application/Settings.h"
#include "Wemba/Cryptography/Cryptography.h"
#include "Wemba/Networking/Loopback/Connector.h"
#include "Wemba/Networking/Loopback/Interval.h"
#include "Wemba/Networking/Loopback/Listener.h"
#include "Wemba/Serialization/Merkle/Store.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QThreadPool>

#include <functional>
#include <memory>
#include <stdexcept>

namespace {

// Measures reading one file chunk by chunk, first as requests from a second device to a
// quick-share server and then straight from a version view. Both benchmarks use a single
// QuickShareBenchWorld, built on first use, which holds the project, the ticket, the etag and an
// established connection. Requests go out one after another, and the event loop turns on the main
// thread until the answer has arrived. The direct reader takes the same head version and offsets,
// so the difference between the two is the cost of serving.
constexpr qint64 quickShareBenchChunk = 262144;
// Exactly 64 chunks of 262144 bytes. Both loops treat a chunk of another size as an error, so this
// has to remain a multiple of the chunk size.
constexpr int quickShareBenchFileBytes = 16 * 1024 * 1024;

void quickShareBenchApplication()
{
    // Static because QCoreApplication refers to argc and argv for as long as it lives.
    static int argc = 1;
    static char name[] = "bench_QuickShareDataBench";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* application = new QCoreApplication(argc, argv);
    (void)application;
    Cryptography::init();
}

// Keeps this thread's events flowing while it waits, which the loading signal and the connection
// set-up rely on.
void quickShareBenchRun(const std::function<bool()>& done)
{
    while (!done())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
}

// A device that can both dial and accept over loopback. The connector is registered under
// "loopback", the same scheme that the address in the serving device's certificate starts with.
struct QuickShareBenchNode {
    explicit QuickShareBenchNode(QThreadPool& pool) : device(pool)
    {
        LocalHub& hub = *device.hub;
        hub.connectMultiplexer().addConnector(
            "loopback", std::make_unique<Loopback::Connector>(hub, Loopback::Interval(), Loopback::Interval(),
                                                              Loopback::Interval()));
        hub.listeners().emplace_back(new Loopback::Listener(Loopback::Interval(), hub, &hub));
    }
    HubDevices::Device device;
};

// The serving device with its project and server, and a peer connected to it.
struct QuickShareBenchWorld {
    // Declared first and therefore destroyed last, after the database that works in this
    // directory. The pool likewise precedes the two nodes that share it.
    QTemporaryDir root;
    QThreadPool pool;
    QuickShareBenchNode serving{pool};
    QuickShareBenchNode asking{pool};
    Settings::FromMap settings{{{QStringLiteral("DefaultContentStore"), QStringLiteral("Memory")}}};
    StatisticsCollector statistics{settings, false};
    PylvanEventLog eventLog;
    NoRealms realms;
    std::unique_ptr<ProjectDatabase> database;
    std::unique_ptr<QuickShareServer> server;
    QSharedPointer<Project> project;
    QByteArray ticket;
    QByteArray etag;
    QByteArray content;
    Packet::Lease lease;

    QuickShareBenchWorld()
    {
        database = std::make_unique<ProjectDatabase>(*serving.device.hub, eventLog, QDir(root.path()), settings,
                                                     statistics, realms, nullptr);
        bool loaded = false;
        // Connected before load() is called, so the signal cannot be missed.
        QObject::connect(database.get(), &ProjectDatabase::projectsLoaded, [&loaded] { loaded = true; });
        database->load();
        quickShareBenchRun([&loaded] { return loaded; });
        // A reference to a descriptor held by the database, so it is used only while the database
        // lives.
        ProjectDescriptor& descriptor =
            database->createProject(QStringLiteral("bench"), QString(), QString(), std::nullopt, std::nullopt);
        project = descriptor.project();
        // Made with the serving device's key for the path that the file gets below. It expires
        // after one day, which leaves ample room for a run.
        ticket = QuickShareTicket::generate(serving.device.key, project, QStringLiteral("/big.bin"),
                                            QDateTime::currentDateTimeUtc().addDays(1));

        content.resize(quickShareBenchFileBytes);
        // Xorshift generator: the start value must not be zero, since zero would stay zero for
        // ever. The low byte of each state becomes one content byte, so the file is the same in
        // each run.
        quint32 state = 2654435761u;
        for (int i = 0; i < content.size(); ++i) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            content[i] = char(state);
        }
        const QDateTime when = QDateTime::currentDateTimeUtc();
        // Works on a copy of the root, so the existing head version keeps its own tree.
        std::shared_ptr<Dir> tree = project->headVersion()->root()->copyDir();
        const QByteArray key =
            descriptor.store()->content(true).merkle().put(content, project->store().contentStreamChunker());
        // Waits until the content is committed before a version that names its key is created.
        descriptor.store()->content(false).ciphertext().writer().commit().waitForFinished();
        tree->updateEntry(QStringLiteral("/big.bin"),
                          std::make_shared<File>(QStringLiteral("big.bin"), when, quint64(content.size()), key), when);
        const ProjectVersionPtr version = project->updateVersionRootDir(project->headVersion(), tree);
        if (!version)
            throw std::runtime_error("no version with the file");
        // Makes the new version part of the project; the direct benchmark later opens the file
        // through headVersion().
        project->merge(version);
        // Derived from the key of the stored content, so requests carry the etag of exactly this
        // file state.
        etag = QuickShareServer::etagOf(key);

        server = std::make_unique<QuickShareServer>(serving.device.peer(), *database, std::nullopt);
        server->expose(serving.device.map);
        // Gives the asking device the serving peer's loopback address and the quick-share service
        // identifiers. It has to come before the lease, which needs a way to reach that peer.
        asking.device.hub->certificates().addCertificate(
            serving.device.certificate({"loopback:" + serving.device.peer().encodeBase64()},
                                       QuickShareService::identifiers()),
            false);
        lease = asking.device.hub->lease(serving.device.peer());
        // The connection is up before the constructor returns, so no benchmark iteration pays for
        // the handshake.
        quickShareBenchRun([this] { return asking.device.hub->isConnectedTo(serving.device.peer()); });
    }
    // The order counts: release the connection, let pool tasks finish, then drop the server and
    // the project handle before the database that both depend on.
    ~QuickShareBenchWorld()
    {
        lease = Packet::Lease();
        pool.waitForDone();
        server.reset();
        project.reset();
        database.reset();
    }
};

QuickShareBenchWorld& quickShareBenchWorld()
{
    // Built once and never deleted, so both benchmarks read identical data. The application comes
    // first because the world's constructor already processes events.
    static QuickShareBenchWorld* world = [] {
        quickShareBenchApplication();
        return new QuickShareBenchWorld();
    }();
    return *world;
}

void GetFileDataOverLoopback(benchmark::State& state)
{
    // Fetched ahead of the loop, so building the world is not timed.
    QuickShareBenchWorld& w = quickShareBenchWorld();
    LocalHub& hub = *w.asking.device.hub;
    for (auto _ : state) {
        // One request is in flight at a time, so an iteration pays for 64 complete round trips in
        // sequence.
        for (qint64 offset = 0; offset < w.content.size(); offset += quickShareBenchChunk) {
            QFuture<QuickShareFileDataResponse> answer = hub.send<QuickShareService::GetFileData>(
                w.serving.device.peer(),
                QuickShareFileDataRequest(w.ticket, w.etag, offset, quickShareBenchChunk, {}));
            quickShareBenchRun([&answer] { return answer.isFinished(); });
            const QuickShareFileDataResponse chunk = answer.result();
            // The size is checked as well as the status, because a short answer would otherwise be
            // counted as a full chunk in the throughput.
            if (chunk.statusCode() != QuickShareStatusCode::ok || chunk.content().size() != quickShareBenchChunk) {
                state.SkipWithError("a chunk was not served");
                return;
            }
            // Keeps the compiler from discarding the result as unused.
            benchmark::DoNotOptimize(chunk.content().constData());
        }
    }
    state.SetBytesProcessed(state.iterations() * w.content.size());
}

// The anchor: the same chunks read through one view of the same version.
void VersionViewDirectly(benchmark::State& state)
{
    QuickShareBenchWorld& w = quickShareBenchWorld();
    // Created outside the loop, so iterations share one view and its set-up is not timed.
    MountableVersion view(w.project->headVersion(), w.project->store().content(true).merkle().reader());
    QByteArray buffer(int(quickShareBenchChunk), Qt::Uninitialized);
    for (auto _ : state) {
        // Opening and closing lie inside the iteration, so their cost is spread over the 64 reads.
        const Mountable::FileHandle handle = view.openFile(QStringLiteral("/big.bin"), Mountable::ReadOnly);
        for (qint64 offset = 0; offset < w.content.size(); offset += quickShareBenchChunk) {
            // Reads land at the start of the same buffer, so no allocation per chunk is made here.
            if (view.read(handle, quint64(offset), quint64(quickShareBenchChunk), buffer.data()) !=
                quickShareBenchChunk) {
                state.SkipWithError("a chunk was short");
                return;
            }
            benchmark::DoNotOptimize(buffer.constData());
        }
        view.close(handle);
    }
    // 16777216 bytes per iteration, the same figure as in the loopback case, so the two rates
    // compare directly.
    state.SetBytesProcessed(state.iterations() * w.content.size());
}

} // namespace

// Wall time is needed because serving involves pool threads, whose work the CPU time of the main
// thread would not show. The direct case uses it too, to stay comparable.
BENCHMARK(GetFileDataOverLoopback)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(VersionViewDirectly)->Unit(benchmark::kMillisecond)->UseRealTime();
