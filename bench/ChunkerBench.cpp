// Rolling-hash boundary search: one search over a maximal chunk of the large
// preset and the cutting of a whole stream, on the calling thread alone and
// spread over 1, 2, 4 and all hardware threads, against memcpy of the same
// bytes. Also the small preset and the merkle metadata unit.
#include "Wemba/Serialization/RollingHashChunker.h"

#include <benchmark/benchmark.h>

#include <QByteArray>

#include <cstring>
#include <random>

namespace {

QByteArray randomBytes(int64_t size)
{
    std::mt19937_64 generator(20280101);
    QByteArray bytes(int(size), Qt::Uninitialized);
    for (int i = 0; i + 8 <= bytes.size(); i += 8) {
        const uint64_t value = generator();
        std::memcpy(bytes.data() + i, &value, 8);
    }
    return bytes;
}

const unsigned char* bytesOf(const QByteArray& data)
{
    return reinterpret_cast<const unsigned char*>(data.constData());
}

const RollingHashChunker& large()
{
    static const RollingHashChunker chunker({{0, {262144, 2097152}}}, 1);
    return chunker;
}

// Argument: 0 for the single-threaded search, else the thread count (-1: all).
unsigned int threadsOf(int64_t argument)
{
    return argument < 0 ? RollingHashChunker::threadCount() : unsigned(argument);
}

uint64_t search(const RollingHashChunker& chunker, int64_t argument, const unsigned char* data, uint64_t length)
{
    if (argument == 0)
        return chunker.chunkEndSingle(0, data, length);
    return chunker.chunkEndParallel(0, data, length, threadsOf(argument));
}

void setThreads(benchmark::State& state)
{
    state.counters["threads"] = state.range(0) == 0 ? 0 : threadsOf(state.range(0));
}

// One boundary search over a maximal large chunk (2 MiB of data, 1.75 MiB of
// candidates).
void LargeChunkSearch(benchmark::State& state)
{
    const QByteArray data = randomBytes(2097152);
    for (auto _ : state)
        benchmark::DoNotOptimize(search(large(), state.range(0), bytesOf(data), uint64_t(data.size())));
    state.SetBytesProcessed(state.iterations() * data.size());
    setThreads(state);
}
BENCHMARK(LargeChunkSearch)->Arg(0)->Arg(1)->Arg(2)->Arg(4)->Arg(-1)->UseRealTime()->Unit(benchmark::kMicrosecond);

void LargeChunkMemcpy(benchmark::State& state)
{
    const QByteArray data = randomBytes(2097152);
    QByteArray copy(data.size(), '\0');
    for (auto _ : state) {
        std::memcpy(copy.data(), data.constData(), size_t(data.size()));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * data.size());
}
BENCHMARK(LargeChunkMemcpy)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Cutting 64 MiB into large chunks, one search after the other.
void LargeStreamChunking(benchmark::State& state)
{
    const QByteArray data = randomBytes(64 << 20);
    const uint64_t size = uint64_t(data.size());
    int64_t chunks = 0;
    for (auto _ : state) {
        for (uint64_t offset = 0; offset < size; ++chunks)
            offset += search(large(), state.range(0), bytesOf(data) + offset, size - offset);
    }
    state.SetBytesProcessed(state.iterations() * data.size());
    state.counters["chunks"] = benchmark::Counter(double(chunks), benchmark::Counter::kAvgIterations);
    setThreads(state);
}
BENCHMARK(LargeStreamChunking)->Arg(0)->Arg(1)->Arg(2)->Arg(4)->Arg(-1)->UseRealTime()->Unit(benchmark::kMillisecond);

void LargeStreamMemcpy(benchmark::State& state)
{
    const QByteArray data = randomBytes(64 << 20);
    QByteArray copy(data.size(), '\0');
    for (auto _ : state) {
        std::memcpy(copy.data(), data.constData(), size_t(data.size()));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * data.size());
}
BENCHMARK(LargeStreamMemcpy)->UseRealTime()->Unit(benchmark::kMillisecond);

// One search over a maximal chunk of the small preset (unit 1, argument 1)
// and of the merkle metadata chunker (unit 76, argument 76); both stay on the
// calling thread.
void SmallChunkSearch(benchmark::State& state)
{
    const bool metadata = state.range(0) == 76;
    const RollingHashChunker chunker({{0, metadata ? std::make_pair(4104ull, 32832ull) : std::make_pair(4096ull, 32768ull)}},
                                     metadata ? 76 : 1);
    const QByteArray data = randomBytes(metadata ? 32832 : 32768);
    for (auto _ : state)
        benchmark::DoNotOptimize(chunker.chunkEnd(0, bytesOf(data), uint64_t(data.size())));
    state.SetBytesProcessed(state.iterations() * data.size());
}
BENCHMARK(SmallChunkSearch)->Arg(1)->Arg(76);

void SmallChunkMemcpy(benchmark::State& state)
{
    const QByteArray data = randomBytes(32768);
    QByteArray copy(data.size(), '\0');
    for (auto _ : state) {
        std::memcpy(copy.data(), data.constData(), size_t(data.size()));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * data.size());
}
BENCHMARK(SmallChunkMemcpy);

} // namespace
