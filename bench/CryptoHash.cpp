// Keccak-256 throughput on one core, parallel Keccak-256 scaling, the keyed
// sponge hash and BLAKE2b, each next to its anchor in the same run:
// - Keccak256 against OpenSSL's EVP SHA3-256 (the same permutation) on the same data;
// - KeyedHash against the same computation on a plain stack state;
// - ParallelKeccak256Pool on one pool thread against the serial Keccak256 of
//   64 MiB, and on eight against OpenSSL's SHA3-256 on eight threads at once
//   (the in-process form of `openssl speed -multi 8 -evp sha3-256`).
#include "Wemba/Cryptography/Cryptography.h"
#include "Wemba/Cryptography/Hash.h"
#include "Wemba/Cryptography/KeccakF1600.h"
#include "Wemba/Cryptography/KeccakLanes.h"
#include "Wemba/Cryptography/SecureByteArray.h"
#include "Wemba/Cryptography/Sponge.h"

#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <QCryptographicHash>
#include <QThreadPool>

#include <cstring>
#include <thread>
#include <vector>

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
BENCHMARK(Keccak256)->Arg(64)->Arg(4096)->Arg(1 << 20)->Arg(64 << 20);

void OpenSslSha3_256(benchmark::State& state)
{
    const QByteArray data = input(state.range(0));
    unsigned char digest[32];
    unsigned int length = 0;
    for (auto _ : state) {
        EVP_Digest(data.constData(), static_cast<size_t>(data.size()), digest, &length, EVP_sha3_256(), nullptr);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(OpenSslSha3_256)->Arg(64)->Arg(4096)->Arg(1 << 20);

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
    const uint64_t changes = SecureByteArray::protectionChanges();
    for (auto _ : state)
        benchmark::DoNotOptimize(hash.hash(data));
    state.SetBytesProcessed(state.iterations() * state.range(0));
    state.counters["mprotect"] = benchmark::Counter(double(SecureByteArray::protectionChanges() - changes),
                                                    benchmark::Counter::kAvgIterations);
}
BENCHMARK(KeyedHash)->Arg(32)->Arg(4096);

// The keyed hash's computation, Keccak[r = 1088, c = 512] of salt || data with
// 32 output bytes, on a plain stack state: the limit of the keyed hash.
void KeyedHashStackState(benchmark::State& state)
{
    const QByteArray salt(32, 's');
    const QByteArray data = input(state.range(0));
    for (auto _ : state) {
        unsigned char state200[KeccakF1600::stateBytes] = {};
        unsigned char block[KeccakF1600::rateBytes];
        const QByteArray message = salt + data;
        const auto* bytes = reinterpret_cast<const unsigned char*>(message.constData());
        size_t n = static_cast<size_t>(message.size());
        const size_t blocks = n / sizeof block;
        KeccakF1600::absorbBlocks(state200, bytes, blocks);
        n -= blocks * sizeof block;
        std::memset(block, 0, sizeof block);
        std::memcpy(block, bytes + blocks * sizeof block, n);
        block[n] ^= 0x01;
        block[sizeof block - 1] ^= 0x80;
        KeccakF1600::absorbBlocks(state200, block, 1);
        benchmark::DoNotOptimize(QByteArray(reinterpret_cast<const char*>(state200), 32));
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(KeyedHashStackState)->Arg(32)->Arg(4096);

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

namespace {
// 64 MiB on a pool limited to the given number of threads; the caller works too.
void ParallelKeccak256Pool(benchmark::State& state)
{
    static const QByteArray data = input(64 << 20);
    QThreadPool* pool = QThreadPool::globalInstance();
    const int previous = pool->maxThreadCount();
    pool->setMaxThreadCount(static_cast<int>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(Hash::parallelKeccak_256(data));
    pool->setMaxThreadCount(previous);
    state.SetBytesProcessed(state.iterations() * data.size());
    state.counters["lanes"] = KeccakLanes::width();
}
BENCHMARK(ParallelKeccak256Pool)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

// OpenSSL's SHA3-256 on as many threads at once, each hashing its share of
// the same 64 MiB in 16 KiB calls, as `openssl speed -multi N` runs one
// stream per process.
void OpenSslSha3_256Threads(benchmark::State& state)
{
    static const QByteArray data = input(64 << 20);
    const int threads = static_cast<int>(state.range(0));
    const size_t share = static_cast<size_t>(data.size()) / static_cast<size_t>(threads);
    for (auto _ : state) {
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([share, t] {
                const char* bytes = data.constData() + share * static_cast<size_t>(t);
                unsigned char digest[32];
                unsigned int length = 0;
                for (size_t offset = 0; offset < share; offset += 16384) {
                    EVP_Digest(bytes + offset, std::min<size_t>(16384, share - offset), digest, &length,
                               EVP_sha3_256(), nullptr);
                    benchmark::DoNotOptimize(digest);
                }
            });
        }
        for (std::thread& worker : workers)
            worker.join();
    }
    state.SetBytesProcessed(state.iterations() * data.size());
}
BENCHMARK(OpenSslSha3_256Threads)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);
} // namespace
