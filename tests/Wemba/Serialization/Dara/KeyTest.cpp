/*
 * Checks how Dara::Key takes a 32-byte array, orders it, reads it as a number and gives the bytes
 * back. Most cases build keys from a few leading bytes through one helper that pads with zeros.
 * The cases share no state, so their order does not matter.
 */
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Serialization/Dara/Key.h"

#include <gtest/gtest.h>

namespace KeyTestLocal {

namespace {

QByteArray bytes(std::initializer_list<int> head)
{
    QByteArray result(32, '\0');
    int i = 0;
    for (int byte : head)
        result[i++] = char(byte);
    return result;
}

TEST(DaraKey, DefaultIsThirtyTwoZeroBytes)
{
    Dara::Key key;
    EXPECT_TRUE(key.isNull());
    EXPECT_EQ(key.toQByteArray(), QByteArray(32, '\0'));
    EXPECT_EQ(key.numeric(), 0u);
}

TEST(DaraKey, RefusesOtherLengths)
{
    for (int length : {0, 1, 31, 33, 64}) {
        try {
            Dara::Key key(QByteArray(length, 'a'));
            ADD_FAILURE() << "accepted " << length << " bytes";
        } catch (const RuntimeException& e) {
            EXPECT_EQ(e.message(), "Dara::Key must be 32 bytes in size.");
        }
    }
}

TEST(DaraKey, NumericIsBigEndianPrefix)
{
    // The ninth byte, 0xff, must leave no trace: the number comes from the first eight bytes
    // alone.
    EXPECT_EQ(Dara::Key(bytes({0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0xff})).numeric(),
              0x0102030405060708ull);
    EXPECT_EQ(Dara::Key(QByteArray(32, char(0xff))).numeric(), 0xffffffffffffffffull);
}

TEST(DaraKey, ComparesUnsignedBytesOfAllThirtyTwo)
{
    // As signed chars, 0x80 would be -128 and sort below 0x7f, so this pair catches a signed
    // comparison.
    const Dara::Key low(bytes({0x7f}));
    const Dara::Key high(bytes({0x80}));
    EXPECT_TRUE(low < high);
    EXPECT_FALSE(high < low);
    EXPECT_TRUE(low.numeric() < high.numeric());

    // Only byte 31 differs from the default key, so a comparison that stopped at the numeric
    // prefix would call the two equal.
    QByteArray lastByte(32, '\0');
    lastByte[31] = 1;
    const Dara::Key tail(lastByte);
    EXPECT_TRUE(Dara::Key() < tail);
    EXPECT_NE(Dara::Key(), tail);
    EXPECT_FALSE(tail.isNull());
    EXPECT_EQ(Dara::Key(lastByte), tail);

    EXPECT_EQ(tail.toByteArray().toQByteArray(), lastByte);

    Dara::Key cleared = tail;
    cleared.clear();
    EXPECT_TRUE(cleared.isNull());
    EXPECT_EQ(tail.toQByteArray(), lastByte);
}

} // namespace

} // namespace KeyTestLocal
