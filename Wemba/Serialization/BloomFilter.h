#pragma once

#include <QByteArray>
#include <QSet>

#include <array>
#include <cstdint>
#include <set>

// A compact set of 16-byte values that answers "may be present" or "certainly
// absent". Devices send it to each other, so its sizing, bit positions and
// byte layout are shared with every peer.
//
// Bit b is bit b mod 8 (from the least significant) of byte b / 8. A value's
// positions come from a 128-to-64-bit hash of its two little-endian 64-bit
// halves, one position per hash round. The wire form is the hash count as a
// Bix unsigned integer followed by the bit array.
//
// A filter is valid when it has bits (fewer than 2^29 bytes, so that the bit
// count fits in 32 bits) and a hash count other than 0. An invalid filter
// contains nothing. A value: copies share the bit array until one is modified.
class BloomFilter {
public:
    // Filters of this many bytes or more are invalid: their bit count does not
    // fit in 32 bits.
    static constexpr int MaxBytes = 1 << 29;

    // Invalid: no bits and a hash count of 0.
    BloomFilter() = default;
    // Empty, sized for n values at the false-positive rate p (0 < p < 1).
    // n = 0 gives an invalid filter.
    BloomFilter(unsigned int n, double p);
    BloomFilter(unsigned int hashCount, const QByteArray& bits);
    // Sized for the number of values, then each inserted.
    BloomFilter(const std::set<std::array<unsigned char, 16>>& values, double p);
    // The same; a value that is not 16 bytes long throws RuntimeException.
    BloomFilter(const QSet<QByteArray>& values, double p);

    // Sets the bits of the value (bytes 0 to 7 and 8 to 15 read little-endian).
    // Throws RuntimeException on an invalid filter.
    void insert(uint64_t first, uint64_t second);

    bool contains(uint64_t first, uint64_t second) const;
    bool contains(const std::array<unsigned char, 16>& value) const;
    // Throws RuntimeException for a value that is not 16 bytes long.
    bool contains(const QByteArray& value) const;

    bool isValid() const;
    uint32_t hashCount() const { return _hashCount; }
    const QByteArray& bits() const { return _bits; }

    QByteArray serialize() const;
    // The inverse of serialize(). Empty data (after a Warning log) or a
    // malformed hash count gives an invalid filter.
    static BloomFilter deserialize(const QByteArray& data);

    bool operator==(const BloomFilter& other) const
    {
        return _hashCount == other._hashCount && _bits == other._bits;
    }
    bool operator!=(const BloomFilter& other) const { return !(*this == other); }

private:
    QByteArray _bits;
    uint32_t _hashCount = 0;
};

// The hash count XORed with every byte of the bit array (and the seed).
uint qHash(const BloomFilter& filter, uint seed = 0);
