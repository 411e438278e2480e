/*
 * Sizes, fills, queries and packs a Bloom filter over 16-byte values. The sizing constructor picks
 * the byte count and hash count from n and p, and the set constructors build on it and then insert
 * each value. insert and contains walk the same sequence from position, so neither count may
 * change once a value is in. Any pair of count and bits can be held; isValid is tested on use,
 * where insert throws and contains answers false.
 */
#include "Wemba/Serialization/BloomFilter.h"

#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Serialization/Bix.h"

#include <QtEndian>

#include <cmath>
#include <cstring>

namespace {

// The multiplier of the 128-to-64-bit hash behind the bit positions; shared
// with every peer.
constexpr uint64_t K = 0x9ddfea08eb382d69ULL;

// Position i of the value (first, second) among bits positions.
inline uint32_t position(uint64_t first, uint64_t second, uint64_t i, uint32_t bits)
{
    // The round number i enters here, which gives each round its own position. The products wrap
    // modulo 2^64 as part of the hash, so the types must stay unsigned and 64 bits wide. bits must
    // not be 0, which the callers ensure through isValid.
    uint64_t a = ((first ^ second) ^ i) * K;
    a ^= a >> 47;
    uint64_t c = (first ^ a) * K;
    c ^= c >> 47;
    c *= K;
    return uint32_t(c % bits);
}

// Bit 11, for example, is bit 3 of byte 1.
inline bool isSet(const uchar* bytes, uint32_t bit) { return (bytes[bit >> 3] >> (bit & 7)) & 1; }

// Reads 16 bytes without knowing the length, so callers check it first. The fixed byte order gives
// the same halves on every host.
inline void halves(const uchar* value, uint64_t* first, uint64_t* second)
{
    *first = qFromLittleEndian<quint64>(value);
    *second = qFromLittleEndian<quint64>(value + 8);
}

// The false-positive rate of k positions per value with n values in m bits.
double rate(double k, double n, double m) { return std::pow(1.0 - std::exp(-k * n / m), k); }

} // namespace

BloomFilter::BloomFilter(unsigned int n, double p)
{
    if (n == 0)
        return;
    // The negated comparison is true for a NaN as well, which a test for p <= 0 or p >= 1 would
    // let through.
    if (INVARIANT_FAILED(!(p > 0.0 && p < 1.0)))
        return;
    // The best size is -ln(p) / (ln 2)^2 bits per value, and 0.125 turns bits into bytes. For n =
    // 1000 and p = 0.01 that is about 9585 bits, rounded up to 1199 bytes.
    const double bytes = std::ceil(double(n) * -2.081369 * std::log(p) * 0.125);
    if (INVARIANT_FAILED(!(bytes < double(MaxBytes))) || bytes < 1.0)
        return;
    _bits = QByteArray(int(bytes), '\0');
    const double m = 8.0 * bytes;
    const double ideal = 0.69314718 * m / double(n);
    const double low = std::floor(ideal);
    const double high = std::ceil(ideal);
    // The ideal count is rarely whole, so the neighbour with the lower false-positive rate is
    // taken, and the lower count on a tie. In the example m is 9592 and the ideal about 6.65; 7
    // rounds give a slightly lower rate than 6, so 7 is stored.
    _hashCount = uint32_t(rate(low, n, m) > rate(high, n, m) ? high : low);
}

BloomFilter::BloomFilter(unsigned int hashCount, const QByteArray& bits) : _bits(bits), _hashCount(hashCount)
{
}

BloomFilter::BloomFilter(const std::set<std::array<unsigned char, 16>>& values, double p)
    : BloomFilter(unsigned(values.size()), p)
{
    if (values.empty())
        return;
    for (const auto& value : values) {
        uint64_t first, second;
        halves(value.data(), &first, &second);
        // Throws if the sizing constructor returned early and left the filter without bits.
        insert(first, second);
    }
}

BloomFilter::BloomFilter(const QSet<QByteArray>& values, double p)
{
    // All lengths are checked before the filter is sized, because halves reads 16 bytes from each
    // value.
    for (const QByteArray& value : values) {
        if (value.size() != 16)
            throw RuntimeException("BloomFilter can only process 16-byte values", {}, HERE);
    }
    *this = BloomFilter(unsigned(values.size()), p);
    if (values.isEmpty())
        return;
    for (const QByteArray& value : values) {
        uint64_t first, second;
        halves(reinterpret_cast<const uchar*>(value.constData()), &first, &second);
        insert(first, second);
    }
}

// With 2^29 bytes the bit count would be 2^32, which wraps to 0 in 32 bits and would make position
// divide by zero.
bool BloomFilter::isValid() const { return !_bits.isEmpty() && _hashCount != 0 && _bits.size() < MaxBytes; }

void BloomFilter::insert(uint64_t first, uint64_t second)
{
    if (!isValid())
        throw RuntimeException("BloomFilter can not insert while invalid state", {}, HERE);
    const uint32_t bits = uint32_t(_bits.size()) * 8;
    // data() detaches the array from copies that share it, so the writes below change this filter
    // alone.
    uchar* bytes = reinterpret_cast<uchar*>(_bits.data());
    for (uint64_t i = 0; i < _hashCount; ++i) {
        const uint32_t bit = position(first, second, i, bits);
        bytes[bit >> 3] |= uchar(1u << (bit & 7));
    }
}

bool BloomFilter::contains(uint64_t first, uint64_t second) const
{
    if (!isValid())
        return false;
    const uint32_t bits = uint32_t(_bits.size()) * 8;
    const uchar* bytes = reinterpret_cast<const uchar*>(_bits.constData());
    // A peer may send any hash count. With more positions than bits, a filter
    // with every bit set contains everything; with a clear bit, the walk below
    // stops at the first position on a clear bit, which takes about as many
    // rounds as there are bits.
    if (_hashCount > bits) {
        bool full = true;
        for (int i = 0, size = _bits.size(); i < size && full; ++i)
            full = bytes[i] == 0xff;
        if (full)
            return true;
    }
    for (uint64_t i = 0; i < _hashCount; ++i) {
        // insert would have set this bit, so one clear bit proves the value absent. Finding all of
        // them set proves nothing, as other values may have set them.
        if (!isSet(bytes, position(first, second, i, bits)))
            return false;
    }
    return true;
}

bool BloomFilter::contains(const std::array<unsigned char, 16>& value) const
{
    uint64_t first, second;
    halves(value.data(), &first, &second);
    return contains(first, second);
}

bool BloomFilter::contains(const QByteArray& value) const
{
    if (value.size() != 16)
        throw RuntimeException("BloomFilter can only process 16-byte hash values", {}, HERE);
    uint64_t first, second;
    halves(reinterpret_cast<const uchar*>(value.constData()), &first, &second);
    return contains(first, second);
}

QByteArray BloomFilter::serialize() const
{
    // The bit array carries no length of its own and runs to the end of the data. A count of 7
    // with 1199 bytes of bits gives 1200 bytes, the first being 07.
    QByteArray data = Bix::writeUint(_hashCount);
    data.append(_bits);
    return data;
}

BloomFilter BloomFilter::deserialize(const QByteArray& data)
{
    if (data.isEmpty()) {
        LOG_WARNING("Can't deserialize empty bloomfilter");
        return BloomFilter();
    }
    quint64 used = 0;
    const quint64 hashCount =
        Bix::readUintRaw(reinterpret_cast<const uchar*>(data.constData()), quint64(data.size()), &used);
    // If the count cannot be read, both it and used are 0. All the data then lands in the bits,
    // but the zero count keeps the filter invalid.
    return BloomFilter(uint32_t(hashCount), data.mid(int(used)));
}

uint qHash(const BloomFilter& filter, uint seed)
{
    uint hash = filter.hashCount();
    for (const char byte : filter.bits())
        hash ^= uchar(byte);
    return hash ^ seed;
}
