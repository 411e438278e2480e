#pragma once

#include "Wemba/Model/List.h"
#include "Wemba/Serialization/KeyValue/Reader.h"
#include "Wemba/Serialization/SetDifferenceEstimator.h"

#include <QByteArray>
#include <QFuture>

#include <cstdint>
#include <vector>

class QThread;

namespace ContentAddressed {

// Read access to a content-addressed store. Values are returned as stored,
// without hashing them again.
class Reader {
public:
    explicit Reader(KeyValue::Reader reader);

    QFuture<bool> has(const QByteArray& key) const;
    QFuture<QByteArray> get(const QByteArray& key) const;
    QFuture<long long> keyCount() const;
    // Every key, waited for.
    List<QByteArray> keys() const;
    // Up to count keys after the given one, in byte order.
    QFuture<List<QByteArray>> nextKeys(const QByteArray& after, int count) const;
    // The estimator over every key, from the key-value store's summary of
    // its keys (kept up to date as keys are put and committed).
    SetDifferenceEstimator differenceEstimator() const;
    // The invertible Bloom filter over every key's 64-bit prefix, of
    // InvertibleBloomFilter::numBuckets(expectedDifference) buckets, from
    // the same summary.
    InvertibleBloomFilter prefixFilter(unsigned int expectedDifference) const;
    // Every key whose 64-bit prefix is one of these, without a scan of all.
    List<QByteArray> keysWithPrefixes(const std::vector<uint64_t>& prefixes) const;
    // The thread the store answers on; null for any thread.
    QThread* runningOn() const;

private:
    KeyValue::Reader _reader;
};

} // namespace ContentAddressed
