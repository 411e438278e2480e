#pragma once

#include "Wemba/Serialization/InvertibleBloomFilter.h"
#include "Wemba/Serialization/SetDifferenceEstimator.h"

#include <QByteArray>

#include <cstdint>
#include <unordered_map>
#include <vector>

namespace KeyValue {

// What set reconciliation needs of a store's keys, kept in memory: the
// multiset of their 64-bit prefixes (the first up to eight bytes of a key,
// big-endian, as Key::prefix reads them) and the difference estimator over
// them. It takes eight bytes a key, so that a store of a million keys costs
// about 8 MB. Keys are added and removed one prefix at a time; the
// estimator and an invertible Bloom filter of any size come out equal to
// those built from a scan of the same keys. Not thread-safe.
//
//   KeySummary summary;
//   summary.add(KeySummary::prefixOf(key));
//   InvertibleBloomFilter filter = summary.filter(estimate);
class KeySummary {
public:
    static uint64_t prefixOf(const QByteArray& key);
    // The eight bytes a prefix is read from, big-endian.
    static QByteArray prefixBytes(uint64_t prefix);

    // Adds (a positive change) or removes the prefix that many times; a
    // removal below zero stops at zero.
    void change(uint64_t prefix, long long times);
    void add(uint64_t prefix) { change(prefix, 1); }
    // How often the prefix is in.
    long long count(uint64_t prefix) const;
    // Prefixes in, with their repetitions.
    long long size() const { return _size; }

    const SetDifferenceEstimator& estimator() const { return _estimator; }
    // A filter of InvertibleBloomFilter::numBuckets(expectedDifference)
    // buckets holding every prefix as often as it is in.
    InvertibleBloomFilter filter(unsigned int expectedDifference) const;

private:
    // Moves the recent prefixes into the sorted ones.
    void merge();

    // Sorted, each prefix repeated as often as it is in.
    std::vector<uint64_t> _sorted;
    // Changes not yet merged into _sorted, by prefix: kept apart so that an
    // addition costs no shift of the sorted prefixes.
    std::unordered_map<uint64_t, long long> _recent;
    long long _size = 0;
    SetDifferenceEstimator _estimator;
};

} // namespace KeyValue
