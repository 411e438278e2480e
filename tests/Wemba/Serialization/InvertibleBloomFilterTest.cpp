/*
 * Checks a filter that stores a set of 64-bit keys as a fixed row of buckets, so that subtracting
 * two filters and peeling the result gives the keys held by only one side. A key goes to three
 * positions, and each adds to a count and to two sums that cancel when the same key comes again.
 * Peeling takes a key from a bucket that looks as if it held one key and removes it from its other
 * positions, which may free further buckets. The tests fix sizes, positions and bytes, then try
 * repeated positions, random sets and crafted buckets. Helper functions read and build buckets in
 * serialized form.
 */
#include "Wemba/Serialization/InvertibleBloomFilter.h"

#include "Support/LogCapture.h"

#include <gtest/gtest.h>

#include <QtEndian>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

namespace InvertibleBloomFilterTestLocal {

namespace {

using Bucket = InvertibleBloomFilter::Bucket;

// Bucket index of a filter, read back from its wire form.
Bucket bucketAt(const InvertibleBloomFilter& filter, int index)
{
    // A bucket takes 16 bytes: the count at offset 0, the hash sum at 4 and the key sum at 8.
    // Bucket 17 thus starts at byte 272.
    const QByteArray data = filter.serialize();
    const uchar* in = reinterpret_cast<const uchar*>(data.constData()) + index * 16;
    Bucket bucket;
    bucket.count = qFromLittleEndian<qint32>(in);
    bucket.hashSum = qFromLittleEndian<quint32>(in + 4);
    bucket.keySum = qFromLittleEndian<quint64>(in + 8);
    return bucket;
}

// The reverse of bucketAt. With deserialize it makes buckets that no series of inserts and removes
// would easily reach.
QByteArray bucketBytes(int32_t count, uint32_t hashSum, uint64_t keySum)
{
    QByteArray bytes(16, '\0');
    uchar* out = reinterpret_cast<uchar*>(bytes.data());
    qToLittleEndian<qint32>(count, out);
    qToLittleEndian<quint32>(hashSum, out + 4);
    qToLittleEndian<quint64>(keySum, out + 8);
    return bytes;
}

// Keys come out in the order of peeling, which is no fixed order for a caller, so they are sorted
// before a comparison.
std::vector<uint64_t> sorted(QList<uint64_t> keys)
{
    std::vector<uint64_t> result(keys.begin(), keys.end());
    std::sort(result.begin(), result.end());
    return result;
}

TEST(InvertibleBloomFilter, NumBucketsFollowsTheSizingRule)
{
    // The cases show a factor of 3 with at least 30 buckets below 100, a factor of 2 from 100 and
    // 1.5 from 1000. The count therefore falls at a step: 99 gives 297, 100 gives 200.
    const struct {
        unsigned int n;
        int buckets;
    } cases[] = {
        {0, 30},      {9, 30},      {10, 30},      {27, 81},        {99, 297},
        {100, 200},   {999, 1998},  {1000, 1500},  {10000, 15000},
        // Wraps in 32 bits and reads as a negative count.
        {0x80000000u, int(0xc0000000u)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(InvertibleBloomFilter::numBuckets(c.n), c.buckets) << c.n;
    EXPECT_EQ(InvertibleBloomFilter(27).bucketCount(), 81);
    EXPECT_EQ(InvertibleBloomFilter(0).serialize().size(), 30 * 16);
    // A count that is not positive gives a filter without buckets.
    EXPECT_EQ(InvertibleBloomFilter(0x80000000u).bucketCount(), 0);
    EXPECT_EQ(InvertibleBloomFilter().bucketCount(), 0);
}

TEST(InvertibleBloomFilter, PositionsAndCheckHashAreTheSharedOnes)
{
    // Fixed numbers, because two filters can be compared only if both place a key alike. Key 1
    // lies elsewhere in 81 buckets than in 30, so positions depend on the size; key 10 meets
    // bucket 29 twice.
    const struct {
        unsigned int expectedDifference;
        uint64_t key;
        uint32_t positions[3];
    } cases[] = {
        {0, 1, {17, 28, 29}},
        {0, 2, {3, 13, 2}},
        {0, 10, {29, 10, 29}},
        {27, 1, {26, 10, 77}},
    };
    for (const auto& c : cases) {
        const InvertibleBloomFilter filter(c.expectedDifference);
        for (unsigned int i = 0; i < 3; ++i)
            EXPECT_EQ(filter.hash(i, c.key), c.positions[i]) << c.key << " position " << i;
    }
    EXPECT_EQ(uint32_t(Bucket::hash(1)), 0xba6a9279u);
}

TEST(InvertibleBloomFilter, SerializesSixteenLittleEndianBytesPerBucket)
{
    InvertibleBloomFilter filter(0);
    filter.insert(1);
    const QByteArray data = filter.serialize();
    ASSERT_EQ(data.size(), 30 * 16);
    // Key 1 has position 17 among its three, and its check hash 0xba6a9279 appears with the lowest
    // byte first. Bucket 0 is none of its positions and stays zero.
    EXPECT_EQ(data.mid(17 * 16, 16), QByteArray::fromHex("01000000" "79926aba" "0100000000000000"));
    EXPECT_EQ(data.mid(0, 16), QByteArray(16, '\0'));

    // The first remove cancels the insert, the second takes the count to -1. The sums are the same
    // as after an insert, so the sign of the count alone tells the side.
    filter.remove(1);
    filter.remove(1);
    EXPECT_EQ(filter.serialize().mid(17 * 16, 16), QByteArray::fromHex("ffffffff" "79926aba" "0100000000000000"));
}

TEST(InvertibleBloomFilter, KeyTwiceInOneBucketCancelsItsSums)
{
    InvertibleBloomFilter filter(0);
    filter.insert(10);
    // Key 10 falls on 29, 10 and 29 again. Bucket 29 counts 2 while its sums cancel to zero;
    // bucket 10 holds the key once, and peeling can start there.
    EXPECT_EQ(bucketAt(filter, 29), (Bucket{2, 0, 0}));
    const Bucket ten = bucketAt(filter, 10);
    EXPECT_TRUE(ten.pure());
    EXPECT_TRUE(ten.positive());
    EXPECT_EQ(ten.value(), 10u);

    // The lists begin with a stray 99 to show that invert empties them before it adds its keys.
    QList<uint64_t> positives{99};
    QList<uint64_t> negatives{99};
    EXPECT_TRUE(filter.invert(&positives, &negatives));
    EXPECT_EQ(positives, QList<uint64_t>{10});
    EXPECT_TRUE(negatives.isEmpty());
    // invert() worked on a copy.
    EXPECT_EQ(bucketAt(filter, 29), (Bucket{2, 0, 0}));
}

TEST(InvertibleBloomFilter, BucketOperations)
{
    Bucket bucket;
    EXPECT_TRUE(bucket.empty());
    EXPECT_FALSE(bucket.pure());
    bucket.insert(5);
    EXPECT_TRUE(bucket.pure());
    EXPECT_TRUE(bucket.positive());
    Bucket other;
    other.remove(7);
    EXPECT_TRUE(other.pure());
    EXPECT_TRUE(other.negative());
    EXPECT_EQ(other.value(), 7u);
    // The counts 1 and -1 add up to 0, but the key sums 5 and 7 combine to 2. A count of zero
    // therefore does not mean that a bucket is empty. Subtracting the same bucket brings back 1
    // and 5.
    bucket.add(other);
    EXPECT_EQ(bucket.count, 0);
    EXPECT_FALSE(bucket.pure());
    bucket.subtract(other);
    EXPECT_EQ(bucket, (Bucket{1, uint32_t(Bucket::hash(5)), 5}));
    // Two keys in one bucket look pure only if the check hash matches by chance.
    bucket.insert(6);
    // Key 6 cancels itself, which leaves 5, 8 and 9 in the bucket with a count of 3.
    bucket.remove(6);
    bucket.insert(8);
    bucket.insert(9);
    EXPECT_FALSE(bucket.pure());
}

TEST(InvertibleBloomFilter, EqualSetsCancelAndOneSidedKeysPeelToTheirSide)
{
    InvertibleBloomFilter left(5);
    InvertibleBloomFilter right(5);
    for (uint64_t key : {11u, 22u, 33u, 44u}) {
        left.insert(key);
        right.insert(key);
    }
    // A copy takes the subtraction, because left is needed with its four keys for the second half.
    InvertibleBloomFilter same = left;
    ASSERT_TRUE(same.subtract(right));
    EXPECT_EQ(same, InvertibleBloomFilter(5));
    QList<uint64_t> positives, negatives;
    EXPECT_TRUE(same.invert(&positives, &negatives));
    EXPECT_TRUE(positives.isEmpty());
    EXPECT_TRUE(negatives.isEmpty());

    // From here each side has one key of its own. The filter that is subtracted from gives the
    // positives, the subtracted one the negatives.
    left.insert(0xfeedfacecafebeefULL);
    right.insert(77);
    InvertibleBloomFilter difference = left;
    ASSERT_TRUE(difference.subtract(right));
    EXPECT_TRUE(difference.invertInPlace(&positives, &negatives));
    EXPECT_EQ(positives, QList<uint64_t>{0xfeedfacecafebeefULL});
    EXPECT_EQ(negatives, QList<uint64_t>{77});
    // Peeling consumed the filter.
    EXPECT_EQ(difference, InvertibleBloomFilter(5));
}

// In a 30-bucket filter: the first key from `from` whose three positions
// fall on `distinct` different buckets and, when `through` is given, include
// that bucket.
uint64_t keyWith(unsigned int distinct, int through = -1, uint64_t from = 1)
{
    const InvertibleBloomFilter sized(0);
    // The search has no upper end, so a caller must ask for a combination that some key has. Sets
    // drop repeats: positions 29, 10 and 29 have size 2.
    for (uint64_t key = from;; ++key) {
        const std::set<uint32_t> positions{sized.hash(0, key), sized.hash(1, key), sized.hash(2, key)};
        if (positions.size() == distinct && (through < 0 || positions.count(uint32_t(through)) > 0))
            return key;
    }
}

// A key whose positions coincide adds 2 (or 3) to a bucket and leaves no
// trace in its sums there. A key of the other side in that bucket then makes
// it look pure with the wrong sign; a key alone on three equal positions
// never has a count of one. Each difference decodes to its true sides.
TEST(InvertibleBloomFilter, KeysOnCoincidingPositionsPeelToTheirSides)
{
    const uint64_t doubled = keyWith(2);
    const InvertibleBloomFilter sized(0);
    // The bucket that holds the doubled key twice.
    const uint32_t first = sized.hash(0, doubled);
    // Finds which position occurs twice. If the first equals neither of the others, the second and
    // third must be the equal pair. For key 10, with 29, 10 and 29, the first equals the third and
    // the result is 29.
    const bool firstTwice = first == sized.hash(1, doubled) || first == sized.hash(2, doubled);
    const uint32_t twice = firstTwice ? first : sized.hash(1, doubled);
    // The neighbour has three different positions, one of them the doubled bucket, so the two keys
    // meet where the sums show only the neighbour.
    const uint64_t neighbour = keyWith(3, int(twice));
    const uint64_t tripled = keyWith(1);
    // The search starts above both earlier keys, as the neighbour also has three different
    // positions and would otherwise be found again.
    const uint64_t plain = keyWith(3, -1, std::max(neighbour, tripled) + 1);
    struct Case {
        const char* name;
        std::vector<uint64_t> left;
        std::vector<uint64_t> right;
    };
    // In the first case the shared bucket counts 2 - 1 = 1 and its sums are those of the neighbour
    // alone, so the neighbour looks like a key of the left although it is on the right. Swapping
    // the sides gives -2 + 1 = -1, the same trap with the other sign. A tripled key leaves a count
    // of 3 with the sums of a single insertion, because two of the three cancel.
    const std::vector<Case> cases{
        {"doubled left, its neighbour right", {doubled}, {neighbour}},
        {"doubled right, its neighbour left", {neighbour}, {doubled}},
        {"both left", {doubled, neighbour}, {}},
        {"both right", {}, {doubled, neighbour}},
        {"tripled alone", {tripled}, {}},
        {"tripled right with others left", {doubled, plain}, {tripled}},
        {"tripled and doubled against the neighbour", {tripled, doubled}, {neighbour, plain}},
    };
    for (const Case& c : cases) {
        InvertibleBloomFilter left(0), right(0);
        // Keys on both sides vanish in the subtraction and must not turn up in either list.
        for (uint64_t key : {101u, 202u, 303u}) {
            left.insert(key);
            right.insert(key);
        }
        for (uint64_t key : c.left)
            left.insert(key);
        for (uint64_t key : c.right)
            right.insert(key);
        ASSERT_TRUE(left.subtract(right));
        QList<uint64_t> positives, negatives;
        EXPECT_TRUE(left.invertInPlace(&positives, &negatives)) << c.name;
        std::vector<uint64_t> expectedLeft = c.left, expectedRight = c.right;
        std::sort(expectedLeft.begin(), expectedLeft.end());
        std::sort(expectedRight.begin(), expectedRight.end());
        EXPECT_EQ(sorted(positives), expectedLeft) << c.name;
        EXPECT_EQ(sorted(negatives), expectedRight) << c.name;
        EXPECT_EQ(left, InvertibleBloomFilter(0)) << c.name;
    }
}

TEST(InvertibleBloomFilter, RemoveUndoesInsertAndAddUndoesSubtract)
{
    InvertibleBloomFilter filter(50);
    filter.insert(123);
    filter.insert(456);
    InvertibleBloomFilter copy = filter;
    filter.remove(123);
    filter.remove(456);
    EXPECT_EQ(filter, InvertibleBloomFilter(50));
    EXPECT_NE(copy, filter);

    InvertibleBloomFilter other(50);
    other.insert(789);
    InvertibleBloomFilter combined = copy;
    ASSERT_TRUE(combined.subtract(other));
    ASSERT_TRUE(combined.add(other));
    EXPECT_EQ(combined, copy);
    // Target and argument are the same object here; each bucket must still come out as zero.
    ASSERT_TRUE(combined.subtract(combined));
    EXPECT_EQ(combined, InvertibleBloomFilter(50));
}

// Peeling is probabilistic: a set of keys that shares all its buckets among
// itself cannot be peeled. Every decode that completes gives exactly the
// difference.
TEST(InvertibleBloomFilter, RandomDifferencesUpToFiveHundredDecodeExactly)
{
    // A fixed seed gives the same keys in every run, so the number of failures does not vary from
    // run to run.
    std::mt19937_64 random(26);
    int failures = 0;
    // d is both the difference the filter is sized for and the number of keys that really differ.
    // The 200 shared keys add no load after the subtraction.
    for (unsigned int d = 1; d <= 500; ++d) {
        InvertibleBloomFilter left(d);
        InvertibleBloomFilter right(d);
        for (int i = 0; i < 200; ++i) {
            const uint64_t shared = random();
            left.insert(shared);
            right.insert(shared);
        }
        std::set<uint64_t> onlyLeft, onlyRight;
        for (unsigned int i = 0; i < d; ++i) {
            const uint64_t key = random();
            // One random bit chooses the side, so a difference is split between left and right by
            // chance.
            if (random() & 1) {
                onlyLeft.insert(key);
                left.insert(key);
            } else {
                onlyRight.insert(key);
                right.insert(key);
            }
        }
        ASSERT_TRUE(left.subtract(right));
        QList<uint64_t> positives, negatives;
        // A decode that gave up may have filled part of the lists, so they are compared only after
        // a full success.
        if (!left.invert(&positives, &negatives)) {
            ++failures;
            continue;
        }
        EXPECT_EQ(sorted(positives), std::vector<uint64_t>(onlyLeft.begin(), onlyLeft.end())) << d;
        EXPECT_EQ(sorted(negatives), std::vector<uint64_t>(onlyRight.begin(), onlyRight.end())) << d;
    }
    // 1 with this seed: only a difference whose buckets leave no key alone
    // in one of them stays undecoded.
    EXPECT_LE(failures, 5);
}

TEST(InvertibleBloomFilter, DifferenceFarLargerThanExpectedDoesNotDecode)
{
    std::mt19937_64 random(7);
    InvertibleBloomFilter filter(10);
    // 1000 keys with three positions each put about 100 entries into each of the 30 buckets, so a
    // bucket with a single key is hardly to be expected.
    for (int i = 0; i < 1000; ++i)
        filter.insert(random());
    QList<uint64_t> positives, negatives;
    EXPECT_FALSE(filter.invert(&positives, &negatives));
    // Even a failed decode may report no more than one key beyond the number of buckets, here 31,
    // which bounds the size of the lists.
    EXPECT_LE(positives.size() + negatives.size(), filter.bucketCount() + 1);
}

// A bucket holding one key whose two other buckets are empty: peeling it
// leaves two negative copies, peeling those restores the first, and so on.
TEST(InvertibleBloomFilter, CraftedFilterThatPeelsForEverIsRefused)
{
    // Looks for a key with three different positions. If two were the same, the peeling would not
    // run in the circle described above.
    const InvertibleBloomFilter sized(0);
    uint64_t key = 1;
    while (sized.hash(0, key) == sized.hash(1, key) || sized.hash(0, key) == sized.hash(2, key)
           || sized.hash(1, key) == sized.hash(2, key))
        ++key;
    QByteArray data(30 * 16, '\0');
    // One bucket is well formed, with a matching check hash, while the key's other two stay zero.
    // Inserting the key would have filled all three.
    data.replace(int(sized.hash(0, key)) * 16, 16, bucketBytes(1, uint32_t(Bucket::hash(key)), key));
    InvertibleBloomFilter crafted;
    ASSERT_TRUE(crafted.deserialize(data));

    QList<uint64_t> positives, negatives;
    EXPECT_FALSE(crafted.invert(&positives, &negatives));
    EXPECT_LE(positives.size() + negatives.size(), 31);
}

TEST(InvertibleBloomFilter, PeelingArbitraryBucketsEnds)
{
    std::mt19937_64 random(3);
    for (int round = 0; round < 200; ++round) {
        // Every bucket pure with a key of its own, or a stray count.
        QByteArray data;
        const int buckets = 1 + int(random() % 100);
        for (int i = 0; i < buckets; ++i) {
            // Only 64 different keys for up to 100 buckets, so keys repeat and disturb each other.
            // The check hash fits the key, so a count of 1 or -1 makes the bucket look pure.
            const uint64_t key = random() % 64;
            const int32_t count = (random() % 4 == 0) ? int32_t(random()) : ((random() & 1) ? 1 : -1);
            data.append(bucketBytes(count, uint32_t(Bucket::hash(key)), key));
        }
        InvertibleBloomFilter filter;
        ASSERT_TRUE(filter.deserialize(data));
        QList<uint64_t> positives, negatives;
        // The result is not looked at, since either outcome is possible; what counts is that the
        // call returns and keeps to its limit.
        filter.invert(&positives, &negatives);
        EXPECT_LE(positives.size() + negatives.size(), buckets + 1);
    }
}

TEST(InvertibleBloomFilter, CountsWrapInsteadOfOverflowing)
{
    InvertibleBloomFilter top;
    // Sixteen bytes make a filter of one bucket, so bucket 0 holds all the counts below.
    ASSERT_TRUE(top.deserialize(bucketBytes(INT32_MAX, 0, 0)));
    InvertibleBloomFilter bottom;
    ASSERT_TRUE(bottom.deserialize(bucketBytes(INT32_MIN, 0, 0)));
    InvertibleBloomFilter sum = top;
    // 2147483647 added to itself is 4294967294, which is -2 in 32 bits.
    ASSERT_TRUE(sum.add(top));
    EXPECT_EQ(bucketAt(sum, 0).count, -2);
    InvertibleBloomFilter difference = bottom;
    // -2147483648 minus 2147483647 is -4294967295, which wraps to 1.
    ASSERT_TRUE(difference.subtract(top));
    EXPECT_EQ(bucketAt(difference, 0).count, 1);
    // With a single bucket the three positions of a key are all 0, so one insert adds 3: one step
    // wraps from the largest count to the smallest, two more follow.
    top.insert(5);
    EXPECT_EQ(bucketAt(top, 0).count, INT32_MIN + 2);
}

TEST(InvertibleBloomFilter, DeserializeTakesWholeBucketsOnly)
{
    InvertibleBloomFilter filter(0);
    filter.insert(42);
    const InvertibleBloomFilter before = filter;
    // 17 bytes are one bucket and a rest. The data is refused and the filter keeps what it had.
    EXPECT_FALSE(filter.deserialize(QByteArray(17, '\x01')));
    EXPECT_EQ(filter, before);

    QByteArray two;
    // The bytes are arbitrary and their check hashes are not examined: deserialize looks at the
    // length, takes 32 / 16 = 2 buckets in place of the former 30, and gives the same bytes back.
    for (int i = 0; i < 32; ++i)
        two.append(char(i * 7 + 1));
    ASSERT_TRUE(filter.deserialize(two));
    EXPECT_EQ(filter.bucketCount(), 2);
    EXPECT_EQ(filter.serialize(), two);

    // No data is a whole number of buckets too, namely none, and is accepted.
    ASSERT_TRUE(filter.deserialize(QByteArray()));
    EXPECT_EQ(filter.bucketCount(), 0);
    EXPECT_EQ(filter, InvertibleBloomFilter());
}

TEST(InvertibleBloomFilter, FiltersOfDifferentSizesDoNotCombine)
{
    InvertibleBloomFilter small(0);
    small.insert(1);
    const InvertibleBloomFilter before = small;
    // 81 buckets against 30: the same key 1 lies at other positions, so combining bucket by bucket
    // would mix unrelated keys.
    InvertibleBloomFilter large(27);
    large.insert(1);
    EXPECT_FALSE(small.add(large));
    EXPECT_FALSE(small.subtract(large));
    EXPECT_FALSE(small.subtract(InvertibleBloomFilter()));
    EXPECT_EQ(small, before);
    // Two filters without buckets have equal sizes, so this subtraction is accepted and has
    // nothing to do.
    InvertibleBloomFilter none;
    EXPECT_TRUE(none.subtract(InvertibleBloomFilter()));
}

TEST(InvertibleBloomFilter, FilterWithoutBucketsInvertsEmptyAndRefusesKeys)
{
    InvertibleBloomFilter none;
    // Both lists start filled, to show that they are emptied even when there is nothing to peel.
    QList<uint64_t> positives{1}, negatives{2};
    EXPECT_TRUE(none.invert(&positives, &negatives));
    EXPECT_TRUE(positives.isEmpty());
    EXPECT_TRUE(negatives.isEmpty());

    TestSupport::LogCapture capture;
    // There is no bucket to point at; the call still returns a value, 0, and reports a bug.
    EXPECT_EQ(none.hash(0, 1), 0u);
    none.insert(1);
    none.remove(1);
    EXPECT_EQ(none.bucketCount(), 0);
    EXPECT_EQ(none.serialize(), QByteArray());
    // One report each for hash, insert and remove: the two that change the filter report once, not
    // once per position.
    EXPECT_EQ(capture.count(Severity::Bug), 3);
    EXPECT_TRUE(capture.contains(Severity::Bug, "Invariant"));
}

TEST(InvertibleBloomFilter, CopiesAreIndependent)
{
    InvertibleBloomFilter original(0);
    original.insert(1);
    InvertibleBloomFilter copy = original;
    EXPECT_EQ(copy, original);
    copy.insert(2);
    EXPECT_NE(copy, original);
    QList<uint64_t> positives, negatives;
    // Peeling in place empties the original, and the copy must still decode to both keys
    // afterwards.
    EXPECT_TRUE(original.invertInPlace(&positives, &negatives));
    EXPECT_EQ(positives, QList<uint64_t>{1});
    EXPECT_TRUE(copy.invert(&positives, &negatives));
    EXPECT_EQ(sorted(positives), (std::vector<uint64_t>{1, 2}));
}

} // namespace

} // namespace InvertibleBloomFilterTestLocal
