/*
 * Checks how a handler's outcome becomes an answer, how a dispatcher picks a handler by path, and
 * how middleware wraps another handler. Small handlers stand in for real ones: one describes the
 * path it receives, one runs a function given by the test, and one also renders errors in a
 * recognisable style. The fixture turns a path into a GET request and passes it through
 * DirectDispatch, so each test compares plain status, body and header values. Where logging
 * matters, a LogCapture is created before the dispatch and queried after it.
 */
#include "DirectDispatch.h"

#include "Wemba/HTTP/Dispatcher.h"
#include "Wemba/HTTP/FutureError.h"
#include "Wemba/HTTP/HeaderValues.h"
#include "Wemba/HTTP/Middleware.h"
#include "Wemba/Logging/ConfigurationException.h"
#include "Wemba/Logging/RuntimeException.h"

#include "Support/LogCapture.h"

#include <gtest/gtest.h>

#include <QBuffer>

#include <functional>
#include <stdexcept>

namespace HandlerTestLocal {

namespace {

using namespace HTTP;

// Answers 200 with a description of what it received: "<name> [seg, seg]".
class Describing : public Handler {
public:
    explicit Describing(QString name) : _name(std::move(name)) {}

    qunique_ptr<Response> handle(const Request& request) override
    {
        // The quotes make an empty segment visible: "/about/" leaves one empty segment and shows
        // as [""], while "/about" leaves none and shows as [].
        QStringList segments;
        for (const QString& segment : request.path().segments())
            segments << QLatin1Char('"') + segment + QLatin1Char('"');
        return response(Status::Ok, {},
                        (_name + QStringLiteral(" [") + segments.join(QStringLiteral(", ")) + QLatin1Char(']')).toUtf8());
    }

private:
    QString _name;
};

// Runs the function a test supplies as its handle. The handler passes itself along, so that a
// lambda without captures can still build an answer with response().
class Calling : public Handler {
public:
    explicit Calling(std::function<qunique_ptr<Response>(Handler&, const Request&)> call) : _call(std::move(call)) {}
    qunique_ptr<Response> handle(const Request& request) override { return _call(*this, request); }

private:
    std::function<qunique_ptr<Response>(Handler&, const Request&)> _call;
};

// Renders errors with the description as body, to show whose handleError ran.
class Describes : public Calling {
public:
    using Calling::Calling;
    Response::Triplet handleError(const Error& error) const override
    {
        // Status and headers are taken over from the error and only the body changes, so a header
        // such as a 401's challenge reaches the answer.
        return Response::Triplet(error.status(), error.headers(), ("styled: " + error.description()).toUtf8());
    }
};

using DirectDispatch::Answer;
using DirectDispatch::answerOf;

class HttpHandler : public ::testing::Test {
protected:
    Answer dispatch(Handler& handler, const QString& path)
    {
        const QUrl url(QStringLiteral("http://h") + path);
        return DirectDispatch::dispatchTo(handler, Method::GET, url, Path(url));
    }
};

// Runs one handler per kind of outcome: no response, a thrown status, a thrown exception and a
// normal answer. The errors column is the number of Error entries expected in the log: exceptions
// leave one, while a null response and thrown statuses leave none although the null response also
// answers 500.
TEST_F(HttpHandler, failuresOfHandleBecomeAnswers)
{
    TestSupport::LogCapture capture;
    const struct {
        std::function<qunique_ptr<Response>(Handler&, const Request&)> call;
        int status;
        QByteArray body;
        int errors;
    } cases[] = {
        {[](Handler&, const Request&) { return qunique_ptr<Response>(); }, 500, "styled: Internal Server Error", 0},
        {[](Handler&, const Request&) -> qunique_ptr<Response> { throw RuntimeException("went wrong", {}, HERE); },
         500, "styled: went wrong", 1},
        {[](Handler&, const Request&) -> qunique_ptr<Response> { throw Status::NotFound; }, 404,
         "styled: Not Found", 0},
        {[](Handler&, const Request&) -> qunique_ptr<Response> { throw Status::Conflict("taken", {}); }, 409,
         "styled: taken", 0},
        {[](Handler&, const Request&) -> qunique_ptr<Response> {
             throw ConfigurationException("no setting", {}, HERE);
         },
         500, "styled: no setting", 1},
        {[](Handler&, const Request&) -> qunique_ptr<Response> { throw std::runtime_error("foreign"); }, 500,
         "styled: foreign", 1},
        {[](Handler& self, const Request&) { return self.response(Status::Accepted, {}, QByteArray("fine")); }, 202,
         "fine", 0},
    };
    for (const auto& c : cases) {
        // The capture is shared by all the cases, so it is emptied to let each one count only its
        // own entries.
        capture.clear();
        Describes handler(c.call);
        const Answer answer = dispatch(handler, QStringLiteral("/x"));
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.body, c.body);
        EXPECT_EQ(capture.count(Severity::Error), c.errors) << c.body.toStdString();
    }
}

// Calling does not override handleError, so the body here is that of the default rendering: empty.
// The text "disk full" goes to the log alone.
TEST_F(HttpHandler, runtimeExceptionIsLoggedOnce)
{
    TestSupport::LogCapture capture;
    Calling handler([](Handler&, const Request&) -> qunique_ptr<Response> {
        throw RuntimeException("disk full", {}, HERE);
    });
    const Answer answer = dispatch(handler, QStringLiteral("/"));
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.body, "");
    ASSERT_EQ(capture.count(Severity::Error), 1);
    EXPECT_TRUE(capture.contains(Severity::Error, "Handle returned exception: "));
    EXPECT_TRUE(capture.messages().first().contains("disk full"));
    // The event keeps its template apart from the values: the placeholder "{e.message()}" stays
    // unexpanded in messageTemplate, and its value is stored under the expression's text as the
    // key.
    const LogEvent event = capture.events().first();
    EXPECT_EQ(event.messageTemplate, "Handle returned exception: {e.message()}");
    EXPECT_EQ(event.variables.value("e.message()").toString(), "disk full");
}

// The handler's name in the body shows who was chosen, and the list shows what was left of the
// path. A match takes its segment away, so "/about/x" arrives as ["x"]; the handler under the
// empty name serves as fallback and gets the path whole, so "/info" arrives as ["info"]. Names
// match with regard to case, which sends "/About" to the fallback.
TEST_F(HttpHandler, dispatcherStripsTheFirstSegment)
{
    Dispatcher dispatcher;
    EXPECT_TRUE(dispatcher.insert(QString(), std::make_unique<Describing>(QStringLiteral("root"))));
    EXPECT_TRUE(dispatcher.insert(QStringLiteral("about"), std::make_unique<Describing>(QStringLiteral("about"))));
    // A taken name is refused and its first handler stays: the cases below still get "about" and
    // not "other".
    EXPECT_FALSE(dispatcher.insert(QStringLiteral("about"), std::make_unique<Describing>(QStringLiteral("other"))));

    const struct {
        QString path;
        QByteArray body;
    } cases[] = {
        {"/about", "about []"},
        {"/about/x", "about [\"x\"]"},
        {"/about/", "about [\"\"]"},
        {"/info", "root [\"info\"]"},
        {"/", "root []"},
        {"/About", "root [\"About\"]"},
    };
    for (const auto& c : cases) {
        const Answer answer = dispatch(dispatcher, c.path);
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.body, c.body) << c.path.toStdString();
    }
}

TEST_F(HttpHandler, dispatcherWithoutFallbackAnswers404)
{
    Dispatcher dispatcher;
    dispatcher.insert(QStringLiteral("about"), std::make_unique<Describing>(QStringLiteral("about")));
    // Both a segment nobody serves and a URL without a path end in 404 when no handler has the
    // empty name.
    for (const QString& path : {QStringLiteral("/info"), QString()}) {
        const Answer answer = dispatch(dispatcher, path);
        EXPECT_EQ(answer.status, 404);
        EXPECT_EQ(answer.body, "");
        EXPECT_TRUE(answer.headers.isEmpty());
    }
}

// Refuses requests without "X-Key", in the inner handler's style.
class KeyCheck : public Middleware {
public:
    using Middleware::Middleware;
    qunique_ptr<Response> handle(const Request& request) override
    {
        // Throwing leaves the rendering to handleError, and redispatch hands an accepted request
        // on to the inner handler.
        if (!request.headers().has("X-Key"))
            throw Error::Unauthorized(QStringLiteral("area"));
        return redispatch(request);
    }
};

TEST_F(HttpHandler, middlewareRendersThroughItsInnerHandler)
{
    // The 401 is thrown by the middleware, but the "styled: " body shows that the inner handler's
    // handleError rendered it, with the challenge header intact.
    KeyCheck check(std::make_unique<Describes>(
        [](Handler& self, const Request&) { return self.response(Status::Ok, {}, QByteArray("inner")); }));
    const Answer refused = dispatch(check, QStringLiteral("/"));
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.body, "styled: Unauthorized");
    EXPECT_EQ(refused.headers.getRaw(Header::BasicAuthenticate), "Basic realm=\"area\"");

    // dispatchTo sends no headers, so the request that carries "X-Key" is put together by hand,
    // with an empty body.
    QBuffer body;
    body.open(QIODevice::ReadOnly);
    const QUrl url(QStringLiteral("http://h/"));
    const Answer passed = answerOf(
        check.dispatch(Request(Method::GET, url, Path(url), Headers{{"X-Key", "1"}}, QHostAddress::LocalHost, body)));
    EXPECT_EQ(passed.status, 200);
    EXPECT_EQ(passed.body, "inner");
}

} // namespace

} // namespace HandlerTestLocal
