/*
 * Passes every read straight to the shared facade, with no state, lock or check of its own. Some
 * calls hand back the store's future at once, while those that return a plain list, estimator or
 * filter can block until the store has answered.
 */
#include "Wemba/Serialization/KeyValue/Reader.h"

#include "Wemba/Serialization/KeyValue/Store.h"

namespace KeyValue {

Reader::Reader(std::shared_ptr<const KeyValue::Store> store) : _store(std::move(store)) {}

QFuture<bool> Reader::has(const QByteArray& key) const { return _store->has(key); }
QFuture<QByteArray> Reader::get(const QByteArray& key) const { return _store->get(key); }
QFuture<long long> Reader::keyCount() const { return _store->keyCount(); }
QFuture<List<QByteArray>> Reader::nextKeys(const QByteArray& key, int count) const
{
    // The count goes on as a signed int; the facade widens it, so a negative one lists without
    // bound.
    return _store->nextKeys(key, count);
}
List<QByteArray> Reader::keys() const { return _store->keys(); }
SetDifferenceEstimator Reader::differenceEstimator() const { return _store->differenceEstimator(); }
InvertibleBloomFilter Reader::prefixFilter(unsigned int expectedDifference) const
{
    return _store->prefixFilter(expectedDifference);
}
List<QByteArray> Reader::keysWithPrefixes(const std::vector<uint64_t>& prefixes) const
{
    return _store->keysWithPrefixes(prefixes);
}
QThread* Reader::runningOn() const { return _store->runningOn(); }

} // namespace KeyValue
