#pragma once

#include <QByteArray>
#include <QList>
#include <QVector>

#include <cstdint>

// A summary of a set of 64-bit keys from which the keys in which two sets
// differ can be recovered. Both sides build a filter of the same size over
// their keys; one subtracts the other's and peels the difference, which yields
// the keys only the first side has (positives) and those only the second side
// has (negatives). The cost is proportional to the difference, not to the sets.
//
// Each key goes into three buckets spread over the whole filter; a bucket
// counts its keys and XORs the keys and the low 32 bits of their check hashes.
// The sizing rule, the hash functions and the 16-bytes-per-bucket wire form are
// shared with every peer.
//
// A value: copies share the buckets until one of them is modified.
class InvertibleBloomFilter {
public:
    struct Bucket {
        // Keys added minus keys removed (wrapping, as peers may send any value).
        int32_t count = 0;
        // XOR of the low 32 bits of the check hashes of the keys.
        uint32_t hashSum = 0;
        // XOR of the keys.
        uint64_t keySum = 0;

        void add(const Bucket& other);
        void subtract(const Bucket& other);
        void insert(uint64_t key);
        void remove(uint64_t key);

        bool empty() const { return count == 0 && hashSum == 0 && keySum == 0; }
        // Holds exactly one key, keySum, unless the check hash matched by chance.
        bool pure() const
        {
            return (count == 1 || count == -1) && hashSum == uint32_t(hash(keySum));
        }
        // For pure buckets: the key was added, or removed.
        bool positive() const { return count == 1; }
        bool negative() const { return count == -1; }
        uint64_t value() const { return keySum; }

        bool operator==(const Bucket& other) const
        {
            return count == other.count && hashSum == other.hashSum && keySum == other.keySum;
        }
        bool operator!=(const Bucket& other) const { return !(*this == other); }

        // The check hash of a key, all 64 bits.
        static uint64_t hash(uint64_t key);
    };

    // The bytes of one bucket in the serialized form.
    static constexpr int BucketSize = 16;

    // No buckets: only a target for deserialize() or assignment.
    InvertibleBloomFilter() = default;
    // numBuckets(expectedDifference) empty buckets.
    explicit InvertibleBloomFilter(unsigned int expectedDifference);

    // The number of buckets for an expected difference: 30 up to 9, then 3n,
    // 2n from 100 and n + n/2 from 1000, in unsigned 32-bit arithmetic.
    static int numBuckets(unsigned int n);

    int bucketCount() const { return _buckets.size(); }

    // Position index (0, 1 or 2) of the key. A filter without buckets has no
    // positions: 0 after an invariant log.
    uint32_t hash(unsigned int index, uint64_t key) const;

    // Add the key to, or remove it from, its three buckets. A filter without
    // buckets is left as it is, after an invariant log.
    void insert(uint64_t key);
    void remove(uint64_t key);

    // Combine with a filter of the same size, bucket by bucket. A filter of
    // another size (a peer may send any) is refused: false, this filter
    // unchanged.
    [[nodiscard]] bool add(const InvertibleBloomFilter& other);
    [[nodiscard]] bool subtract(const InvertibleBloomFilter& other);

    // The buckets in index order, 16 bytes each (count int32, hashSum uint32,
    // keySum uint64, all little-endian), without a header.
    QByteArray serialize() const;
    // Takes size / 16 buckets from data; false, with the filter unchanged, when
    // the size is not a multiple of 16.
    bool deserialize(const QByteArray& data);

    bool operator==(const InvertibleBloomFilter& other) const;
    bool operator!=(const InvertibleBloomFilter& other) const { return !(*this == other); }

    // Peels this filter, consuming it: the keys added (positives) and the
    // keys removed (negatives), each list in the order peeled. Keys are
    // peeled by their sums; their signs come from the counts once every key
    // is known, since a key whose positions coincide hides a count of 2 in a
    // bucket that may look pure with another key's sign turned over. False
    // when the difference does not decode (too large for the filter, a bucket
    // that passed the purity test by chance, counts that no signs explain, or
    // a crafted filter); the lists then keep the keys decoded so far, signed
    // by the counts they were peeled from. Both lists must be given.
    bool invertInPlace(QList<uint64_t>* positives, QList<uint64_t>* negatives);
    // The same on a copy: this filter is unchanged.
    bool invert(QList<uint64_t>* positives, QList<uint64_t>* negatives) const;

private:
    // insert (+1) or remove (-1): the count changes, the sums toggle the key.
    void step(uint64_t key, int32_t countChange);

    QVector<Bucket> _buckets;
};
