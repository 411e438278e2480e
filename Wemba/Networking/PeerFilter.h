#pragma once

#include "Wemba/Cryptography/PeerKey.h"
#include "Wemba/Model/Set.h"
#include "Wemba/Serialization/BloomFilter.h"

#include <QByteArray>
#include <QMetaType>

// A set of devices named without listing them: a Bloom filter over the first
// 16 bytes of each device key. Keys that share those bytes cannot be told
// apart. A plain value.
//
// A filter received from a peer carries its own hash count, and every
// contains() walks that many positions. A count above
// RPC::Protocol::Filter::MaxHashCount or above the number of bits makes the
// filter invalid, and an invalid filter contains nothing.
class PeerFilter {
public:
    // Invalid: no bits.
    PeerFilter() = default;
    // Holds every key, sized for their number and the rate; the empty set
    // gives an invalid filter.
    PeerFilter(const Set<PeerKey>& keys, double falsePositiveRate);
    explicit PeerFilter(const BloomFilter& filter);

    // True when the key may be in the filter; false for an invalid filter.
    bool contains(const PeerKey& key) const;

    // Bits, and at least one and at most MaxHashCount hash functions, no more
    // than there are bits.
    bool isValid() const;

    // The hash count as a Bix unsigned integer, then the bit array.
    QByteArray serialize() const;
    // The inverse of serialize(). Empty bytes (logged by the Bloom filter),
    // a malformed or implausible hash count give an invalid filter.
    static PeerFilter deserialize(const QByteArray& bytes);

    const BloomFilter& bloomFilter() const { return _filter; }

    // Equal hash counts and byte-for-byte equal bit arrays.
    bool operator==(const PeerFilter& other) const { return _filter == other._filter; }
    bool operator!=(const PeerFilter& other) const { return _filter != other._filter; }
    // For sorted sets: by hash count, then by bit array.
    bool operator<(const PeerFilter& other) const;

private:
    BloomFilter _filter;
};

// The Bloom filter's hash.
uint qHash(const PeerFilter& filter, uint seed = 0);

Q_DECLARE_METATYPE(PeerFilter)
Q_DECLARE_METATYPE(Set<PeerFilter>)
