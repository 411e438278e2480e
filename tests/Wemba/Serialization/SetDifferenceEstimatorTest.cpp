/*
 * Checks how two sets of 64-bit keys are summarised and compared to estimate the size of their
 * difference. A key goes to the stratum given by its number of leading zero bits, 0 to 19, and
 * each stratum is a small invertible Bloom filter. The estimate works from the sparsest stratum
 * down, counting keys as long as the strata decode and scaling the count at the first one that
 * does not. The random generators have fixed seeds, so the expected figures are repeatable.
 */
#include "Wemba/Serialization/SetDifferenceEstimator.h"

#include "Support/LogCapture.h"

#include <gtest/gtest.h>

#include <QtEndian>

#include <limits>
#include <random>

namespace SetDifferenceEstimatorTestLocal {

namespace {

// The estimate's answer when not even the sparsest stratum can be decoded. It is the largest
// value, so callers must not do arithmetic on it.
constexpr uint64_t unknown = std::numeric_limits<uint64_t>::max();

// A random key with exactly `zeros` leading zero bits.
uint64_t keyInStratum(std::mt19937_64& random, int zeros)
{
    // For zeros = 5 the top bit is bit 58, and the mask fills the 58 bits below it at random.
    // zeros must lie in 0 to 63, or the shift is undefined.
    const uint64_t top = uint64_t(1) << (63 - zeros);
    return top | (random() & (top - 1));
}

TEST(SetDifferenceEstimator, EqualSetsEstimateZero)
{
    std::mt19937_64 random(1);
    SetDifferenceEstimator left, right;
    for (int i = 0; i < 5000; ++i) {
        const uint64_t key = random();
        left.insert(key);
        right.insert(key);
    }
    EXPECT_EQ(left, right);
    EXPECT_EQ(left.estimate(right), 0u);
    EXPECT_EQ(SetDifferenceEstimator().estimate(SetDifferenceEstimator()), 0u);
}

TEST(SetDifferenceEstimator, DecodedDifferenceIsCountedPlusFortyPercent)
{
    std::mt19937_64 random(2);
    SetDifferenceEstimator left, right;
    for (int i = 0; i < 2000; ++i) {
        const uint64_t key = random();
        left.insert(key);
        right.insert(key);
    }
    // Only these ten keys differ, since the 2000 shared ones cancel out. 10 * 1.4 gives 14,
    // whichever side asks.
    for (int i = 0; i < 10; ++i)
        left.insert(random());
    EXPECT_EQ(left.estimate(right), 14u);
    EXPECT_EQ(right.estimate(left), 14u);
    // Removing the keys again leaves nothing to reconcile.
    std::mt19937_64 replay(2);
    // The same seed repeats the same sequence, so 2000 draws are thrown away to reach the ten
    // extra keys.
    for (int i = 0; i < 2000; ++i)
        replay();
    for (int i = 0; i < 10; ++i)
        left.remove(replay());
    EXPECT_EQ(left, right);
}

TEST(SetDifferenceEstimator, FirstStratumThatFailsScalesTheCount)
{
    // Strata 19 down to 6 yield 30 keys, then stratum 5 fails. Strata 0 to 5 hold all but one in
    // 2^6 of evenly spread keys, so the count is scaled by 64: 30 * 64 = 1920, and 40 percent more
    // is 2688.
    std::mt19937_64 random(3);
    SetDifferenceEstimator left;
    // 30 keys over strata 6 to 19, which all decode ...
    for (int i = 0; i < 30; ++i)
        left.insert(keyInStratum(random, 6 + i % 14));
    // ... and far too many for stratum 5.
    for (int i = 0; i < 300; ++i)
        left.insert(keyInStratum(random, 5));
    EXPECT_EQ(left.estimate(SetDifferenceEstimator()), 2688u);
}

TEST(SetDifferenceEstimator, TooLargeForTheSparsestStratumIsTheMaximum)
{
    std::mt19937_64 random(4);
    SetDifferenceEstimator left;
    for (int i = 0; i < 300; ++i)
        left.insert(keyInStratum(random, 19));
    // Must exist before the estimate runs, or the warning is missed. With 300 keys in the first
    // stratum tried, no count exists that could be scaled.
    TestSupport::LogCapture capture;
    EXPECT_EQ(left.estimate(SetDifferenceEstimator()), unknown);
    EXPECT_TRUE(capture.contains(Severity::Warning, "Set difference estimation exceeded maximum."));
}

TEST(SetDifferenceEstimator, KeysOutsideTheStrataAreIgnored)
{
    // The largest of these, 2^44 - 1, has 20 leading zero bits, one more than the last stratum
    // takes.
    const uint64_t ignored[] = {0, 1, 0xffff, (uint64_t(1) << 44) - 1};
    for (const uint64_t key : ignored) {
        SetDifferenceEstimator estimator;
        estimator.insert(key);
        estimator.remove(key);
        // The second remove has no matching insert. If the key were stored at all, a count of -1
        // would remain and the comparison would fail.
        estimator.remove(key);
        EXPECT_EQ(estimator, SetDifferenceEstimator()) << key;
    }
    SetDifferenceEstimator lowest;
    lowest.insert(uint64_t(1) << 44);
    EXPECT_NE(lowest, SetDifferenceEstimator());
    // One key plus 40 percent is 1.4, which is cut down to 1.
    EXPECT_EQ(lowest.estimate(SetDifferenceEstimator()), 1u);
}

TEST(SetDifferenceEstimator, ByteArrayKeysEnterAsTheirBigEndianPrefix)
{
    QByteArray key(32, '\0');
    for (int i = 0; i < 32; ++i)
        key[i] = char(0x81 + i);
    SetDifferenceEstimator byKey, byNumber;
    byKey.insert(key);
    byNumber.insert(uint64_t(0x8182838485868788ULL));
    EXPECT_EQ(byKey, byNumber);
    EXPECT_NE(byKey, SetDifferenceEstimator());

    // Five 0xff bytes make a 40-bit number with 24 leading zero bits, and the empty and all-zero
    // keys read as 0, so none of them reaches a stratum.
    const QByteArray shortKeys[] = {QByteArray(), QByteArray(5, '\xff'), QByteArray(32, '\0')};
    for (const QByteArray& shortKey : shortKeys) {
        SetDifferenceEstimator estimator;
        estimator.insert(shortKey);
        EXPECT_EQ(estimator, SetDifferenceEstimator()) << shortKey.toHex().constData();
    }
    // Six bytes read as 0xffffffffffff: 16 leading zero bits, stratum 16.
    SetDifferenceEstimator sixBytes, sixNumber;
    sixBytes.insert(QByteArray(6, '\xff'));
    sixNumber.insert(uint64_t(0xffffffffffffULL));
    EXPECT_EQ(sixBytes, sixNumber);
    EXPECT_NE(sixBytes, SetDifferenceEstimator());
}

TEST(SetDifferenceEstimator, SerializesTwentyStrataOfEightyOneBuckets)
{
    std::mt19937_64 random(5);
    SetDifferenceEstimator estimator;
    for (int i = 0; i < 1000; ++i)
        estimator.insert(random());
    const QByteArray data = estimator.serialize();
    // 20 strata * 81 buckets * 16 bytes = 25920.
    ASSERT_EQ(data.size(), 25920);
    EXPECT_EQ(SetDifferenceEstimator().serialize(), QByteArray(25920, '\0'));

    SetDifferenceEstimator fresh;
    ASSERT_TRUE(fresh.deserialize(data));
    EXPECT_EQ(fresh, estimator);
    EXPECT_EQ(fresh.serialize(), data);

    // Stratum s starts at byte 1296 s: a key with 19 leading zero bits is in the last.
    SetDifferenceEstimator last;
    last.insert(uint64_t(1) << 44);
    const QByteArray lastData = last.serialize();
    EXPECT_EQ(lastData.left(19 * 1296), QByteArray(19 * 1296, '\0'));
    EXPECT_NE(lastData.mid(19 * 1296), QByteArray(1296, '\0'));

    // Only the exact size is accepted. The list has nothing, one bucket, one stratum, one byte too
    // few and one bucket too many; a refused buffer must leave the old content in place.
    for (const int size : {0, 16, 1296, 25919, 25936}) {
        SetDifferenceEstimator unchanged = estimator;
        EXPECT_FALSE(unchanged.deserialize(QByteArray(size, '\x05'))) << size;
        EXPECT_EQ(unchanged, estimator) << size;
    }
}

// A last stratum whose one key peels for ever (its two other buckets are
// empty), as a peer could send it.
TEST(SetDifferenceEstimator, CraftedStratumIsRefusedAndEnds)
{
    // Used only to compute bucket positions. 27 is the size that gives 81 buckets, as in the
    // estimator's strata.
    const InvertibleBloomFilter sized(27);
    // Counting up from 2^44 changes only low bits, so the key keeps its 19 leading zero bits. The
    // loop looks for three different buckets, because the crafted data fills one and needs the
    // other two to be empty.
    uint64_t key = uint64_t(1) << 44;
    while (sized.hash(0, key) == sized.hash(1, key) || sized.hash(0, key) == sized.hash(2, key)
           || sized.hash(1, key) == sized.hash(2, key))
        ++key;
    QByteArray data(25920, '\0');
    uchar* bucket = reinterpret_cast<uchar*>(data.data()) + 19 * 1296 + sized.hash(0, key) * 16;
    // A bucket is a signed 32-bit count, a 32-bit key hash and the 64-bit key, all little-endian.
    // With count 1 and a matching hash it looks like a bucket holding a single key. Taking that
    // key out leaves -1 in the other two, which then look the same.
    qToLittleEndian<qint32>(1, bucket);
    qToLittleEndian<quint32>(uint32_t(InvertibleBloomFilter::Bucket::hash(key)), bucket + 4);
    qToLittleEndian<quint64>(key, bucket + 8);
    SetDifferenceEstimator crafted;
    ASSERT_TRUE(crafted.deserialize(data));
    EXPECT_EQ(crafted.estimate(SetDifferenceEstimator()), unknown);
    EXPECT_EQ(SetDifferenceEstimator().estimate(crafted), unknown);
}

TEST(SetDifferenceEstimator, CopiesAreIndependentValues)
{
    SetDifferenceEstimator original;
    original.insert(uint64_t(1) << 63);
    SetDifferenceEstimator copy = original;
    EXPECT_EQ(copy, original);
    copy.insert(uint64_t(1) << 62);
    EXPECT_NE(original, copy);
    // The estimates cut off fractions: 1.4 becomes 1 and 2.8 becomes 2.
    EXPECT_EQ(original.estimate(SetDifferenceEstimator()), 1u);
    EXPECT_EQ(copy.estimate(SetDifferenceEstimator()), 2u);
    EXPECT_EQ(copy.estimate(original), 1u);
}

} // namespace

} // namespace SetDifferenceEstimatorTestLocal
