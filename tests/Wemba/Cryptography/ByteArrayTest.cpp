/*
 * Checks ByteArray's ordering, slicing, copy and move behaviour and its Base64url form, then the
 * raw memory helpers and the ranges of EntropyPool. Expected values are mostly hex text turned
 * into bytes by one helper, so each case shows its exact bytes. The xor check instead compares
 * with a plain byte loop over random input. The tests share no state and can run in any order.
 */
#include "Wemba/Cryptography/ByteArray.h"
#include "Wemba/Cryptography/ByteFunctions.h"
#include "Wemba/Cryptography/EntropyPool.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <stdexcept>

namespace ByteArrayTestLocal {

namespace {
ByteArray bytes(const char* hex)
{
    return ByteArray(QByteArray::fromHex(hex));
}
} // namespace

TEST(ByteArray, OrdersByUnsignedBytesShorterFirst)
{
    struct Case {
        const char* less;
        const char* greater;
    };
    const Case cases[] = {
        {"6162", "616263"},   // a common prefix: the shorter is less
        {"616263", "616264"}, // last byte decides
        {"7f", "80"},         // unsigned: 0x80 after 0x7f
        {"", "00"},
        {"00ff", "01"},
    };
    for (const Case& c : cases) {
        // Both directions are asserted, so a comparison that returns true for each pair fails too.
        EXPECT_TRUE(bytes(c.less) < bytes(c.greater)) << c.less << " < " << c.greater;
        EXPECT_FALSE(bytes(c.greater) < bytes(c.less)) << c.greater << " < " << c.less;
    }
    EXPECT_FALSE(bytes("6162") < bytes("6162"));
}

TEST(ByteArray, MidLeftAndConcatenation)
{
    const ByteArray a = bytes("0102030405");
    EXPECT_TRUE(a.mid(a.size()).isEmpty());
    // An offset far past the end gives an empty array, not an exception.
    EXPECT_TRUE(a.mid(99).isEmpty());
    EXPECT_EQ(a.mid(3), bytes("0405"));
    EXPECT_TRUE(a.left(0).isEmpty());
    EXPECT_EQ(a.left(2), bytes("0102"));
    EXPECT_EQ(a.left(99), a);
    // Cutting at 2 gives 0102 and 030405; joined, they must restore the whole.
    EXPECT_EQ(a.left(2) + a.mid(2), a);
    EXPECT_EQ(a.left(2) + QByteArray::fromHex("0304"), bytes("01020304"));
}

TEST(ByteArray, ConstructionCopiesAndComparisons)
{
    EXPECT_EQ(ByteArray(3u), bytes("000000"));
    const unsigned char raw[] = {1, 2, 3};
    ByteArray a(raw, 3);
    ByteArray copy(a);
    // Writing through the copy would show up in a if both used one buffer.
    copy[0] = 9;
    EXPECT_EQ(a, bytes("010203")) << "copies are deep";
    EXPECT_NE(a, copy);
    EXPECT_TRUE(a == QByteArray::fromHex("010203"));
    EXPECT_TRUE(a != QByteArray::fromHex("0102"));
    EXPECT_EQ(a.at(2), 3);
    EXPECT_THROW(a.at(3), std::out_of_range);
    // A default-constructed array converts to a null QByteArray, which is stricter than an empty
    // one.
    EXPECT_TRUE(ByteArray().toQByteArray().isNull());
    EXPECT_EQ(a.toQByteArray(), QByteArray::fromHex("010203"));

    ByteArray moved(std::move(copy));
    EXPECT_EQ(moved, bytes("090203"));
    EXPECT_TRUE(copy.isEmpty());
    a.swap(moved);
    EXPECT_EQ(a, bytes("090203"));
    EXPECT_EQ(moved, bytes("010203"));
}

TEST(ByteArray, FromMovedQByteArrayEmptiesTheSourceAndSparesSharedHolders)
{
    QByteArray source = QByteArray::fromHex("a1a2a3");
    // QByteArray shares its data between copies, so the move below must not take or wipe a buffer
    // that this holder still reads.
    const QByteArray otherHolder = source; // shares the data
    ByteArray taken(std::move(source));
    EXPECT_EQ(taken, bytes("a1a2a3"));
    EXPECT_TRUE(source.isEmpty());
    EXPECT_EQ(otherHolder, QByteArray::fromHex("a1a2a3"));
}

TEST(ByteArray, Base64UrlWithoutPadding)
{
    // fb ff splits into the 6-bit groups 62, 63 and 60, written "-", "_" and "8"; these bytes
    // reach both characters in which the URL alphabet differs.
    EXPECT_EQ(bytes("fbff").toBase64Url(), QStringLiteral("-_8"));
    EXPECT_EQ(toBase64Url(bytes("")), QString());
    EXPECT_EQ(toBase64Url(bytes("616263")), QStringLiteral("YWJj"));
}

TEST(ByteFunctions, MemxorWordsAndTail)
{
    // The lengths lie around multiples of 8: 23 is two 8-byte words and a tail of 7.
    for (size_t n : {0, 1, 7, 8, 9, 16, 23}) {
        QByteArray a = EntropyPool::randomBytes(static_cast<unsigned>(n));
        const QByteArray b = EntropyPool::randomBytes(static_cast<unsigned>(n));
        QByteArray expected = a;
        for (size_t i = 0; i < n; ++i)
            expected[static_cast<int>(i)] = static_cast<char>(a[static_cast<int>(i)] ^ b[static_cast<int>(i)]);
        memxor(a.data(), b.constData(), n);
        EXPECT_EQ(a, expected) << n;
    }
}

TEST(ByteFunctions, ClearMemoryAndConstantTimeEquals)
{
    QByteArray a = QByteArray::fromHex("0102030405");
    clearMemory(a.data(), 3);
    EXPECT_EQ(a, QByteArray::fromHex("0000000405"));
    EXPECT_TRUE(constantTimeEquals("abcd", "abcd", 4));
    // The two unequal pairs differ in the last and in the first byte, so a comparison that skips
    // either end is caught.
    EXPECT_FALSE(constantTimeEquals("abcd", "abce", 4));
    EXPECT_FALSE(constantTimeEquals("xbcd", "abcd", 4));
    EXPECT_TRUE(constantTimeEquals("x", "y", 0));
    EXPECT_FALSE(getPosixError(ENOENT).isEmpty());
}

TEST(EntropyPool, RangesAndFreshBytes)
{
    for (int i = 0; i < 100; ++i) {
        // The upper bound is exclusive, so the range 5 to 6 holds only 5.
        EXPECT_EQ(EntropyPool::randomNumber(5, 6), 5u);
        EXPECT_LT(EntropyPool::randomNumber(3), 3u);
        const quint32 r = EntropyPool::randomNumber(10, 20);
        EXPECT_GE(r, 10u);
        EXPECT_LT(r, 20u);
    }
    const QByteArray a = EntropyPool::randomBytes(32);
    EXPECT_EQ(a.size(), 32);
    // Two equal draws of 32 random bytes have a chance of 1 in 2^256, so a match means the bytes
    // were not fresh.
    EXPECT_NE(a, EntropyPool::randomBytes(32));
    unsigned char buffer[16] = {};
    EntropyPool::randomBytes(buffer, sizeof buffer);
    EXPECT_NE(QByteArray(reinterpret_cast<char*>(buffer), 16), QByteArray(16, '\0'));
}

} // namespace ByteArrayTestLocal
