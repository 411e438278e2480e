// Key-cache answers and insertions per second, each next to its anchor in the
// same run: a bitmap of the same size behind a std::mutex, tested and set at
// the same positions (the bare cost of the structure).
// - KeyCacheHasKey / MutexBitmapTest: look-ups of 4096 random 32-byte keys in
//   a cache holding 100000 keys;
// - KeyCacheAddKey / MutexBitmapSet: insertions of the same keys, again and
//   again (after the first round every bit is already set, as for a store that
//   writes keys it holds).
#include "Wemba/Cryptography/Cryptography.h"
#include "Wemba/Serialization/KeyCache.h"

#include <benchmark/benchmark.h>

#include <sodium.h>

#include <mutex>
#include <vector>

namespace {

const bool initialised = [] {
    Cryptography::init();
    return true;
}();

const std::vector<QByteArray>& keys()
{
    static const std::vector<QByteArray> made = [] {
        std::vector<QByteArray> out;
        for (int i = 0; i < 4096; ++i) {
            QByteArray key(32, Qt::Uninitialized);
            randombytes_buf(key.data(), size_t(key.size()));
            out.push_back(key);
        }
        return out;
    }();
    return made;
}

unsigned long positionOf(const QByteArray& key, int* bit)
{
    const auto k0 = ulong(uchar(key[0])), k1 = ulong(uchar(key[1])), k2 = ulong(uchar(key[2]));
    *bit = int((k2 >> 4) & 7);
    return (k0 << 12) | (k1 << 4) | (k2 & 0x0F);
}

class MutexBitmap {
public:
    bool test(const QByteArray& key) const
    {
        int bit = 0;
        const unsigned long byte = positionOf(key, &bit);
        std::lock_guard<std::mutex> lock(_mutex);
        return (_bits[byte] >> bit) & 1;
    }
    void set(const QByteArray& key)
    {
        int bit = 0;
        const unsigned long byte = positionOf(key, &bit);
        std::lock_guard<std::mutex> lock(_mutex);
        _bits[byte] = uchar(_bits[byte] | (1 << bit));
    }

private:
    mutable std::mutex _mutex;
    std::vector<unsigned char> _bits = std::vector<unsigned char>(KeyCache::bitmapSize, 0);
};

void KeyCacheHasKey(benchmark::State& state)
{
    KeyCache cache;
    for (int i = 0; i < 100000; ++i)
        cache.addKey(QByteArray::number(i * 7919).rightJustified(3, '0'));
    size_t i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(cache.hasKey(keys()[i++ & 4095]));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(KeyCacheHasKey);

void MutexBitmapTest(benchmark::State& state)
{
    MutexBitmap bitmap;
    for (int i = 0; i < 100000; ++i)
        bitmap.set(QByteArray::number(i * 7919).rightJustified(3, '0'));
    size_t i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(bitmap.test(keys()[i++ & 4095]));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(MutexBitmapTest);

void KeyCacheAddKey(benchmark::State& state)
{
    KeyCache cache;
    size_t i = 0;
    for (auto _ : state)
        cache.addKey(keys()[i++ & 4095]);
    benchmark::DoNotOptimize(cache.bitCount());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(KeyCacheAddKey);

void MutexBitmapSet(benchmark::State& state)
{
    MutexBitmap bitmap;
    size_t i = 0;
    for (auto _ : state)
        bitmap.set(keys()[i++ & 4095]);
    benchmark::DoNotOptimize(bitmap.test(keys()[0]));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(MutexBitmapSet);

} // namespace
