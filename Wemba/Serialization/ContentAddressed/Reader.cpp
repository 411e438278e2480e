/*
 * Answers lookups, key listings and set-difference summaries by handing each call, its arguments
 * unchanged, to the key-value reader it holds. No key is checked here for its length or for being
 * a value's hash. The calls that return a QFuture may be answered later; the others give their
 * result directly.
 */
#include "Wemba/Serialization/ContentAddressed/Reader.h"

namespace ContentAddressed {

Reader::Reader(KeyValue::Reader reader) : _reader(std::move(reader)) {}

QFuture<bool> Reader::has(const QByteArray& key) const { return _reader.has(key); }
QFuture<QByteArray> Reader::get(const QByteArray& key) const { return _reader.get(key); }
QFuture<long long> Reader::keyCount() const { return _reader.keyCount(); }
List<QByteArray> Reader::keys() const { return _reader.keys(); }
QFuture<List<QByteArray>> Reader::nextKeys(const QByteArray& after, int count) const
{
    return _reader.nextKeys(after, count);
}
SetDifferenceEstimator Reader::differenceEstimator() const { return _reader.differenceEstimator(); }
InvertibleBloomFilter Reader::prefixFilter(unsigned int expectedDifference) const
{
    return _reader.prefixFilter(expectedDifference);
}
List<QByteArray> Reader::keysWithPrefixes(const std::vector<uint64_t>& prefixes) const
{
    return _reader.keysWithPrefixes(prefixes);
}
QThread* Reader::runningOn() const { return _reader.runningOn(); }

} // namespace ContentAddressed
