/*
 * Pins down how BloomFilter chooses its size, places its bits, travels as bytes and treats bad
 * input. A filter is a hash count plus a byte array of bits, and it is valid only when both are
 * non-empty. Lookups on an invalid filter answer false, whereas inserting into one throws. Values
 * are 16 bytes long and can also be passed as two 64-bit halves.
 */
#include "Wemba/Serialization/BloomFilter.h"

#include "Support/LogCapture.h"
#include "Support/Thrown.h"

#include <gtest/gtest.h>

#include <QHash>

#include <random>

namespace BloomFilterTestLocal {

namespace {

// Keeps the low byte of one generator draw per position, so a fixed seed gives the same values on
// every run.
QByteArray randomValue(std::mt19937_64& random)
{
    QByteArray value(16, '\0');
    for (int i = 0; i < 16; ++i)
        value[i] = char(random());
    return value;
}

// The value must be exactly 16 bytes long: the copy takes its length from the value, not from the
// array.
std::array<unsigned char, 16> asArray(const QByteArray& value)
{
    std::array<unsigned char, 16> array;
    std::copy(value.begin(), value.end(), array.begin());
    return array;
}

// The ideal bit count, -n ln(p) / ln(2)^2, is rounded up to whole bytes, and the hash count
// follows from the rounded size. For 100 values at 0.01 that is 958.5 bits, so 120 bytes, and 960
// / 100 * ln 2 = 6.65 gives 7. For one value, 9.6 bits grow to 16, and 16 * ln 2 = 11.09 gives 11
// rather than the 7 that 9.6 bits would suggest.
TEST(BloomFilter, SizingForValuesAndRate)
{
    const struct {
        unsigned int n;
        double p;
        int bytes;
        uint32_t hashCount;
    } cases[] = {
        {100, 0.01, 120, 7},
        {1, 0.01, 2, 11},
        {3, 0.5, 1, 2},
        // The floor of the ideal count wins here: its rate is lower.
        {20, 0.0001, 48, 13},
        {1000, 0.001, 1798, 10},
    };
    for (const auto& c : cases) {
        const BloomFilter filter(c.n, c.p);
        EXPECT_EQ(filter.bits(), QByteArray(c.bytes, '\0')) << c.n << " " << c.p;
        EXPECT_EQ(filter.hashCount(), c.hashCount) << c.n << " " << c.p;
        EXPECT_TRUE(filter.isValid());
    }
}

TEST(BloomFilter, NoValuesGiveAnInvalidFilterThatContainsNothing)
{
    const BloomFilter filters[] = {BloomFilter(), BloomFilter(0, 0.01),
                                   BloomFilter(std::set<std::array<unsigned char, 16>>(), 0.01),
                                   BloomFilter(QSet<QByteArray>(), 0.01)};
    for (const BloomFilter& filter : filters) {
        EXPECT_FALSE(filter.isValid());
        EXPECT_EQ(filter, BloomFilter());
        EXPECT_FALSE(filter.contains(0, 0));
        EXPECT_FALSE(filter.contains(QByteArray(16, '\0')));
    }
    // A hash count without bits, or bits without a hash count.
    EXPECT_FALSE(BloomFilter(7, QByteArray()).isValid());
    EXPECT_FALSE(BloomFilter(0, QByteArray(4, '\xff')).isValid());
    EXPECT_FALSE(BloomFilter(0, QByteArray(4, '\xff')).contains(1, 2));
}

TEST(BloomFilter, BitPositionsAreTheSharedOnes)
{
    // Value 00 01 .. 0f with 3 positions in 64 bits: bits 5, 11 and 63.
    BloomFilter filter(3, QByteArray(8, '\0'));
    // The halves are the value's bytes read as little-endian numbers, which is why bytes 00 to 07
    // appear reversed in the first one. Bits count from the lowest of each byte: bit 11 is bit 3
    // of byte 1, hence 08.
    filter.insert(0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL);
    EXPECT_EQ(filter.bits(), QByteArray::fromHex("2008000000000080"));
    QByteArray value;
    for (int i = 0; i < 16; ++i)
        value.append(char(i));
    EXPECT_TRUE(filter.contains(value));
    EXPECT_TRUE(filter.contains(asArray(value)));
    // Changes only the last byte, the most significant one of the second half, to show that it
    // influences the positions too.
    value[15] = 0x10;
    EXPECT_FALSE(filter.contains(value));
}

TEST(BloomFilter, InsertedValuesSurviveTheWireAndOthersRarelyMatch)
{
    std::mt19937_64 random(115);
    QSet<QByteArray> values;
    std::set<std::array<unsigned char, 16>> arrays;
    // Counts the set rather than the draws, so a repeated value could not leave the filter with
    // fewer than 1000 entries.
    while (values.size() < 1000) {
        const QByteArray value = randomValue(random);
        values.insert(value);
        arrays.insert(asArray(value));
    }
    const BloomFilter fromBytes(values, 0.01);
    const BloomFilter fromArrays(arrays, 0.01);
    // The two sets iterate in different orders, so equality also shows that the order of insertion
    // does not matter.
    EXPECT_EQ(fromBytes, fromArrays);
    EXPECT_EQ(fromBytes.bits().size(), 1199);

    const BloomFilter received = BloomFilter::deserialize(fromBytes.serialize());
    EXPECT_EQ(received, fromBytes);
    for (const QByteArray& value : values)
        ASSERT_TRUE(received.contains(value));
    int falsePositives = 0;
    for (int i = 0; i < 20000; ++i)
        falsePositives += received.contains(randomValue(random)) ? 1 : 0;
    // 1 percent expected: 200 of 20000.
    EXPECT_GT(falsePositives, 100);
    EXPECT_LT(falsePositives, 320);
}

// The bits follow the count without a length of their own; they are simply the rest of the data.
// 300 takes two bytes (ac02), while 7 takes one, so the filter for 100 values has 1 + 120 = 121
// bytes.
TEST(BloomFilter, SerializesTheHashCountAsBixThenTheBits)
{
    EXPECT_EQ(BloomFilter().serialize(), QByteArray(1, '\0'));
    EXPECT_EQ(BloomFilter(300, QByteArray::fromHex("0102")).serialize(), QByteArray::fromHex("ac020102"));
    const BloomFilter filter(100, 0.01);
    const QByteArray data = filter.serialize();
    EXPECT_EQ(data.size(), 121);
    EXPECT_EQ(data.at(0), '\x07');
}

TEST(BloomFilter, DeserializeOfShortOrMalformedDataIsInvalid)
{
    const BloomFilter none = BloomFilter::deserialize(QByteArray(1, '\0'));
    EXPECT_FALSE(none.isValid());
    EXPECT_EQ(none, BloomFilter());

    // The count survives without any bits, so the result is invalid and yet differs from a default
    // filter.
    const BloomFilter countOnly = BloomFilter::deserialize(QByteArray(1, '\x07'));
    EXPECT_EQ(countOnly.hashCount(), 7u);
    EXPECT_TRUE(countOnly.bits().isEmpty());
    EXPECT_FALSE(countOnly.isValid());
    EXPECT_FALSE(countOnly.contains(1, 2));

    // The count runs off the end, or is longer than 10 bytes.
    for (const QByteArray& data : {QByteArray(1, '\x80'), QByteArray(12, '\xff')}) {
        const BloomFilter filter = BloomFilter::deserialize(data);
        EXPECT_EQ(filter.hashCount(), 0u);
        EXPECT_FALSE(filter.isValid());
    }
    // A count beyond 32 bits keeps its low 32 bits.
    EXPECT_EQ(BloomFilter::deserialize(QByteArray::fromHex("8180808010ff")).hashCount(), 1u);

    TestSupport::LogCapture capture;
    EXPECT_EQ(BloomFilter::deserialize(QByteArray()), BloomFilter());
    EXPECT_TRUE(capture.contains(Severity::Warning, "Can't deserialize empty bloomfilter"));
}

TEST(BloomFilter, WrongLengthsAndInvalidInsertThrow)
{
    EXPECT_EQ(TestSupport::thrownMessage([] { BloomFilter(7, QByteArray(4, '\0')).contains(QByteArray(15, 'x')); }),
              "BloomFilter can only process 16-byte hash values");
    // A default filter answers false for 16 bytes but throws for 17, so the length is checked even
    // when the filter is invalid.
    EXPECT_EQ(TestSupport::thrownMessage([] { BloomFilter().contains(QByteArray(17, 'x')); }),
              "BloomFilter can only process 16-byte hash values");
    EXPECT_EQ(TestSupport::thrownMessage([] {
                  BloomFilter(QSet<QByteArray>{QByteArray(16, 'a'), QByteArray(15, 'b')}, 0.01);
              }),
              "BloomFilter can only process 16-byte values");
    EXPECT_EQ(TestSupport::thrownMessage([] { BloomFilter().insert(1, 2); }),
              "BloomFilter can not insert while invalid state");
    EXPECT_EQ(TestSupport::thrownMessage([] { BloomFilter(7, QByteArray()).insert(1, 2); }),
              "BloomFilter can not insert while invalid state");
}

// The hash count arrives with the data and may be as large as 4294967295, far more than the 128
// bits present, so a lookup must not depend on it to finish soon.
TEST(BloomFilter, HugeHashCountFromAPeerEnds)
{
    // Every bit set: everything is contained, whatever the count.
    const BloomFilter full(0xffffffffu, QByteArray(16, '\xff'));
    EXPECT_TRUE(full.contains(1, 2));
    // One clear bit: the walk stops at the first position on it.
    QByteArray bits(16, '\xff');
    // Clears bit 24, the lowest bit of byte 3.
    bits[3] = '\xfe';
    const BloomFilter almost(0xffffffffu, bits);
    EXPECT_FALSE(almost.contains(1, 2));
    EXPECT_FALSE(almost.contains(3, 4));
}

TEST(BloomFilter, EqualityAndHash)
{
    const BloomFilter filter(7, QByteArray::fromHex("0102"));
    EXPECT_EQ(qHash(filter), 4u);
    EXPECT_EQ(qHash(BloomFilter()), 0u);
    EXPECT_EQ(filter, BloomFilter(7, QByteArray::fromHex("0102")));
    EXPECT_NE(filter, BloomFilter(8, QByteArray::fromHex("0102")));
    EXPECT_NE(filter, BloomFilter(7, QByteArray::fromHex("0103")));

    // The two equal filters collapse into one entry, which needs equality and qHash to agree.
    QSet<BloomFilter> set{filter, BloomFilter(7, QByteArray::fromHex("0102")), BloomFilter()};
    EXPECT_EQ(set.size(), 2);

    // Inserting into a copy must leave the original's bits alone, even if the two shared storage
    // until then.
    BloomFilter copy = filter;
    copy.insert(5, 6);
    EXPECT_NE(copy, filter);
    EXPECT_EQ(filter.bits(), QByteArray::fromHex("0102"));
}

} // namespace

} // namespace BloomFilterTestLocal
