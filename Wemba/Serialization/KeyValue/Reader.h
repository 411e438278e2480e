/*
 * Declares a small copyable handle for reading a facade: copies share ownership of the same
 * facade, and the pointer to const keeps put, commit and clean out of reach.
 */
#pragma once

#include "Wemba/Serialization/AsyncStore.h"
#include "Wemba/Serialization/SetDifferenceEstimator.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace KeyValue {

// Declared only, since Store.h includes this header to return a Reader by value.
class Store;

// Read access to a facade; any number may exist. Keeps the facade alive.
class Reader {
public:
    explicit Reader(std::shared_ptr<const KeyValue::Store> store);

    QFuture<bool> has(const QByteArray& key) const;
    QFuture<QByteArray> get(const QByteArray& key) const;
    QFuture<long long> keyCount() const;
    QFuture<List<QByteArray>> nextKeys(const QByteArray& key, int count) const;
    List<QByteArray> keys() const;
    SetDifferenceEstimator differenceEstimator() const;
    InvertibleBloomFilter prefixFilter(unsigned int expectedDifference) const;
    List<QByteArray> keysWithPrefixes(const std::vector<uint64_t>& prefixes) const;
    QThread* runningOn() const;

private:
    std::shared_ptr<const KeyValue::Store> _store;
};

} // namespace KeyValue
