// The S3 client and store against the S3 layer of the local Swift server
// (scripts/swift-aio), each figure next to its anchor in the same run, on the
// same server and bucket, with the same credentials: python3-botocore
// (path-style, Signature Version 4, region eu-central-1), which times its
// own loop so that the interpreter's start is not counted.
// - S3Head / BotocoreHead and S3Put / BotocorePut: requests per second of a
//   HEAD and of a 1-key PUT, one at a time;
// - S3List / BotocoreList: the count of 2500 keys (three listing pages);
// - S3StorePut / S3StoreGet at 4 KiB, 64 KiB and 1 MiB against botocore's
//   put_object / get_object of the same objects;
// - S3StoreUsageChecks: n puts into a store without limit, with the usage
//   re-listings the limiter asks for among them (1, 101, 501, 5001 puts).
// The server is the one named by PYLVAN_SWIFT_AIO_DIR, or one started for
// the run (root and the packages of scripts/swift-aio install needed).
#include "Wemba/Cryptography/Cryptography.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Cryptography/PrivateKey.h"
#include "Wemba/Serialization/S3Client.h"
#include "Wemba/Serialization/S3Factory.h"
#include "Wemba/Serialization/S3Store.h"
#include "Wemba/Serialization/StoragePolicy.h"
#include "Wemba/Util/TimedNetworkAccessManager.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFutureWatcher>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

struct S3BenchServer {
    QString endPoint;
    QString host;
    QString ownDir;
};

QCoreApplication& s3BenchApplication()
{
    static int argc = 1;
    static char name[] = "S3Bench";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* application = new QCoreApplication(argc, argv);
    return *application;
}

QString s3BenchScript()
{
    return QStringLiteral(PYLVAN_SOURCE_DIR "/scripts/swift-aio");
}

S3BenchServer* s3BenchServer()
{
    static S3BenchServer* server = []() -> S3BenchServer* {
        s3BenchApplication();
        Cryptography::init();
        QString dir = QProcessEnvironment::systemEnvironment().value("PYLVAN_SWIFT_AIO_DIR");
        auto* made = new S3BenchServer;
        if (dir.isEmpty()) {
            dir = QDir::temp().filePath(QStringLiteral("pylvan-s3-bench-%1").arg(QCoreApplication::applicationPid()));
            if (QProcess::execute(s3BenchScript(), {"start", dir}) != 0)
                return nullptr;
            made->ownDir = dir;
            std::atexit([] {
                QProcess::execute(s3BenchScript(), {"stop", s3BenchServer()->ownDir});
                QDir(s3BenchServer()->ownDir).removeRecursively();
            });
        }
        QFile env(QDir(dir).filePath("env"));
        if (!env.open(QIODevice::ReadOnly))
            return nullptr;
        for (const QByteArray& line : env.readAll().split('\n')) {
            if (line.startsWith("SWIFT_AIO_S3_ENDPOINT="))
                made->endPoint = QString::fromUtf8(line.mid(22));
        }
        made->host = QUrl(made->endPoint).authority();
        return made->endPoint.isEmpty() ? nullptr : made;
    }();
    return server;
}

AwsCredentials s3BenchCredentials(const S3BenchServer& server)
{
    return AwsCredentials("test:tester", "testing", server.endPoint.toLatin1(), server.host.toLatin1());
}

template <typename T>
void s3BenchWait(QFuture<T> future)
{
    if (!future.isFinished()) {
        QEventLoop loop;
        QFutureWatcher<T> watcher;
        QObject::connect(&watcher, &QFutureWatcherBase::finished, &loop, &QEventLoop::quit);
        watcher.setFuture(future);
        if (!future.isFinished())
            loop.exec();
    }
    future.waitForFinished();
}

// Runs the botocore loop and returns the seconds it measured itself. The
// operation is "head", "put", "get" or "count"; count objects of size
// bytes under the prefix are made first for the last three.
double s3BenchBotocore(const S3BenchServer& server, const QByteArray& bucket, const QString& operation, int count,
                       int size)
{
    static const QString script = QStringLiteral(
        "import sys, time, botocore.session, botocore.config\n"
        "endpoint, bucket, op, count, size = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), "
        "int(sys.argv[5])\n"
        "c = botocore.session.get_session().create_client('s3', region_name='eu-central-1', endpoint_url=endpoint,\n"
        "    aws_access_key_id='test:tester', aws_secret_access_key='testing',\n"
        "    config=botocore.config.Config(s3={'addressing_style': 'path'}, signature_version='s3v4'))\n"
        "body = b'b' * size\n"
        "if op in ('get', 'head'):\n"
        "    c.put_object(Bucket=bucket, Key='boto/obj', Body=body)\n"
        "start = time.perf_counter()\n"
        "for i in range(count):\n"
        "    if op == 'head': c.head_object(Bucket=bucket, Key='boto/obj')\n"
        "    elif op == 'put': c.put_object(Bucket=bucket, Key='boto/%08d' % i, Body=body)\n"
        "    elif op == 'get': c.get_object(Bucket=bucket, Key='boto/obj')['Body'].read()\n"
        "    elif op == 'count':\n"
        "        n = 0\n"
        "        for page in c.get_paginator('list_objects_v2').paginate(Bucket=bucket, Prefix='p/', "
        "StartAfter='p/'):\n"
        "            n += page.get('KeyCount', 0)\n"
        "print(time.perf_counter() - start)\n");
    QProcess python;
    python.start("/usr/bin/python3", {"-c", script, server.endPoint, QString::fromLatin1(bucket), operation,
                                      QString::number(count), QString::number(size)});
    python.waitForFinished(600000);
    return python.readAllStandardOutput().trimmed().toDouble();
}

// Deletes the bucket at the end of a benchmark. The server's listings lag
// behind deletions for a moment, so a bucket that was just emptied may still
// answer 409 "BucketNotEmpty": the deletion (which empties it first) is
// tried again for a few seconds. A bucket that stays is reported, never
// thrown out of a destructor.
void s3BenchDeleteBucket(S3Client& client, const QByteArray& name)
{
    for (int attempt = 0; attempt < 20; ++attempt) {
        try {
            if (client.deleteBucket())
                return;
        } catch (const RuntimeException& e) {
            if (attempt == 19)
                fprintf(stderr, "bucket %s not deleted: %s\n", name.constData(), qPrintable(e.message()));
        }
        QThread::msleep(500);
    }
}

// A fresh bucket with a client on it, emptied and deleted at the end.
struct S3BenchBucket {
    explicit S3BenchBucket(const S3BenchServer& server, const QByteArray& prefix = "p")
        : manager(nullptr, std::chrono::seconds(300))
        , name("pylvan-bench-" + QByteArray::number(QRandomGenerator::global()->generate64(), 16))
        , client(manager, s3BenchCredentials(server), name, AWSProvider::S3, prefix)
    {
        client.createBucket();
    }
    ~S3BenchBucket()
    {
        for (const QByteArray& prefix : {QByteArray("p"), QByteArray("boto"), QByteArray("store")}) {
            S3Client inner(manager, s3BenchCredentials(*s3BenchServer()), name, AWSProvider::S3, prefix);
            inner.clear();
            inner.deletePrefix();
        }
        s3BenchDeleteBucket(client, name);
    }

    TimedNetworkAccessManager manager;
    QByteArray name;
    S3Client client;
};

#define S3_BENCH_SERVER(state)                                                                                     \
    S3BenchServer* server = s3BenchServer();                                                                       \
    if (!server) {                                                                                                 \
        state.SkipWithError("no local Swift server (root and scripts/swift-aio install needed)");                 \
        return;                                                                                                    \
    }

void S3Head(benchmark::State& state)
{
    S3_BENCH_SERVER(state);
    S3BenchBucket bucket(*server);
    Promise<void> stored;
    bucket.client.put("obj", "value", stored, Store::UUID::generate(), nullptr);
    s3BenchWait(stored.future());
    for (auto _ : state) {
        Promise<bool> has;
        bucket.client.has("obj", has);
        s3BenchWait(has.future());
    }
    state.counters["requests/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(S3Head)->Unit(benchmark::kMillisecond)->UseRealTime();

void S3Put(benchmark::State& state)
{
    S3_BENCH_SERVER(state);
    S3BenchBucket bucket(*server);
    int n = 0;
    for (auto _ : state) {
        Promise<void> stored;
        bucket.client.put(QByteArray::number(++n), "value", stored, Store::UUID::generate(), nullptr);
        s3BenchWait(stored.future());
    }
    state.counters["requests/s"] = benchmark::Counter(double(n), benchmark::Counter::kIsRate);
}
BENCHMARK(S3Put)->Unit(benchmark::kMillisecond)->UseRealTime();

// The anchors: botocore's own loop of 200 requests per iteration.
void s3BenchBotocoreRequests(benchmark::State& state, const QString& operation, int size)
{
    S3_BENCH_SERVER(state);
    S3BenchBucket bucket(*server);
    const int perIteration = 200;
    for (auto _ : state)
        state.SetIterationTime(s3BenchBotocore(*server, bucket.name, operation, perIteration, size));
    state.counters["requests/s"] =
        benchmark::Counter(double(state.iterations() * perIteration), benchmark::Counter::kIsRate);
    state.SetBytesProcessed(int64_t(state.iterations()) * perIteration * size);
}

void BotocoreHead(benchmark::State& state)
{
    s3BenchBotocoreRequests(state, "head", 5);
}
BENCHMARK(BotocoreHead)->Unit(benchmark::kMillisecond)->UseManualTime();

void BotocorePut(benchmark::State& state)
{
    s3BenchBotocoreRequests(state, "put", 5);
}
BENCHMARK(BotocorePut)->Unit(benchmark::kMillisecond)->UseManualTime();

// 2500 objects under "p", counted anew each time.
void S3List(benchmark::State& state)
{
    S3_BENCH_SERVER(state);
    S3BenchBucket bucket(*server);
    QList<QFuture<void>> puts;
    for (int i = 0; i < 2500; ++i) {
        Promise<void> stored;
        bucket.client.put(QByteArray::number(i), "v", stored, Store::UUID::generate(), nullptr);
        puts.append(stored.future());
    }
    for (const QFuture<void>& put : puts)
        s3BenchWait(put);
    const bool anchor = state.range(0) == 1;
    for (auto _ : state) {
        if (anchor) {
            state.SetIterationTime(s3BenchBotocore(*server, bucket.name, "count", 1, 0));
            continue;
        }
        // A deletion keeps the count from being answered from the cache.
        bucket.client.deleteKeys({QByteArray("none")});
        QElapsedTimer timer;
        timer.start();
        Promise<long long> count;
        bucket.client.keyCount(count);
        s3BenchWait(count.future());
        state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9);
    }
    state.SetLabel(anchor ? "BotocoreList" : "S3List");
}
BENCHMARK(S3List)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime();

// One store of the bucket's factory for a benchmark.
struct S3BenchStore {
    explicit S3BenchStore(const S3BenchServer& server)
        : manager(nullptr, std::chrono::seconds(300))
        , key(PrivateKey::random().publicKey())
        , factory(manager, key, std::make_shared<StoragePolicy>(0), nullptr)
    {
        const QString path = QDir(temp.path()).filePath("store");
        const QJsonObject credentials{{"provider", "S3"},        {"access_key", "test:tester"},
                                      {"secret_key", "testing"}, {"end_point", server.endPoint},
                                      {"host", server.host}};
        factory.create(path, QJsonObject{{"type", "S3"}, {"prefix", "store"}, {"account_details", credentials}});
        KeyValueFactory::LoadResult loaded = factory.load(path, nullptr);
        s3BenchWait(std::get<0>(loaded));
        store.reset(static_cast<S3Store*>(std::get<1>(loaded).release()));
    }
    ~S3BenchStore()
    {
        const QByteArray bucket = store->name();
        store->markForDestruction();
        store.reset();
        S3Client client(manager, s3BenchCredentials(*s3BenchServer()), bucket, AWSProvider::S3, QByteArray());
        s3BenchDeleteBucket(client, bucket);
    }

    QTemporaryDir temp;
    TimedNetworkAccessManager manager;
    PublicKey key;
    S3Factory factory;
    std::unique_ptr<S3Store> store;
};

// Arguments: object size; 0 for the store, 1 for botocore's anchor.
void S3StorePut(benchmark::State& state)
{
    S3_BENCH_SERVER(state);
    S3BenchStore bench(*server);
    const QByteArray value(int(state.range(0)), 'p');
    const bool anchor = state.range(1) == 1;
    int n = 0;
    for (auto _ : state) {
        if (anchor) {
            state.SetIterationTime(s3BenchBotocore(*server, bench.store->name(), "put", 20, int(state.range(0))));
            n += 20;
            continue;
        }
        QElapsedTimer timer;
        timer.start();
        for (int i = 0; i < 20; ++i)
            s3BenchWait(bench.store->put("key-" + QByteArray::number(++n), value, true));
        state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9);
    }
    state.SetBytesProcessed(int64_t(n) * state.range(0));
    state.SetItemsProcessed(n);
    state.SetLabel(anchor ? "botocore put_object" : "S3Store put");
}
BENCHMARK(S3StorePut)->ArgsProduct({{4096, 65536, 1 << 20}, {0, 1}})->Unit(benchmark::kMillisecond)->UseManualTime();

void S3StoreGet(benchmark::State& state)
{
    S3_BENCH_SERVER(state);
    S3BenchStore bench(*server);
    const QByteArray value(int(state.range(0)), 'g');
    s3BenchWait(bench.store->put("obj", value, true));
    const bool anchor = state.range(1) == 1;
    int n = 0;
    for (auto _ : state) {
        if (anchor) {
            state.SetIterationTime(s3BenchBotocore(*server, bench.store->name(), "get", 20, int(state.range(0))));
            n += 20;
            continue;
        }
        QElapsedTimer timer;
        timer.start();
        for (int i = 0; i < 20; ++i, ++n) {
            QFuture<QByteArray> got = bench.store->get("obj");
            s3BenchWait(got);
            benchmark::DoNotOptimize(got.result());
        }
        state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9);
    }
    state.SetBytesProcessed(int64_t(n) * state.range(0));
    state.SetItemsProcessed(n);
    state.SetLabel(anchor ? "botocore get_object" : "S3Store get");
}
BENCHMARK(S3StoreGet)->ArgsProduct({{4096, 65536, 1 << 20}, {0, 1}})->Unit(benchmark::kMillisecond)->UseManualTime();

// n puts of 1 KiB into a store without limit: the limiter asks for a usage
// listing on the first and then on one put in 5001.
void S3StoreUsageChecks(benchmark::State& state)
{
    S3_BENCH_SERVER(state);
    S3BenchStore bench(*server);
    const QByteArray value(1024, 'u');
    int n = 0;
    for (auto _ : state) {
        for (int i = 0; i < state.range(0); ++i)
            s3BenchWait(bench.store->put("key-" + QByteArray::number(++n), value, true));
    }
    state.SetItemsProcessed(n);
}
BENCHMARK(S3StoreUsageChecks)->Arg(1)->Arg(101)->Arg(501)->Arg(5001)->Iterations(1)->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
