/*
 * Builds Bloom filters over peers' public keys and follows them from construction through bytes
 * and back to lookups. A filter comes from a key set and a false positive rate, from serialized
 * bytes, or from a ready BloomFilter. The keys are random, so the checks rest on sizes, membership
 * of inserted keys, equality and refusal of implausible hash counts, not on fixed bit patterns.
 */
#include "Support/LogCapture.h"

#include "Wemba/Cryptography/PrivateKey.h"
#include "Wemba/Networking/PeerFilter.h"
#include "Wemba/Serialization/Bix.h"

#include <gtest/gtest.h>

namespace PeerFilterTestLocal {

namespace {

Set<PeerKey> randomKeys(int count)
{
    // A duplicate does not grow the set, so the loop watches the size instead of counting rounds.
    Set<PeerKey> keys;
    while (keys.size() < count)
        keys.insert(PrivateKey::random().publicKey());
    return keys;
}

TEST(PeerFilter, anEmptyKeySetGivesAnInvalidFilterThatContainsNothing)
{
    const PeerFilter filter(Set<PeerKey>{}, 0.001);
    EXPECT_FALSE(filter.isValid());
    EXPECT_TRUE(filter.bloomFilter().bits().isEmpty());
    for (const PeerKey& key : randomKeys(20))
        EXPECT_FALSE(filter.contains(key));
    EXPECT_FALSE(PeerFilter().isValid());
}

TEST(PeerFilter, sizesForTheNumberOfKeysAndHoldsEachOfThem)
{
    struct Case {
        int keys;
        int bytes;
        uint32_t hashCount;
    };
    // The usual sizing is n * ln(1000) / (ln 2)^2 bits in whole bytes: 3 keys need about 43.1
    // bits, so 6 bytes, and 48 / 3 * ln 2 gives about 11 hashes. For 10 keys, 143.8 bits make 18
    // bytes and about 10 hashes.
    for (const Case& c : {Case{3, 6, 11}, Case{10, 18, 10}}) {
        const Set<PeerKey> keys = randomKeys(c.keys);
        const PeerFilter filter(keys, 0.001);
        EXPECT_TRUE(filter.isValid());
        EXPECT_EQ(filter.bloomFilter().bits().size(), c.bytes) << c.keys;
        EXPECT_EQ(filter.bloomFilter().hashCount(), c.hashCount) << c.keys;
        for (const PeerKey& key : keys)
            EXPECT_TRUE(filter.contains(key));
        EXPECT_EQ(PeerFilter(keys, 0.001), filter) << "the same keys and rate give the same filter";
    }
}

TEST(PeerFilter, keysSharingTheirFirstSixteenBytesCannotBeToldApart)
{
    const QByteArray first = PrivateKey::random().publicKey().encode();
    QByteArray second = first;
    // Byte 31 lies beyond the sixteen that count, and XOR with a nonzero value is sure to change
    // it.
    second[31] = char(second[31] ^ 0x55);
    const PeerKey a = PublicKey::from(first);
    const PeerKey b = PublicKey::from(second);
    ASSERT_NE(a, b);
    const PeerFilter filter(Set<PeerKey>{a}, 0.001);
    EXPECT_TRUE(filter.contains(b));
    // Equality needs the size to follow from the distinct sixteen-byte beginnings: sized for two
    // keys, the filter would take 4 bytes of bits instead of 2.
    EXPECT_EQ(PeerFilter(Set<PeerKey>{a, b}, 0.001), PeerFilter(Set<PeerKey>{a}, 0.001));
}

TEST(PeerFilter, roundTripsThroughItsBytesAndComparesHashCountAndBits)
{
    const Set<PeerKey> keys = randomKeys(5);
    const PeerFilter filter(keys, 0.001);
    const QByteArray bytes = filter.serialize();
    EXPECT_EQ(bytes, Bix::writeUint(filter.bloomFilter().hashCount()) + filter.bloomFilter().bits());
    const PeerFilter back = PeerFilter::deserialize(bytes);
    EXPECT_EQ(back, filter);
    for (const PeerKey& key : keys)
        EXPECT_TRUE(back.contains(key));

    // For 5 keys the count is about 10, so one less is still plausible and the inequality comes
    // from the count alone.
    const PeerFilter otherCount(BloomFilter(filter.bloomFilter().hashCount() - 1, filter.bloomFilter().bits()));
    EXPECT_NE(otherCount, filter);
    EXPECT_TRUE(otherCount != filter);
    EXPECT_NE(qHash(otherCount), qHash(filter));
}

TEST(PeerFilter, emptyBytesGiveAnInvalidFilterWithAWarning)
{
    TestSupport::LogCapture capture;
    const PeerFilter filter = PeerFilter::deserialize(QByteArray());
    EXPECT_FALSE(filter.isValid());
    EXPECT_TRUE(capture.contains(Severity::Warning, "Can't deserialize empty bloomfilter"));
}

// A received hash count is the number of positions each contains() walks:
// counts above 64 or above the number of bits make the filter invalid, so
// that a hostile filter costs no more than a sound one.
TEST(PeerFilter, implausibleHashCountsFromAPeerGiveAnInvalidFilter)
{
    const PeerKey key = PrivateKey::random().publicKey();
    const QByteArray full(8, '\xff');
    struct Case {
        const char* name;
        QByteArray bytes;
        bool valid;
    };
    // The 65 case carries 128 bits, so only the limit of 64 can refuse it, while 9 positions over
    // 8 bits break only the other limit. The count has to be checked before it is narrowed to 32
    // bits.
    const std::vector<Case> cases = {
        {"64 positions over 64 bits", Bix::writeUint(64) + full, true},
        {"65 positions", Bix::writeUint(65) + QByteArray(16, '\xff'), false},
        {"more positions than bits", Bix::writeUint(9) + QByteArray(1, '\xff'), false},
        {"as many positions as bits", Bix::writeUint(8) + QByteArray(1, '\xff'), true},
        {"2^32 + 1 positions, which wraps to 1 in 32 bits", Bix::writeUint(0x100000001ULL) + full, false},
        {"4 billion positions", Bix::writeUint(0xffffffffULL) + full, false},
        {"no positions", Bix::writeUint(0) + full, false},
        {"a count without bits", Bix::writeUint(3), false},
        {"a truncated count", QByteArray(1, '\x80'), false},
    };
    for (const Case& c : cases) {
        const PeerFilter filter = PeerFilter::deserialize(c.bytes);
        EXPECT_EQ(filter.isValid(), c.valid) << c.name;
        // Every bit is set, so only a valid filter contains the key.
        EXPECT_EQ(filter.contains(key), c.valid) << c.name;
    }
    // A filter wrapped directly gets the same test.
    EXPECT_FALSE(PeerFilter(BloomFilter(100000, full)).isValid());
    EXPECT_FALSE(PeerFilter(BloomFilter(100000, full)).contains(key));
}

TEST(PeerFilter, servesAsAnElementOfSets)
{
    const PeerFilter a(randomKeys(2), 0.001);
    const PeerFilter b(randomKeys(2), 0.001);
    // The copy read back from bytes equals a and is dropped as a duplicate, which leaves 2
    // elements.
    Set<PeerFilter> filters{a, b, PeerFilter::deserialize(a.serialize())};
    EXPECT_EQ(filters.size(), 2);
    EXPECT_TRUE(filters.contains(b));
    // Unequal filters must be ordered one way and not both, so exactly one of the comparisons
    // holds.
    EXPECT_NE(a < b, b < a);
}

} // namespace

} // namespace PeerFilterTestLocal
