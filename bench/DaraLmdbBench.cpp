// The Dara store against LMDB on one workload, in the same run on the same
// data: 32-byte random keys and values of 100 B, 4 KiB, 64 KiB and 1 MiB;
// puts of every key with a durable commit after every 1000 puts (and at the
// end), then gets of every key in shuffled order with a warm page cache.
// Each row reports puts and gets per second and the bytes the files take on
// disk (allocated blocks; "file_bytes" is their apparent size).
//
// Dara waits for the futures of the puts before each commit, so that a
// commit covers them; a get is a get(key).result(). LMDB runs with its
// default, durable flags: one write transaction per 1000 puts, and per get a
// renewed read transaction and a copy of the value into a QByteArray (what a
// store answering with owned bytes has to do).
#include "Wemba/Logging/Exception.h"
#include "Wemba/Serialization/Dara/Store.h"

#include <benchmark/benchmark.h>

#include <QDir>
#include <QDirIterator>
#include <QTemporaryDir>

#include <lmdb.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

// Runs one put, commit and get workload through Dara and through LMDB and reports rates and disk
// use side by side. dataFor supplies both engines with identical keys, values and get order, built
// once per value size. Each workload function opens a fresh store in a temporary directory, times
// the put phase and the get phase itself, and passes the two durations to report, which sets the
// iteration's manual time. The constant here sets the commit grouping for both engines, so
// changing it keeps them comparable.
constexpr int putsPerCommit = 1000;

struct Workload {
    int valueSize;
    int keyCount;
};

// Key counts fall as values grow, which bounds the data per run: 20000 values of 100 B are 2 MB,
// 120 values of 1 MiB are 120 MiB. With 120 keys no group of 1000 fills up, so only the commit at
// the end runs.
const Workload workloads[] = {{100, 20000}, {4096, 10000}, {65536, 1500}, {1 << 20, 120}};

// keys[i] belongs to values[i], and getOrder holds indices into both.
struct Data {
    std::vector<QByteArray> keys;
    std::vector<QByteArray> values;
    std::vector<std::size_t> getOrder;
};

// Fills eight bytes per random word and cuts the last word short: for size 100, twelve words cover
// 96 bytes and the thirteenth gives the last 4.
QByteArray randomBytes(std::mt19937_64& random, int size)
{
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; i += 8) {
        const std::uint64_t word = random();
        std::memcpy(bytes.data() + i, &word, std::size_t(std::min(8, size - i)));
    }
    return bytes;
}

// The same keys, values and get order for both engines.
const Data& dataFor(const Workload& workload)
{
    // Entries are found by value size alone, so two workloads of equal size would share the first
    // one's keys. Returned references stay valid because a std::map does not move its elements
    // when others are added.
    static std::map<int, Data> cache;
    Data& data = cache[workload.valueSize];
    if (!data.keys.empty())
        return data;
    // The seed depends only on the value size, so keys and values repeat from run to run.
    std::mt19937_64 random(std::uint64_t(workload.valueSize) * 7919 + 1);
    const QByteArray base = randomBytes(random, workload.valueSize);
    for (int i = 0; i < workload.keyCount; ++i) {
        data.keys.push_back(randomBytes(random, 32));
        // Values differ in their first bytes and share the rest.
        QByteArray value = base;
        const QByteArray head = randomBytes(random, std::min(32, workload.valueSize));
        // data() detaches value from base, with which it still shares its buffer, so base stays
        // unchanged for the next key.
        std::memcpy(value.data(), head.constData(), std::size_t(head.size()));
        data.values.push_back(value);
    }
    for (int i = 0; i < workload.keyCount; ++i)
        data.getOrder.push_back(std::size_t(i));
    std::shuffle(data.getOrder.begin(), data.getOrder.end(), random);
    return data;
}

struct DiskUse {
    double allocated = 0;
    double apparent = 0;
};

DiskUse diskUse(const QString& dir)
{
    DiskUse use;
    QDirIterator it(dir, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        struct stat status;
        if (::stat(QFile::encodeName(it.next()).constData(), &status) == 0) {
            // st_blocks counts units of 512 bytes whatever the file system's block size: 8 blocks
            // are 4096 bytes.
            use.allocated += double(status.st_blocks) * 512.0;
            use.apparent += double(status.st_size);
        }
    }
    return use;
}

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void report(benchmark::State& state, const Data& data, double putSeconds, double getSeconds, const DiskUse& use)
{
    const double count = double(data.keys.size());
    state.counters["puts_per_s"] = count / putSeconds;
    state.counters["gets_per_s"] = count / getSeconds;
    state.counters["disk_bytes"] = use.allocated;
    state.counters["file_bytes"] = use.apparent;
    // Required by UseManualTime. Only the two measured phases count, not opening, closing or
    // deleting the store.
    state.SetIterationTime(putSeconds + getSeconds);
}

void DaraWorkload(benchmark::State& state, Workload workload)
{
    const Data& data = dataFor(workload);
    for (auto _ : state) {
        QTemporaryDir dir;
        const QString path = QDir(dir.path()).filePath(QStringLiteral("store"));
        try {
            Dara::Store::initialize(path);
            auto store = std::make_unique<Dara::Store>(path);

            const Clock::time_point putStart = Clock::now();
            std::vector<QFuture<void>> pending;
            pending.reserve(putsPerCommit);
            const auto commit = [&] {
                for (auto& future : pending)
                    future.waitForFinished();
                pending.clear();
                store->commit().waitForFinished();
            };
            for (std::size_t i = 0; i < data.keys.size(); ++i) {
                pending.push_back(store->put(data.keys[i], data.values[i], true));
                if (pending.size() == putsPerCommit)
                    commit();
            }
            // Commits the rest, such as the last 500 of 1500 keys. After 20000 keys nothing is
            // pending and this is one more commit.
            commit();
            const double putSeconds = seconds(putStart);

            const Clock::time_point getStart = Clock::now();
            std::size_t wrong = 0;
            for (std::size_t i : data.getOrder) {
                // result() blocks, so gets run one at a time and the rate reflects the latency of
                // a single get.
                const QByteArray value = store->get(data.keys[i]).result();
                wrong += value.size() != data.values[i].size();
                benchmark::DoNotOptimize(value.constData());
            }
            const double getSeconds = seconds(getStart);
            if (wrong != 0) {
                state.SkipWithError("Dara returned values of the wrong size");
                return;
            }
            // The store is destroyed before its files are measured, and before dir removes them.
            store.reset();
            report(state, data, putSeconds, getSeconds, diskUse(path));
        } catch (const Exception& e) {
            state.SkipWithError(e.message().toStdString().c_str());
            return;
        }
    }
}

// Turns an LMDB return code into a bool. On failure it marks the run as failed with the call's
// name and LMDB's error text, and the caller returns.
bool lmdbOk(benchmark::State& state, int rc, const char* what)
{
    if (rc == MDB_SUCCESS)
        return true;
    state.SkipWithError((std::string(what) + ": " + mdb_strerror(rc)).c_str());
    return false;
}

void LmdbWorkload(benchmark::State& state, Workload workload)
{
    const Data& data = dataFor(workload);
    for (auto _ : state) {
        QTemporaryDir dir;
        const QByteArray path = QFile::encodeName(dir.path());
        MDB_env* env = nullptr;
        if (!lmdbOk(state, mdb_env_create(&env), "mdb_env_create"))
            return;
        // Closes the environment on every way out, also after a failed mdb_env_open, and before
        // dir is destroyed.
        const std::unique_ptr<MDB_env, void (*)(MDB_env*)> envGuard(env, mdb_env_close);
        // The map size is LMDB's upper limit for the database, here 16 GiB. The cast comes before
        // the shift because 16 << 30 does not fit an int.
        if (!lmdbOk(state, mdb_env_set_mapsize(env, std::size_t(16) << 30), "mdb_env_set_mapsize")
            || !lmdbOk(state, mdb_env_open(env, path.constData(), 0, 0644), "mdb_env_open"))
            return;
        MDB_dbi dbi = 0;
        {
            // The handle for the unnamed database can be used by later transactions only once the
            // transaction that opened it has committed.
            MDB_txn* txn = nullptr;
            if (!lmdbOk(state, mdb_txn_begin(env, nullptr, 0, &txn), "mdb_txn_begin")
                || !lmdbOk(state, mdb_dbi_open(txn, nullptr, 0, &dbi), "mdb_dbi_open")
                || !lmdbOk(state, mdb_txn_commit(txn), "mdb_txn_commit"))
                return;
        }

        const Clock::time_point putStart = Clock::now();
        MDB_txn* txn = nullptr;
        for (std::size_t i = 0; i < data.keys.size(); ++i) {
            // A null txn means that no write transaction is open, so the first put of each group
            // begins one.
            if (!txn && !lmdbOk(state, mdb_txn_begin(env, nullptr, 0, &txn), "mdb_txn_begin"))
                return;
            MDB_val key{std::size_t(data.keys[i].size()), const_cast<char*>(data.keys[i].constData())};
            MDB_val value{std::size_t(data.values[i].size()), const_cast<char*>(data.values[i].constData())};
            if (!lmdbOk(state, mdb_put(txn, dbi, &key, &value, 0), "mdb_put"))
                return;
            if ((i + 1) % putsPerCommit == 0) {
                const int rc = mdb_txn_commit(txn);
                // mdb_txn_commit frees the transaction even when it fails, so the pointer is
                // cleared before the result is checked.
                txn = nullptr;
                if (!lmdbOk(state, rc, "mdb_txn_commit"))
                    return;
            }
        }
        if (txn && !lmdbOk(state, mdb_txn_commit(txn), "mdb_txn_commit"))
            return;
        const double putSeconds = seconds(putStart);

        const Clock::time_point getStart = Clock::now();
        MDB_txn* reader = nullptr;
        if (!lmdbOk(state, mdb_txn_begin(env, nullptr, MDB_RDONLY, &reader), "mdb_txn_begin"))
            return;
        // mdb_txn_renew accepts only a reset transaction. Resetting keeps the handle, so each get
        // avoids a full begin.
        mdb_txn_reset(reader);
        std::size_t wrong = 0;
        for (std::size_t i : data.getOrder) {
            mdb_txn_renew(reader);
            MDB_val key{std::size_t(data.keys[i].size()), const_cast<char*>(data.keys[i].constData())};
            MDB_val value{0, nullptr};
            QByteArray copy;
            // The value points into LMDB's map and is valid only while the transaction is, so it
            // is copied before the reset. A missing key leaves copy empty and counts as wrong.
            if (mdb_get(reader, dbi, &key, &value) == MDB_SUCCESS)
                copy = QByteArray(static_cast<const char*>(value.mv_data), int(value.mv_size));
            mdb_txn_reset(reader);
            wrong += copy.size() != data.values[i].size();
            benchmark::DoNotOptimize(copy.constData());
        }
        const double getSeconds = seconds(getStart);
        mdb_txn_abort(reader);
        if (wrong != 0) {
            state.SkipWithError("LMDB returned values of the wrong size");
            return;
        }
        report(state, data, putSeconds, getSeconds, diskUse(dir.path()));
    }
}

// Dara and LMDB take turns at each value size, three repetitions each.
const bool registered = [] {
    for (const Workload& workload : workloads) {
        const std::string size = std::to_string(workload.valueSize);
        // One iteration is already the whole workload.
        benchmark::RegisterBenchmark(("Workload/Dara/" + size).c_str(), DaraWorkload, workload)
            ->Iterations(1)
            ->Repetitions(3)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("Workload/Lmdb/" + size).c_str(), LmdbWorkload, workload)
            ->Iterations(1)
            ->Repetitions(3)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    return true;
}();

} // namespace
