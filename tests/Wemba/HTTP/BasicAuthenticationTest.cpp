// Basic authentication in front of a real server on loopback, in the two
// shapes the daemon uses: the command API (X-Authorization, then
// Authorization, over a dispatcher, empty refusal bodies) and the metrics
// server (Authorization only, over a JSON router, problem documents).

#include "Wemba/HTTP/BasicAuthentication.h"
#include "Wemba/HTTP/Dispatcher.h"
#include "Wemba/HTTP/JSONRouter.h"

#include "ServerFixture.h"
#include "Support/LogCapture.h"

#include <gtest/gtest.h>

#include <QJsonObject>
#include <QProcess>

namespace BasicAuthenticationTestLocal {

namespace {

using namespace HTTP;
using HttpTest::Answer;
using HttpTest::Client;
using HttpTest::waitUntil;

const QString Password = QStringLiteral("s3cret-Pass");

// Answers with what it received: method, path, the X-Test header and the body.
class Echo : public JSON::Router {
public:
    explicit Echo(const QString& pattern, int& calls) : _calls(calls)
    {
        addRoute(Method::GET, pattern, this, &Echo::echo);
        addRoute(Method::PUT, pattern, this, &Echo::echo);
    }

private:
    qunique_ptr<Response> echo(const Router::Request& request)
    {
        ++_calls;
        const QString head = request.method().name() + QLatin1Char(' ') + request.path().toString() +
                             QLatin1Char(' ') + QString::fromLatin1(request.headers().getRaw(Header::Host)) +
                             QLatin1Char(' ');
        return Handler::response(request.body(), [head](const QByteArray& bytes) {
            return Response::Triplet(Status::Ok, {Header::ContentPlain}, head.toUtf8() + bytes);
        });
    }

    int& _calls;
};

QByteArray basic(const QString& user, const QString& password)
{
    return "Basic " + (user + QLatin1Char(':') + password).toUtf8().toBase64();
}

class HttpBasicAuthentication : public ::testing::Test {
protected:
    void commandApi()
    {
        auto dispatcher = std::make_unique<Dispatcher>();
        dispatcher->insert(QString(), std::make_unique<Echo>(QStringLiteral("/info"), calls));
        serve(std::make_unique<BasicAuthentication>(
            QStringLiteral("admin"), Password, QStringLiteral("pylvan"), std::move(dispatcher),
            std::list<Header::BasicAuthorizationValue>{Header::BasicXAuthorization, Header::BasicAuthorization}));
    }

    void metrics()
    {
        serve(std::make_unique<BasicAuthentication>(std::make_pair(QStringLiteral("admin"), Password),
                                                    QStringLiteral("pylvan"),
                                                    std::make_unique<Echo>(QStringLiteral("/"), calls)));
    }

    void serve(std::unique_ptr<Handler> handler)
    {
        server = std::make_unique<Server>(std::move(handler), QHostAddress::LocalHost, 0);
    }

    Answer get(const QByteArray& headers)
    {
        Client client(server->serverPort());
        const QByteArray path = metricsShape ? "/" : "/info";
        client.send("GET " + path + " HTTP/1.1\r\nHost: h\r\n" + headers + "\r\n");
        return client.next();
    }

    void TearDown() override
    {
        server.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    TestSupport::LogCapture capture;
    std::unique_ptr<Server> server;
    int calls = 0;
    bool metricsShape = false;
};

TEST_F(HttpBasicAuthentication, commandApiRefusesWithEmptyBodies)
{
    commandApi();
    const QByteArray right = basic(QStringLiteral("admin"), Password);
    const struct {
        QByteArray headers;
        int status;
    } cases[] = {
        {"", 401},
        {"Authorization: Bearer abc\r\n", 401},
        {"X-Authorization: Bearer abc\r\n", 401},
        {"X-Authorization: " + basic(QStringLiteral("admin"), QStringLiteral("wrong")) + "\r\nAuthorization: " +
             right + "\r\n",
         403},
        {"Authorization: " + basic(QStringLiteral("admin"), Password.toUpper()) + "\r\n", 403},
        {"Authorization: " + basic(QStringLiteral("Admin"), Password) + "\r\n", 403},
        {"Authorization: Basic " + Password.toUtf8().toBase64() + "\r\n", 403},
    };
    for (const auto& c : cases) {
        const Answer answer = get(c.headers);
        EXPECT_EQ(answer.status, c.status) << c.headers.toStdString();
        EXPECT_EQ(answer.body, "") << c.headers.toStdString();
        EXPECT_FALSE(answer.headers.has(Header::ContentType.key()));
        if (c.status == 401)
            EXPECT_EQ(answer.headers.getRaw(Header::BasicAuthenticate), "Basic realm=\"pylvan\"");
        else
            EXPECT_FALSE(answer.headers.has(Header::BasicAuthenticate.key()));
    }
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(capture.events().isEmpty()) << capture.messages().join('\n').toStdString();
}

TEST_F(HttpBasicAuthentication, admittedRequestsReachTheInnerHandlerUnchanged)
{
    commandApi();
    const QByteArray right = basic(QStringLiteral("admin"), Password);
    for (const QByteArray& header : {"Authorization: " + right, "X-Authorization: " + right,
                                     "authorization: Bearer x\r\nX-Authorization: " + right,
                                     "X-Authorization: Bearer x\r\nAuthorization: " + right}) {
        Client client(server->serverPort());
        client.send("PUT /info HTTP/1.1\r\nHost: example\r\n" + header + "\r\nContent-Length: 5\r\n\r\nhello");
        const Answer answer = client.next();
        EXPECT_EQ(answer.status, 200) << header.toStdString();
        EXPECT_EQ(answer.body, "PUT /info example hello");
    }
    EXPECT_EQ(calls, 4);
}

TEST_F(HttpBasicAuthentication, metricsShapeReadsOnlyAuthorizationAndAnswersProblems)
{
    metrics();
    metricsShape = true;
    const QByteArray right = basic(QStringLiteral("admin"), Password);
    const Answer onlyX = get("X-Authorization: " + right + "\r\n");
    EXPECT_EQ(onlyX.status, 401);
    EXPECT_EQ(onlyX.headers.getRaw(Header::BasicAuthenticate), "Basic realm=\"pylvan\"");
    EXPECT_EQ(onlyX.headers.getRaw(Header::ContentType), "application/problem+json");
    EXPECT_EQ(onlyX.body, "{\n    \"status\": 401,\n    \"title\": \"Unauthorized\"\n}\n");

    const Answer wrong = get("Authorization: " + basic(QStringLiteral("admin"), QStringLiteral("x")) + "\r\n");
    EXPECT_EQ(wrong.status, 403);
    EXPECT_EQ(wrong.body, "{\n    \"status\": 403,\n    \"title\": \"Forbidden\"\n}\n");
    EXPECT_EQ(calls, 0);

    EXPECT_EQ(get("Authorization: " + right + "\r\n").status, 200);
    EXPECT_EQ(calls, 1);
}

TEST_F(HttpBasicAuthentication, curlGetsTheChallengeAndThenIn)
{
    commandApi();
    const QString url = QStringLiteral("http://127.0.0.1:%1/info").arg(server->serverPort());
    const auto run = [](const QStringList& arguments) {
        QProcess process;
        process.start(QStringLiteral("curl"), arguments);
        EXPECT_TRUE(waitUntil([&] { return process.state() == QProcess::NotRunning; }));
        return process.readAllStandardOutput();
    };
    const QByteArray challenged = run({QStringLiteral("-si"), url});
    EXPECT_TRUE(challenged.startsWith("HTTP/1.1 401 Unauthorized\r\n")) << challenged.toStdString();
    EXPECT_TRUE(challenged.contains("WWW-Authenticate: Basic realm=\"pylvan\"\r\n")) << challenged.toStdString();
    const QByteArray admitted = run({QStringLiteral("-si"), QStringLiteral("-u"), "admin:" + Password, url});
    EXPECT_TRUE(admitted.startsWith("HTTP/1.1 200 OK\r\n")) << admitted.toStdString();
    EXPECT_TRUE(admitted.endsWith("GET /info 127.0.0.1:" + QByteArray::number(server->serverPort()) + " "));

    // HEAD and OPTIONS through the whole tree, answered by the JSON router.
    const QByteArray head = run({QStringLiteral("-sI"), QStringLiteral("-u"), "admin:" + Password, url});
    EXPECT_TRUE(head.startsWith("HTTP/1.1 200 OK\r\n")) << head.toStdString();
    // The route saw the request as received, so its body names HEAD.
    const QByteArray headBody = "HEAD /info 127.0.0.1:" + QByteArray::number(server->serverPort()) + " ";
    EXPECT_TRUE(head.contains("Content-Length: " + QByteArray::number(headBody.size()) + "\r\n"))
        << head.toStdString();
    const QByteArray options =
        run({QStringLiteral("-si"), QStringLiteral("-X"), QStringLiteral("OPTIONS"), QStringLiteral("-u"), "admin:" + Password, url});
    EXPECT_TRUE(options.startsWith("HTTP/1.1 200 OK\r\n")) << options.toStdString();
    EXPECT_TRUE(options.contains("Allow: GET, HEAD, OPTIONS, PUT\r\n")) << options.toStdString();
}

} // namespace

} // namespace BasicAuthenticationTestLocal
