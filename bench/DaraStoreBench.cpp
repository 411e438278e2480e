// Local key-value stores on the same data: puts and gets per second with
// 32-byte keys and values of 100 B, 4 KiB, 64 KiB and 1 MiB, batch puts and
// cleans in MB/s. Each store type is made through the store type registry,
// so every registered engine runs the same code ("Dara", "Forest"); a type
// that is not registered is reported as skipped. SQLite's own insert and
// select rate on the same keys (one transaction per batch) is the outside
// anchor.
#include "Wemba/Cryptography/PublicKey.h"
#include "Wemba/Logging/Exception.h"
#include "Wemba/Serialization/AsyncStore.h"
#include "Wemba/Serialization/StoragePolicy.h"
#include "Wemba/Serialization/StoreFactory.h"

#include <benchmark/benchmark.h>

#include <QDir>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QThreadPool>

#include <sqlite3.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

const QString storeTypes[] = {QStringLiteral("Dara"), QStringLiteral("Forest")};
const int valueSizes[] = {100, 4096, 65536, 1 << 20};
constexpr int putsPerWait = 64;

QByteArray randomBytes(std::mt19937_64& random, int size)
{
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; i += 8) {
        const std::uint64_t word = random();
        std::memcpy(bytes.data() + i, &word, std::size_t(std::min(8, size - i)));
    }
    return bytes;
}

std::vector<QByteArray> makeKeys(int count, std::uint64_t seed)
{
    std::mt19937_64 random(seed);
    std::vector<QByteArray> keys;
    keys.reserve(std::size_t(count));
    for (int i = 0; i < count; ++i)
        keys.push_back(randomBytes(random, 32));
    return keys;
}

// Keeps a given list of keys, handed out in the pages the store asks for.
class KeepList : public AsyncStore::IteratorInterface {
public:
    explicit KeepList(List<QByteArray> keys) : _keys(std::move(keys)) {}
    List<QByteArray> nextKeys(int count) override
    {
        List<QByteArray> page = _keys.mid(_position, count);
        _position += page.size();
        return page;
    }
    void reset() override { _position = 0; }

private:
    List<QByteArray> _keys;
    int _position = 0;
};

// A store of the given type in a temporary directory, made and loaded
// through the registry.
class BenchStore {
public:
    explicit BenchStore(const QString& type)
        : _registry(*QThreadPool::globalInstance(), QJsonObject{{"type", type}}, PublicKey(),
                    std::make_shared<StoragePolicy>(0))
    {
        const QString path = QDir(_dir.path()).filePath(QStringLiteral("store"));
        try {
            _registry.create(path);
            auto loaded = _registry.load(path, nullptr);
            std::get<0>(loaded).waitForFinished();
            _store = std::move(std::get<1>(loaded));
        } catch (const Exception& e) {
            _error = e.message().toStdString();
        }
    }
    ~BenchStore()
    {
        // Deleted here, not later through an event loop that a benchmark lacks.
        delete _store.release();
    }

    AsyncStore* operator->() const { return _store.get(); }
    bool ok(benchmark::State& state) const
    {
        if (_store)
            return true;
        state.SkipWithError(_error.c_str());
        return false;
    }

    // Puts all pairs, waiting for every putsPerWait of them.
    void putAll(const std::vector<QByteArray>& keys, const QByteArray& value, std::size_t from = 0,
                std::size_t count = std::size_t(-1))
    {
        std::vector<QFuture<void>> pending;
        const std::size_t end = std::min(keys.size(), from + std::min(count, keys.size()));
        for (std::size_t i = from; i < end; ++i) {
            pending.push_back(_store->put(keys[i], value, true));
            if (pending.size() == putsPerWait) {
                waitAll(pending);
            }
        }
        waitAll(pending);
    }

    static void waitAll(std::vector<QFuture<void>>& pending)
    {
        for (auto& future : pending)
            future.waitForFinished();
        pending.clear();
    }

private:
    QTemporaryDir _dir;
    StoreFactory _registry;
    KeyValueFactory::StorePointer _store;
    std::string _error;
};

// The iterations that keep a run short and its files small.
int putIterations(int valueSize)
{
    switch (valueSize) {
    case 100:
        return 20000;
    case 4096:
        return 5000;
    case 65536:
        return 1000;
    default:
        return 128;
    }
}

// Puts of new keys, waiting for each 64 of them: puts per second.
void StorePut(benchmark::State& state, const QString& type, int size)
{
    BenchStore store(type);
    if (!store.ok(state))
        return;
    const std::vector<QByteArray> keys = makeKeys(int(state.max_iterations), 1);
    std::mt19937_64 random(2);
    const QByteArray value = randomBytes(random, size);
    std::vector<QFuture<void>> pending;
    std::size_t i = 0;
    for (auto _ : state) {
        pending.push_back(store->put(keys[i++], value, true));
        if (pending.size() == putsPerWait)
            BenchStore::waitAll(pending);
    }
    BenchStore::waitAll(pending);
    store->commit().waitForFinished();
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * size);
}

// Gets of stored keys in random order: gets per second.
void StoreGet(benchmark::State& state, const QString& type, int size)
{
    BenchStore store(type);
    if (!store.ok(state))
        return;
    const int stored = std::min<int>(int(state.max_iterations), size >= 65536 ? 256 : 4096);
    const std::vector<QByteArray> keys = makeKeys(stored, 3);
    std::mt19937_64 random(4);
    store.putAll(keys, randomBytes(random, size));
    store->commit().waitForFinished();
    for (auto _ : state) {
        QByteArray got = store->get(keys[random() % keys.size()]).result();
        benchmark::DoNotOptimize(got.constData());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * size);
}

// Batches of 256 puts of 4 KiB (1 MiB), each batch waited for and
// committed: MB/s.
void StoreBatchPut(benchmark::State& state, const QString& type)
{
    BenchStore store(type);
    if (!store.ok(state))
        return;
    constexpr int batch = 256;
    constexpr int size = 4096;
    const std::vector<QByteArray> keys = makeKeys(batch * int(state.max_iterations), 5);
    std::mt19937_64 random(6);
    const QByteArray value = randomBytes(random, size);
    std::size_t next = 0;
    for (auto _ : state) {
        std::vector<QFuture<void>> pending;
        for (int i = 0; i < batch; ++i)
            pending.push_back(store->put(keys[next++], value, true));
        BenchStore::waitAll(pending);
        store->commit().waitForFinished();
    }
    state.SetBytesProcessed(state.iterations() * batch * size);
    state.SetItemsProcessed(state.iterations() * batch);
}

// A clean of a store of 512 values of 64 KiB (32 MiB) that keeps 90 % of
// them: MB/s of kept values.
void StoreClean(benchmark::State& state, const QString& type)
{
    constexpr int count = 512;
    constexpr int size = 65536;
    const std::vector<QByteArray> keys = makeKeys(count, 7);
    std::mt19937_64 random(8);
    const QByteArray value = randomBytes(random, size);
    List<QByteArray> keep;
    for (int i = 0; i < count * 9 / 10; ++i)
        keep.append(keys[std::size_t(i)]);
    for (auto _ : state) {
        state.PauseTiming();
        auto store = std::make_unique<BenchStore>(type);
        if (!store->ok(state))
            return;
        store->putAll(keys, value);
        (*store)->commit().waitForFinished();
        state.ResumeTiming();
        QFuture<void> clean = (*store)->clean(std::make_shared<KeepList>(keep));
        clean.waitForFinished();
        state.PauseTiming();
        store.reset();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * std::int64_t(keep.size()) * size);
}

// --- SQLite on the same keys ------------------------------------------------------

class SqliteTable {
public:
    // durable: every COMMIT reaches the disk (as a store's commit does);
    // otherwise the log is synced at checkpoints only.
    explicit SqliteTable(bool durable = false)
    {
        const QByteArray path = QDir(_dir.path()).filePath(QStringLiteral("kv.sqlite")).toUtf8();
        if (sqlite3_open(path.constData(), &_db) != SQLITE_OK)
            return;
        exec("PRAGMA journal_mode=WAL");
        exec(durable ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL");
        exec("CREATE TABLE kv(k BLOB PRIMARY KEY, v BLOB)");
        sqlite3_prepare_v2(_db, "INSERT OR REPLACE INTO kv(k, v) VALUES(?, ?)", -1, &_insert, nullptr);
        sqlite3_prepare_v2(_db, "SELECT v FROM kv WHERE k = ?", -1, &_select, nullptr);
    }
    ~SqliteTable()
    {
        sqlite3_finalize(_insert);
        sqlite3_finalize(_select);
        sqlite3_close(_db);
    }

    bool ok() const { return _insert && _select; }
    void exec(const char* sql) { sqlite3_exec(_db, sql, nullptr, nullptr, nullptr); }

    void insert(const QByteArray& key, const QByteArray& value)
    {
        sqlite3_bind_blob(_insert, 1, key.constData(), key.size(), SQLITE_STATIC);
        sqlite3_bind_blob(_insert, 2, value.constData(), value.size(), SQLITE_STATIC);
        sqlite3_step(_insert);
        sqlite3_reset(_insert);
    }

    int select(const QByteArray& key)
    {
        sqlite3_bind_blob(_select, 1, key.constData(), key.size(), SQLITE_STATIC);
        int size = -1;
        if (sqlite3_step(_select) == SQLITE_ROW)
            size = sqlite3_column_bytes(_select, 0);
        sqlite3_reset(_select);
        return size;
    }

private:
    QTemporaryDir _dir;
    sqlite3* _db = nullptr;
    sqlite3_stmt* _insert = nullptr;
    sqlite3_stmt* _select = nullptr;
};

// Inserts of new keys, one transaction per 64: inserts per second.
void SqliteInsert(benchmark::State& state, int size)
{
    SqliteTable table;
    if (!table.ok()) {
        state.SkipWithError("SQLite did not open");
        return;
    }
    const std::vector<QByteArray> keys = makeKeys(int(state.max_iterations), 1);
    std::mt19937_64 random(2);
    const QByteArray value = randomBytes(random, size);
    std::size_t i = 0;
    table.exec("BEGIN");
    for (auto _ : state) {
        table.insert(keys[i++], value);
        if (i % putsPerWait == 0) {
            table.exec("COMMIT");
            table.exec("BEGIN");
        }
    }
    table.exec("COMMIT");
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * size);
}

// Selects of stored keys in random order: selects per second.
void SqliteSelect(benchmark::State& state, int size)
{
    SqliteTable table;
    if (!table.ok()) {
        state.SkipWithError("SQLite did not open");
        return;
    }
    const int stored = std::min<int>(int(state.max_iterations), size >= 65536 ? 256 : 4096);
    const std::vector<QByteArray> keys = makeKeys(stored, 3);
    std::mt19937_64 random(4);
    const QByteArray value = randomBytes(random, size);
    table.exec("BEGIN");
    for (const QByteArray& key : keys)
        table.insert(key, value);
    table.exec("COMMIT");
    for (auto _ : state)
        benchmark::DoNotOptimize(table.select(keys[random() % keys.size()]));
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * size);
}

// Batches of 256 inserts of 4 KiB in one transaction each: MB/s.
void SqliteBatchInsert(benchmark::State& state)
{
    SqliteTable table(true);
    if (!table.ok()) {
        state.SkipWithError("SQLite did not open");
        return;
    }
    constexpr int batch = 256;
    constexpr int size = 4096;
    const std::vector<QByteArray> keys = makeKeys(batch * int(state.max_iterations), 5);
    std::mt19937_64 random(6);
    const QByteArray value = randomBytes(random, size);
    std::size_t next = 0;
    for (auto _ : state) {
        table.exec("BEGIN");
        for (int i = 0; i < batch; ++i)
            table.insert(keys[next++], value);
        table.exec("COMMIT");
    }
    state.SetBytesProcessed(state.iterations() * batch * size);
    state.SetItemsProcessed(state.iterations() * batch);
}

// Each value size runs a fixed number of iterations, so that a run stays
// short and its files small; wall-clock time, since the stores work on
// threads of their own.
const bool registered = [] {
    for (const QString& type : storeTypes) {
        const std::string name = type.toStdString();
        for (int size : valueSizes) {
            const std::string suffix = "/" + name + "/" + std::to_string(size);
            benchmark::RegisterBenchmark(("StorePut" + suffix).c_str(), StorePut, type, size)
                ->Iterations(putIterations(size))
                ->UseRealTime()
                ->Unit(benchmark::kMicrosecond);
            benchmark::RegisterBenchmark(("StoreGet" + suffix).c_str(), StoreGet, type, size)
                ->Iterations(putIterations(size))
                ->UseRealTime()
                ->Unit(benchmark::kMicrosecond);
        }
        benchmark::RegisterBenchmark(("StoreBatchPut/" + name).c_str(), StoreBatchPut, type)
            ->Iterations(40)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("StoreClean/" + name).c_str(), StoreClean, type)
            ->Iterations(3)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    }
    for (int size : valueSizes) {
        const std::string suffix = "/" + std::to_string(size);
        benchmark::RegisterBenchmark(("SqliteInsert" + suffix).c_str(), SqliteInsert, size)
            ->Iterations(putIterations(size))
            ->UseRealTime()
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("SqliteSelect" + suffix).c_str(), SqliteSelect, size)
            ->Iterations(putIterations(size))
            ->UseRealTime()
            ->Unit(benchmark::kMicrosecond);
    }
    benchmark::RegisterBenchmark("SqliteBatchInsert", SqliteBatchInsert)
        ->Iterations(40)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    return true;
}();

} // namespace
