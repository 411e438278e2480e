/*
 * Pins down the status codes and the errors built from them. A named constant such as
 * Status::NotFound serves as a comparable value, as something to throw, and as a function that
 * adds a description and headers to the error. The tests go from the phrase table through
 * comparison and text form to catching these errors as HTTP::Error and reading their headers back.
 */
#include "Wemba/HTTP/HeaderValues.h"
#include "Wemba/HTTP/Status.h"

#include <gtest/gtest.h>

#include <memory>

namespace StatusTestLocal {

namespace {

using HTTP::Status;

TEST(HttpStatus, reasonPhrasesOfEveryKnownCode)
{
    const std::vector<std::pair<int, const char*>> table = {
        {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {200, "OK"}, {201, "Created"},
        {202, "Accepted"}, {203, "Non-Authoritative Information"}, {204, "No Content"}, {205, "Reset Content"},
        {206, "Partial Content"}, {207, "Multi-Status"}, {208, "Already Reported"}, {226, "IM Used"},
        {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
        {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
        {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
        {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
        {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
        {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"}, {417, "Expectation Failed"},
        {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"},
        {426, "Upgrade Required"}, {428, "Precondition Required"}, {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
        {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
        {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
        {510, "Not Extended"}, {511, "Network Authentication Required"},
    };
    // Guards the table itself: the sum further down relies on 59 distinct codes, so adding a code
    // means changing both numbers.
    ASSERT_EQ(table.size(), 59u);
    for (const auto& [code, phrase] : table)
        EXPECT_EQ(Status(code).description(), QString::fromLatin1(phrase)) << code;

    // Every other code in and around the range has none.
    int unknown = 0;
    // Covers -5 to 699, which is 705 codes, including negative ones and zero.
    for (int code = -5; code < 700; ++code) {
        if (Status(code).description() == "<unknown>")
            ++unknown;
    }
    // The first loop showed that the 59 listed codes have a phrase. If exactly 705 - 59 = 646
    // codes are unknown, no code outside the table can have one, so an unlisted addition fails
    // here.
    EXPECT_EQ(unknown, 705 - 59);
    for (int code : {299, -1, 600, 0, 512})
        EXPECT_EQ(Status(code).description(), "<unknown>") << code;
}

TEST(HttpStatus, namedConstantsCompareByCode)
{
    EXPECT_EQ(Status(404), Status::NotFound);
    // The category is the hundreds digit: 404 gives 4.
    EXPECT_EQ(Status::NotFound.category(), 4);
    EXPECT_EQ(Status::Ok.code(), 200);
    EXPECT_EQ(Status::InsufficientStorage.code(), 507);
    EXPECT_EQ(Status::RequestHeaderFieldsTooLarge.description(), "Request Header Fields Too Large");
    EXPECT_TRUE(Status::Ok < Status::NotFound);
    EXPECT_NE(Status::Ok, Status::Created);
    // Calling a constant without arguments gives a reference to the constant itself, not a copy,
    // hence the comparison of addresses.
    EXPECT_EQ(&Status::NotFound(), &Status::NotFound);
}

TEST(HttpStatus, toStringGivesCodeAndPhrase)
{
    // The caller owns the returned array. It has to be released with delete[], which the char[]
    // form of unique_ptr does.
    std::unique_ptr<char[]> ok(HTTP::toString(Status::Ok));
    EXPECT_STREQ(ok.get(), "200 OK");
    // An unknown code is still printed as its number, with the placeholder in place of the phrase.
    std::unique_ptr<char[]> unknown(HTTP::toString(Status(299)));
    EXPECT_STREQ(unknown.get(), "299 <unknown>");
}

TEST(HttpError, annotatedStatusCaughtAsError)
{
    try {
        // Arguments turn the constant into an error with its own description, here "x" instead of
        // the reason phrase. The handler catches by reference to the base, so nothing is sliced
        // off.
        throw Status::NotFound("x", {});
    } catch (const HTTP::Error& error) {
        EXPECT_EQ(error.status(), Status::NotFound);
        EXPECT_EQ(error.status().code(), 404);
        EXPECT_EQ(error.description(), "x");
        EXPECT_TRUE(error.headers().isEmpty());
    }
    try {
        // The bare constant can be thrown as well and is caught by the same handler. Its
        // description then falls back to the reason phrase.
        throw Status::NotFound;
    } catch (const HTTP::Error& error) {
        EXPECT_EQ(error.status().code(), 404);
        EXPECT_EQ(error.description(), "Not Found");
        EXPECT_TRUE(error.headers().isEmpty());
    }
}

TEST(HttpError, annotatedErrorCarriesItsHeaders)
{
    // Held as a value instead of thrown, so the headers can be checked without a handler.
    const HTTP::Error::Annotated error = Status::MethodNotAllowed("no", HTTP::Headers(HTTP::Header::Allow({"GET"})));
    EXPECT_EQ(error.status().code(), 405);
    ASSERT_EQ(error.headers().size(), 1);
    EXPECT_EQ(error.headers().getRaw(HTTP::Header::Allow), "GET");
}

TEST(HttpError, unauthorizedChallengesWithTheRealm)
{
    try {
        // Only the realm is given; the code, the description and the challenge header follow from
        // the error type.
        throw HTTP::Error::Unauthorized("r");
    } catch (const HTTP::Error& error) {
        EXPECT_EQ(error.status().code(), 401);
        EXPECT_EQ(error.description(), "Unauthorized");
        const HTTP::Headers headers = error.headers();
        ASSERT_EQ(headers.size(), 1);
        // The raw name is compared, because this is the spelling that the BasicAuthenticate
        // constant used below stands for.
        EXPECT_EQ(headers.begin()->first.raw(), "WWW-Authenticate");
        EXPECT_EQ(headers.begin()->second, "Basic realm=\"r\"");
    }
    // The realm goes out in UTF-8, quotes not escaped.
    const HTTP::Headers headers = HTTP::Error::Unauthorized(QString::fromUtf8("ä\"b")).headers();
    // The letter ä becomes the two bytes C3 A4; in Latin-1 it would be the single byte E4.
    EXPECT_EQ(headers.getRaw(HTTP::Header::BasicAuthenticate), QByteArray("Basic realm=\"\xc3\xa4\"b\""));
}

} // namespace

} // namespace StatusTestLocal
