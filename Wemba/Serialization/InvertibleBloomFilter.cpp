#include "Wemba/Serialization/InvertibleBloomFilter.h"

#include "Wemba/Logging/Log.h"

#include <QtEndian>

#include <algorithm>
#include <array>
#include <vector>

namespace {

// The hash functions are shared with every peer: changing any of these values
// breaks every peer.
constexpr uint64_t positionSeeds[3] = {0x452820bf5afeecc7ULL, 0x4178dca662652323ULL, 0x0f412b89241ee237ULL};
constexpr uint64_t checkSeed = 0x11d30128cea214d3ULL;

// The 64-bit key-mixing step of MurmurHash3 (x64, 128-bit).
inline uint64_t mix(uint64_t x)
{
    x *= 0x87c37b91114253d5ULL;
    x = (x << 31) | (x >> 33);
    x *= 0x4cf5ad432745937fULL;
    return x;
}

inline uint32_t position(unsigned int index, uint64_t key, uint64_t buckets)
{
    return uint32_t(mix(key ^ positionSeeds[index]) % buckets);
}

// Wrapping arithmetic on the signed counts: peers may send any count.
inline int32_t plus(int32_t a, int32_t b) { return int32_t(uint32_t(a) + uint32_t(b)); }
inline int32_t minus(int32_t a, int32_t b) { return int32_t(uint32_t(a) - uint32_t(b)); }

} // namespace

uint64_t InvertibleBloomFilter::Bucket::hash(uint64_t key) { return mix(key ^ checkSeed); }

void InvertibleBloomFilter::Bucket::add(const Bucket& other)
{
    count = plus(count, other.count);
    hashSum ^= other.hashSum;
    keySum ^= other.keySum;
}

void InvertibleBloomFilter::Bucket::subtract(const Bucket& other)
{
    count = minus(count, other.count);
    hashSum ^= other.hashSum;
    keySum ^= other.keySum;
}

void InvertibleBloomFilter::Bucket::insert(uint64_t key)
{
    count = plus(count, 1);
    hashSum ^= uint32_t(hash(key));
    keySum ^= key;
}

void InvertibleBloomFilter::Bucket::remove(uint64_t key)
{
    count = minus(count, 1);
    hashSum ^= uint32_t(hash(key));
    keySum ^= key;
}

InvertibleBloomFilter::InvertibleBloomFilter(unsigned int expectedDifference)
{
    const int buckets = numBuckets(expectedDifference);
    if (buckets > 0)
        _buckets.resize(buckets);
}

int InvertibleBloomFilter::numBuckets(unsigned int n)
{
    uint32_t buckets;
    if (n < 10)
        buckets = 30;
    else if (n < 100)
        buckets = 3 * n;
    else if (n < 1000)
        buckets = 2 * n;
    else
        buckets = n + n / 2;
    return int(buckets);
}

uint32_t InvertibleBloomFilter::hash(unsigned int index, uint64_t key) const
{
    if (INVARIANT_FAILED(_buckets.isEmpty()) || INVARIANT_FAILED(index > 2))
        return 0;
    return position(index, key, uint64_t(_buckets.size()));
}

void InvertibleBloomFilter::insert(uint64_t key) { step(key, 1); }

void InvertibleBloomFilter::remove(uint64_t key) { step(key, -1); }

void InvertibleBloomFilter::step(uint64_t key, int32_t countChange)
{
    if (INVARIANT_FAILED(_buckets.isEmpty()))
        return;
    const uint64_t size = uint64_t(_buckets.size());
    Bucket* buckets = _buckets.data();
    const uint32_t check = uint32_t(Bucket::hash(key));
    for (unsigned int i = 0; i < 3; ++i) {
        Bucket& bucket = buckets[position(i, key, size)];
        bucket.count = plus(bucket.count, countChange);
        bucket.hashSum ^= check;
        bucket.keySum ^= key;
    }
}

bool InvertibleBloomFilter::add(const InvertibleBloomFilter& other)
{
    if (other._buckets.size() != _buckets.size())
        return false;
    if (_buckets.isEmpty())
        return true;
    Bucket* buckets = _buckets.data();
    const Bucket* theirs = other._buckets.constData();
    for (int i = 0, size = _buckets.size(); i < size; ++i)
        buckets[i].add(theirs[i]);
    return true;
}

bool InvertibleBloomFilter::subtract(const InvertibleBloomFilter& other)
{
    if (other._buckets.size() != _buckets.size())
        return false;
    if (_buckets.isEmpty())
        return true;
    Bucket* buckets = _buckets.data();
    const Bucket* theirs = other._buckets.constData();
    for (int i = 0, size = _buckets.size(); i < size; ++i)
        buckets[i].subtract(theirs[i]);
    return true;
}

QByteArray InvertibleBloomFilter::serialize() const
{
    QByteArray data(_buckets.size() * BucketSize, Qt::Uninitialized);
    uchar* out = reinterpret_cast<uchar*>(data.data());
    for (const Bucket& bucket : _buckets) {
        qToLittleEndian<qint32>(bucket.count, out);
        qToLittleEndian<quint32>(bucket.hashSum, out + 4);
        qToLittleEndian<quint64>(bucket.keySum, out + 8);
        out += BucketSize;
    }
    return data;
}

bool InvertibleBloomFilter::deserialize(const QByteArray& data)
{
    if (data.size() % BucketSize != 0)
        return false;
    QVector<Bucket> buckets(data.size() / BucketSize);
    const uchar* in = reinterpret_cast<const uchar*>(data.constData());
    for (Bucket& bucket : buckets) {
        bucket.count = qFromLittleEndian<qint32>(in);
        bucket.hashSum = qFromLittleEndian<quint32>(in + 4);
        bucket.keySum = qFromLittleEndian<quint64>(in + 8);
        in += BucketSize;
    }
    _buckets = buckets;
    return true;
}

bool InvertibleBloomFilter::operator==(const InvertibleBloomFilter& other) const
{
    // QVector compares shared data, then size, then element by element.
    return _buckets == other._buckets;
}

bool InvertibleBloomFilter::invertInPlace(QList<uint64_t>* positives, QList<uint64_t>* negatives)
{
    if (INVARIANT_FAILED(positives == nullptr) || INVARIANT_FAILED(negatives == nullptr))
        return false;
    positives->clear();
    negatives->clear();
    if (_buckets.isEmpty())
        return true;

    // A key whose positions coincide adds 2 to that bucket's count while its
    // sums cancel there. Such a bucket can hold one other key and look pure
    // with that key's sign turned over, so the counts cannot tell the sign
    // while peeling. The keys are peeled by their sums alone, which no sign
    // changes; the signs then follow from the counts the filter started with,
    // bucket by bucket, once each key's positions are known.
    const int size = _buckets.size();
    Bucket* buckets = _buckets.data();
    std::vector<int32_t> counts(std::size_t(size), 0);
    for (int i = 0; i < size; ++i)
        counts[std::size_t(i)] = buckets[i].count;
    const auto sumsEmpty = [](const Bucket& bucket) { return bucket.hashSum == 0 && bucket.keySum == 0; };
    // The sums of exactly one key, whatever the count says.
    const auto sumsPure = [&sumsEmpty](const Bucket& bucket) {
        return !sumsEmpty(bucket) && bucket.hashSum == uint32_t(Bucket::hash(bucket.keySum));
    };

    std::vector<int> stack;
    stack.reserve(std::size_t(size));
    for (int i = 0; i < size; ++i) {
        if (sumsPure(buckets[i]))
            stack.push_back(i);
    }

    // The keys in the order peeled, and the sign each bucket's count gave
    // when it was peeled: the lists say what was decoded so far on failure.
    std::vector<uint64_t> keys;
    std::vector<bool> counted;
    const auto listSoFar = [&] {
        for (std::size_t i = 0; i < keys.size(); ++i)
            (counted[i] ? positives : negatives)->append(keys[i]);
    };
    // An honest peel empties a bucket for good with every key, so a filter
    // that yields more keys than it has buckets was made to loop.
    while (!stack.empty()) {
        const int a = stack.back();
        stack.pop_back();
        Bucket& bucket = buckets[a];
        if (!sumsPure(bucket))
            continue;
        const uint64_t key = bucket.keySum;
        keys.push_back(key);
        counted.push_back(bucket.count > 0);
        if (int(keys.size()) > size) {
            LOG_VERBOSE("Peeling yielded more keys than the filter has buckets.");
            listSoFar();
            return false;
        }
        const uint32_t check = uint32_t(Bucket::hash(key));
        bool originalHit = false;
        for (unsigned int i = 0; i < 3; ++i) {
            const uint32_t p = position(i, key, uint64_t(size));
            buckets[p].hashSum ^= check;
            buckets[p].keySum ^= key;
            if (int(p) == a)
                originalHit = true;
            else
                stack.push_back(int(p));
        }
        if (!sumsEmpty(buckets[a])) {
            LOG_VERBOSE("Bucket was unexpectedly not empty, this is should be very uncommon.", originalHit);
            listSoFar();
            return false;
        }
    }
    for (int i = 0; i < size; ++i) {
        if (!sumsEmpty(buckets[i])) {
            listSoFar();
            return false;
        }
    }

    // The signs: a bucket with one key of unknown sign left in it holds that
    // key's sign times its multiplicity there, less the keys already known.
    const std::size_t keyCount = keys.size();
    std::vector<std::array<uint32_t, 3>> positionsOf(keyCount);
    std::vector<uint32_t> unknownIn(std::size_t(size), 0);
    std::vector<std::size_t> unknownXor(std::size_t(size), 0);
    for (std::size_t k = 0; k < keyCount; ++k) {
        for (unsigned int i = 0; i < 3; ++i)
            positionsOf[k][i] = position(i, keys[k], uint64_t(size));
        const std::array<uint32_t, 3>& p = positionsOf[k];
        for (unsigned int i = 0; i < 3; ++i) {
            if ((i > 0 && p[i] == p[0]) || (i > 1 && p[i] == p[1]))
                continue;
            ++unknownIn[p[i]];
            unknownXor[p[i]] ^= k;
        }
    }
    std::vector<int> sign(keyCount, 0);
    std::vector<uint32_t> ready;
    for (int i = 0; i < size; ++i) {
        if (unknownIn[std::size_t(i)] == 1)
            ready.push_back(uint32_t(i));
    }
    std::size_t known = 0;
    while (!ready.empty()) {
        const uint32_t b = ready.back();
        ready.pop_back();
        if (unknownIn[b] != 1)
            continue;
        const std::size_t k = unknownXor[b];
        const std::array<uint32_t, 3>& p = positionsOf[k];
        const int32_t multiplicity = int32_t((p[0] == b) + (p[1] == b) + (p[2] == b));
        if (counts[b] != multiplicity && counts[b] != minus(0, multiplicity))
            break;
        sign[k] = counts[b] == multiplicity ? 1 : -1;
        ++known;
        for (unsigned int i = 0; i < 3; ++i) {
            counts[p[i]] = minus(counts[p[i]], sign[k]);
            if ((i > 0 && p[i] == p[0]) || (i > 1 && p[i] == p[1]))
                continue;
            --unknownIn[p[i]];
            unknownXor[p[i]] ^= k;
            if (unknownIn[p[i]] == 1)
                ready.push_back(p[i]);
        }
    }
    const bool countsEmpty = std::all_of(counts.begin(), counts.end(), [](int32_t count) { return count == 0; });
    if (known != keyCount || !countsEmpty) {
        listSoFar();
        return false;
    }
    for (std::size_t k = 0; k < keyCount; ++k)
        (sign[k] > 0 ? positives : negatives)->append(keys[k]);
    for (int i = 0; i < size; ++i)
        buckets[i].count = 0;
    return true;
}

bool InvertibleBloomFilter::invert(QList<uint64_t>* positives, QList<uint64_t>* negatives) const
{
    InvertibleBloomFilter copy(*this);
    return copy.invertInPlace(positives, negatives);
}
