#pragma once

#include "Wemba/Serialization/InvertibleBloomFilter.h"

#include <QByteArray>
#include <QVector>

#include <cstdint>

// A fixed-size summary of a set of keys from which two devices estimate how
// many keys their sets differ in, to size the invertible Bloom filter that
// finds them. It keeps 20 strata, each an invertible Bloom filter of 81
// buckets; a key goes into the stratum of its number of leading zero bits, so
// stratum s receives about 2^-(s+1) of all keys. The key 0 and keys with 20 or
// more leading zero bits (below 2^44) are entered nowhere.
//
// Keys given as byte arrays enter as their first up to 8 bytes read as a
// big-endian unsigned number; a key of 5 bytes or fewer is always ignored.
//
// The wire form is the 20 serialized strata in order, 25920 bytes in all,
// without a header. A value: copies share the strata until one is modified.
class SetDifferenceEstimator {
public:
    static constexpr int Strata = 20;
    // The expected difference each stratum is sized for (81 buckets).
    static constexpr unsigned int StratumDifference = 27;

    SetDifferenceEstimator();

    void insert(uint64_t key);
    void insert(const QByteArray& key);
    void remove(uint64_t key);

    // The estimated size of the symmetric difference between this set and
    // other's: the keys decoded from the strata, from the sparsest down to the
    // first that does not decode, scaled up for the strata not reached, plus
    // 40 percent. 2^64 - 1, after a Warning log, when even the sparsest
    // stratum does not decode.
    uint64_t estimate(const SetDifferenceEstimator& other) const;

    QByteArray serialize() const;
    // False, with the estimator unchanged, unless data is exactly the
    // serialized form of 20 strata of this estimator's stratum size.
    bool deserialize(const QByteArray& data);

    bool operator==(const SetDifferenceEstimator& other) const;
    bool operator!=(const SetDifferenceEstimator& other) const { return !(*this == other); }

private:
    QVector<InvertibleBloomFilter> _ibfs;
};
