#pragma once

#include "Wemba/Networking/RPC/Procedure.h"
#include "Wemba/Serialization/BloomFilter.h"

#include <QByteArray>
#include <QMetaType>

#include <cstdint>

namespace RPC::Protocol {

// The procedures a device serves, as a Bloom filter over their identifiers;
// published in its peer certificate so that others can tell who offers what.
//
// A filter that comes from another device carries its own hash count, and
// testing a value walks that many positions. A count above MaxHashCount or
// above the number of bits makes the filter invalid, so a hostile count
// cannot make every test a long loop; plausible() is that guard for any
// Bloom filter received from a peer.
class Filter {
public:
    // A filter sized for a rate of 10^-20 still needs fewer positions.
    static constexpr uint32_t MaxHashCount = 64;

    // Invalid: implements only the empty set.
    Filter() = default;
    // Sized for the identifiers at the false-positive rate, each inserted.
    // The empty set gives an invalid filter.
    Filter(const ProcedureIds& identifiers, double falsePositiveRate);
    explicit Filter(const BloomFilter& filter);

    // True when every identifier may be in the filter; the empty set is
    // implemented by every filter, a non-empty one by no invalid filter.
    bool implements(const ProcedureIds& identifiers) const;

    // Bits, and between 1 and MaxHashCount hash functions, no more than bits.
    bool isValid() const;

    // The hash count as a Bix unsigned integer, then the bit bytes.
    QByteArray serialize() const;
    // The inverse of serialize(); bytes that are empty, malformed or carry an
    // implausible hash count give an invalid filter.
    static Filter deserialize(const QByteArray& bytes);

    // A hash count of at least 1, at most MaxHashCount and at most the number
    // of bits.
    static bool plausible(const BloomFilter& filter);

    const BloomFilter& bloomFilter() const { return _filter; }

    bool operator==(const Filter& other) const { return _filter == other._filter; }
    bool operator!=(const Filter& other) const { return _filter != other._filter; }

private:
    BloomFilter _filter;
};

} // namespace RPC::Protocol

Q_DECLARE_METATYPE(RPC::Protocol::Filter)
