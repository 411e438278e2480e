/*
 * Sorts keys into strata by leading zero bits and compares two such summaries to judge how far
 * their sets differ. insert and remove pick the filter through the same function, so a key is
 * taken out of the one it entered. estimate subtracts the other side stratum by stratum and counts
 * the keys that decode.
 */
#include "Wemba/Serialization/SetDifferenceEstimator.h"

#include "Wemba/Logging/Log.h"

#include <limits>

namespace {

// The stratum of a key, or -1 for a key entered nowhere.
inline int stratumOf(uint64_t key)
{
    // __builtin_clzll is undefined for 0, so that key is turned away first.
    if (key == 0)
        return -1;
    const int zeros = __builtin_clzll(key);
    return zeros < SetDifferenceEstimator::Strata ? zeros : -1;
}

} // namespace

SetDifferenceEstimator::SetDifferenceEstimator()
    : _ibfs(Strata, InvertibleBloomFilter(StratumDifference))
{
}

void SetDifferenceEstimator::insert(uint64_t key)
{
    const int stratum = stratumOf(key);
    if (stratum >= 0)
        _ibfs[stratum].insert(key);
}

void SetDifferenceEstimator::insert(const QByteArray& key)
{
    // A 6-byte key counts only from 2^44 up: a first byte of 0x10 gives 19 leading zeros and
    // stratum 19, while 0x0F gives 20 and is dropped.
    uint64_t value = 0;
    const int size = key.size() < 8 ? key.size() : 8;
    const char* bytes = key.constData();
    for (int i = 0; i < size; ++i)
        value = (value << 8) | uint8_t(bytes[i]);
    insert(value);
}

void SetDifferenceEstimator::remove(uint64_t key)
{
    const int stratum = stratumOf(key);
    if (stratum >= 0)
        _ibfs[stratum].remove(key);
}

uint64_t SetDifferenceEstimator::estimate(const SetDifferenceEstimator& other) const
{
    constexpr uint64_t unknown = std::numeric_limits<uint64_t>::max();
    if (INVARIANT_FAILED(_ibfs.size() != Strata) || INVARIANT_FAILED(other._ibfs.size() != Strata))
        return unknown;
    // Each decoded stratum yields at most its 81 buckets' worth of keys, so
    // the count stays far below 2^32 even after the scaling.
    uint32_t count = 0;
    QList<uint64_t> positives;
    QList<uint64_t> negatives;
    for (int i = 0; i < Strata; ++i) {
        const int stratum = Strata - 1 - i;
        // subtract changes its object, so it works on a copy and leaves this estimator as it was.
        InvertibleBloomFilter difference = _ibfs[stratum];
        if (INVARIANT_FAILED(!difference.subtract(other._ibfs[stratum])))
            return unknown;
        if (difference.invertInPlace(&positives, &negatives)) {
            count += uint32_t(positives.size() + negatives.size());
            continue;
        }
        if (stratum == Strata - 1) {
            LOG_WARNING("Set difference estimation exceeded maximum.");
            return unknown;
        }
        // Failing at i = 3 means strata 19 to 17 decoded; they receive about 2^-17 of the keys, so
        // the count is shifted by 20 - 3 = 17.
        count <<= (Strata - i);
        break;
    }
    // Integer division rounds the added 40 percent down: 10 becomes 14, 3 becomes 4.
    return uint64_t(uint32_t(count + count * 40 / 100));
}

QByteArray SetDifferenceEstimator::serialize() const
{
    const QByteArray first = _ibfs.isEmpty() ? QByteArray() : _ibfs[0].serialize();
    QByteArray data;
    data.reserve(first.size() * _ibfs.size());
    for (const InvertibleBloomFilter& stratum : _ibfs)
        data.append(stratum.serialize());
    return data;
}

bool SetDifferenceEstimator::deserialize(const QByteArray& data)
{
    if (INVARIANT_FAILED(_ibfs.size() != Strata))
        return false;
    const int stratumSize = _ibfs[0].bucketCount() * InvertibleBloomFilter::BucketSize;
    if (data.size() != Strata * stratumSize)
        return false;
    // Decoding into a copy keeps _ibfs intact when a later stratum is refused.
    QVector<InvertibleBloomFilter> strata = _ibfs;
    for (int i = 0; i < Strata; ++i) {
        if (!strata[i].deserialize(data.mid(i * stratumSize, stratumSize)))
            return false;
    }
    _ibfs = strata;
    return true;
}

bool SetDifferenceEstimator::operator==(const SetDifferenceEstimator& other) const
{
    return _ibfs == other._ibfs;
}
