/*
 * Checks the values a request is made of, and then the request that combines them. Methods wrap
 * the numeric codes of the HTTP library and take their name, order and body class from that code.
 * Paths are lists of segments that convert to text and back, and can find what precedes them in a
 * URL. The request hands back the parts it was given, but refers to the caller's body device
 * instead of owning one.
 */
#include "Wemba/HTTP/HeaderValues.h"
#include "Wemba/HTTP/Method.h"
#include "Wemba/HTTP/Path.h"
#include "Wemba/HTTP/Request.h"
#include "Wemba/HTTP/Status.h"

#include "Support/Thrown.h"

#include <gtest/gtest.h>

#include <QBuffer>

#include <map>

namespace RequestTestLocal {

namespace {

using namespace HTTP;

TEST(HttpMethod, namesComeFromTheParser)
{
    EXPECT_EQ(Method::PATCH.name(), "PATCH");
    EXPECT_EQ(Method(5).name(), "CONNECT");
    EXPECT_EQ(Method(1).name(), "GET");
    EXPECT_EQ(Method(24).name(), "M-SEARCH");
    // A code without a method gets a placeholder name instead of an exception, whether it is
    // negative or too large.
    EXPECT_EQ(Method(-1).name(), "<unknown>");
    EXPECT_EQ(Method(1000).name(), "<unknown>");
}

TEST(HttpMethod, ordersByCode)
{
    EXPECT_TRUE(Method::GET < Method::HEAD);
    EXPECT_EQ(Method(1), Method::GET);
    EXPECT_NE(Method::GET, Method::PUT);
    // A map sorts its keys with operator<, so begin() is the method with the lowest code, whatever
    // the insertion order. DELETE is inserted third and still comes first.
    const std::map<Method, int> byMethod{{Method::PUT, 0}, {Method::PURGE, 0}, {Method::DELETE, 0}, {Method::GET, 0}};
    EXPECT_EQ(byMethod.begin()->first, Method::DELETE);
    for (const Method& m : {Method::GET, Method::HEAD, Method::POST, Method::PUT, Method::OPTIONS, Method::COPY,
                            Method::LOCK, Method::MKCOL, Method::MOVE, Method::PROPFIND, Method::PROPPATCH,
                            Method::SEARCH, Method::UNLOCK, Method::BIND, Method::REBIND, Method::UNBIND,
                            Method::ACL, Method::PATCH, Method::PURGE})
        EXPECT_TRUE(Method::DELETE < m) << m.name().toStdString();
}

TEST(HttpMethod, bodyClassesFromTheTable)
{
    EXPECT_EQ(Method::GET.hasBody(), Method::Body::None);
    EXPECT_EQ(Method::POST.hasBody(), Method::Body::Optional);
    EXPECT_EQ(Method::PATCH.hasBody(), Method::Body::Required);
    EXPECT_EQ(Method(5).hasBody(), Method::Body::None);
    int withBody = 0;
    // Each comparison adds 0 or 1, so the sum counts the codes from -1 to 39 whose class is not
    // None. Giving another method a body, or taking one away, changes the total.
    for (int code = -1; code < 40; ++code)
        withBody += Method(code).hasBody() != Method::Body::None;
    EXPECT_EQ(withBody, 13);
}

TEST(HttpPath, splitsIntoSegmentsAndBack)
{
    // An empty text has no segments, while "/" has one empty segment. Leading and trailing slashes
    // likewise leave empty segments, and these must be kept, or toString() could not restore the
    // text.
    const std::vector<std::pair<QString, QStringList>> cases = {
        {"", {}},
        {"/", {""}},
        {"/a/b", {"a", "b"}},
        {"/a/", {"a", ""}},
        {"//a", {"", "a"}},
    };
    for (const auto& [text, segments] : cases) {
        const Path path(text);
        EXPECT_EQ(path.segments(), segments) << text.toStdString();
        EXPECT_EQ(path.elements(), segments.size());
        EXPECT_EQ(path.toString(), text);
        EXPECT_TRUE(path == text);
        EXPECT_EQ(path, Path(segments));
    }
    EXPECT_TRUE(Path("/a") != Path("/b"));
    EXPECT_TRUE(Path("/a") != QString("/b"));
    // The URL's path is decoded before it is compared, so %20 becomes a space, and the query is
    // left out. The parentheses keep the macro from splitting its argument at the comma inside the
    // braces.
    EXPECT_EQ(Path(QUrl("http://h/a%20b/c?x=1")).segments(), (QStringList{"a b", "c"}));
}

TEST(HttpPath, indexOutsideTheSegmentsThrows)
{
    const Path path("/a/b");
    EXPECT_EQ(path[0], "a");
    EXPECT_EQ(path[1], "b");
    // With two segments the valid indexes are 0 and 1, and both ends are checked. An empty path
    // has no valid index, so even 0 throws.
    EXPECT_EQ(TestSupport::thrownMessage([&] { path[2]; }), "Invalid path index");
    EXPECT_EQ(TestSupport::thrownMessage([&] { path[-1]; }), "Invalid path index");
    EXPECT_EQ(TestSupport::thrownMessage([] { Path("")[0]; }), "Invalid path index");
}

TEST(HttpPath, prefixIsWhatPrecedesTheLastOccurrence)
{
    const QUrl url("http://h/api/projects/x");
    // The segments are matched as "/projects/x" against "/api/projects/x", which leaves "/api" in
    // front. When the path covers the whole URL path, as in the next check, the prefix is empty.
    EXPECT_EQ(Path(QStringList{"projects", "x"}).getPrefix(url), "/api");
    EXPECT_EQ(Path("/api/projects/x").getPrefix(url), "");
    // "/x" occurs at positions 0 and 4 of "/x/a/x". Cutting at the last one gives "/x/a"; cutting
    // at the first would give an empty prefix.
    EXPECT_EQ(Path("/x").getPrefix(QUrl("http://h/x/a/x")), "/x/a");
    try {
        Path("/absent").getPrefix(url);
        // Reached only if no exception came; FAIL then leaves the test.
        FAIL() << "nothing thrown";
    } catch (const Error& error) {
        EXPECT_EQ(error.status(), Status::NotFound);
        EXPECT_EQ(error.description(), "Not Found");
    }
    try {
        Path("/X").getPrefix(url);
        FAIL() << "case-insensitive match";
    } catch (const Error& error) {
        EXPECT_EQ(error.status().code(), 404);
    }
}

TEST(HttpRequest, holdsItsPartsAndTheBodyByReference)
{
    QBuffer body;
    const QUrl url("http://h:4444/api/x?a=1&b=two");
    // The request keeps a reference to the buffer, so the buffer must outlive it. Declaring body
    // first ensures this, because locals are destroyed in reverse order.
    const Request request(Method::POST, url, Path("/x"), Headers{Header::ContentLength(3)},
                          QHostAddress::LocalHost, body);
    EXPECT_EQ(request.method(), Method::POST);
    EXPECT_EQ(request.url(), url);
    EXPECT_EQ(request.path(), Path("/x"));
    EXPECT_EQ(request.headers().get(Header::ContentLength, 0), 3);
    EXPECT_EQ(request.remote(), QHostAddress(QHostAddress::LocalHost));
    // Comparing addresses shows that the same device is handed back, not a copy.
    EXPECT_EQ(&request.body(), &body);
    EXPECT_EQ(request.query().queryItemValue("b"), "two");
}

} // namespace

} // namespace RequestTestLocal
