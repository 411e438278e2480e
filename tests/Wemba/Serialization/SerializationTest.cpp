/*
 * Pins the byte format of Serialization::For<T> for numbers, text, times, containers, tuples, JSON
 * and Bix records. Fixed hex strings are compared with what encode writes, and many are then fed
 * back through decodeAll, which also demands that the whole buffer is used. Decoders that take an
 * offset advance it past what they read, so records can follow one another in one buffer. Bad
 * input goes through failure, which turns the exception into text for a table of cases.
 */
#include "BixTestRecords.h"

#include "Wemba/Serialization/Serialization.h"

#include <gtest/gtest.h>

#include <functional>

namespace SerializationTestLocal {

namespace {

QByteArray hex(const char* text)
{
    return QByteArray::fromHex(text);
}

enum class Mode { Zero, One, Two, Three };

// Starts at offset 0 and requires the decoder to stop exactly at the end, so leftover bytes fail
// the test even when the value is right. The check is not fatal, so the value is still returned
// for the caller's own comparison.
template <typename T>
T decodeAll(const QByteArray& bytes)
{
    quint64 offset = 0;
    T value = Serialization::For<T>::decode(bytes, offset);
    EXPECT_EQ(offset, quint64(bytes.size()));
    return value;
}

// Returns a null string when the call throws nothing, which matches none of the expected messages.
// The prefix on RuntimeException lets a case tell which of the two classes was thrown; other
// exceptions escape to gtest.
QString failure(const std::function<void()>& call)
{
    try {
        call();
    } catch (const Serialization::Exception& e) {
        return e.message();
    } catch (const RuntimeException& e) {
        return "RuntimeException: " + e.message();
    }
    return QString();
}

} // namespace

using Serialization::For;

TEST(Serialization, Encodings)
{
    EXPECT_EQ(For<List<QByteArray>>::encode(List<QByteArray>{hex("aa"), ""}), hex("0201aa00"));
    // The set is filled as 02, 01 but written as 01, 02, so the insertion order does not show in
    // the bytes.
    EXPECT_EQ(For<Set<QByteArray>>::encode(Set<QByteArray>{hex("02"), hex("01")}), hex("0201010102"));
    using Triple = std::tuple<QByteArray, long long, QByteArray>;
    EXPECT_EQ(For<Triple>::encode(Triple(hex("aa"), -1, hex("bbcc"))), hex("01aa0102bbcc"));
    using Flags = std::tuple<Mode, bool, QByteArray>;
    EXPECT_EQ(For<Flags>::encode(Flags(Mode::Three, true, hex("aa"))), hex("030101aa"));
    // Signed numbers are zigzag coded before the base-128 split: -65 becomes 2 * 65 - 1 = 129,
    // written as 81 01. Unsigned 300 skips the zigzag step: it is 2 * 128 + 44, so 44 gets the
    // continuation bit and reads ac, followed by 02.
    EXPECT_EQ(For<long long>::encode(-65), hex("8101"));
    EXPECT_EQ(For<unsigned long long>::encode(300), hex("ac02"));
    EXPECT_EQ(For<QString>::encode(QString::fromUtf8("h\xc3\xa9")), hex("68c3a9"));
    EXPECT_EQ(For<QDateTime>::encode(QDateTime(QDate(2020, 1, 1), QTime(0, 0, 1), Qt::UTC)), hex("d20f"));
    // The number comes last in the constructor but is written before the payload: 00, then 02
    // 6162, then 01, then 02 0102.
    EXPECT_EQ(For<Extension>::encode(Extension("ab", hex("0102"), 1)), hex("0002616202010202"));
    EXPECT_EQ(For<QJsonObject>::encode(QJsonObject{{"a", 1}}), QByteArray("{\"a\":1}"));
}

TEST(Serialization, RoundTrips)
{
    using Triple = std::tuple<QByteArray, long long, QByteArray>;
    EXPECT_EQ(decodeAll<Triple>(hex("01aa0102bbcc")), Triple(hex("aa"), -1, hex("bbcc")));
    using Flags = std::tuple<Mode, bool, QByteArray>;
    EXPECT_EQ(decodeAll<Flags>(hex("030101aa")), Flags(Mode::Three, true, hex("aa")));
    EXPECT_EQ(decodeAll<List<QByteArray>>(hex("0201aa00")), (List<QByteArray>{hex("aa"), ""}));
    EXPECT_EQ(decodeAll<Set<QByteArray>>(hex("0201010102")), (Set<QByteArray>{hex("01"), hex("02")}));
    // A byte of 2 also counts as true, although encoding writes true as 01.
    EXPECT_TRUE(decodeAll<bool>(hex("02")));
    EXPECT_EQ(decodeAll<QDateTime>(hex("d20f")), QDateTime(QDate(2020, 1, 1), QTime(0, 0, 1), Qt::UTC));
    const List<QString> strings{"a", QString::fromUtf8("\xc3\xa9"), "ccc"};
    EXPECT_EQ(decodeAll<List<QString>>(For<List<QString>>::encode(strings)), strings);
    const QJsonArray array{1, "two"};
    EXPECT_EQ(For<QJsonArray>::decode(For<QJsonArray>::encode(array)), array);
    const List<Extension> extensions{Extension("a", "1", 0), Extension("b", "", 1)};
    EXPECT_EQ(decodeAll<List<Extension>>(For<List<Extension>>::encode(extensions)), extensions);

    // Text ends at the first zero byte: 61 00 62 gives "a" and the 62 is dropped.
    EXPECT_EQ(For<QString>::decode(hex("610062")), "a");
    EXPECT_EQ(For<QString>::decode(QByteArray()), QString());

    // Two records one after the other with one offset.
    const QByteArray two = For<BixPair>::encode(BixPair(BixInner(1), BixInner(2))) + For<BixInner>::encode(BixInner(3));
    quint64 offset = 0;
    EXPECT_EQ(For<BixPair>::decode(two, offset), BixPair(BixInner(1), BixInner(2)));
    EXPECT_EQ(For<BixInner>::decode(two, offset), BixInner(3));
    EXPECT_EQ(offset, quint64(two.size()));

    // An empty buffer gives the type's empty record and leaves the offset.
    offset = 0;
    EXPECT_EQ(For<Extension>::decode(QByteArray(), offset), Extension());
    EXPECT_EQ(offset, 0u);
    // Bix has no type tags: other bytes read as whatever they mean to the type.
    offset = 0;
    EXPECT_EQ(For<BixInner>::decode(For<BixA>::encode(BixA().x(4)), offset), BixInner(4));
}

TEST(Serialization, Failures)
{
    struct Case {
        const char* what;
        std::function<void()> call;
        QString message;
    };
    // The lambdas capture this by reference. Those that use it set their own start value when they
    // run, because the case before may have moved it.
    quint64 offset = 0;
    // Several cases promise more than the buffer holds: 0301aa01bb announces three elements and
    // has two, and 0105aa announces five bytes and has one. In fff5ff0284 the count is 6290175,
    // and 84 has its continuation bit set with nothing after it.
    const std::vector<Case> cases{
        {"string starting with 00", [] { For<QString>::decode(hex("0061")); }, "Could not deserialize string"},
        {"short list", [&] { offset = 0; For<List<QByteArray>>::decode(hex("0301aa01bb"), offset); },
         "Insufficient members of List"},
        {"cut integer", [&] { offset = 0; For<long long>::decode(hex("80"), offset); }, "Could not deserialize integer"},
        {"cut bool", [&] { offset = 0; For<bool>::decode(hex("ff"), offset); }, "Could not deserialize integer"},
        {"cut date-time", [&] { offset = 0; For<QDateTime>::decode(hex("80"), offset); },
         "Could not deserialize datetime"},
        {"cut element", [&] { offset = 0; For<List<QByteArray>>::decode(hex("0105aa"), offset); },
         "Invalid size for element"},
        {"json array as object", [] { For<QJsonObject>::decode("[1]"); }, "Json document is not an object"},
        {"json object as array", [] { For<QJsonArray>::decode("{}"); }, "Json document is not an array"},
        {"record that is a reference", [&] { offset = 0; For<Extension>::decode(hex("01"), offset); },
         "Could not deserialize ModelObject"},
        {"offset at the end", [&] { offset = 2; For<long long>::decode(hex("0102"), offset); },
         "RuntimeException: dataSize needs to be positive"},
        {"offset past the end", [&] { offset = 99; For<unsigned long long>::decode(hex("0102"), offset); },
         "RuntimeException: dataSize needs to be positive"},
        // Found by fuzzing: a huge count followed by a record element cut
        // inside its header, which reads as empty without consuming a byte.
        {"records that consume nothing", [&] { offset = 0; For<List<Extension>>::decode(hex("fff5ff0284"), offset); },
         "Insufficient members of List"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(failure(c.call), c.message) << c.what;
    EXPECT_FALSE(failure([] { For<QJsonObject>::decode("{nope"); }).isEmpty());
    // A huge count on a short buffer fails at the end of the buffer, without
    // reserving room for the count.
    offset = 0;
    // The bytes ffffffff0f are the count 4294967295, with only two elements, 01 and 02, behind it.
    EXPECT_EQ(failure([&] { For<List<long long>>::decode(hex("ffffffff0f0102"), offset); }),
              "Insufficient members of List");
}

} // namespace SerializationTestLocal
