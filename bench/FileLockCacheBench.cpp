// The file-lock cache: one firing of its clock over 10^5 cached locks (the
// whole table is scanned for locks ending within 241 s; some hundreds are
// reported), and update per second (a lock added, then released, beside
// 10^4 held ones). The anchors run the same work on a plain std::map of the
// same keys: a scan for the same window, and insert/erase of the same keys.
// Time is held still by hand, so no firing happens by itself.
#include "Pylvan/FileLock/Cache.h"
#include "Wemba/Cryptography/PrivateKey.h"
#include "tests/Pylvan/Realm/Support/ManualRealmClock.h"

#include <benchmark/benchmark.h>

#include <sodium.h>

#include <map>
#include <tuple>
#include <vector>

namespace {

using Key = std::tuple<PeerKey, QByteArray, QString>;

// count locks: 100 devices, 16 projects, paths in between; the i-th ends i
// seconds after now + 1 s, so a firing at now reports about 240 of them.
std::vector<FileLock::Lock> makeLocks(const ManualRealmClock& clock, int count, int firstSecond = 1)
{
    std::vector<PeerKey> peers;
    for (int i = 0; i < 100; ++i)
        peers.push_back(PrivateKey::random().publicKey());
    std::vector<FileLock::Lock> locks;
    locks.reserve(std::size_t(count));
    for (int i = 0; i < count; ++i) {
        locks.emplace_back(peers[std::size_t(i % 100)], QByteArray(16, char('a' + (i / 100) % 16)),
                           QStringLiteral("Projects/Shared/Folder %1/document-%2.txt").arg(i % 37).arg(i),
                           clock.now().addSecs(firstSecond + i), FileLock::State::Locked, clock);
    }
    return locks;
}

Key keyOf(const FileLock::Lock& lock)
{
    return Key(lock.peer(), lock.projectUuid(), lock.path());
}

void FileLockCacheExpiryFiring(benchmark::State& state)
{
    if (sodium_init() < 0)
        state.SkipWithError("libsodium did not start");
    ManualRealmClock clock;
    const int count = int(state.range(0));
    FileLock::Cache cache(nullptr, clock, count);
    for (const FileLock::Lock& lock : makeLocks(clock, count))
        cache.update(lock);
    int reported = 0;
    QObject::connect(&cache, &FileLock::Cache::lockAboutToExpire, [&](const FileLock::Lock&) { ++reported; });
    QObject::connect(&cache, &FileLock::Cache::lockExpired, [&](const FileLock::Lock&) { ++reported; });
    for (auto _ : state)
        cache.timerExpired();
    state.counters["reported"] = double(reported) / double(state.iterations());
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(FileLockCacheExpiryFiring)->Arg(100000)->Unit(benchmark::kMillisecond);

void StdMapWindowScan(benchmark::State& state)
{
    if (sodium_init() < 0)
        state.SkipWithError("libsodium did not start");
    ManualRealmClock clock;
    const int count = int(state.range(0));
    std::map<Key, QDateTime> table;
    for (const FileLock::Lock& lock : makeLocks(clock, count))
        table.emplace(keyOf(lock), lock.expiration());
    std::size_t reported = 0;
    for (auto _ : state) {
        const QDateTime t = clock.now().addSecs(1);
        const QDateTime limit = t.addSecs(240);
        std::vector<std::pair<Key, QDateTime>> window;
        for (const auto& entry : table) {
            if (entry.second <= limit)
                window.emplace_back(entry.first, entry.second);
        }
        reported += window.size();
        benchmark::DoNotOptimize(window.data());
    }
    state.counters["reported"] = double(reported) / double(state.iterations());
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(StdMapWindowScan)->Arg(100000)->Unit(benchmark::kMillisecond);

// 10^4 held locks; each iteration adds one of another 10^4 and releases it.
void FileLockCacheUpdate(benchmark::State& state)
{
    if (sodium_init() < 0)
        state.SkipWithError("libsodium did not start");
    ManualRealmClock clock;
    constexpr int held = 10000;
    FileLock::Cache cache(nullptr, clock, 2 * held);
    for (const FileLock::Lock& lock : makeLocks(clock, held, 3600))
        cache.update(lock);
    std::vector<FileLock::Lock> added = makeLocks(clock, held, 7200);
    std::vector<FileLock::Lock> released = added;
    for (FileLock::Lock& lock : released)
        lock.setState(FileLock::State::Released);
    std::size_t i = 0;
    for (auto _ : state) {
        if (cache.update(added[i]) != FileLock::Cache::Added || cache.update(released[i]) != FileLock::Cache::Removed)
            state.SkipWithError("update did not add and remove");
        i = (i + 1) % added.size();
    }
    state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(FileLockCacheUpdate);

void StdMapInsertErase(benchmark::State& state)
{
    if (sodium_init() < 0)
        state.SkipWithError("libsodium did not start");
    ManualRealmClock clock;
    constexpr int held = 10000;
    std::map<Key, QDateTime> table;
    for (const FileLock::Lock& lock : makeLocks(clock, held, 3600))
        table.emplace(keyOf(lock), lock.expiration());
    const std::vector<FileLock::Lock> added = makeLocks(clock, held, 7200);
    std::vector<Key> keys;
    for (const FileLock::Lock& lock : added)
        keys.push_back(keyOf(lock));
    std::size_t i = 0;
    for (auto _ : state) {
        if (!table.emplace(keys[i], added[i].expiration()).second || table.erase(keys[i]) != 1)
            state.SkipWithError("the map did not insert and erase");
        i = (i + 1) % keys.size();
    }
    state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(StdMapInsertErase);

} // namespace
