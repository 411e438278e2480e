/*
 * Checks the Bix encoding against exact bytes on two levels: raw functions that work on memory,
 * and BixStream, which reads and writes the same formats through a QIODevice. The tables pair a
 * value with its hex text and run it in both directions, so a format change fails even when writer
 * and reader still agree with each other. Malformed raw input is expected to give a zero or null
 * result and a consumed count of 0. A stream that has failed stays failed: ok() turns false and
 * later calls transfer nothing. A LogCapture has to exist before the calls whose messages a test
 * looks for.
 */
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Serialization/Bix.h"
#include "Wemba/Serialization/BixStream.h"

#include "Support/LogCapture.h"

#include <gtest/gtest.h>

#include <QBuffer>

namespace BixTestLocal {

namespace {

QByteArray hex(const char* text)
{
    return QByteArray::fromHex(text);
}

// Adapts a QByteArray to the pointer and length the raw reader takes; the number of bytes consumed
// comes back through used.
quint64 readUint(const QByteArray& bytes, quint64* used)
{
    return Bix::readUintRaw(reinterpret_cast<const uchar*>(bytes.constData()), quint64(bytes.size()), used);
}

QDateTime utc(int y, int mo, int d, int h, int mi, int s, int ms)
{
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s, ms), Qt::UTC);
}

} // namespace

// Integers are cut into groups of 7 bits, lowest group first, and the top bit of a byte says that
// another follows. 300 is 2 * 128 + 44, so it becomes 44 | 0x80 = ac and then 02. The largest
// value fills nine bytes with 63 bits and needs a tenth for the last one.
TEST(Bix, Uints)
{
    const std::vector<std::pair<quint64, const char*>> cases{
        {0, "00"},         {1, "01"},         {127, "7f"}, {128, "8001"}, {300, "ac02"}, {16384, "808001"},
        {~quint64(0), "ffffffffffffffffff01"},
    };
    for (const auto& [value, bytes] : cases) {
        EXPECT_EQ(Bix::writeUint(value), hex(bytes)) << value;
        EXPECT_EQ(Bix::sizeofUint(value), hex(bytes).size()) << value;
        // Starts at a value no case expects, so a reader that leaves the count untouched is
        // noticed.
        quint64 used = 99;
        EXPECT_EQ(readUint(hex(bytes), &used), value);
        EXPECT_EQ(used, quint64(hex(bytes).size()));
    }
}

// Signed values are folded onto unsigned ones so that small magnitudes stay short: n >= 0 maps to
// 2n and n < 0 to -2n - 1. Thus 64 becomes 128 (8001) and -65 becomes 129 (8101). Both ends of the
// 64-bit range are listed because doubling them is where overflow would show.
TEST(Bix, Sints)
{
    const std::vector<std::pair<qint64, const char*>> cases{
        {0, "00"},  {-1, "01"}, {1, "02"},    {-2, "03"},   {2, "04"},
        {63, "7e"}, {-64, "7f"}, {64, "8001"}, {-65, "8101"}, {std::numeric_limits<qint64>::min(), "ffffffffffffffffff01"},
        {std::numeric_limits<qint64>::max(), "feffffffffffffffff01"},
    };
    for (const auto& [value, bytes] : cases) {
        EXPECT_EQ(Bix::writeSint(value), hex(bytes)) << value;
        quint64 used = 0;
        const QByteArray b = hex(bytes);
        EXPECT_EQ(Bix::readSintRaw(reinterpret_cast<const uchar*>(b.constData()), quint64(b.size()), &used), value);
        EXPECT_EQ(used, quint64(b.size()));
    }
}

// A time is stored as signed milliseconds from the start of 2020 in UTC. Offsets from zero upwards
// are raised by one, which keeps 00 free for an invalid time: the epoch itself is 1, written 02,
// while one millisecond earlier is -1, written 01. One second later is 1000 + 1 = 1001, folded to
// 2002, giving d2 0f.
TEST(Bix, DateTimes)
{
    const std::vector<std::pair<QDateTime, const char*>> cases{
        {QDateTime(), "00"},
        {utc(2020, 1, 1, 0, 0, 0, 0), "02"},
        {utc(2019, 12, 31, 23, 59, 59, 999), "01"},
        {utc(2020, 1, 1, 0, 0, 1, 0), "d20f"},
        {utc(1970, 1, 1, 0, 0, 0, 0), "ff9fb7e6eb5b"},
    };
    for (const auto& [value, bytes] : cases) {
        EXPECT_EQ(Bix::writeDateTime(value), hex(bytes)) << bytes;
        quint64 used = 0;
        const QByteArray b = hex(bytes);
        const QDateTime read = Bix::readDateTimeRaw(reinterpret_cast<const uchar*>(b.constData()), quint64(b.size()), &used);
        EXPECT_EQ(used, quint64(b.size()));
        EXPECT_EQ(read.isValid(), value.isValid());
        // An invalid time has no instant or time zone to compare, so only its validity is checked.
        if (value.isValid()) {
            EXPECT_EQ(read, value);
            EXPECT_EQ(read.timeSpec(), Qt::UTC);
        }
    }
    // A local time is stored as its instant and reads back in UTC.
    const QDateTime local = QDateTime(QDate(2024, 3, 5), QTime(14, 7, 9, 42), Qt::OffsetFromUTC, 7200);
    QBuffer buffer;
    buffer.open(QIODevice::ReadWrite);
    BixStream out(&buffer);
    out.writeDateTime(local);
    // The buffer has a single position for reading and writing, so it must be rewound before the
    // second stream can see what the first one wrote.
    buffer.seek(0);
    BixStream in(&buffer);
    const QDateTime back = in.readDateTime();
    EXPECT_EQ(back.toMSecsSinceEpoch(), local.toMSecsSinceEpoch());
    EXPECT_EQ(back.timeSpec(), Qt::UTC);
    // Values beyond the representable range read as invalid, not as garbage.
    const QByteArray huge = Bix::writeSint(std::numeric_limits<qint64>::max());
    quint64 used = 0;
    EXPECT_FALSE(Bix::readDateTimeRaw(reinterpret_cast<const uchar*>(huge.constData()), quint64(huge.size()), &used)
                     .isValid());
}

// The length prefix counts UTF-8 bytes, not characters: the two characters of the second string
// take three bytes, hence 03. Null strings and arrays are written as a bare zero length.
TEST(Bix, StringsAndByteArrays)
{
    EXPECT_EQ(Bix::writeString("a"), hex("0161"));
    EXPECT_EQ(Bix::writeString(QString::fromUtf8("h\xc3\xa9")), hex("0368c3a9"));
    EXPECT_EQ(Bix::writeString(QString()), hex("00"));
    EXPECT_EQ(Bix::writeByteArray(QByteArray()), hex("00"));
    EXPECT_EQ(Bix::writeByteArray(hex("0102")), hex("020102"));

    // The same bytes read differently on the two levels: the raw reader keeps the embedded zero
    // and returns three characters, whereas the stream reader ends the string at the zero and
    // returns only "a".
    const QByteArray zeros = hex("03610062");
    quint64 used = 0;
    EXPECT_EQ(Bix::readStringRaw(reinterpret_cast<const uchar*>(zeros.constData()), 4, &used),
              QString::fromUtf8("a\0b", 3));
    QBuffer buffer;
    buffer.setData(zeros);
    buffer.open(QIODevice::ReadOnly);
    BixStream stream(&buffer);
    EXPECT_EQ(stream.readString(100), "a");
}

// Truncated integers fail silently, but overlong ones and incomplete byte arrays also log an
// error. The consumed count tells a failed read from a genuine zero, since both return 0.
TEST(Bix, MalformedBuffers)
{
    TestSupport::LogCapture capture;
    quint64 used = 7;
    // Ends inside an integer.
    EXPECT_EQ(readUint(hex("8080"), &used), 0u);
    EXPECT_EQ(used, 0u);
    EXPECT_EQ(capture.count(Severity::Error), 0);
    // Eleven bytes with the continuation bit.
    EXPECT_EQ(readUint(hex("ffffffffffffffffffff01"), &used), 0u);
    EXPECT_EQ(used, 0u);
    EXPECT_TRUE(capture.contains(Severity::Error, "Encoded integer exceeds 64 bits maximum."));
    // In the tenth byte only the lowest bit counts.
    EXPECT_EQ(readUint(hex("80808080808080808002"), &used), 0u);
    EXPECT_EQ(used, 10u);
    EXPECT_EQ(readUint(hex("80808080808080808003"), &used), quint64(1) << 63);
    // Non-shortest forms are accepted.
    EXPECT_EQ(readUint(hex("8000"), &used), 0u);
    EXPECT_EQ(used, 2u);

    // Claims a length of 2^64 - 1 with one byte of content. Adding the ten prefix bytes to that
    // length would wrap round to 9, which looks as if it fits into the eleven bytes given, so a
    // bounds check must not rely on that sum.
    const QByteArray tooLong = hex("ffffffffffffffffff0161");
    const QByteArray b = Bix::readByteArrayRaw(reinterpret_cast<const uchar*>(tooLong.constData()),
                                               quint64(tooLong.size()), &used);
    EXPECT_TRUE(b.isNull());
    EXPECT_EQ(used, 0u);
    EXPECT_TRUE(capture.contains(Severity::Error, "Could not read entire bytearray."));
    const QByteArray noSize = hex("80");
    EXPECT_TRUE(Bix::readByteArrayRaw(reinterpret_cast<const uchar*>(noSize.constData()), 1, &used).isNull());
    EXPECT_TRUE(capture.contains(Severity::Error, "Could not read byte array size."));
}

// Misuse by the caller throws, unlike bad data, which is reported through the result. The size
// cases pass a real pointer so that the null check cannot answer in their place.
TEST(Bix, ProgrammingErrorsThrow)
{
    quint64 used;
    const uchar byte = 0;
    const std::vector<std::pair<std::function<void()>, QString>> cases{
        {[] { Bix::writeUintRaw(1, nullptr); }, "Out needs to be non-nullptr"},
        {[&] { Bix::readUintRaw(nullptr, 1, &used); }, "data needs to be non-nullptr"},
        {[&] { Bix::readUintRaw(&byte, 0, &used); }, "dataSize needs to be positive"},
        {[&] { Bix::readUintRaw(&byte, 1, nullptr); }, "bytesRead needs to be non-nullptr"},
        {[&] { Bix::readByteArrayRaw(&byte, 0, &used); }, "dataSize needs to be positive"},
        {[] { BixStream stream(nullptr); }, "Could not create BixStream with nullptr ioDevice"},
    };
    for (const auto& [call, message] : cases) {
        try {
            call();
            ADD_FAILURE() << message.toStdString();
        } catch (const RuntimeException& e) {
            EXPECT_EQ(e.message(), message);
        }
    }
}

// Writers return the bytes they produced, prefix included: an empty byte array costs 1, an empty
// fixed-size block costs 0 and "ab" costs 3. Fixed-size blocks carry no length, so the reader has
// to know it, and the reads must follow the order of the writes.
TEST(BixStream, ReadsAndWrites)
{
    QBuffer buffer;
    buffer.open(QIODevice::ReadWrite);
    BixStream out(&buffer);
    EXPECT_EQ(out.writeUint(300), 2);
    EXPECT_EQ(out.writeSint(-65), 2);
    EXPECT_EQ(out.writeByteArray(QByteArray()), 1);
    EXPECT_EQ(out.writeFixedSize(QByteArray()), 0);
    EXPECT_EQ(out.writeString("ab"), 3);
    EXPECT_EQ(out.writeFixedSize("xyz"), 3);
    EXPECT_EQ(buffer.data(), hex("ac02810100026162") + "xyz");

    buffer.seek(0);
    BixStream in(&buffer);
    EXPECT_EQ(in.readUint(), 300u);
    EXPECT_EQ(in.readSint(), -65);
    EXPECT_EQ(in.readByteArray(10), QByteArray(""));
    EXPECT_EQ(in.readString(10), "ab");
    EXPECT_EQ(in.readFixedSize(3), "xyz");
    EXPECT_TRUE(in.ok());
    // At the end of the data the result is 0, which is also a legal value; only ok() tells the two
    // apart.
    EXPECT_EQ(in.readUint(), 0u);
    EXPECT_FALSE(in.ok());
}

// The raw reader logs an error for this overlong integer, but the stream fails quietly and leaves
// the device at position 0. The later reads must fail as well, although unread bytes remain.
TEST(BixStream, TenContinuationBytesSpendTheStreamWithoutTheBufferMessage)
{
    TestSupport::LogCapture capture;
    QBuffer buffer;
    buffer.setData(hex("ffffffffffffffffffff0105"));
    buffer.open(QIODevice::ReadOnly);
    BixStream in(&buffer);
    EXPECT_EQ(in.readUint(), 0u);
    EXPECT_FALSE(in.ok());
    EXPECT_EQ(buffer.pos(), 0);
    EXPECT_EQ(capture.count(Severity::Error), 0);
    EXPECT_EQ(in.readSint(), 0);
    EXPECT_FALSE(in.readDateTime().isValid());
    EXPECT_TRUE(in.readByteArray(5).isNull());
    EXPECT_TRUE(in.readString(5).isNull());
    EXPECT_EQ(buffer.pos(), 0);
}

// The array announces 4 bytes against a maximum of 3. A well-formed string (01 61) follows it,
// which shows that the stream refuses to go on rather than resuming in the middle of the data.
TEST(BixStream, OverlongByteArraySpendsTheStream)
{
    TestSupport::LogCapture capture;
    QBuffer buffer;
    buffer.setData(hex("04616263640161"));
    buffer.open(QIODevice::ReadOnly);
    BixStream in(&buffer);
    EXPECT_TRUE(in.readByteArray(3).isNull());
    EXPECT_TRUE(capture.contains(Severity::Error, "Maximum size exceeded."));
    EXPECT_FALSE(in.ok());
    const qint64 position = buffer.pos();
    EXPECT_TRUE(in.readString(100).isNull());
    EXPECT_EQ(buffer.pos(), position);

    // A length beyond what the device holds allocates nothing and fails.
    QBuffer shortBuffer;
    // The prefix ffffff0f decodes to 2^25 - 1 = 33554431, but a single byte follows. The caller's
    // maximum is unlimited here, so only the device's content can reveal the bad length.
    shortBuffer.setData(hex("ffffff0f61"));
    shortBuffer.open(QIODevice::ReadOnly);
    BixStream shortIn(&shortBuffer);
    EXPECT_TRUE(shortIn.readByteArray(std::numeric_limits<quint64>::max()).isNull());
    EXPECT_FALSE(shortIn.ok());
}

namespace {
// Accepts at most a fixed number of bytes.
class SmallDevice : public QIODevice {
public:
    explicit SmallDevice(qint64 room) : _room(room) { open(QIODevice::WriteOnly); }
    QByteArray written;

protected:
    qint64 readData(char*, qint64) override { return -1; }
    qint64 writeData(const char* data, qint64 size) override
    {
        // Takes what still fits and reports that smaller count, so a full device answers 0 rather
        // than an error.
        const qint64 n = std::min(size, _room - qint64(written.size()));
        written.append(data, int(n));
        return n;
    }

private:
    // The total capacity, not what is left; the remainder is worked out from the size of written.
    qint64 _room;
};
} // namespace

// The first write uses 2 of the 3 bytes. The array needs 1 + 3 bytes and only one fits, so it
// returns 0 even though that byte has reached the device; there is no rollback.
TEST(BixStream, ShortWriteSpendsTheStream)
{
    SmallDevice device(3);
    BixStream out(&device);
    EXPECT_EQ(out.writeUint(300), 2);
    EXPECT_EQ(out.writeByteArray("abc"), 0);
    EXPECT_FALSE(out.ok());
    EXPECT_EQ(out.writeUint(1), 0);
    EXPECT_EQ(device.written.size(), 3);
}

} // namespace BixTestLocal
