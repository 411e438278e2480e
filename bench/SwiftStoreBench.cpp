// The Swift store against the local Swift server (scripts/swift-aio), each
// figure next to its anchor in the same run, on the same server, with the
// same token:
// - SwiftCreate / CurlContainerPut: a store created (directory, store.json
//   and container) against `curl -X PUT` of a container;
// - SwiftPut / SwiftGet at 4 KiB, 64 KiB and 1 MiB, one at a time and 6 in
//   flight, against CurlUpload / CurlDownload (`curl -T` / `curl -o`, one
//   process per object, 6 at once for the parallel figure) and SwiftCliUpload
//   / SwiftCliDownload (`/usr/bin/swift upload` / `download` of the same
//   objects);
// - SwiftClear / SwiftCliDelete: a container of 10 000 objects emptied, and
//   SwiftKeys / SwiftCliList: its full listing.
// The server is the one named by PYLVAN_SWIFT_AIO_DIR, or one started for
// the run (root and the packages of scripts/swift-aio install needed).
#include "Wemba/Cryptography/Cryptography.h"
#include "Wemba/Serialization/StoragePolicy.h"
#include "Wemba/Serialization/SwiftFactory.h"
#include "Wemba/Serialization/SwiftStore.h"
#include "Wemba/Util/TimedNetworkAccessManager.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

namespace {

// Times the store and the command line clients against one server, which is found or started once
// per process. swiftBenchServer fills this struct on first use, and each benchmark fetches it
// through SWIFT_BENCH_SERVER, which skips the benchmark when there is none. The store side works
// on a SwiftBenchStore and waits for its futures with swiftBenchWait; the client side starts
// processes through swiftBenchRun or swiftBenchProcesses. Objects that a benchmark only reads or
// lists are uploaded before its timed loop, and those it removes are uploaded with the timer
// paused.
struct SwiftBenchServer {
    QString authUrl;
    QString storageUrl;
    // Set only when this process started the server; it tells the exit handler what to stop and
    // remove.
    QString ownDir;
    // Fetched once and reused by the curl benchmarks, so their figures contain no login.
    QByteArray token;
};

// QCoreApplication keeps references to argc and argv, so both are static. The object is never
// deleted, so it still exists when the exit handler runs a process.
QCoreApplication& swiftBenchApplication()
{
    static int argc = 1;
    static char name[] = "SwiftStoreBench";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* application = new QCoreApplication(argc, argv);
    return *application;
}

QString swiftBenchScript()
{
    return QStringLiteral(PYLVAN_SOURCE_DIR "/scripts/swift-aio");
}

SwiftBenchServer* swiftBenchServer()
{
    // The lambda runs once and its result is kept, a null included: after a failed start, later
    // benchmarks skip at once instead of trying again. The application comes first because the
    // process calls below depend on it.
    static SwiftBenchServer* server = [] () -> SwiftBenchServer* {
        swiftBenchApplication();
        Cryptography::init();
        QString dir = QProcessEnvironment::systemEnvironment().value("PYLVAN_SWIFT_AIO_DIR");
        auto* made = new SwiftBenchServer;
        if (dir.isEmpty()) {
            // The process id keeps the directories of simultaneous runs apart.
            dir = QDir::temp().filePath(QStringLiteral("pylvan-swift-bench-%1").arg(QCoreApplication::applicationPid()));
            if (QProcess::execute(swiftBenchScript(), {"start", dir}) != 0)
                return nullptr;
            made->ownDir = dir;
            // Registered only on this branch, so a server named by the environment is left
            // running.
            std::atexit([] {
                QProcess::execute(swiftBenchScript(), {"stop", swiftBenchServer()->ownDir});
                QDir(swiftBenchServer()->ownDir).removeRecursively();
            });
        }
        QFile env(QDir(dir).filePath("env"));
        if (!env.open(QIODevice::ReadOnly))
            return nullptr;
        // Each line has the form NAME=value. The offsets 19 and 22 are the lengths of the two
        // prefixes with their equals signs, so whatever follows is taken unchanged.
        for (const QByteArray& line : env.readAll().split('\n')) {
            if (line.startsWith("SWIFT_AIO_AUTH_URL="))
                made->authUrl = QString::fromUtf8(line.mid(19));
            if (line.startsWith("SWIFT_AIO_STORAGE_URL="))
                made->storageUrl = QString::fromUtf8(line.mid(22));
        }
        // "-D -" sends the response headers to standard output while "-o /dev/null" drops the
        // body, so the output read below holds headers only.
        QProcess curl;
        curl.start("curl", {"-s", "-D", "-", "-o", "/dev/null", "-H", "X-Auth-User: test:tester", "-H",
                            "X-Auth-Key: testing", made->authUrl});
        curl.waitForFinished(30000);
        for (const QByteArray& line : curl.readAllStandardOutput().split('\n')) {
            // Header names are case-insensitive, so the match is made on a lowercased copy, but
            // the token is cut from the original line because its case matters. The prefix has 13
            // characters; trimmed() removes the space after the colon and the carriage return left
            // by splitting at the newline.
            if (line.toLower().startsWith("x-auth-token:"))
                made->token = line.mid(13).trimmed();
        }
        return made->token.isEmpty() ? nullptr : made;
    }();
    return server;
}

// These are the same user and key that curl and the swift client log in with, so both sides of a
// comparison work in one account.
QJsonObject swiftBenchConfig(const SwiftBenchServer& server)
{
    return QJsonObject{{"type", "Swift"}, {"AuthURL", server.authUrl}, {"username", "test:tester"},
                       {"password", "testing"}, {"tennant", ""}};
}

template <typename T>
T swiftBenchWait(QFuture<T> future)
{
    // The limit is ten minutes, enough for the large containers. result() then hands over the
    // value, or rethrows an exception stored in the future, so a failed request does not pass as a
    // measurement.
    SwiftFactory::waitForFuture(future, std::chrono::minutes(10));
    return future.result();
}

// A separate overload because QFuture<void> has no result to return; waitForFinished() still
// rethrows a stored exception.
void swiftBenchWait(QFuture<void> future)
{
    SwiftFactory::waitForFuture(future, std::chrono::minutes(10));
    future.waitForFinished();
}

// One factory, one store and its directory for a benchmark.
struct SwiftBenchStore {
    explicit SwiftBenchStore(const SwiftBenchServer& server)
        : manager(nullptr, std::chrono::seconds(300)), factory(manager, std::make_shared<StoragePolicy>(0), nullptr)
    {
        const QString path = QDir(temp.path()).filePath("store");
        // The store is first created on disk and on the server, then loaded from the same path, as
        // the factory's create hands no store to this code.
        factory.create(path, swiftBenchConfig(server));
        KeyValueFactory::LoadResult loaded = factory.load(path, nullptr);
        // Element 0 of the result is a future that is waited for before the store in element 1 is
        // taken. The static cast relies on the "Swift" type in the configuration.
        swiftBenchWait(std::get<0>(loaded));
        store.reset(static_cast<SwiftStore*>(std::get<1>(loaded).release()));
    }
    ~SwiftBenchStore()
    {
        // The future has to be requested while the store exists, but is waited for after the store
        // is gone. Waiting in the destructor's body lets the removal end while the manager,
        // factory and directory are still alive, as members are destroyed only afterwards.
        QFuture<Store::DestructionResult> destroyed = store->markForDestruction();
        store.reset();
        swiftBenchWait(destroyed);
    }

    QTemporaryDir temp;
    // Declared before the factory that is constructed with it, and so destroyed after it; the
    // store, declared last, goes first.
    TimedNetworkAccessManager manager;
    SwiftFactory factory;
    std::unique_ptr<SwiftStore> store;
};

// Blocks for up to ten minutes (600000 ms). Process start-up is part of what a timed call
// measures.
int swiftBenchRun(const QString& program, const QStringList& args)
{
    QProcess process;
    process.start(program, args);
    process.waitForFinished(600000);
    return process.exitCode();
}

// A macro and not a function, because it declares "server" in the caller's scope and returns from
// the caller when there is no server. It belongs before any other set-up in a function returning
// void.
#define SWIFT_BENCH_SERVER(state)                                                                                  \
    SwiftBenchServer* server = swiftBenchServer();                                                                 \
    if (!server) {                                                                                                 \
        state.SkipWithError("no local Swift server (root and scripts/swift-aio install needed)");                 \
        return;                                                                                                    \
    }

void SwiftCreate(benchmark::State& state)
{
    SWIFT_BENCH_SERVER(state);
    TimedNetworkAccessManager manager(nullptr, std::chrono::seconds(60));
    SwiftFactory factory(manager, std::make_shared<StoragePolicy>(0), nullptr);
    QTemporaryDir temp;
    int n = 0;
    // The counter gives each iteration its own path, so every call makes a new store.
    for (auto _ : state)
        factory.create(QDir(temp.path()).filePath(QString::number(++n)), swiftBenchConfig(*server));
    // kIsRate divides by the elapsed time: 50 stores in 2 seconds are shown as 25 per second.
    state.counters["creates/s"] = benchmark::Counter(double(n), benchmark::Counter::kIsRate);
}
BENCHMARK(SwiftCreate)->Unit(benchmark::kMillisecond)->UseRealTime();

void CurlContainerPut(benchmark::State& state)
{
    SWIFT_BENCH_SERVER(state);
    int n = 0;
    for (auto _ : state)
        swiftBenchRun("curl", {"-s", "-o", "/dev/null", "-X", "PUT", "-H", "X-Auth-Token: " + server->token,
                               server->storageUrl + "/bench-curl-" + QString::number(++n)});
    state.counters["creates/s"] = benchmark::Counter(double(n), benchmark::Counter::kIsRate);
}
BENCHMARK(CurlContainerPut)->Unit(benchmark::kMillisecond)->UseRealTime();

// Arguments: object size, objects in flight.
void SwiftPut(benchmark::State& state)
{
    SWIFT_BENCH_SERVER(state);
    // The library may call this function several times while it looks for an iteration count; each
    // call gets a store of its own, set up outside the timed loop.
    SwiftBenchStore bench(*server);
    const QByteArray value(int(state.range(0)), 'p');
    int n = 0;
    for (auto _ : state) {
        // All puts of a batch are started before the first is waited for, which is what puts
        // range(1) objects in flight.
        QList<QFuture<void>> puts;
        for (int i = 0; i < state.range(1); ++i)
            puts.append(bench.store->put("key-" + QByteArray::number(++n), value, true));
        for (const QFuture<void>& put : puts)
            swiftBenchWait(put);
    }
    // n counts objects, not iterations: 100 iterations with 6 in flight give n = 600.
    state.SetBytesProcessed(int64_t(n) * state.range(0));
    state.SetItemsProcessed(n);
}
BENCHMARK(SwiftPut)->ArgsProduct({{4096, 65536, 1 << 20}, {1, 6}})->Unit(benchmark::kMillisecond)->UseRealTime();

void SwiftGet(benchmark::State& state)
{
    SWIFT_BENCH_SERVER(state);
    SwiftBenchStore bench(*server);
    const QByteArray value(int(state.range(0)), 'g');
    // Six objects are enough for the largest batch, so no two gets in flight together read the
    // same key.
    for (int i = 0; i < 6; ++i)
        swiftBenchWait(bench.store->put("key-" + QByteArray::number(i), value, true));
    int n = 0;
    for (auto _ : state) {
        QList<QFuture<QByteArray>> gets;
        // The index cycles through the stored keys: n = 7 reads key-1.
        for (int i = 0; i < state.range(1); ++i)
            gets.append(bench.store->get("key-" + QByteArray::number((n++) % 6)));
        for (const QFuture<QByteArray>& get : gets)
            benchmark::DoNotOptimize(swiftBenchWait(get));
    }
    state.SetBytesProcessed(int64_t(n) * state.range(0));
    state.SetItemsProcessed(n);
}
BENCHMARK(SwiftGet)->ArgsProduct({{4096, 65536, 1 << 20}, {1, 6}})->Unit(benchmark::kMillisecond)->UseRealTime();

// The anchors: one curl (or swift) process per object, range(1) at once.
void swiftBenchProcesses(benchmark::State& state, const std::function<QStringList(int)>& argsOf,
                         const QString& program)
{
    int n = 0;
    for (auto _ : state) {
        QList<QProcess*> running;
        for (int i = 0; i < state.range(1); ++i) {
            auto* process = new QProcess;
            // start() does not wait for the program to end, so the processes of a batch overlap.
            process->start(program, argsOf(n++));
            running.append(process);
        }
        // The batch lasts until its slowest process has ended, since each one is waited for in
        // turn.
        for (QProcess* process : running) {
            process->waitForFinished(600000);
            delete process;
        }
    }
    state.SetBytesProcessed(int64_t(n) * state.range(0));
    state.SetItemsProcessed(n);
}

// The file lives in the caller's temporary directory, which must outlast the uploads. Its stream
// is closed on return, so the content is written out before a client opens it.
QString swiftBenchFile(const QTemporaryDir& temp, int64_t size)
{
    const QString file = QDir(temp.path()).filePath("object-" + QString::number(size));
    QFile out(file);
    out.open(QIODevice::WriteOnly);
    out.write(QByteArray(int(size), 'c'));
    return file;
}

void CurlUpload(benchmark::State& state)
{
    SWIFT_BENCH_SERVER(state);
    QTemporaryDir temp;
    const QString file = swiftBenchFile(temp, state.range(0));
    const QString container = server->storageUrl + "/bench-curl-objects";
    // The container has to exist before objects are put into it. Repeating this PUT for the next
    // size does no harm.
    swiftBenchRun("curl", {"-s", "-X", "PUT", "-H", "X-Auth-Token: " + server->token, container});
    swiftBenchProcesses(state, [&](int i) {
        return QStringList{"-s", "-o", "/dev/null", "-T", file, "-H", "X-Auth-Token: " + server->token,
                           container + "/o" + QString::number(i)};
    }, "curl");
}
BENCHMARK(CurlUpload)->ArgsProduct({{4096, 65536, 1 << 20}, {1, 6}})->Unit(benchmark::kMillisecond)->UseRealTime();

void CurlDownload(benchmark::State& state)
{
    SWIFT_BENCH_SERVER(state);
    QTemporaryDir temp;
    const QString file = swiftBenchFile(temp, state.range(0));
    // The size is part of the name, so the objects o0 to o5 of one size do not replace those of
    // another.
    const QString container = server->storageUrl + "/bench-curl-get-" + QString::number(state.range(0));
    swiftBenchRun("curl", {"-s", "-X", "PUT", "-H", "X-Auth-Token: " + server->token, container});
    for (int i = 0; i < 6; ++i)
        swiftBenchRun("curl", {"-s", "-o", "/dev/null", "-T", file, "-H", "X-Auth-Token: " + server->token,
                               container + "/o" + QString::number(i)});
    swiftBenchProcesses(state, [&](int i) {
        return QStringList{"-s", "-o", "/dev/null", "-H", "X-Auth-Token: " + server->token,
                           container + "/o" + QString::number(i % 6)};
    }, "curl");
}
BENCHMARK(CurlDownload)->ArgsProduct({{4096, 65536, 1 << 20}, {1, 6}})->Unit(benchmark::kMillisecond)->UseRealTime();

// These options stand before the subcommand. Each swift process logs in with them itself, so its
// figures include authentication, unlike those of curl.
QStringList swiftBenchCli(const SwiftBenchServer& server)
{
    return {"-A", server.authUrl, "-U", "test:tester", "-K", "testing"};
}

void SwiftCliUpload(benchmark::State& state)
{
    SWIFT_BENCH_SERVER(state);
    QTemporaryDir temp;
    const QString file = swiftBenchFile(temp, state.range(0));
    // No container is made beforehand, as the client's upload command creates it when needed.
    swiftBenchProcesses(state, [&](int i) {
        return swiftBenchCli(*server) + QStringList{"upload", "--object-name", "o" + QString::number(i),
                                                    "bench-cli-objects", file};
    }, "/usr/bin/swift");
}
BENCHMARK(SwiftCliUpload)->ArgsProduct({{4096, 65536, 1 << 20}, {1, 6}})->Unit(benchmark::kMillisecond)->UseRealTime();

void SwiftCliDownload(benchmark::State& state)
{
    SWIFT_BENCH_SERVER(state);
    QTemporaryDir temp;
    const QString file = swiftBenchFile(temp, state.range(0));
    const QString container = "bench-cli-get-" + QString::number(state.range(0));
    for (int i = 0; i < 6; ++i)
        swiftBenchRun("/usr/bin/swift", swiftBenchCli(*server) + QStringList{"upload", "--object-name",
                                                                              "o" + QString::number(i), container, file});
    // The index wraps at 6, matching the objects uploaded above, however many iterations run.
    swiftBenchProcesses(state, [&](int i) {
        return swiftBenchCli(*server) + QStringList{"download", "-o", "/dev/null", container, "o" + QString::number(i % 6)};
    }, "/usr/bin/swift");
}
BENCHMARK(SwiftCliDownload)->ArgsProduct({{4096, 65536, 1 << 20}, {1, 6}})->Unit(benchmark::kMillisecond)->UseRealTime();

// A container of 10 000 small objects, filled through the store.
void swiftBenchFill(SwiftStore& store, int count)
{
    // Each batch is finished before the next begins, so at most 200 puts are pending. A count of
    // 450 gives the ranges 0 to 199, 200 to 399 and 400 to 449.
    for (int batch = 0; batch < count; batch += 200) {
        QList<QFuture<void>> puts;
        for (int i = batch; i < std::min(count, batch + 200); ++i)
            puts.append(store.put("object-" + QByteArray::number(i), "x", true));
        for (const QFuture<void>& put : puts)
            swiftBenchWait(put);
    }
}

void SwiftClear(benchmark::State& state)
{
    SWIFT_BENCH_SERVER(state);
    SwiftBenchStore bench(*server);
    for (auto _ : state) {
        // Clearing uses up the objects, so every iteration needs a new fill, kept out of the
        // timing by the pause.
        state.PauseTiming();
        swiftBenchFill(*bench.store, int(state.range(0)));
        state.ResumeTiming();
        Promise<void> cleared;
        // The slot is called by name, so the compiler does not notice if it is renamed or its
        // argument type changes. The direct connection runs it in this thread before invokeMethod
        // returns; completion is reported through the promise, whose future is waited for next.
        QMetaObject::invokeMethod(bench.store.get(), "clear", Qt::DirectConnection, Q_ARG(Promise<void>, cleared));
        swiftBenchWait(cleared.future());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}
// One fixed iteration, because each further one would upload 10 000 objects again.
BENCHMARK(SwiftClear)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void SwiftCliDelete(benchmark::State& state)
{
    SWIFT_BENCH_SERVER(state);
    SwiftBenchStore bench(*server);
    for (auto _ : state) {
        state.PauseTiming();
        swiftBenchFill(*bench.store, int(state.range(0)));
        state.ResumeTiming();
        // Given only a container name, the client deletes the objects and the container too; the
        // time includes its start-up and login.
        swiftBenchRun("/usr/bin/swift", swiftBenchCli(*server) + QStringList{"delete", bench.store->container()});
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(SwiftCliDelete)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void SwiftKeys(benchmark::State& state)
{
    SWIFT_BENCH_SERVER(state);
    SwiftBenchStore bench(*server);
    // Filled once, before the loop, since listing leaves the container as it is.
    swiftBenchFill(*bench.store, int(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(swiftBenchWait(bench.store->keys()));
    state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(SwiftKeys)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

void SwiftCliList(benchmark::State& state)
{
    SWIFT_BENCH_SERVER(state);
    SwiftBenchStore bench(*server);
    swiftBenchFill(*bench.store, int(state.range(0)));
    // The client writes the names to a pipe that QProcess reads while waiting, so producing the
    // output is timed as well.
    for (auto _ : state)
        swiftBenchRun("/usr/bin/swift", swiftBenchCli(*server) + QStringList{"list", bench.store->container()});
    // Counts listed objects: 3 listings of 10 000 objects are 30 000 items.
    state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(SwiftCliList)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
