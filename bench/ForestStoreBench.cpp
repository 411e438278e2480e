// The Forest store through its asynchronous interface, on a real file in a
// temporary directory: puts and gets per second with 32-byte keys, commit
// latency, paging with nextKeys, and the clean's throughput; then has() and
// get() among 2000 values of 100 kB, against the first layout of the file
// (values in the key's record) and a plain SQLite rowid table with an index
// on the key (the anchor), with the file's pages in the page cache and
// dropped from it; and the move of such a first-layout file on open.
#include "Wemba/Serialization/Forest/ForestStore.h"

#include <benchmark/benchmark.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <sqlite3.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <numeric>
#include <random>
#include <vector>

namespace {

QByteArray key(uint32_t i)
{
    QByteArray k(32, '\x5a');
    k[28] = char(i >> 24);
    k[29] = char(i >> 16);
    k[30] = char(i >> 8);
    k[31] = char(i);
    return k;
}

QByteArray randomValue(int size, uint32_t seed)
{
    std::mt19937 random(seed);
    QByteArray value(size, '\0');
    for (char& c : value)
        c = char(random());
    return value;
}

// A fresh store file in its own temporary directory.
struct Fixture {
    QTemporaryDir dir;
    std::unique_ptr<ForestStore> store{new ForestStore(QDir(dir.path()).filePath("forest"), nullptr)};

    void fill(uint32_t count, int valueSize)
    {
        const QByteArray value = randomValue(valueSize, 7);
        for (uint32_t i = 0; i < count; ++i)
            store->put(key(i), value, true);
        store->commit().waitForFinished();
    }
};

// Keys are reused so that the file stays near 64 MiB whatever the value size.
uint32_t keySpace(int valueSize)
{
    return std::max<uint32_t>(16, uint32_t((64 << 20) / valueSize));
}

void Put(benchmark::State& state)
{
    const int size = int(state.range(0));
    Fixture f;
    const QByteArray value = randomValue(size, 1);
    const uint32_t space = keySpace(size);
    uint32_t i = 0;
    for (auto _ : state)
        f.store->put(key(i++ % space), value, true);
    f.store->commit().waitForFinished();
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * (size + 32));
}
BENCHMARK(Put)->Arg(100)->Arg(4 << 10)->Arg(64 << 10)->Arg(1 << 20)->MinTime(0.3)->UseRealTime()->Unit(benchmark::kMicrosecond);

void Get(benchmark::State& state)
{
    const int size = int(state.range(0));
    Fixture f;
    const uint32_t space = std::min<uint32_t>(keySpace(size), 20000);
    f.fill(space, size);
    std::mt19937 random(3);
    for (auto _ : state)
        benchmark::DoNotOptimize(f.store->get(key(random() % space)).result());
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * (size + 32));
}
BENCHMARK(Get)->Arg(100)->Arg(4 << 10)->Arg(64 << 10)->Arg(1 << 20)->MinTime(0.3)->UseRealTime()->Unit(benchmark::kMicrosecond);

// One commit after the given number of 100-byte puts: the latency a writer
// sees when it makes its writes durable.
void Commit(benchmark::State& state)
{
    const int puts = int(state.range(0));
    Fixture f;
    f.fill(1000, 100);
    const QByteArray value = randomValue(100, 2);
    uint32_t i = 0;
    for (auto _ : state) {
        for (int j = 0; j < puts; ++j)
            f.store->put(key(i++ % 100000), value, true);
        f.store->commit().waitForFinished();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(Commit)->Arg(1)->Arg(100)->Arg(1000)->MinTime(0.3)->UseRealTime()->Unit(benchmark::kMillisecond);

// Walks all 20000 keys in pages of the given size.
void NextKeysPaging(benchmark::State& state)
{
    const unsigned long page = (unsigned long)state.range(0);
    Fixture f;
    f.fill(20000, 100);
    for (auto _ : state) {
        QByteArray last;
        int seen = 0;
        for (;;) {
            const List<QByteArray> keys = f.store->nextKeys(last, page).result();
            if (keys.isEmpty())
                break;
            seen += keys.size();
            last = keys.last();
        }
        if (seen != 20000)
            state.SkipWithError("paging lost keys");
    }
    state.SetItemsProcessed(state.iterations() * 20000);
}
BENCHMARK(NextKeysPaging)->Arg(100)->Arg(1000)->MinTime(0.3)->UseRealTime()->Unit(benchmark::kMillisecond);

// Yields every other key of the store, in order.
class HalfOfTheKeys : public AsyncStore::IteratorInterface {
public:
    explicit HalfOfTheKeys(uint32_t count) : _count(count) {}

    List<QByteArray> nextKeys(int count) override
    {
        List<QByteArray> batch;
        while (batch.size() < count && _next < _count) {
            batch.append(key(_next));
            _next += 2;
        }
        return batch;
    }
    void reset() override { _next = 0; }

private:
    uint32_t _count;
    uint32_t _next = 0;
};

// A clean that keeps half of 4096 values of 4 KiB (16 MiB of data, 8 MiB
// copied); the rate is counted over the data the store held before.
void Clean(benchmark::State& state)
{
    const uint32_t count = 4096;
    const int size = 4 << 10;
    for (auto _ : state) {
        state.PauseTiming();
        Fixture f;
        f.fill(count, size);
        state.ResumeTiming();
        f.store->clean(std::make_shared<HalfOfTheKeys>(count)).waitForFinished();
        state.PauseTiming();
        if (f.store->keyCount().result() != count / 2)
            state.SkipWithError("the clean kept the wrong keys");
        f.store.reset();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * int64_t(count) * (size + 32));
}
BENCHMARK(Clean)->Iterations(4)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- Look-ups among large values

constexpr uint32_t largeCount = 2000;
constexpr int largeSize = 100 * 1000;

enum Layout { FirstLayout = 0, KeysApart = 1, RowidAnchor = 2 };

const char* layoutName(int layout)
{
    static const char* names[] = {"first layout (values in the key's record)", "keys apart (the store)",
                                  "anchor: rowid table + index on k"};
    return names[layout];
}

// Random 32-byte keys, as the content's hashes are.
QByteArray largeKey(uint32_t i)
{
    std::mt19937_64 random(i * 0x9e3779b97f4a7c15ull + 1);
    QByteArray k(32, '\0');
    for (int j = 0; j < 32; j += 8) {
        const uint64_t word = random();
        memcpy(k.data() + j, &word, 8);
    }
    return k;
}

bool exec(sqlite3* db, const char* sql)
{
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

void syncFile(const QString& path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// The three files, made once per run with the same entries in the same
// (shuffled) order: the first layout and the anchor directly with SQLite, the
// store through ForestStore.
struct LargeFiles {
    QTemporaryDir dir;
    QString paths[3];
    bool ok = true;

    LargeFiles()
    {
        QByteArray value = randomValue(largeSize, 11);
        std::vector<uint32_t> order(largeCount);
        std::iota(order.begin(), order.end(), 0u);
        std::shuffle(order.begin(), order.end(), std::mt19937(5));
        const char* schemas[] = {
            "CREATE TABLE kv(k BLOB PRIMARY KEY, v BLOB NOT NULL) WITHOUT ROWID",
            nullptr,
            "CREATE TABLE t(k BLOB NOT NULL UNIQUE, v BLOB NOT NULL)",
        };
        const char* inserts[] = {"INSERT INTO kv(k, v) VALUES(?, ?)", nullptr, "INSERT INTO t(k, v) VALUES(?, ?)"};
        for (int layout : {FirstLayout, RowidAnchor}) {
            paths[layout] = QDir(dir.path()).filePath(QString("layout%1").arg(layout));
            sqlite3* db = nullptr;
            sqlite3_stmt* insert = nullptr;
            ok = ok && sqlite3_open(paths[layout].toUtf8().constData(), &db) == SQLITE_OK &&
                 exec(db, "PRAGMA page_size=4096;PRAGMA application_id=1181897588;PRAGMA synchronous=OFF") &&
                 exec(db, schemas[layout]) && exec(db, "BEGIN") &&
                 sqlite3_prepare_v2(db, inserts[layout], -1, &insert, nullptr) == SQLITE_OK;
            for (uint32_t i : order) {
                if (!ok)
                    break;
                const QByteArray k = largeKey(i);
                memcpy(value.data(), &i, sizeof i);
                sqlite3_bind_blob(insert, 1, k.constData(), k.size(), SQLITE_STATIC);
                sqlite3_bind_blob(insert, 2, value.constData(), value.size(), SQLITE_STATIC);
                ok = sqlite3_step(insert) == SQLITE_DONE;
                sqlite3_reset(insert);
            }
            sqlite3_finalize(insert);
            ok = ok && exec(db, "COMMIT");
            sqlite3_close(db);
            syncFile(paths[layout]);
        }
        paths[KeysApart] = QDir(dir.path()).filePath("store");
        {
            ForestStore store(paths[KeysApart], nullptr);
            uint32_t n = 0;
            for (uint32_t i : order) {
                memcpy(value.data(), &i, sizeof i);
                store.put(largeKey(i), value, true);
                if (++n % 100 == 0)
                    store.commit().waitForFinished();
            }
            store.commit().waitForFinished();
        }
    }
};

LargeFiles& largeFiles()
{
    static LargeFiles files;
    return files;
}

// Drops the file's pages from the kernel's page cache.
void dropCache(const QString& path)
{
    syncFile(path);
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY);
    if (fd >= 0) {
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
    }
}

// A connection as the engine keeps one (exclusive lock, default page cache)
// with the look-up of a layout prepared: has() or get(). The store's own
// statements for the keys-apart file.
struct Lookup {
    sqlite3* db = nullptr;
    sqlite3_stmt* statement = nullptr;

    Lookup(int layout, bool get)
    {
        static const char* has[] = {"SELECT length(v) FROM kv WHERE k = ?", "SELECT n FROM keys WHERE k = ?",
                                    "SELECT rowid FROM t WHERE k = ?"};
        static const char* read[] = {"SELECT v FROM kv WHERE k = ?",
                                     "SELECT v FROM bodies WHERE id = (SELECT id FROM keys WHERE k = ?)",
                                     "SELECT v FROM t WHERE k = ?"};
        sqlite3_open_v2(largeFiles().paths[layout].toUtf8().constData(), &db, SQLITE_OPEN_READWRITE, nullptr);
        exec(db, "PRAGMA locking_mode=EXCLUSIVE");
        sqlite3_prepare_v2(db, get ? read[layout] : has[layout], -1, &statement, nullptr);
    }
    ~Lookup()
    {
        sqlite3_finalize(statement);
        sqlite3_close(db);
    }

    // The bytes found: the value's for get, 1 for has.
    int64_t run(const QByteArray& k)
    {
        sqlite3_bind_blob(statement, 1, k.constData(), k.size(), SQLITE_STATIC);
        int64_t found = 0;
        if (sqlite3_step(statement) == SQLITE_ROW)
            found = sqlite3_column_type(statement, 0) == SQLITE_BLOB ? sqlite3_column_bytes(statement, 0) : 1;
        sqlite3_reset(statement);
        return found;
    }
};

// Warm: random stored keys, one connection (or the store) open throughout,
// the file in the kernel's page cache after the first touches.
void LargeLookupWarm(benchmark::State& state, bool get)
{
    const int layout = int(state.range(0));
    if (!largeFiles().ok) {
        state.SkipWithError("could not make the files");
        return;
    }
    state.SetLabel(layoutName(layout));
    std::mt19937 random(3);
    int64_t bytes = 0;
    if (layout == KeysApart && !state.range(1)) {
        ForestStore store(largeFiles().paths[KeysApart], nullptr);
        for (auto _ : state) {
            const QByteArray k = largeKey(random() % largeCount);
            if (get)
                bytes += store.get(k).result().size();
            else if (!store.has(k).result())
                state.SkipWithError("a stored key is missing");
        }
    } else {
        Lookup lookup(layout, get);
        if (state.range(1))
            state.SetLabel("keys apart (the store's statement alone)");
        for (auto _ : state) {
            const int64_t found = lookup.run(largeKey(random() % largeCount));
            if (found == 0)
                state.SkipWithError("a stored key is missing");
            bytes += get ? found : 0;
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(bytes);
}

// Cold: before each look-up the connection is closed, the file's pages are
// dropped from the kernel's page cache and a new connection prepares the
// statement (which reads the schema); only the look-up is timed.
void LargeLookupCold(benchmark::State& state, bool get)
{
    const int layout = int(state.range(0));
    if (!largeFiles().ok) {
        state.SkipWithError("could not make the files");
        return;
    }
    state.SetLabel(layout == KeysApart ? "keys apart (the store's statement)" : layoutName(layout));
    std::mt19937 random(4);
    for (auto _ : state) {
        state.PauseTiming();
        dropCache(largeFiles().paths[layout]);
        auto lookup = std::make_unique<Lookup>(layout, get);
        const QByteArray k = largeKey(random() % largeCount);
        state.ResumeTiming();
        if (lookup->run(k) == 0)
            state.SkipWithError("a stored key is missing");
        state.PauseTiming();
        lookup.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations());
}

void LargeHas(benchmark::State& state) { LargeLookupWarm(state, false); }
void LargeGet(benchmark::State& state) { LargeLookupWarm(state, true); }
void LargeHasCold(benchmark::State& state) { LargeLookupCold(state, false); }
void LargeGetCold(benchmark::State& state) { LargeLookupCold(state, true); }
// Arguments: the layout, and for the keys-apart file whether to run the
// store's statement alone on a connection of its own (1) or the store (0).
BENCHMARK(LargeHas)->Args({0, 0})->Args({1, 0})->Args({1, 1})->Args({2, 0})->MinTime(0.5)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(LargeGet)->Args({0, 0})->Args({1, 0})->Args({1, 1})->Args({2, 0})->MinTime(0.5)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(LargeHasCold)->DenseRange(0, 2)->Iterations(60)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(LargeGetCold)->DenseRange(0, 2)->Iterations(60)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The move of the first-layout file (2000 values of 100 kB) when the store
// opens it: a copy of the file, then the open, timed.
void MoveFirstLayout(benchmark::State& state)
{
    if (!largeFiles().ok) {
        state.SkipWithError("could not make the files");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        QTemporaryDir dir;
        const QString path = QDir(dir.path()).filePath("forest");
        QFile::copy(largeFiles().paths[FirstLayout], path);
        syncFile(path);
        const double before = double(QFileInfo(path).size());
        state.ResumeTiming();
        auto store = std::make_unique<ForestStore>(path, nullptr);
        state.PauseTiming();
        if (store->keyCount().result() != largeCount)
            state.SkipWithError("the move lost keys");
        store.reset();
        // The file grows by about one batch of the move, not by its size.
        state.counters["MiB_before"] = before / (1 << 20);
        state.counters["MiB_after"] = double(QFileInfo(path).size()) / (1 << 20);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * int64_t(largeCount) * (largeSize + 32));
}
BENCHMARK(MoveFirstLayout)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace