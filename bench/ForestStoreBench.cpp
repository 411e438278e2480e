// The Forest store through its asynchronous interface, on a real file in a
// temporary directory: puts and gets per second with 32-byte keys, commit
// latency, paging with nextKeys, and the clean's throughput.
#include "Wemba/Serialization/Forest/ForestStore.h"

#include <benchmark/benchmark.h>

#include <QDir>
#include <QTemporaryDir>

#include <memory>
#include <random>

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

} // namespace
