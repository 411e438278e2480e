/*
 * Feeds complete request heads as byte strings to Parser::parse and checks the method, URL,
 * headers and content length that come back. Rejected input takes one of two paths: a malformed or
 * unfinished head throws Parser::Exception with a fixed message, while a head beyond a size limit
 * throws Parser::LimitExceeded, whose status code is compared. Every call gets its whole input at
 * once, and no test passes state to another.
 */
#include "Wemba/HTTP/HeaderValues.h"
#include "Wemba/HTTP/Parser.h"

#include "Support/Thrown.h"

#include <gtest/gtest.h>

namespace ParserTestLocal {

namespace {

using namespace HTTP;

TEST(HttpParser, requestLineAndHeaders)
{
    const auto result = Parser::parse("GET /projects?x=1 HTTP/1.1\r\nHost: server:8080\r\nAccept: a, b\r\n\r\n");
    EXPECT_EQ(result.method, Method::GET);
    EXPECT_EQ(result.url.path(), "/projects");
    EXPECT_EQ(result.url.query(), "x=1");
    // A target such as /projects?x=1 carries only path and query. The Host header is kept as a
    // header and is not merged into the URL.
    EXPECT_TRUE(result.url.host().isEmpty());
    EXPECT_TRUE(result.url.scheme().isEmpty());
    EXPECT_EQ(result.headers.size(), 2);
    EXPECT_EQ(result.headers.getRaw(Header::Host), "server:8080");
    EXPECT_EQ(result.headers.getRaw(Header::Accept), "a, b");
    EXPECT_EQ(result.contentLength, 0);
}

TEST(HttpParser, contentLengthWithoutBody)
{
    // The twelve announced bytes are not in the input. Parsing ends with the empty line, so the
    // length is reported without waiting for the body.
    EXPECT_EQ(Parser::parse("POST /x HTTP/1.1\r\nContent-Length: 12\r\n\r\n").contentLength, 12);
    EXPECT_EQ(Parser::parse("POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n").contentLength, 0);
    // This is 2^63 - 1, the largest qint64 and so the last length that can be returned; one more
    // is expected to give 413 in the limits test.
    EXPECT_EQ(Parser::parse("POST /x HTTP/1.1\r\nContent-Length: 9223372036854775807\r\n\r\n").contentLength,
              std::numeric_limits<qint64>::max());
}

TEST(HttpParser, firstOfEqualHeadersWins)
{
    // Header names compare without regard to case, so Host and hOST share one entry. Three lines
    // therefore give two headers, and the entry keeps both the spelling and the value of the first
    // line.
    const auto result = Parser::parse("GET / HTTP/1.1\r\nHost: first\r\nhOST: second\r\nX-A: 1\r\n\r\n");
    EXPECT_EQ(result.headers.size(), 2);
    EXPECT_EQ(result.headers.getRaw(Header::Host), "first");
    EXPECT_EQ(result.headers.begin()->first.raw(), "Host");
}

TEST(HttpParser, methodsByLibraryCode)
{
    EXPECT_EQ(Parser::parse("HEAD / HTTP/1.1\r\n\r\n").method, Method::HEAD);
    EXPECT_EQ(Parser::parse("PATCH / HTTP/1.1\r\n\r\n").method, Method::PATCH);
    EXPECT_EQ(Parser::parse("CONNECT host:443 HTTP/1.1\r\n\r\n").method.name(), "CONNECT");
}

TEST(HttpParser, failures)
{
    // The escape \x01 ends before the G because G is no hexadecimal digit, so that input starts
    // with one control byte. The last length is 2^64, which no longer fits 64 unsigned bits: the
    // library refuses it itself, hence a parse error here and not a 413.
    const struct {
        QByteArray head;
        QString message;
    } cases[] = {
        {"", "No bytes parsed, is it even a header?"},
        {"\x01GET / HTTP/1.1\r\n\r\n", "No bytes parsed, is it even a header?"},
        {"GEX / HTTP/1.1\r\n\r\n", "Error parsing header: HPE_INVALID_METHOD: invalid HTTP method"},
        {"GET / HTTP/1.1\r\nHost: x\r\n", "Incomplete headers"},
        {"GET / HTTP/1.1\r\n", "Incomplete headers"},
        {"GET / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
         "Error parsing header: HPE_UNEXPECTED_CONTENT_LENGTH: unexpected content-length header"},
        {"GET / HTTP/1.1\r\nContent-Length: 18446744073709551616\r\n\r\n",
         "Error parsing header: HPE_INVALID_CONTENT_LENGTH: invalid character in content-length header"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TestSupport::thrownMessage([&] { Parser::parse(c.head); }), c.message) << c.head.toStdString();
        // The input is parsed a second time because thrownMessage gives only the text, not the
        // exception's type.
        EXPECT_THROW(Parser::parse(c.head), Parser::Exception);
    }
}

// Limits beyond the library's own, answered with their own status.
TEST(HttpParser, limits)
{
    // The closing empty line is left off so that the same bytes can either be finished at the
    // limit or get one line too many. Each name has its own number, since equal names would
    // collapse into one entry and size() would fall short.
    QByteArray manyLines = "GET / HTTP/1.1\r\n";
    for (int i = 0; i < Parser::MaximumHeaderLines; ++i)
        manyLines += "X-" + QByteArray::number(i) + ": v\r\n";
    EXPECT_EQ(Parser::parse(manyLines + "\r\n").headers.size(), Parser::MaximumHeaderLines);

    // The leading slash counts towards the length, so the filler is one byte shorter. Appending a
    // single "a" below then exceeds the limit by exactly one.
    const QByteArray longTarget = "/" + QByteArray(Parser::MaximumTargetLength - 1, 'a');
    EXPECT_EQ(Parser::parse("GET " + longTarget + " HTTP/1.1\r\n\r\n").url.path().size(),
              Parser::MaximumTargetLength);

    // The lengths 2^63 and 2^64 - 16 fit an unsigned 64-bit number but not a qint64. The library
    // can still read them, so they reach the limit check and give 413.
    const struct {
        QByteArray head;
        int status;
    } cases[] = {
        {manyLines + "X-Last: v\r\n\r\n", 431},
        {"GET " + longTarget + "a HTTP/1.1\r\n\r\n", 414},
        {"POST / HTTP/1.1\r\nContent-Length: 9223372036854775808\r\n\r\n", 413},
        {"POST / HTTP/1.1\r\nContent-Length: 18446744073709551600\r\n\r\n", 413},
    };
    for (const auto& c : cases) {
        try {
            Parser::parse(c.head);
            // ADD_FAILURE does not return, so the remaining cases still run.
            ADD_FAILURE() << "parsed " << c.status;
        } catch (const Parser::LimitExceeded& e) {
            EXPECT_EQ(e.status().code(), c.status);
        }
    }
}

} // namespace

} // namespace ParserTestLocal
