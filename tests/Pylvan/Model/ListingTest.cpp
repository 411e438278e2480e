/*
 * Pins the stored byte form of a directory listing and the way it is read back. Listings are
 * serialized and compared with hand-written hex, then decoded and compared again, so both
 * directions are held to the same layout. Rows are stored sorted by their encoded bytes, which
 * makes the output independent of input order but means that decoded rows may come back in another
 * order. Damaged input, including a valid listing cut at successive points, must end in an
 * exception with a known message or at least some exception.
 */
#include "Pylvan/Model/Listing.h"

#include "Wemba/Serialization/Bix.h"
#include "Wemba/Serialization/SerializationException.h"

#include "Support/Thrown.h"

#include <gtest/gtest.h>

namespace ListingTestLocal {

namespace {

using TestSupport::thrownMessage;

// These 16 bytes open each serialized listing; they are kept as hex text so that expected values
// can be joined as strings.
const QByteArray identifierHex = "844274ccbb60d2eb2846c81eb30549a4";

QDateTime utc(qint64 msecs)
{
    return QDateTime::fromMSecsSinceEpoch(msecs, Qt::UTC);
}

// With the defaults a row is a file of size 0 with a null time, an empty key and no extensions, so
// a test names just the fields it cares about.
Listing::Row row(const QString& name, long long size = 0, const QDateTime& time = QDateTime(),
                 Listing::Type type = Listing::FileType, const QByteArray& key = {}, const Set<QByteArray>& ext = {})
{
    return Listing::Row(name, size, time, type, key, ext);
}

QByteArray hex(const QByteArray& text)
{
    // fromHex skips characters that are not hex digits, so the spaces inside some of the literals
    // below have no effect on the bytes.
    return QByteArray::fromHex(text);
}

// Must stay below identifierHex: namespace-scope objects in one source file are initialized from
// top to bottom, and this one reads the other.
const QByteArray id = hex(identifierHex);

} // namespace

TEST(Listing, ByteForm)
{
    struct Case {
        const char* what;
        Listing listing;
        QByteArray hex;
    };
    const QDateTime epoch2020 = QDateTime(QDate(2020, 1, 1), QTime(0, 0), Qt::UTC);
    // After the identifier come a flag byte, the recursive count, the number of rows, the rows and
    // the extensions of the listing. Signed numbers are zigzag coded: 3 becomes 06, -1 becomes 01
    // and -2 becomes 03. A row is a header byte, name, size, time, type, key and extensions, so
    // "b" gives 00 01 62 00 00 01 00 00. It precedes "aa" because its length byte 01 is below 02.
    // Times count from 2020, so one millisecond earlier is 01.
    const std::vector<Case> cases{
        {"empty", Listing(0, {}, {}), identifierHex + "00000000"},
        {"count 3", Listing(3, {}, {}), identifierHex + "00060000"},
        {"count -1", Listing(-1, {}, {}), identifierHex + "00010000"},
        {"rows by their bytes", Listing(0, {row("aa"), row("b")}, {}),
         identifierHex + "000002" + "0001620000010000" + "000261610000010000" + "00"},
        {"2020 exactly", Listing(0, {row("d", 0, epoch2020, Listing::DirType)}, {}),
         identifierHex + "000001" + "0001640002000000" + "00"},
        {"everything", Listing(1, {row("f", -2, utc(Bix::Epoch - 1), Listing::FileType, "K", {"y", "x"})}, {"e"}),
         identifierHex + "000201" + "000166" + "03" + "01" + "01" + "014b" + "0201780179" + "010165"},
    };
    for (const Case& c : cases) {
        const QByteArray bytes = c.listing.serialize();
        EXPECT_EQ(bytes.toHex(), c.hex) << c.what;
        // The second pass compares bytes and not values, since a null time and 2020 exactly are
        // both written as 00.
        EXPECT_EQ(Listing::deserialize(bytes).serialize(), bytes) << c.what;
    }
    // 16 bytes of identifier plus one byte each for flag, count, rows and extensions.
    EXPECT_EQ(Listing(0, {}, {}).serialize().size(), 20);
}

TEST(Listing, RowOrderDoesNotMatter)
{
    const List<Listing::Row> rows{row("aa", 1), row("b", 2), row("c", 3, utc(5), Listing::DirType, hex("01"))};
    const List<Listing::Row> reversed{rows.at(2), rows.at(1), rows.at(0)};
    EXPECT_EQ(Listing(6, rows, {}).serialize(), Listing(6, reversed, {}).serialize());
    const Listing back = Listing::deserialize(Listing(6, rows, {}).serialize());
    ASSERT_EQ(back.entries().size(), 3);
    // The length byte decides before the letters do: "b" and "c" have 01 and "aa" has 02, which
    // puts "aa" last.
    EXPECT_EQ(std::get<0>(back.entries().at(0)), "b") << "rows come back in stored order";
    EXPECT_EQ(std::get<0>(back.entries().at(2)), "aa");
    EXPECT_EQ(back.recursiveEntryCount(), 6);
}

TEST(Listing, RoundTripKeepsEveryField)
{
    // The values reach past the easy ranges: a negative count, a size beyond 32 bits, a time
    // before 1970, a name with two-byte UTF-8 letters and an extension longer than one varint byte
    // can count.
    const Listing listing(-5,
                          {row("Ünïcode name", 1LL << 40, utc(1700000000123), Listing::FileType, QByteArray(64, 'k'),
                               {"a", "bb"}),
                           row("d", 0, utc(-1), Listing::DirType, QByteArray(64, 'd')), row("n", -9, QDateTime())},
                          {"x", QByteArray(300, 'y')});
    const Listing back = Listing::deserialize(listing.serialize());
    // The stored order is "d", "n" and then the long name, whose length byte is 14, hence the
    // indexes 1, 2, 0.
    EXPECT_TRUE(back == Listing(-5, {listing.entries().at(1), listing.entries().at(2), listing.entries().at(0)},
                                {"x", QByteArray(300, 'y')}));
    for (const Listing::Row& r : back.entries()) {
        // Row "n" has no time, so its time spec is not checked.
        if (std::get<2>(r).isValid()) {
            EXPECT_EQ(std::get<2>(r).timeSpec(), Qt::UTC);
        }
    }
    // Trailing bytes are ignored; an unknown kind is kept.
    const Listing odd = Listing::deserialize(id + hex("000001" "0001610000" "07" "0000" "00" "ffff"));
    // The kind is compared as a plain number because 7 is neither FileType (1) nor DirType (2).
    EXPECT_EQ(quint64(std::get<3>(odd.entries().at(0))), 7u);
}

TEST(Listing, RepeatedExtensionsCollapse)
{
    // The row announces two extensions, 02, followed by 01 78 twice; the set keeps one "x". The
    // final 00 is the empty extension list of the listing itself.
    const Listing back = Listing::deserialize(id + hex("000001" "00016100000100020178017800"));
    ASSERT_EQ(back.entries().size(), 1);
    EXPECT_EQ(std::get<5>(back.entries().at(0)), Set<QByteArray>({"x"}));
    EXPECT_EQ(back.extensions(), Set<QByteArray>());
}

TEST(Listing, Refusals)
{
    const QByteArray good = Listing(2, {row("name", 5, utc(1), Listing::FileType, "K", {"e"})}, {"x"}).serialize();
    struct Case {
        const char* what;
        QByteArray bytes;
        QString message;
    };
    // Each input stops or goes wrong at one particular field, and the message tells which read
    // failed. The long varint has eleven bytes, more than a 64-bit number can need. The huge row
    // count is a legal varint of 2^64 - 1, so it must fail on the first absent row and not by
    // reserving space for them all. With a list count of 3, one length byte without content gives
    // an element error, while no bytes at all gives a list error.
    std::vector<Case> cases{
        {"10 bytes", id.left(10), "Wrong identifier"},
        {"nothing", QByteArray(), "Wrong identifier"},
        {"other identifier", QByteArray(20, '\0'), "Wrong identifier"},
        {"deduplicated", id + hex("01000000"), "Listing can't be deduplicated"},
        {"identifier alone", id, "Could not deserialize integer"},
        {"flag alone", id + hex("00"), "Could not deserialize integer"},
        {"cut varint", id + hex("0080"), "Could not deserialize integer"},
        {"long varint", id + hex("00ffffffffffffffffffff01"), "Could not deserialize integer"},
        {"missing rows", id + hex("000005"), "Could not deserialize integer"},
        {"huge row count", id + hex("0000ffffffffffffffffff01"), "Could not deserialize integer"},
        {"row header slot", id + hex("00000102"), "Listing row can't be deduplicated"},
        {"row header reference", id + hex("00000103"), "Listing row can't be deduplicated"},
        {"name past the end", id + hex("0000010005616263"), "Invalid size for element"},
        {"name starting with 00", id + hex("00000100020061"), "Could not deserialize string"},
        {"cut time", id + hex("0000010001610080"), "Could not deserialize datetime"},
        {"time missing", id + hex("000001000161 00"), "Could not deserialize datetime"},
        {"short extension list", id + hex("000001000161000001000301"), "Invalid size for element"},
        {"extension list ends", id + hex("0000010001610000010003"), "Insufficient members of List"},
        {"listing extensions missing", id + hex("00000100016100000100 00"), "Could not deserialize integer"},
    };
    // Starts at 17 because the bare 16-byte identifier is already a case above, and ends one byte
    // short of the full listing. The empty message means that any exception will do.
    for (int cut = 17; cut < good.size(); ++cut)
        cases.push_back({"cut", good.left(cut), QString()});
    for (const Case& c : cases) {
        const QString message = thrownMessage([&] { Listing::deserialize(c.bytes); });
        if (c.message.isEmpty())
            EXPECT_NE(message, "<nothing thrown>") << c.what << " " << c.bytes.size();
        else
            EXPECT_EQ(message, c.message) << c.what;
    }
    // Every decoding failure is a RuntimeException.
    EXPECT_THROW(Listing::deserialize(id + hex("0080")), Serialization::Exception);
    EXPECT_THROW(Listing::deserialize(id.left(3)), RuntimeException);
}

} // namespace ListingTestLocal
