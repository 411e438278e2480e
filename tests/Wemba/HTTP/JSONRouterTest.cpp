/*
 * Checks that a JSON router answers errors as problem documents and hands parsed bodies to its
 * routes. The Routes class registers a few routes that return a document, echo a body, store one
 * or fail in a chosen way. The fixture sends requests to it through DirectDispatch and compares
 * the exact bytes, including indentation and key order. A last test looks at the JSON error type
 * by itself, without a router.
 */
#include "DirectDispatch.h"

#include "Wemba/HTTP/HeaderValues.h"
#include "Wemba/HTTP/JSONError.h"
#include "Wemba/HTTP/JSONRouter.h"
#include "Wemba/Logging/RuntimeException.h"

#include "Support/LogCapture.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QCoreApplication>
#include <QJsonObject>

namespace JSONRouterTestLocal {

namespace {

using namespace HTTP;

using DirectDispatch::Answer;

class Routes : public JSON::Router {
public:
    // The path ":what" is a placeholder: fail reads the segment at its place with param, so
    // "/throw/runtime" gives "runtime".
    Routes()
    {
        addRoute(Method::GET, QStringLiteral("/document"), this, &Routes::document);
        addRoute(Method::PUT, QStringLiteral("/echo"), this, &Routes::echo);
        addRoute(Method::PUT, QStringLiteral("/store"), this, &Routes::store);
        addRoute(Method::GET, QStringLiteral("/throw/:what"), this, &Routes::fail);
    }

    // Counts runs of the functions given to response(), not of echo and store themselves. Those
    // two are entered for an unreadable body as well, so only this number shows whether the body
    // got through.
    int calls = 0;

private:
    qunique_ptr<Response> document(const Router::Request&)
    {
        return response(Status::Created, {}, QJsonDocument(QJsonObject{{QStringLiteral("a"), 1}}));
    }

    qunique_ptr<Response> echo(const Router::Request& request)
    {
        // The function runs once the body has been parsed. Its returned tuple shapes the answer:
        // with a document as third part the answer is JSON, while store returns only status and
        // headers and gets an empty body without a content type.
        return response(request.body(), [this](const QJsonDocument& document) {
            ++calls;
            // Lets a request choose a failure inside the body function, which is a different place
            // from an exception thrown by the route method.
            if (document.object().contains(QStringLiteral("fail")))
                throw RuntimeException(QStringLiteral("body went wrong"), {}, HERE);
            return std::make_tuple(Status::Ok, Headers(), document);
        });
    }

    qunique_ptr<Response> store(const Router::Request& request)
    {
        return response(request.body(), [this](const QJsonDocument&) {
            ++calls;
            return std::make_tuple(Status::Accepted, Headers{Header::Location(QUrl(QStringLiteral("/x")))});
        });
    }

    // Each known value throws another kind of error; for other values the null response at the end
    // leads to a 500.
    qunique_ptr<Response> fail(const Router::Request& request)
    {
        const QString what = request.param(QStringLiteral("what"));
        if (what == QLatin1String("annotated"))
            throw Status::BadRequest(QStringLiteral("Peer certificate is invalid"), {});
        if (what == QLatin1String("conflict"))
            throw JSON::Error(Status(409), {{QStringLiteral("title"), QStringLiteral("Taken")},
                                            {QStringLiteral("detail"), QStringLiteral("name is used")}});
        if (what == QLatin1String("teapot"))
            throw JSON::Error(Status(409), {{QStringLiteral("status"), 418}});
        if (what == QLatin1String("runtime"))
            throw RuntimeException(QStringLiteral("disk full"), {}, HERE);
        return {};
    }
};

class HttpJsonRouter : public ::testing::Test {
protected:
    Answer call(const Method& method, const QString& path, const QByteArray& bytes = QByteArray())
    {
        const QUrl url(QStringLiteral("http://h") + path);
        return DirectDispatch::dispatchTo(routes, method, url, Path(url), bytes);
    }

    // Objects handed to deleteLater wait for an event loop, and none runs in these tests. Sending
    // the deferred deletions here frees them while routes and capture still exist, since TearDown
    // comes before the members are destroyed.
    void TearDown() override { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

    // Declared before routes, so it is set up first and outlives them.
    TestSupport::LogCapture capture;
    Routes routes;
};

// The status and title come from the error unless the error brings its own document. "conflict"
// gives title and detail and gets its status 409 filled in. "teapot" names its own status, so the
// body says 418 while the answer itself is a 409, and no title is added. The keys appear in
// alphabetical order, as QJsonObject keeps them sorted.
TEST_F(HttpJsonRouter, errorsBecomeProblemDocuments)
{
    const struct {
        Method method;
        QString path;
        int status;
        QByteArray body;
    } cases[] = {
        {Method::GET, QStringLiteral("/nowhere"), 404, "{\n    \"status\": 404,\n    \"title\": \"Not Found\"\n}\n"},
        {Method::GET, QStringLiteral("/throw/annotated"), 400,
         "{\n    \"status\": 400,\n    \"title\": \"Peer certificate is invalid\"\n}\n"},
        {Method::GET, QStringLiteral("/throw/conflict"), 409,
         "{\n    \"detail\": \"name is used\",\n    \"status\": 409,\n    \"title\": \"Taken\"\n}\n"},
        {Method::GET, QStringLiteral("/throw/teapot"), 409, "{\n    \"status\": 418\n}\n"},
        {Method::GET, QStringLiteral("/throw/none"), 500,
         "{\n    \"status\": 500,\n    \"title\": \"Internal Server Error\"\n}\n"},
        {Method::GET, QStringLiteral("/throw/runtime"), 500, "{\n    \"status\": 500,\n    \"title\": \"disk full\"\n}\n"},
        {Method::DELETE, QStringLiteral("/document"), 405,
         "{\n    \"status\": 405,\n    \"title\": \"Method DELETE not allowed\"\n}\n"},
    };
    for (const auto& c : cases) {
        const Answer answer = call(c.method, c.path);
        EXPECT_EQ(answer.status, c.status) << c.path.toStdString();
        EXPECT_EQ(answer.body, c.body) << c.path.toStdString();
        EXPECT_EQ(answer.headers.getRaw(Header::ContentType), "application/problem+json") << c.path.toStdString();
    }
    // Only GET was registered for this path, yet HEAD and OPTIONS are listed as allowed too.
    EXPECT_EQ(call(Method::DELETE, QStringLiteral("/document")).headers.getRaw(Header::Allow), "GET, HEAD, OPTIONS");
}

TEST_F(HttpJsonRouter, unauthorizedKeepsItsChallenge)
{
    // Calls handleError directly, without a request: the error's own header must remain beside the
    // added content type, or a client would not learn how to log in.
    const Response::Triplet triplet = routes.handleError(Error::Unauthorized(QStringLiteral("pylvan")));
    EXPECT_EQ(triplet.status.code(), 401);
    EXPECT_EQ(triplet.headers.getRaw(Header::BasicAuthenticate), "Basic realm=\"pylvan\"");
    EXPECT_EQ(triplet.headers.getRaw(Header::ContentType), "application/problem+json");
    EXPECT_EQ(triplet.body, "{\n    \"status\": 401,\n    \"title\": \"Unauthorized\"\n}\n");
}

TEST_F(HttpJsonRouter, unreadableBodiesAnswer400WithoutCallingTheRoute)
{
    // "null" is well-formed JSON but neither an object nor an array, and is refused like an empty
    // body and one that breaks off.
    for (const QByteArray& bytes : {QByteArray("null"), QByteArray(), QByteArray("{\"a\": ")}) {
        for (const QString& path : {QStringLiteral("/echo"), QStringLiteral("/store")}) {
            const Answer answer = call(Method::PUT, path, bytes);
            EXPECT_EQ(answer.status, 400) << bytes.toStdString();
            EXPECT_EQ(answer.body, "{\n    \"status\": 400,\n    \"title\": \"Bad Request\"\n}\n");
        }
    }
    EXPECT_EQ(routes.calls, 0);
}

TEST_F(HttpJsonRouter, documentAnswersAreJsonAndStatusAnswersEmpty)
{
    const Answer document = call(Method::GET, QStringLiteral("/document"));
    EXPECT_EQ(document.status, 201);
    EXPECT_EQ(document.headers.getRaw(Header::ContentType), "application/json");
    EXPECT_EQ(document.body, "{\n    \"a\": 1\n}\n");

    const Answer echo = call(Method::PUT, QStringLiteral("/echo"), "{\"b\":[1,2]}");
    EXPECT_EQ(echo.status, 200);
    EXPECT_EQ(echo.headers.getRaw(Header::ContentType), "application/json");
    EXPECT_EQ(echo.body, "{\n    \"b\": [\n        1,\n        2\n    ]\n}\n");

    // An empty array is a readable document, so the function runs even though it does not look at
    // the content.
    const Answer store = call(Method::PUT, QStringLiteral("/store"), "[]");
    EXPECT_EQ(store.status, 202);
    EXPECT_FALSE(store.headers.has(Header::ContentType.key()));
    EXPECT_EQ(store.headers.getRaw(Header::Location), "/x");
    EXPECT_EQ(store.body, "");
    // One run each for echo and store; the document route has no body function and does not count.
    EXPECT_EQ(routes.calls, 2);
}

TEST_F(HttpJsonRouter, bodyFunctionFailureIsAProblemDocument)
{
    // The exception leaves the body function after parsing succeeded, and is rendered like one
    // from a route method: a 500 with the message as title.
    const Answer answer = call(Method::PUT, QStringLiteral("/echo"), "{\"fail\": true}");
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.body, "{\n    \"status\": 500,\n    \"title\": \"body went wrong\"\n}\n");
}

TEST(HttpJsonError, holdsItsStatusAfterTheTemporaryIsGone)
{
    // The status is a temporary: a copy must outlive it (ASan catches a
    // dangling reference here).
    try {
        throw JSON::Error(Status(409), {{QStringLiteral("title"), QStringLiteral("Taken")}});
    } catch (const Error& error) {
        EXPECT_EQ(error.status().code(), 409);
        EXPECT_EQ(error.description(), "Taken");
        EXPECT_TRUE(error.headers().isEmpty());
    }
    // With neither a status nor a title given, the status is 500 and the description is empty.
    EXPECT_EQ(JSON::Error({}).status().code(), 500);
    EXPECT_EQ(JSON::Error({}).description(), QString());
}

} // namespace

} // namespace JSONRouterTestLocal
