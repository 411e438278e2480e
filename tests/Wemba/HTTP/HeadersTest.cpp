/*
 * Pins down how header names compare, how a header collection merges and looks up its entries, and
 * how typed header values turn into bytes and back. Names are compared without regard to case but
 * keep the spelling they came with. Each typed header pairs a name with a value type whose decode
 * reads raw bytes; some decoders fall back to an empty or zero value on bad input, others throw an
 * Error with a status. The tests share no fixture, and most give an input next to its exact
 * expected text.
 */
#include "Wemba/HTTP/HeaderValues.h"
#include "Wemba/HTTP/Headers.h"
#include "Wemba/HTTP/Status.h"

#include <gtest/gtest.h>

#include <QLocale>
#include <QTimeZone>

#include <cstdlib>
#include <optional>

namespace HeadersTestLocal {

namespace {

using namespace HTTP;

// Gives the names in iteration order and in their stored spelling, so a test can check both at
// once.
QList<QByteArray> namesOf(const Headers& headers)
{
    QList<QByteArray> names;
    for (const auto& pair : headers)
        names << pair.first.raw();
    return names;
}

TEST(HttpHeaderKey, comparesWithoutRegardToCase)
{
    EXPECT_EQ(Header::Key("Content-Type"), Header::Key("CONTENT-TYPE"));
    EXPECT_NE(Header::Key("Content-Type"), Header::Key("Content-Typ"));
    // The names agree up to "content-", then "l" sorts before "t". Comparing the raw bytes would
    // give the opposite order, as "C" (0x43) comes before "c" (0x63).
    EXPECT_TRUE(Header::Key("content-length") < Header::Key("Content-Type"));
    EXPECT_FALSE(Header::Key("Content-Type") < Header::Key("content-type"));
    // The shorter name first on a tie.
    EXPECT_TRUE(Header::Key("Date") < Header::Key("date-x"));
    // Latin-1 capitals map to their small letters, the multiplication sign
    // (0xD7) stays apart from the division sign (0xF7).
    EXPECT_EQ(Header::Key("\xc4"), Header::Key("\xe4"));
    // The two differ by 0x20, just as a capital and its small letter do, so lowering the whole
    // range 0xC0 to 0xDE by that step would wrongly make them equal.
    EXPECT_NE(Header::Key("\xd7"), Header::Key("\xf7"));
    // Bytes compare unsigned: 0xE4 after "z".
    EXPECT_TRUE(Header::Key("z") < Header::Key("\xe4"));
}

// Adding under a name that is already present replaces the value but leaves the key as first
// written, so "content-type" stays although ContentType spells it differently.
TEST(HttpHeaders, replacedValueKeepsTheFirstSpelling)
{
    Headers headers;
    headers += Header::Pair("content-type", "a");
    headers += Header::ContentType("b");
    ASSERT_EQ(headers.size(), 1);
    EXPECT_EQ(headers.begin()->first.raw(), "content-type");
    EXPECT_EQ(headers.begin()->second, "b");
    EXPECT_TRUE(headers.has("CONTENT-TYPE"));
    EXPECT_EQ(headers.find("CONTENT-TYPE")->second, "b");
    EXPECT_FALSE(headers.has("Content-Length"));
    // A missing header reads as a null byte array, not as an error.
    EXPECT_TRUE(headers.getRaw(Header::ContentLength).isNull());
}

// Which duplicate wins depends on how the collection is built: a list keeps the first value, while
// += lets the later one replace it. Code that moves from one form to the other changes its result
// when names repeat.
TEST(HttpHeaders, listKeepsTheFirstValueAndAddingTheLast)
{
    const Header::Pair upper("Content-Type", "a");
    const Header::Pair lower("content-type", "b");
    const Headers listed{upper, lower};
    ASSERT_EQ(listed.size(), 1);
    EXPECT_EQ(listed.getRaw(Header::ContentType), "a");

    Headers added;
    added += upper;
    added += lower;
    ASSERT_EQ(added.size(), 1);
    EXPECT_EQ(added.getRaw(Header::ContentType), "b");

    // pair + pair: the left wins; map + pair and map + map: the right wins.
    EXPECT_EQ((upper + lower).getRaw(Header::ContentType), "a");
    EXPECT_EQ((listed + lower).getRaw(Header::ContentType), "b");
    EXPECT_EQ((listed + Headers(lower)).getRaw(Header::ContentType), "b");
    // The "content-type" pair merges into the entry already there and only Server is new, hence
    // two entries.
    EXPECT_EQ((listed + std::initializer_list<Header::Pair>{lower, Header::Server("s")}).size(), 2);
    Headers self{upper};
    // Adding a collection to itself reads and writes the same entries, and must leave them as they
    // were.
    self += self;
    EXPECT_EQ(self, Headers{upper});
}

TEST(HttpHeaders, iterateInOrderOfLowerCasedNames)
{
    const Headers headers{Header::Server("s"), Header::ContentLength(1), Header::Date(QDateTime::currentDateTimeUtc())};
    EXPECT_EQ(namesOf(headers), (QList<QByteArray>{"Content-Length", "Date", "Server"}));
    // Lower-cased, the names are "b", "a" and "a-b"; a name that is the beginning of another comes
    // first, which gives "A", "a-b", "b".
    const Headers mixed{Header::Pair("b", "1"), Header::Pair("A", "2"), Header::Pair("a-b", "3")};
    EXPECT_EQ(namesOf(mixed), (QList<QByteArray>{"A", "a-b", "b"}));
}

TEST(HttpHeaders, equalityIgnoresNameCaseButNotValues)
{
    const Headers a{Header::Pair("X-One", "v"), Header::Pair("x-two", "w")};
    const Headers b{Header::Pair("x-one", "v"), Header::Pair("X-TWO", "w")};
    // Differs from b only in the value "V", which is enough to make it unequal to a.
    const Headers c{Header::Pair("x-one", "V"), Header::Pair("X-TWO", "w")};
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    EXPECT_NE(a, Headers{Header::Pair("X-One", "v")});
}

// get returns its second argument both when the header is missing and when the value is of a kind
// the type does not apply to. Here "Bearer x" is not Basic, so the fallback comes back, whereas
// calling decode directly on the same bytes throws a 501.
TEST(HttpHeaders, getDecodesOnlyApplicableValues)
{
    const Headers headers{Header::ContentLength(42), Header::Pair("Authorization", "Bearer x")};
    EXPECT_EQ(headers.get(Header::ContentLength, -1), 42);
    EXPECT_EQ(headers.get(Header::Expires, QDateTime()), QDateTime());
    const Header::BasicAuthorizationValue::ValueType fallback{"none", "none"};
    EXPECT_EQ(headers.get(Header::BasicAuthorization, fallback), fallback);
    try {
        Header::BasicAuthorizationValue::decode("Bearer x");
        // Without this a decode that returned normally would let the test pass; FAIL records the
        // failure and leaves the test.
        FAIL() << "nothing thrown";
    } catch (const Error& error) {
        EXPECT_EQ(error.status().code(), 501);
        EXPECT_EQ(error.description(), "Unsupported authentication type.");
    }
}

TEST(HttpHeaderValues, formatDateIsUtcInEnglishWhateverTheLocale)
{
    const QDateTime utc(QDate(1994, 11, 6), QTime(8, 49, 37), Qt::UTC);
    EXPECT_EQ(Header::formatDate(utc), "Sun, 06 Nov 1994 08:49:37 GMT");
    // The same moment as a local time and at a fixed offset.
    EXPECT_EQ(Header::formatDate(utc.toLocalTime()), "Sun, 06 Nov 1994 08:49:37 GMT");
    // Five hours behind UTC the clock shows 03:49:37, and the header must still name 08:49:37.
    EXPECT_EQ(Header::formatDate(utc.toOffsetFromUtc(-5 * 3600)), "Sun, 06 Nov 1994 08:49:37 GMT");
    // The default locale belongs to the whole process, so it is saved here and put back below. The
    // checks in between use EXPECT, which does not leave the test early, so a failed comparison
    // cannot skip the restoring.
    const QLocale previous;
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    EXPECT_EQ(Header::formatDate(utc), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(Header::Date(QDateTime(QDate(2026, 1, 1), QTime(0, 0), Qt::UTC)).second,
              "Thu, 01 Jan 2026 00:00:00 GMT");
    QLocale::setDefault(previous);
    // Every weekday and month against Qt's own C-locale text.
    for (int day = 0; day < 400; day += 13) {
        // The added seconds are 1 h 1 min 11 s for each day of the offset, so the time of day
        // varies along with the date. Neighbouring samples lie less than 14 days apart over more
        // than a year, so no month is jumped over.
        const QDateTime time = utc.addDays(day).addSecs(day * 3671);
        EXPECT_EQ(Header::formatDate(time),
                  QLocale::c().toString(time, "ddd, dd MMM yyyy HH:mm:ss' GMT'").toLatin1());
    }
    // An invalid time gives no text, and in the other direction unreadable text gives an invalid
    // time; neither throws.
    EXPECT_EQ(Header::formatDate(QDateTime()), QByteArray());
    // Decoding reads the text back.
    EXPECT_EQ(Header::DateValue::decode("Sun, 06 Nov 1994 08:49:37 GMT"), utc);
    EXPECT_FALSE(Header::DateValue::decode("yesterday").isValid());
}

TEST(HttpHeaderValues, scalarValuesRoundTrip)
{
    EXPECT_EQ(Header::ContentLength(1234).second, "1234");
    EXPECT_EQ(Header::IntValue::decode("42"), 42);
    // Text that is no number and a number too large for an int both read as 0, so a caller cannot
    // tell them from a real 0.
    EXPECT_EQ(Header::IntValue::decode("abc"), 0);
    EXPECT_EQ(Header::IntValue::decode("99999999999999999999"), 0);

    // Strings are written as Latin-1, which has no euro sign, so it becomes "?". Reading goes the
    // other way, byte 0xE4 giving "ä", and stops at the first NUL: of the five bytes in the next
    // line only "ab" remains.
    EXPECT_EQ(Header::ContentType(QString::fromUtf8("a€b")).second, "a?b");
    EXPECT_EQ(Header::StringValue::decode(QByteArray("ab\0cd", 5)), "ab");
    EXPECT_EQ(Header::StringValue::decode("\xe4"), QString::fromUtf8("ä"));

    // The blank is written as it is, not as "%20"; reading it back still gives the URL with the
    // encoded blank.
    EXPECT_EQ(Header::Location(QUrl("http://h/a b")).second, "http://h/a b");
    EXPECT_EQ(Header::UrlValue::decode("http://h/a b"), QUrl("http://h/a%20b"));

    EXPECT_EQ(Header::Base64Value("X")("abc").second, "YWJj");
    EXPECT_EQ(Header::Base64Value::decode("YWJj"), "abc");

    EXPECT_EQ(Header::ContentRange(0, 499, 1234).second, "bytes 0-499/1234");
}

TEST(HttpHeaderValues, stringSetsSortOnWriteAndSplitOnRead)
{
    // A QSet has no fixed order, so the names are sorted to make the written header the same each
    // time.
    EXPECT_EQ(Header::Allow({"PUT", "GET", "DELETE"}).second, "DELETE, GET, PUT");
    // Only a comma followed by a blank separates: "PUT,POST" stays one entry. Nothing is dropped
    // either, so two separators in a row give an empty entry.
    EXPECT_EQ(Header::StringSetValue::decode("GET, PUT,POST"), (QSet<QString>{"GET", "PUT,POST"}));
    EXPECT_EQ(Header::StringSetValue::decode("a, , b"), (QSet<QString>{"a", "", "b"}));
}

// One raw Range value with its expected outcome. A side left empty counts as -1: "bytes=500-"
// gives 500 and -1, and "bytes=-500" gives -1 and 500. When status is not 0, first and last are
// not looked at and message must match the error's description.
struct RangeCase {
    const char* raw;
    qint64 first;
    qint64 last;
    int status; // 0: accepted
    const char* message;
};

// Malformed values answer 400, while a unit other than bytes or a list of ranges answers 501. An
// empty unit, as in "=1-2", counts as an unsupported one, and a number too large to hold counts as
// not a number.
TEST(HttpHeaderValues, rangeDecodesOneByteRangeOrRefusesWithTheRightStatus)
{
    const char* noEquals = "Range header is invalid, contains no = character.";
    const char* units = "Range header units other than bytes are not supported.";
    const char* multi = "Multi-ranges are unsupported.";
    const char* notNumber = "Range header is invalid, one of the ranges contains a value that is not a number.";
    const char* bothEmpty = "Range header is invalid, cannot contain 2 empty values.";
    const char* order = "Range header is invalid, the first part of the range must be lower than or equal to the second part.";
    const std::vector<RangeCase> cases = {
        {"bytes=0-499", 0, 499, 0, ""},
        {"bytes=500-", 500, -1, 0, ""},
        {"bytes=-500", -1, 500, 0, ""},
        {"BYTES=1-2", 1, 2, 0, ""},
        {"bytes=7-7", 7, 7, 0, ""},
        // No "-": the first part alone, the second counted as empty.
        {"bytes=5", 5, -1, 0, ""},
        {"bytes", 0, 0, 400, noEquals},
        {"", 0, 0, 400, noEquals},
        {"bytes=-", 0, 0, 400, bothEmpty},
        {"bytes=", 0, 0, 400, bothEmpty},
        {"bytes=5-2", 0, 0, 400, order},
        {"bytes=x-2", 0, 0, 400, notNumber},
        {"bytes=1-2-3", 0, 0, 400, notNumber},
        {"bytes=--5", 0, 0, 400, notNumber},
        {"bytes= 1-2", 0, 0, 400, notNumber},
        {"bytes=99999999999999999999-", 0, 0, 400, notNumber},
        {"items=1-2", 0, 0, 501, units},
        {"=1-2", 0, 0, 501, units},
        {"bytes=1-2,4-5", 0, 0, 501, multi},
    };
    for (const RangeCase& c : cases) {
        SCOPED_TRACE(c.raw);
        try {
            const auto range = Header::RangeValue::decode(c.raw);
            // Reached only if decode returned, so a case that should have been refused fails here,
            // and an accepted case that throws fails on the status in the handler below.
            EXPECT_EQ(c.status, 0);
            EXPECT_EQ(range.first, c.first);
            EXPECT_EQ(range.second, c.last);
        } catch (const Error& error) {
            EXPECT_EQ(error.status().code(), c.status);
            EXPECT_EQ(error.description(), c.message);
        }
    }
}

// Only digits after the last colon count as a port, and only with something before that colon;
// otherwise the whole text is the host and the port is 0. So "a:b:12" splits into "a:b" and 12,
// while ":80" and "server:8a" stay whole. The port is kept to 16 bits: 70000 - 65536 = 4464.
// Digits beyond the range of the conversion give port 0 but are still cut off the host.
TEST(HttpHeaderValues, hostSplitsOffATrailingPort)
{
    const std::vector<std::tuple<QByteArray, QString, quint16>> cases = {
        {"server:8080", "server", 8080},
        {"server", "server", 0},
        {"[::1]:4444", "[::1]", 4444},
        {"server:70000", "server", 4464},
        {":80", ":80", 0},
        {"server:", "server:", 0},
        {"server:8a", "server:8a", 0},
        {"a:b:12", "a:b", 12},
        {"a:12\n", "a", 12},
        {"a\nb:12", "a\nb:12", 0},
        {"a:99999999999", "a", 0},
        {"", "", 0},
    };
    for (const auto& [raw, host, port] : cases) {
        const auto value = Header::HostValue::decode(raw);
        EXPECT_EQ(value.first, host) << raw.constData();
        EXPECT_EQ(value.second, port) << raw.constData();
    }
    EXPECT_EQ(Header::Host("server", 8080).second, "server:8080");
    // Port 0 stands for "no port" when writing too, matching what decode returns for a host alone.
    EXPECT_EQ(Header::Host("server", 0).second, "server");
}

TEST(HttpHeaderValues, etagIsQuotedBase64)
{
    EXPECT_EQ(Header::ETag("abc").second, "\"YWJj\"");
    EXPECT_EQ(Header::ETagValue::decode("\"YWJj\""), "abc");
    // Both quotes are required and nothing may precede the first, so a weak tag with "W/" is
    // refused. The value of a single quote begins and ends with one, yet must not pass as a quoted
    // text.
    for (const QByteArray& raw : {QByteArray("YWJj"), QByteArray("W/\"YWJj\""), QByteArray("\""), QByteArray(),
                                 QByteArray("\"YWJj")}) {
        try {
            Header::ETagValue::decode(raw);
            // ADD_FAILURE records the failure but goes on, so the remaining values are still
            // tried.
            ADD_FAILURE() << "accepted " << raw.constData();
        } catch (const Error& error) {
            EXPECT_EQ(error.status().code(), 400);
            EXPECT_EQ(error.description(), "Invalid ETag value");
        }
    }
}

TEST(HttpHeaderValues, basicAuthorizationSplitsAtTheFirstColon)
{
    using Credentials = Header::BasicAuthorizationValue::ValueType;
    EXPECT_EQ(Header::BasicAuthorizationValue::decode("Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ=="),
              Credentials("Aladdin", "open sesame"));
    // The encoded text is "user:pa:ss". Splitting at the first colon leaves the second one in the
    // password.
    const auto encoded = Header::BasicAuthorization("user", "pa:ss");
    EXPECT_EQ(encoded.first.raw(), "Authorization");
    EXPECT_EQ(Header::BasicAuthorizationValue::decode(encoded.second), Credentials("user", "pa:ss"));
    // Without a colon the whole text counts as the password and the user name is empty.
    const QByteArray noColon = "Basic " + QByteArray("secret").toBase64();
    EXPECT_EQ(Header::BasicAuthorizationValue::decode(noColon), Credentials("", "secret"));
    // The length 11 is given because the text holds NUL bytes, at which it would otherwise end.
    // After decoding, the user name and the password are each cut at their own NUL, which leaves
    // "us" and "pa".
    const QByteArray withNul = "Basic " + QByteArray("us\0er:pa\0ss", 11).toBase64();
    EXPECT_EQ(Header::BasicAuthorizationValue::decode(withNul), Credentials("us", "pa"));
    EXPECT_EQ(Header::BasicAuthorizationValue::decode(Header::BasicXAuthorization({QString::fromUtf8("ä"), "x"}).second),
              Credentials(QString::fromUtf8("ä"), "x"));
    // The scheme must be spelled exactly "Basic" and be followed by a blank.
    EXPECT_TRUE(Header::BasicAuthorizationValue::isApplicable("Basic x"));
    EXPECT_FALSE(Header::BasicAuthorizationValue::isApplicable("basic x"));
    EXPECT_FALSE(Header::BasicAuthorizationValue::isApplicable("Basicx"));

    // The header is found in spite of its lower-case name, so it is the Bearer scheme that leads
    // to the fallback; decode on the same bytes refuses with 501.
    const Headers headers{Header::Pair("authorization", "Bearer x")};
    const Credentials fallback("f", "f");
    EXPECT_EQ(headers.get(Header::BasicAuthorization, fallback), fallback);
    try {
        Header::BasicAuthorizationValue::decode(headers.getRaw(Header::BasicAuthorization));
        FAIL() << "nothing thrown";
    } catch (const Error& error) {
        EXPECT_EQ(error.status().code(), 501);
        EXPECT_EQ(error.description(), "Unsupported authentication type.");
    }
}

// A name that fits Latin-1 and needs no escaping goes into filename alone, as "ü" does with its
// single byte 0xFC. Otherwise filename holds an approximation, "?" for the euro sign or a
// backslash before a quote, and filename* adds the exact name as percent-encoded UTF-8.
TEST(HttpHeaderValues, dispositionQuotesTheName)
{
    EXPECT_EQ(Header::ContentDisposition(Header::Disposition::Attachment, "report.pdf").second,
              "attachment; filename=\"report.pdf\"");
    EXPECT_EQ(Header::ContentDisposition(Header::Disposition::Inline, "a b.txt").second,
              "inline; filename=\"a b.txt\"");
    EXPECT_EQ(Header::ContentDisposition(Header::Disposition::Attachment, QString::fromUtf8("ü.txt")).second,
              "attachment; filename=\"\xfc.txt\"");
    EXPECT_EQ(Header::ContentDisposition(Header::Disposition::Attachment, QString::fromUtf8("€.txt")).second,
              "attachment; filename=\"?.txt\"; filename*=UTF-8''%E2%82%AC.txt");
    EXPECT_EQ(Header::ContentDisposition(Header::Disposition::Attachment, "say \"hi\"").second,
              "attachment; filename=\"say \\\"hi\\\"\"; filename*=UTF-8''say%20%22hi%22");
}

// Shared file names reach this header: no control byte of a name may end up
// in it, whichever control byte it is.
TEST(HttpHeaderValues, dispositionTurnsEveryControlByteIntoABlank)
{
    // Each control byte becomes one blank in filename, so CR LF turns into two blanks and cannot
    // end the header line. The exact name survives in filename*, where the same bytes appear as
    // %0D%0A.
    const std::vector<std::pair<QString, QByteArray>> cases = {
        {QString("a\nb.txt"), "attachment; filename=\"a b.txt\"; filename*=UTF-8''a%0Ab.txt"},
        {QString("a\rb.txt"), "attachment; filename=\"a b.txt\"; filename*=UTF-8''a%0Db.txt"},
        {QString("a\r\nSet-Cookie: x"),
         "attachment; filename=\"a  Set-Cookie: x\"; filename*=UTF-8''a%0D%0ASet-Cookie%3A%20x"},
        {QString::fromLatin1("a\0b", 3), "attachment; filename=\"a b\"; filename*=UTF-8''a%00b"},
        {QString("a\tb"), "attachment; filename=\"a b\"; filename*=UTF-8''a%09b"},
        {QString("a\x7f" "b"), "attachment; filename=\"a b\"; filename*=UTF-8''a%7Fb"},
        {QString(QChar(0x85)), "attachment; filename=\" \"; filename*=UTF-8''%C2%85"},
    };
    for (const auto& [name, expected] : cases)
        EXPECT_EQ(Header::ContentDisposition(Header::Disposition::Attachment, name).second, expected);
    // Every single control character, whatever the name around it.
    for (ushort c = 0; c < 0xA0; ++c) {
        // Skips the printable ASCII characters; what remains is 0x00 to 0x1F, 0x7F and 0x80 to
        // 0x9F.
        if (c >= 0x20 && c < 0x7F)
            continue;
        const QByteArray value =
            Header::ContentDisposition(Header::Disposition::Attachment, "x" + QString(QChar(c)) + "y").second;
        for (const char byte : value) {
            // Where char is signed, a byte from 0x80 up would be negative and wrongly count as
            // below 0x20.
            const auto u = static_cast<unsigned char>(byte);
            EXPECT_FALSE(u < 0x20 || u == 0x7F) << "control " << c << " in " << value.constData();
        }
        // Replacing a character loses it from filename, so the exact form has to be there as well.
        EXPECT_TRUE(value.contains("; filename*=UTF-8''")) << c;
    }
}

} // namespace

} // namespace HeadersTestLocal
