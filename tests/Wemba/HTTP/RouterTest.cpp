/*
 * Registers handlers that echo their own name and parameters, sends requests straight to the
 * router, and reads from the answer which handler ran. The path alone selects a pattern, segment
 * by segment, and only then is the method looked up among that pattern's routes. So an unmatched
 * path gives 404, a matched path without the method gives 405 with an Allow header, and HEAD and
 * OPTIONS can be answered without routes of their own. The fixture gives each test a fresh router.
 */
#include "DirectDispatch.h"

#include "Wemba/HTTP/HeaderValues.h"
#include "Wemba/HTTP/Router.h"
#include "Wemba/Logging/RuntimeException.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QCoreApplication>

namespace RouterTestLocal {

namespace {

using namespace HTTP;

using DirectDispatch::Answer;

// Answers with "<route name> <params>" as body, so a test sees which route ran.
qunique_ptr<Response> named(const QString& name, const Router::Request& request)
{
    QStringList parts{name};
    const QMap<QString, QString> params = request.params();
    // QMap iterates in key order, so the body does not depend on the order in which parameters
    // were stored. A route without parameters gives just its name.
    for (auto it = params.begin(); it != params.end(); ++it)
        parts << it.key() + QLatin1Char('=') + it.value();
    return make_qunique<Response>(Status::Ok, Headers{Header::ContentPlain}, parts.join(QLatin1Char(' ')).toUtf8(),
                                  nullptr);
}

Router::Function route(const QString& name)
{
    // The name is captured by value because the router keeps the function after this call has
    // returned.
    return [name](const Router::Request& request) { return named(name, request); };
}

class HttpRouter : public ::testing::Test {
protected:
    // By default the path is built from the text as given, so an empty string gives a path without
    // segments. With mounted set to false it is taken from the URL, as a router at the root would
    // see it.
    Answer call(const Method& method, const QString& path, bool mounted = true)
    {
        const QUrl url(QStringLiteral("http://h") + path);
        // Below a dispatcher the path holds only the remaining segments.
        return DirectDispatch::dispatchTo(router, method, url, mounted ? Path(path) : Path(url));
    }

    // Destroyed responses leave their body devices to a deferred delete, and no event loop runs
    // here to carry it out.
    void TearDown() override { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

    Router router;
};

TEST_F(HttpRouter, patternsMatchBySegmentsAndParameters)
{
    // The registration order is mixed on purpose: "/peers/:key" comes before "/peers/all", yet the
    // literal pattern must win for "/peers/all".
    router.addRoute(Method::GET, QString(), route(QStringLiteral("empty")));
    router.addRoute(Method::GET, QStringLiteral("/:key"), route(QStringLiteral("one")));
    router.addRoute(Method::GET, QStringLiteral("/peers/:key"), route(QStringLiteral("peer")));
    router.addRoute(Method::GET, QStringLiteral("/peers/all"), route(QStringLiteral("all")));
    router.addRoute(Method::GET, QStringLiteral("/info"), route(QStringLiteral("info")));
    // Both parameters have the same name, so the later segment overwrites the earlier one:
    // "/p/q/x" gives a=q, and p is lost.
    router.addRoute(Method::GET, QStringLiteral("/:a/:a/x"), route(QStringLiteral("twice")));
    // A pattern must have as many segments as the path. "/x/y" fails because both patterns of two
    // segments start with the literal "peers", and "/a/b/c/d" has more segments than any pattern.
    // "/Info" differs from the literal "/info" in case and so falls to "/:key".
    const struct {
        QString path;
        int status;
        QByteArray body;
    } cases[] = {
        {QString(), 200, "empty"},
        {QStringLiteral("/x"), 200, "one key=x"},
        {QStringLiteral("/x/y"), 404, ""},
        {QStringLiteral("/peers/all"), 200, "all"},
        {QStringLiteral("/peers/abc"), 200, "peer key=abc"},
        {QStringLiteral("/info"), 200, "info"},
        {QStringLiteral("/Info"), 200, "one key=Info"},
        {QStringLiteral("/p/q/x"), 200, "twice a=q"},
        {QStringLiteral("/a/b/c/d"), 404, ""},
    };
    for (const auto& c : cases) {
        const Answer answer = call(Method::GET, c.path);
        EXPECT_EQ(answer.status, c.status) << c.path.toStdString();
        EXPECT_EQ(answer.body, c.body) << c.path.toStdString();
    }
}

TEST_F(HttpRouter, literalCaseSensitiveWithoutParameterFallback)
{
    // The same "/Info" as in the test above, but with no parameter pattern to catch it.
    router.addRoute(Method::GET, QStringLiteral("/info"), route(QStringLiteral("info")));
    EXPECT_EQ(call(Method::GET, QStringLiteral("/Info")).status, 404);
    EXPECT_EQ(call(Method::GET, QStringLiteral("/info")).status, 200);
}

TEST_F(HttpRouter, firstMatchingPatternDecidesEvenWithoutTheMethod)
{
    // For "/peers/all" the literal pattern is tried first and has only PUT. The search ends there,
    // so GET is answered with 405 although "/peers/:key" would accept it.
    router.addRoute(Method::PUT, QStringLiteral("/peers/all"), route(QStringLiteral("all")));
    router.addRoute(Method::GET, QStringLiteral("/peers/:key"), route(QStringLiteral("peer")));
    const Answer answer = call(Method::GET, QStringLiteral("/peers/all"));
    EXPECT_EQ(answer.status, 405);
    // HEAD is absent because it comes only with a GET route, while OPTIONS is listed even though
    // it was not registered.
    EXPECT_EQ(answer.headers.getRaw(Header::Allow), "OPTIONS, PUT");
    EXPECT_EQ(call(Method::GET, QStringLiteral("/peers/abc")).body, "peer key=abc");
}

TEST_F(HttpRouter, rootRouterSeesOneEmptySegment)
{
    // The empty pattern has no segments, but "/" has one empty segment, so they do not match. The
    // pattern "/" has that one empty segment too.
    router.addRoute(Method::GET, QString(), route(QStringLiteral("empty")));
    EXPECT_EQ(call(Method::GET, QStringLiteral("/"), false).status, 404);
    router.addRoute(Method::GET, QStringLiteral("/"), route(QStringLiteral("slash")));
    EXPECT_EQ(call(Method::GET, QStringLiteral("/"), false).body, "slash");
}

TEST_F(HttpRouter, methodsOfAGetRoute)
{
    router.addRoute(Method::GET, QStringLiteral("/info"), route(QStringLiteral("info")));
    const Answer get = call(Method::GET, QStringLiteral("/info"));
    const Answer head = call(Method::HEAD, QStringLiteral("/info"));
    EXPECT_EQ(head.status, 200);
    EXPECT_FALSE(head.hasBody);
    EXPECT_EQ(head.headers.getRaw(Header::ContentType), get.headers.getRaw(Header::ContentType));
    // The GET route answers HEAD as well. The length still describes the body that GET would send,
    // the four bytes of "info", while the body itself is dropped.
    EXPECT_EQ(head.headers.getRaw(Header::ContentLength), "4");

    // Without an OPTIONS route the router answers by itself: status 200, an empty body and the
    // pattern's methods in Allow.
    const Answer options = call(Method::OPTIONS, QStringLiteral("/info"));
    EXPECT_EQ(options.status, 200);
    EXPECT_EQ(options.headers.getRaw(Header::Allow), "GET, HEAD, OPTIONS");
    EXPECT_EQ(options.body, "");

    const Answer put = call(Method::PUT, QStringLiteral("/info"));
    EXPECT_EQ(put.status, 405);
    EXPECT_EQ(put.headers.getRaw(Header::Allow), "GET, HEAD, OPTIONS");
}

TEST_F(HttpRouter, methodNotAllowedNamesTheReceivedMethod)
{
    class Describing : public Router {
    public:
        // Puts the error's description into the body, where the test can read it.
        Response::Triplet handleError(const Error& error) const override
        {
            return Response::Triplet(error.status(), error.headers(), error.description().toUtf8());
        }
    } describing;
    describing.addRoute(Method::PUT, QStringLiteral("/info"), route(QStringLiteral("put")));
    QBuffer body;
    body.open(QIODevice::ReadOnly);
    const QUrl url(QStringLiteral("http://h/info"));
    // HEAD is refused like the others because the pattern has no GET route to serve it. The
    // requests go to dispatch directly, as the fixture's call() would use its own router and not
    // this one.
    for (const Method& method : {Method::HEAD, Method::POST, Method::DELETE}) {
        qunique_ptr<Response> response =
            describing.dispatch(Request(method, url, Path(url), {}, QHostAddress::LocalHost, body));
        EXPECT_EQ(response->status().code(), 405);
        EXPECT_EQ(response->body().readAll(), ("Method " + method.name() + " not allowed").toUtf8());
        EXPECT_EQ(response->headers().getRaw(Header::Allow), "OPTIONS, PUT");
    }
}

TEST_F(HttpRouter, allowListsEveryMethodAndRegisteredOptionsWins)
{
    router.addRoute(Method::GET, QStringLiteral("/info"), route(QStringLiteral("get")));
    router.addRoute(Method::PUT, QStringLiteral("/info"), route(QStringLiteral("put")));
    // The two routes share one pattern, so their methods are collected in a single list, with HEAD
    // added for GET, in alphabetical order.
    EXPECT_EQ(call(Method::OPTIONS, QStringLiteral("/info")).headers.getRaw(Header::Allow),
              "GET, HEAD, OPTIONS, PUT");
    // Once registered, this route runs in place of the generated answer, even though the same
    // pattern has already been served.
    router.addRoute(Method::OPTIONS, QStringLiteral("/info"), route(QStringLiteral("options")));
    EXPECT_EQ(call(Method::OPTIONS, QStringLiteral("/info")).body, "options");
}

TEST_F(HttpRouter, duplicateRouteIsRefusedAndTheFirstStays)
{
    router.addRoute(Method::GET, QStringLiteral("/info"), route(QStringLiteral("first")));
    // Only the same pattern with the same method counts as a duplicate; the test above adds
    // several methods to one pattern.
    try {
        router.addRoute(Method::GET, QStringLiteral("/info"), route(QStringLiteral("second")));
        FAIL() << "no exception";
    } catch (const RuntimeException& e) {
        EXPECT_EQ(e.message(), "route already exists");
    }
    EXPECT_EQ(call(Method::GET, QStringLiteral("/info")).body, "first");
}

TEST_F(HttpRouter, paramOfAnUnknownNameIsEmpty)
{
    // The starting value shows whether the handler ran: if it did not, "unset" would remain and
    // the check below would fail.
    QString seen = QStringLiteral("unset");
    router.addRoute(Method::GET, QStringLiteral("/:key"), [&seen](const Router::Request& request) {
        seen = request.param(QStringLiteral("other"));
        return named(request.param(QStringLiteral("key")), request);
    });
    call(Method::GET, QStringLiteral("/x"));
    // QString treats null and empty as equal, so this holds for either.
    EXPECT_EQ(seen, QString());
}

// The table lists what was registered, patterns in the order they are
// tried, and a pattern read back matches what it matched before.
TEST_F(HttpRouter, routeTableListsTheRegisteredRoutesInTryingOrder)
{
    EXPECT_TRUE(router.routeTable().empty());
    // Registered out of order on purpose, with PUT before GET and the longer pattern before the
    // shorter one, so that a table in registration order would fail.
    router.addRoute(Method::PUT, QStringLiteral("/:id/state"), route(QStringLiteral("set")));
    router.addRoute(Method::GET, QStringLiteral("/:id/state"), route(QStringLiteral("get")));
    router.addRoute(Method::GET, QStringLiteral("/:id"), route(QStringLiteral("one")));
    router.addRoute(Method::POST, QString(), route(QStringLiteral("create")));
    router.addRoute(Method::GET, QStringLiteral("/all"), route(QStringLiteral("all")));
    router.addRoute(Method::OPTIONS, QStringLiteral("/all"), route(QStringLiteral("options")));
    // The empty pattern moves to the front, "/all" goes ahead of "/:id", and "/:id" ahead of
    // "/:id/state"; within a pattern GET precedes PUT. Only registered routes appear: OPTIONS is
    // listed for "/all", but neither the HEAD that comes with GET nor the generated OPTIONS of the
    // other patterns.
    const std::vector<std::pair<Method, QString>> expected{
        {Method::POST, QString()},
        {Method::GET, QStringLiteral("/all")},
        {Method::OPTIONS, QStringLiteral("/all")},
        {Method::GET, QStringLiteral("/:id")},
        {Method::GET, QStringLiteral("/:id/state")},
        {Method::PUT, QStringLiteral("/:id/state")},
    };
    EXPECT_EQ(router.routeTable(), expected);
    for (const auto& entry : router.routeTable()) {
        // The entry is copied first because replace() changes the string in place. The value "x"
        // equals no literal segment, so "/:id" becomes "/x" and cannot be caught by "/all".
        const QString path = QString(entry.second).replace(QStringLiteral(":id"), QStringLiteral("x"));
        EXPECT_EQ(call(entry.first, path).status, 200) << entry.first.name().toStdString() << ' '
                                                       << path.toStdString();
    }
}

} // namespace

} // namespace RouterTestLocal
