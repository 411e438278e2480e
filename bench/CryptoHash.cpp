// Keccak-256 throughput on one core, parallel Keccak-256 scaling, the keyed
// sponge hash and BLAKE2b.
#include "Wemba/Cryptography/Cryptography.h"
#include "Wemba/Cryptography/Hash.h"
#include "Wemba/Cryptography/KeccakF1600.h"
#include "Wemba/Cryptography/Sponge.h"

#include <benchmark/benchmark.h>

#include <QCryptographicHash>
#include <QThreadPool>

namespace {
QByteArray input(int64_t n)
{
    QByteArray bytes(static_cast<int>(n), Qt::Uninitialized);
    for (int i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i * 131);
    return bytes;
}

const bool initialised = [] {
    Cryptography::init();
    return true;
}();

void KeccakPermutation(benchmark::State& state)
{
    unsigned char s[200] = {};
    const bool allRounds = state.range(0) == 24;
    for (auto _ : state) {
        KeccakF1600::keccup(s, allRounds);
        benchmark::DoNotOptimize(s);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(KeccakPermutation)->Arg(24)->Arg(12);

void Keccak256(benchmark::State& state)
{
    const QByteArray data = input(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(Hash::keccak_256(data.constData(), static_cast<size_t>(data.size())));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(Keccak256)->Arg(64)->Arg(4096)->Arg(1 << 20);

void Keccak256Sponge(benchmark::State& state)
{
    const QByteArray data = input(state.range(0));
    for (auto _ : state) {
        Sponge sponge(QByteArray(), true);
        sponge.absorb(data);
        benchmark::DoNotOptimize(sponge.squeeze(32));
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(Keccak256Sponge)->Arg(64)->Arg(4096)->Arg(1 << 20);

void ParallelKeccak256(benchmark::State& state)
{
    const QByteArray data = input(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(Hash::parallelKeccak_256(data));
    state.SetBytesProcessed(state.iterations() * state.range(0));
    state.counters["poolThreads"] = QThreadPool::globalInstance()->maxThreadCount();
}
BENCHMARK(ParallelKeccak256)
    ->Arg(64 << 10)
    ->Arg(256 << 10)
    ->Arg(1 << 20)
    ->Arg(4 << 20)
    ->Arg(16 << 20)
    ->Arg(64 << 20)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

void KeyedHash(benchmark::State& state)
{
    const Hash hash(QByteArray(32, 's'), 32, true);
    const QByteArray data = input(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(hash.hash(data));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(KeyedHash)->Arg(32)->Arg(4096);

void Blake2b(benchmark::State& state)
{
    const QByteArray data = input(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(Hash::blake2b(data));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(Blake2b)->Arg(4096)->Arg(1 << 20);
} // namespace

namespace {
void Keccak256QCryptographicHash(benchmark::State& state)
{
    const QByteArray data = input(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(QCryptographicHash::hash(data, QCryptographicHash::Keccak_256));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(Keccak256QCryptographicHash)->Arg(64)->Arg(4096)->Arg(1 << 20);
} // namespace

namespace {
// 16 MiB with the global pool limited to 1, 2, 4 and 8 threads (the caller
// also runs segments that no pool thread has started).
void ParallelKeccak256Threads(benchmark::State& state)
{
    const QByteArray data = input(16 << 20);
    QThreadPool* pool = QThreadPool::globalInstance();
    const int previous = pool->maxThreadCount();
    pool->setMaxThreadCount(static_cast<int>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(Hash::parallelKeccak_256(data));
    pool->setMaxThreadCount(previous);
    state.SetBytesProcessed(state.iterations() * data.size());
}
BENCHMARK(ParallelKeccak256Threads)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);
} // namespace
