// Set summaries on the same random 64-bit keys: building an invertible Bloom
// filter over 10^6 keys and peeling the difference of two such filters for
// expected differences of 10, 1000 and 8333; building a difference
// estimator; Bloom filter tests per second. The anchors run on the same data:
// sorting the 10^6 keys (what a full listing of them needs) and the symmetric
// difference of two sorted lists for the filters, and QSet look-ups for the
// Bloom filter. The reconciliation counters give the bytes the summaries
// exchange (estimator, then a filter sized by the estimate, or the listing
// when the estimate is too large or the filter does not peel) for N = 10^4 and
// 10^5 keys and d = 1, 100 and 10^4 differences, against the 32 N bytes of a
// full listing.
#include "Wemba/Logging/Log.h"
#include "Wemba/Serialization/BloomFilter.h"
#include "Wemba/Serialization/InvertibleBloomFilter.h"
#include "Wemba/Serialization/SetDifferenceEstimator.h"

#include <benchmark/benchmark.h>

#include <QSet>

#include <algorithm>
#include <iterator>
#include <random>
#include <vector>

namespace {

constexpr int setSize = 1000000;

const std::vector<uint64_t>& sharedKeys()
{
    static const std::vector<uint64_t> keys = [] {
        std::mt19937_64 random(1);
        std::vector<uint64_t> result(setSize);
        for (uint64_t& key : result)
            key = random();
        return result;
    }();
    return keys;
}

// Two sets over the shared keys that differ by `difference` keys, half only on
// each side.
struct Sides {
    std::vector<uint64_t> left;
    std::vector<uint64_t> right;
};

Sides sides(int difference, int size = setSize)
{
    const std::vector<uint64_t>& keys = sharedKeys();
    Sides result;
    result.left.assign(keys.begin(), keys.begin() + size);
    result.right = result.left;
    std::mt19937_64 random(uint64_t(difference) * 7919 + uint64_t(size));
    const int removed = (difference + 1) / 2;
    result.right.erase(result.right.begin(), result.right.begin() + removed);
    for (int i = removed; i < difference; ++i)
        result.right.push_back(random());
    return result;
}

InvertibleBloomFilter filterOver(unsigned int expected, const std::vector<uint64_t>& keys)
{
    InvertibleBloomFilter filter(expected);
    for (uint64_t key : keys)
        filter.insert(key);
    return filter;
}

void IbfBuild(benchmark::State& state)
{
    const std::vector<uint64_t>& keys = sharedKeys();
    for (auto _ : state) {
        InvertibleBloomFilter filter = filterOver(unsigned(state.range(0)), keys);
        benchmark::DoNotOptimize(filter);
    }
    state.SetItemsProcessed(state.iterations() * int64_t(keys.size()));
}
BENCHMARK(IbfBuild)->Arg(10)->Arg(1000)->Arg(8333)->Unit(benchmark::kMillisecond);

// The counters say what the last peel gave: "decoded" whether it came out
// whole (a filter sized for exactly d keys fails on rare key sets, when keys
// share all their buckets), "keys" the keys it listed, "correct" those that
// belong to the difference on the side it named, against "expected" = d.
void IbfSubtractAndPeel(benchmark::State& state)
{
    const Sides data = sides(int(state.range(0)));
    const InvertibleBloomFilter left = filterOver(unsigned(state.range(0)), data.left);
    const InvertibleBloomFilter right = filterOver(unsigned(state.range(0)), data.right);
    QList<uint64_t> positives, negatives;
    bool decoded = false;
    for (auto _ : state) {
        InvertibleBloomFilter difference = left;
        decoded = difference.subtract(right) && difference.invertInPlace(&positives, &negatives);
    }
    const QSet<uint64_t> leftOnly = [&] {
        const QSet<uint64_t> rightKeys(data.right.begin(), data.right.end());
        QSet<uint64_t> result;
        for (uint64_t key : data.left)
            if (!rightKeys.contains(key))
                result.insert(key);
        return result;
    }();
    const QSet<uint64_t> rightOnly = [&] {
        const QSet<uint64_t> leftKeys(data.left.begin(), data.left.end());
        QSet<uint64_t> result;
        for (uint64_t key : data.right)
            if (!leftKeys.contains(key))
                result.insert(key);
        return result;
    }();
    int correct = 0;
    for (uint64_t key : qAsConst(positives))
        correct += leftOnly.contains(key) ? 1 : 0;
    for (uint64_t key : qAsConst(negatives))
        correct += rightOnly.contains(key) ? 1 : 0;
    state.counters["decoded"] = decoded ? 1 : 0;
    state.counters["keys"] = double(positives.size() + negatives.size());
    state.counters["correct"] = correct;
    state.counters["expected"] = double(leftOnly.size() + rightOnly.size());
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(IbfSubtractAndPeel)->Arg(10)->Arg(1000)->Arg(8333)->Unit(benchmark::kMicrosecond);

// Anchor: sorting the 10^6 keys, the least a full listing costs.
void AnchorSortKeys(benchmark::State& state)
{
    const std::vector<uint64_t>& keys = sharedKeys();
    for (auto _ : state) {
        std::vector<uint64_t> copy = keys;
        std::sort(copy.begin(), copy.end());
        benchmark::DoNotOptimize(copy.data());
    }
    state.SetItemsProcessed(state.iterations() * int64_t(keys.size()));
}
BENCHMARK(AnchorSortKeys)->Unit(benchmark::kMillisecond);

// Anchor: the symmetric difference of two sorted listings of 10^6 keys.
void AnchorSortedDifference(benchmark::State& state)
{
    Sides data = sides(int(state.range(0)));
    std::sort(data.left.begin(), data.left.end());
    std::sort(data.right.begin(), data.right.end());
    for (auto _ : state) {
        std::vector<uint64_t> difference;
        std::set_symmetric_difference(data.left.begin(), data.left.end(), data.right.begin(), data.right.end(),
                                      std::back_inserter(difference));
        benchmark::DoNotOptimize(difference.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(AnchorSortedDifference)->Arg(10)->Arg(1000)->Arg(8333)->Unit(benchmark::kMicrosecond);

void EstimatorBuild(benchmark::State& state)
{
    const std::vector<uint64_t>& keys = sharedKeys();
    for (auto _ : state) {
        SetDifferenceEstimator estimator;
        for (uint64_t key : keys)
            estimator.insert(key);
        benchmark::DoNotOptimize(estimator);
    }
    state.SetItemsProcessed(state.iterations() * int64_t(keys.size()));
}
BENCHMARK(EstimatorBuild)->Unit(benchmark::kMillisecond);

void EstimatorEstimate(benchmark::State& state)
{
    const Sides data = sides(int(state.range(0)));
    SetDifferenceEstimator left, right;
    for (uint64_t key : data.left)
        left.insert(key);
    for (uint64_t key : data.right)
        right.insert(key);
    uint64_t estimate = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(estimate = left.estimate(right));
    state.counters["estimate"] = double(estimate);
}
BENCHMARK(EstimatorEstimate)->Arg(10)->Arg(1000)->Arg(8333)->Unit(benchmark::kMicrosecond);

// Bloom filter of 10^5 values at 0.001, tested with members and non-members
// in turn; the anchor is QSet on the same values.
struct BloomData {
    QSet<QByteArray> values;
    std::vector<QByteArray> probes;
};

const BloomData& bloomData()
{
    static const BloomData data = [] {
        std::mt19937_64 random(2);
        auto value = [&random] {
            QByteArray bytes(16, '\0');
            for (int i = 0; i < 16; ++i)
                bytes[i] = char(random());
            return bytes;
        };
        BloomData result;
        while (result.values.size() < 100000) {
            const QByteArray member = value();
            result.values.insert(member);
            result.probes.push_back(member);
            result.probes.push_back(value());
        }
        return result;
    }();
    return data;
}

void BloomContains(benchmark::State& state)
{
    const BloomData& data = bloomData();
    const BloomFilter filter(data.values, 0.001);
    size_t i = 0;
    int64_t hits = 0;
    for (auto _ : state) {
        hits += filter.contains(data.probes[i]) ? 1 : 0;
        if (++i == data.probes.size())
            i = 0;
    }
    benchmark::DoNotOptimize(hits);
    state.counters["bytes"] = double(filter.bits().size());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BloomContains);

void AnchorQSetContains(benchmark::State& state)
{
    const BloomData& data = bloomData();
    size_t i = 0;
    int64_t hits = 0;
    for (auto _ : state) {
        hits += data.values.contains(data.probes[i]) ? 1 : 0;
        if (++i == data.probes.size())
            i = 0;
    }
    benchmark::DoNotOptimize(hits);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(AnchorQSetContains);

// The bytes of one reconciliation: the requester's estimator, then the
// answer's filter when the estimate is 1 to 10000 and the filter at most
// 200000 bytes, and the full listing when no filter comes or it does not peel.
void ReconciliationBytes(benchmark::State& state)
{
    const int size = int(state.range(0));
    const int difference = int(state.range(1));
    const Sides data = sides(difference, size);
    double bytes = 0;
    bool peeled = false;
    for (auto _ : state) {
        SetDifferenceEstimator requester, answerer;
        for (uint64_t key : data.left)
            requester.insert(key);
        for (uint64_t key : data.right)
            answerer.insert(key);
        const QByteArray request = requester.serialize();
        SetDifferenceEstimator received;
        received.deserialize(request);
        const uint32_t estimate = uint32_t(received.estimate(answerer));
        bytes = request.size();
        peeled = false;
        if (estimate >= 1 && estimate <= 10000) {
            const QByteArray answer = filterOver(estimate, data.right).serialize();
            if (answer.size() <= 200000) {
                bytes += answer.size();
                InvertibleBloomFilter filter;
                filter.deserialize(answer);
                QList<uint64_t> positives, negatives;
                peeled = filter.subtract(filterOver(estimate, data.left)) && filter.invertInPlace(&positives, &negatives);
            }
        } else if (estimate == 0) {
            peeled = true;
        }
        if (!peeled)
            bytes += 32.0 * size;
    }
    state.counters["bytes"] = bytes;
    state.counters["listing"] = 32.0 * size;
    state.counters["ratio"] = bytes / (32.0 * size);
    state.counters["peeled"] = peeled ? 1 : 0;
}
BENCHMARK(ReconciliationBytes)
    ->Args({10000, 1})
    ->Args({10000, 100})
    ->Args({10000, 10000})
    ->Args({100000, 1})
    ->Args({100000, 100})
    ->Args({100000, 10000})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

} // namespace
