/*
 * Checks URL-safe Base64, rounding to a multiple, the power-of-two test, big-endian integer
 * reading, compact JSON text and SipHash, mostly against literal expected values. The tests share
 * no state, so their order does not matter. The hash that takes no key is checked by comparing two
 * child processes, because its key stays the same within one process and the difference shows only
 * between runs.
 */
#include "Wemba/Util/Utilities.h"

#include "Wemba/Logging/RuntimeException.h"

#include "Support/ChildProcess.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>
#include <cstdint>
#include <memory>

namespace UtilitiesTestLocal {

TEST(UtilitiesTest, Base64Url)
{
    // The bits 111110 111111 1111, filled up with two zero bits, give the indexes 62, 63 and 60.
    // This short input thus meets both characters that differ from the plain Base64 alphabet, and
    // shows that no '=' is appended.
    EXPECT_EQ(toBase64Url(QByteArray("\xfb\xff", 2)), "-_8");
    EXPECT_EQ(fromBase64Url("-_8"), QByteArray("\xfb\xff", 2));
    EXPECT_EQ(fromBase64Url("-_8="), QByteArray("\xfb\xff", 2));
    EXPECT_EQ(toBase64Url(QByteArray()), "");
    EXPECT_EQ(fromBase64Url(""), QByteArray());
    // Characters outside the alphabet are skipped.
    EXPECT_EQ(fromBase64Url("-_ 8\n"), QByteArray("\xfb\xff", 2));
    // Without '*' and '#' this is aGVsbG8, so skipped characters must not shift the grouping of
    // those that follow.
    EXPECT_EQ(fromBase64Url("aG*Vs#bG8"), QByteArray("hello"));
    const QByteArray all = [] {
        QByteArray bytes;
        for (int i = 0; i < 256; ++i)
            bytes.append(static_cast<char>(i));
        return bytes;
    }();
    // 256 bytes are 85 groups of three and one byte over, so padded text would end in two '=' and
    // the next check would catch it.
    const QString text = toBase64Url(all);
    EXPECT_FALSE(text.contains('=') || text.contains('+') || text.contains('/'));
    EXPECT_EQ(fromBase64Url(text), all);
}

TEST(UtilitiesTest, Rounding)
{
    EXPECT_EQ(floor(10, 4), 8u);
    EXPECT_EQ(ceil(10, 4), 12u);
    EXPECT_EQ(ceil(12, 4), 12u);
    EXPECT_EQ(floor(12, 4), 12u);
    EXPECT_EQ(floor(0, 7), 0u);
    EXPECT_EQ(ceil(0, 7), 0u);
    // The largest value must come back unchanged, so the rounding may not overflow on the way.
    EXPECT_EQ(floor(SIZE_MAX, 1), SIZE_MAX);
    try {
        floor(3, 0);
        // FAIL() returns from the test, so a missing exception is reported here and does not pass
        // silently.
        FAIL() << "floor(3, 0) did not throw";
    } catch (const RuntimeException& e) {
        EXPECT_EQ(e.message(), "Floor: argument multiple should not be zero.");
    }
    try {
        ceil(3, 0);
        FAIL() << "ceil(3, 0) did not throw";
    } catch (const RuntimeException& e) {
        EXPECT_EQ(e.message(), "Ceil: argument multiple should not be zero.");
    }
}

TEST(UtilitiesTest, PowerOfTwo)
{
    // Zero counts as a power of two here. A caller that needs a nonzero value has to check for
    // that itself.
    EXPECT_TRUE(isPowerOfTwo(0));
    EXPECT_TRUE(isPowerOfTwo(1));
    EXPECT_TRUE(isPowerOfTwo(2));
    EXPECT_TRUE(isPowerOfTwo(4096));
    EXPECT_TRUE(isPowerOfTwo(size_t(1) << 63));
    EXPECT_FALSE(isPowerOfTwo(6));
    EXPECT_FALSE(isPowerOfTwo(SIZE_MAX));
}

TEST(UtilitiesTest, ByteArrayToIntegerIsBigEndian)
{
    // The explicit length is needed because the data holds zero bytes, at which a plain C string
    // would end.
    EXPECT_EQ(byteArrayToInteger<quint32>(QByteArray("\x00\x00\x00\x01", 4)), 1u);
    // Only the first four bytes are read for a quint32; the trailing ff is ignored and is not an
    // error.
    EXPECT_EQ(byteArrayToInteger<quint32>(QByteArray("\x5f\xe2\x1a\x7d\xff", 5)), 0x5fe21a7du);
    EXPECT_EQ(byteArrayToInteger<quint16>(QByteArray("\x12\x34", 2)), 0x1234u);
    EXPECT_EQ(byteArrayToInteger<qint64>(QByteArray(8, '\xff')), -1);
    EXPECT_EQ(byteArrayToInteger<quint64>(QByteArray("\x01\x02\x03\x04\x05\x06\x07\x08", 8)),
              0x0102030405060708ull);
    // Both sizes are below the four bytes of a quint32: one has no data at all, the other is a
    // single byte short.
    for (int size : {0, 3}) {
        try {
            byteArrayToInteger<quint32>(QByteArray(size, 'a'));
            FAIL() << "no exception for " << size;
        } catch (const RuntimeException& e) {
            EXPECT_EQ(e.message(), "QByteArray is too small for this type of integer");
            const std::map<QString, QString> parameters = e.event().frames().first().parameters();
            // Asserted first, since at() would throw for a missing key and hide the real reason
            // for the failure.
            ASSERT_EQ(parameters.count("size"), 1u);
            EXPECT_EQ(parameters.at("size"), QString::number(size));
        }
    }
}

TEST(UtilitiesTest, CompactJsonText)
{
    // toString() returns a raw array that the caller must release, hence the array form of
    // unique_ptr.
    std::unique_ptr<char[]> object(toString(QJsonObject{{"a", 1}, {"b", QJsonArray{true, "x"}}}));
    EXPECT_STREQ(object.get(), R"({"a":1,"b":[true,"x"]})");
    std::unique_ptr<char[]> array(toString(QJsonArray{1, 2}));
    EXPECT_STREQ(array.get(), "[1,2]");
    std::unique_ptr<char[]> document(toString(QJsonDocument(QJsonObject())));
    EXPECT_STREQ(document.get(), "{}");
}

TEST(UtilitiesTest, SipHashMatchesReferenceVectors)
{
    // SipHash-2-4 with the key 00 01 .. 0f over the messages 00 01 .. (n-1).
    unsigned char key[16];
    for (int i = 0; i < 16; ++i)
        key[i] = static_cast<unsigned char>(i);
    unsigned char message[64];
    for (int i = 0; i < 64; ++i)
        message[i] = static_cast<unsigned char>(i);
    struct Case {
        size_t length;
        QByteArray digest;
    };
    // Lengths 15 and 63 leave seven bytes after the whole eight-byte words, the longest tail
    // possible; 0, 1 and 2 consist of a tail alone.
    const Case cases[] = {
        {0, QByteArray::fromHex("310e0edd47db6f72")},
        {1, QByteArray::fromHex("fd67dc93c539f874")},
        {2, QByteArray::fromHex("5a4fa9d909806c0d")},
        {15, QByteArray::fromHex("e545be4961ca29a1")},
        {63, QByteArray::fromHex("724506eb4c328a95")},
    };
    for (const Case& c : cases) {
        const quint64 value = SipHash(message, c.length, key);
        QByteArray bytes(8, '\0');
        // The value is compared as it lies in memory, low byte first on a little-endian machine:
        // 0x726fdb47dd0e0e31 becomes 31 0e 0e dd 47 db 6f 72.
        std::memcpy(bytes.data(), &value, 8);
        EXPECT_EQ(bytes.toHex(), c.digest.toHex()) << c.length;
    }
}

// Runs in a child process and prints the hash and a flag, separated by one space, which is the
// form the parent test splits.
TEST_CHILD(printProcessHash)
{
    const char text[] = "the same bytes";
    const quint64 first = SipHash(text, sizeof(text));
    const quint64 second = SipHash(text, sizeof(text));
    std::printf("%llx %d\n", static_cast<unsigned long long>(first), first == second ? 1 : 0);
    return 0;
}

TEST(UtilitiesTest, ProcessHashKeyIsRandomPerProcess)
{
    const TestSupport::ChildResult a = TestSupport::runChild("printProcessHash");
    const TestSupport::ChildResult b = TestSupport::runChild("printProcessHash");
    // The exit codes and part counts are asserted before the parts are indexed, so a child that
    // failed cannot lead to reading past the end of a list.
    ASSERT_EQ(a.exitCode, 0);
    ASSERT_EQ(b.exitCode, 0);
    const QList<QByteArray> partsA = a.out.trimmed().split(' ');
    const QList<QByteArray> partsB = b.out.trimmed().split(' ');
    ASSERT_EQ(partsA.size(), 2);
    ASSERT_EQ(partsB.size(), 2);
    EXPECT_EQ(partsA[1], "1"); // stable within a run
    EXPECT_EQ(partsB[1], "1");
    // Two random keys could give the same 64-bit hash only by a chance of about one in 2^64.
    EXPECT_NE(partsA[0], partsB[0]);
}

} // namespace UtilitiesTestLocal
