// Key streams over an encrypted content-addressed store on disk (a Dara
// store in a temporary directory): writing 1 GiB (chunk, hash, encrypt,
// store), random 4 KiB reads of a stored stream (chunk fetches per read) and
// a 5-byte edit in the middle of a stored 100 MiB stream (new chunks stored).
// The anchor of the write is `restic backup` of the same bytes, from a file,
// into a local repository, which also chunks, hashes, encrypts and stores.
#include "Wemba/Cryptography/Cryptography.h"
#include "Wemba/Serialization/ContentAddressed/Store.h"
#include "Wemba/Serialization/Dara/Store.h"
#include "Wemba/Serialization/EncryptedContentAddressed/Store.h"
#include "Wemba/Serialization/KeyStream.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <cstring>
#include <mutex>
#include <random>

namespace {

constexpr qint64 mebibyte = 1 << 20;

QByteArray randomBytes(qint64 size, quint64 seed)
{
    std::mt19937_64 generator(seed);
    QByteArray bytes(int(size), Qt::Uninitialized);
    for (int i = 0; i + 8 <= bytes.size(); i += 8) {
        const quint64 value = generator();
        std::memcpy(bytes.data() + i, &value, 8);
    }
    return bytes;
}

// The same 1 GiB for the key stream and for restic.
const QByteArray& gibibyte()
{
    static const QByteArray bytes = randomBytes(1024 * mebibyte, 30);
    return bytes;
}

// Counts the chunk fetches that reach the store's reader.
class CountingReader : public EncryptedContentAddressed::ReaderInterface {
public:
    explicit CountingReader(std::unique_ptr<EncryptedContentAddressed::ReaderInterface> reader)
        : _reader(std::move(reader))
    {
    }
    bool has(const QByteArray& key) const override { return _reader->has(key); }
    QByteArray get(const QByteArray& key) const override
    {
        ++gets;
        return _reader->get(key);
    }
    long long keyCount() const override { return _reader->keyCount(); }

    mutable std::atomic<long long> gets{0};

private:
    std::unique_ptr<EncryptedContentAddressed::ReaderInterface> _reader;
};

// The Dara store answers on the thread that made it, through its event loop,
// which waits for its answers run.
void ensureApplication()
{
    static int argc = 1;
    static char name[] = "bench_KeyStreamBench";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* application = new QCoreApplication(argc, argv);
    (void)application;
}

// An encrypted store over a Dara store in a temporary directory.
class DiskStore {
public:
    DiskStore()
    {
        ensureApplication();
        Cryptography::init();
        const QString path = QDir(_dir.path()).filePath(QStringLiteral("store"));
        Dara::Store::initialize(path);
        _cas = std::make_unique<ContentAddressed::Store>(
            std::unique_ptr<AsyncStore, DelayedDestructor<AsyncStore>>(new Dara::Store(path)));
        _ecas = std::make_unique<EncryptedContentAddressed::Store>(
            *_cas, ConvergentEncryption(ByteArray(QByteArray(32, 'b'))));
    }

    std::shared_ptr<EncryptedContentAddressed::WriterInterface> writer()
    {
        return std::shared_ptr<EncryptedContentAddressed::WriterInterface>(_ecas->writer());
    }
    EncryptedContentAddressed::Store& store() { return *_ecas; }

    // Writes the bytes into a new stream in 1 MiB writes; its root key.
    QByteArray write(const QByteArray& bytes)
    {
        KeyStream stream(writer(), StreamChunker::smallChunks());
        for (qint64 at = 0; at < bytes.size(); at += mebibyte)
            stream.write(bytes.constData() + at, quint64(at), quint64(std::min<qint64>(mebibyte, bytes.size() - at)));
        const QByteArray key = stream.getRootKey();
        writer()->commit();
        return key;
    }

private:
    QTemporaryDir _dir;
    std::unique_ptr<ContentAddressed::Store> _cas;
    std::unique_ptr<EncryptedContentAddressed::Store> _ecas;
};

void KeyStreamWrite1GiB(benchmark::State& state)
{
    const QByteArray& bytes = gibibyte();
    for (auto _ : state) {
        state.PauseTiming();
        auto store = std::make_unique<DiskStore>();
        state.ResumeTiming();
        benchmark::DoNotOptimize(store->write(bytes));
        state.PauseTiming();
        store.reset();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * bytes.size());
}
BENCHMARK(KeyStreamWrite1GiB)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

// The anchor: restic backup of the same 1 GiB from a file into a fresh local
// repository (repository set-up and the file's writing are not timed).
void ResticBackup1GiB(benchmark::State& state)
{
    const QByteArray& bytes = gibibyte();
    for (auto _ : state) {
        QTemporaryDir dir;
        const QString file = QDir(dir.path()).filePath(QStringLiteral("data"));
        const QString repository = QDir(dir.path()).filePath(QStringLiteral("repo"));
        {
            QFile out(file);
            if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size()) {
                state.SkipWithError("could not write the data file");
                return;
            }
        }
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("RESTIC_PASSWORD"), QStringLiteral("benchmark"));
        const auto run = [&](const QStringList& arguments) {
            QProcess restic;
            restic.setProcessEnvironment(environment);
            restic.start(QStringLiteral("restic"), arguments);
            return restic.waitForFinished(-1) && restic.exitStatus() == QProcess::NormalExit && restic.exitCode() == 0;
        };
        if (!run({QStringLiteral("-q"), QStringLiteral("-r"), repository, QStringLiteral("init")})) {
            state.SkipWithError("restic init failed (is restic installed?)");
            return;
        }
        QElapsedTimer timer;
        timer.start();
        const bool ok = run({QStringLiteral("-q"), QStringLiteral("-r"), repository, QStringLiteral("backup"), file});
        state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9);
        if (!ok) {
            state.SkipWithError("restic backup failed");
            return;
        }
    }
    state.SetBytesProcessed(state.iterations() * bytes.size());
}
BENCHMARK(ResticBackup1GiB)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

// Random 4 KiB reads of a stored 256 MiB stream through one read-only stream.
void KeyStreamRandomReads(benchmark::State& state)
{
    DiskStore store;
    const QByteArray key = store.write(gibibyte().left(int(256 * mebibyte)));
    auto reader = std::make_shared<CountingReader>(store.store().reader());
    KeyStream stream(reader, key);
    std::mt19937_64 random(4);
    char buffer[4096];
    const quint64 size = stream.size();
    for (auto _ : state) {
        const quint64 offset = random() % (size - sizeof(buffer));
        benchmark::DoNotOptimize(stream.read(buffer, offset, sizeof(buffer)));
    }
    state.counters["fetches_per_read"] = double(reader->gets) / double(state.iterations());
    state.SetBytesProcessed(state.iterations() * qint64(sizeof(buffer)));
}
BENCHMARK(KeyStreamRandomReads)->UseRealTime()->Unit(benchmark::kMicrosecond);

// A 5-byte edit in the middle of a stored 100 MiB stream, finished into a new
// root key: the time and the entries it adds to the store.
void KeyStreamEdit(benchmark::State& state)
{
    DiskStore store;
    const QByteArray key = store.write(gibibyte().left(int(100 * mebibyte)));
    long long added = 0;
    int round = 0;
    for (auto _ : state) {
        const long long before = store.store().keyCount();
        KeyStream stream(store.writer(), key, StreamChunker::smallChunks());
        char edit[5];
        std::memset(edit, 'a' + (round++ % 26), sizeof(edit));
        stream.write(edit, quint64(50 * mebibyte), sizeof(edit));
        benchmark::DoNotOptimize(stream.getRootKey());
        added += store.store().keyCount() - before;
    }
    state.counters["new_chunks_per_edit"] = double(added) / double(state.iterations());
}
BENCHMARK(KeyStreamEdit)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
