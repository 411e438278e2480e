// Basic authentication in front of a real server on loopback, in the two
// shapes the daemon uses: the command API (X-Authorization, then
// Authorization, over a dispatcher, empty refusal bodies) and the metrics
// server (Authorization only, over a JSON router, problem documents).

#include "Wemba/HTTP/BasicAuthentication.h"
#include "Wemba/HTTP/Dispatcher.h"
#include "Wemba/HTTP/JSONRouter.h"
#include "Wemba/HTTP/Logger.h"

#include "ServerFixture.h"
#include "Support/LogCapture.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QJsonObject>
#include <QProcess>

namespace BasicAuthenticationTestLocal {

namespace {

using namespace HTTP;
using HttpTest::Answer;
using HttpTest::Client;
using HttpTest::waitUntil;

// The lower-case letters matter: a later case sends toUpper() of this and expects a refusal.
const QString Password = QStringLiteral("s3cret-Pass");

// Answers with what it received: method, path, the X-Test header and the body.
class Echo : public JSON::Router {
public:
    // The counter belongs to the fixture and is held by reference, so it must outlive the server
    // that owns this router.
    explicit Echo(const QString& pattern, int& calls) : _calls(calls)
    {
        addRoute(Method::GET, pattern, this, &Echo::echo);
        addRoute(Method::PUT, pattern, this, &Echo::echo);
    }

private:
    qunique_ptr<Response> echo(const Router::Request& request)
    {
        ++_calls;
        // Each part is followed by a space, giving "PUT /info example hello". With no body the
        // answer ends in that space, which the curl test relies on. The lambda below captures this
        // string by value and so does not need the request.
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

// A test first calls commandApi() or metrics(), which builds the handler tree and starts the
// server, then adjusts the limits through authentication, and only then sends requests. After
// metrics() it must also set metricsShape, or get() asks for a path that router has no route for.
class HttpBasicAuthentication : public ::testing::Test {
protected:
    void commandApi()
    {
        auto dispatcher = std::make_unique<Dispatcher>();
        dispatcher->insert(QString(), std::make_unique<Echo>(QStringLiteral("/info"), calls));
        // The list gives the order in which the headers are consulted: X-Authorization first, then
        // Authorization.
        auto handler = std::make_unique<BasicAuthentication>(
            QStringLiteral("admin"), Password, QStringLiteral("pylvan"), std::move(dispatcher),
            std::list<Header::BasicAuthorizationValue>{Header::BasicXAuthorization, Header::BasicAuthorization});
        // The raw pointer has to be taken before the move, which leaves handler empty. The server
        // owns the object from then on.
        authentication = handler.get();
        serve(std::move(handler));
    }

    void metrics()
    {
        // No header list is passed here, and the default reads Authorization alone.
        auto handler = std::make_unique<BasicAuthentication>(std::make_pair(QStringLiteral("admin"), Password),
                                                             QStringLiteral("pylvan"),
                                                             std::make_unique<Echo>(QStringLiteral("/"), calls));
        authentication = handler.get();
        serve(std::move(handler));
    }

    // Counts the requests handed out, through the server's logger.
    class Counter : public Logger {
    public:
        explicit Counter(int& count) : _count(count) {}
        void connectionOpened(const QHostAddress&) const override {}
        void connectionClosed(const QHostAddress&) const override {}
        // A const method may count here because the member is a reference: const covers the
        // reference, not the int behind it.
        void request(const Request&) const override { ++_count; }
        void response(const Response&, const Parser::Result&) const override {}

    private:
        int& _count;
    };

    void serve(std::unique_ptr<Handler> handler)
    {
        // Port 0 lets the system pick a free port, so tests can run side by side; clients ask
        // serverPort() for it.
        server = std::make_unique<Server>(std::move(handler), QHostAddress::LocalHost, 0,
                                          std::make_unique<Counter>(dispatched));
    }

    Answer get(const QByteArray& headers, const QHostAddress& from = QHostAddress())
    {
        Client client(server->serverPort(), from);
        const QByteArray path = metricsShape ? "/" : "/info";
        client.send("GET " + path + " HTTP/1.1\r\nHost: h\r\n" + headers + "\r\n");
        return client.next();
    }

    void TearDown() override
    {
        // The server goes first, while the counters and the log capture it reports to still exist.
        // Objects it left to deleteLater() would wait for an event loop, so their deletion is
        // forced on the next line.
        server.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    TestSupport::LogCapture capture;
    std::unique_ptr<Server> server;
    // Not owned; valid from commandApi() or metrics() until the server is reset.
    BasicAuthentication* authentication = nullptr;
    int calls = 0;
    // Requests that reached the authentication (or an error answer).
    int dispatched = 0;
    bool metricsShape = false;
};

TEST_F(HttpBasicAuthentication, commandApiRefusesWithEmptyBodies)
{
    commandApi();
    const QByteArray right = basic(QStringLiteral("admin"), Password);
    // 401 means no Basic credentials were sent, 403 that they were and are wrong. The fourth case
    // fixes the order: wrong credentials in X-Authorization decide the request, and the right ones
    // in Authorization are not tried. The last case encodes the password without a name or colon,
    // which still counts as wrong and not as absent.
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
    // The failures of the one source make one line.
    ASSERT_EQ(capture.events().size(), 1) << capture.messages().join('\n').toStdString();
    // The line is written at the first failure, hence the count of 1 although four requests were
    // answered 403.
    EXPECT_TRUE(capture.contains(Severity::Warning,
                                 "Failed login to the \"HTTP server\" from \"127.0.0.1\" (1 since"));
}

TEST_F(HttpBasicAuthentication, admittedRequestsReachTheInnerHandlerUnchanged)
{
    commandApi();
    const QByteArray right = basic(QStringLiteral("admin"), Password);
    // A header with another scheme is passed over, whichever of the two it is, and the other
    // header then decides. That differs from wrong Basic credentials, which end the search. The
    // third case also has a header name in lower case.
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
    // The right credentials in a header this server does not read count as none at all: 401 with
    // the challenge, not 403.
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

// Takes raw bytes where basic() takes strings: a lone 0xff is not valid UTF-8 and could not come
// out of toUtf8().
QByteArray basicBytes(const QByteArray& decoded)
{
    return "Basic " + decoded.toBase64();
}

TEST_F(HttpBasicAuthentication, credentialsAreComparedWholeBytes)
{
    commandApi();
    LoginThrottle::Limits limits;
    // Ten of the cases fail from one address; this many free failures keeps them from being
    // delayed.
    limits.freeFailures = 1000;
    authentication->limitFailures(QStringLiteral("command API"), limits);
    const QByteArray password = Password.toUtf8();
    // A comparison that stops at a zero byte would accept the second and third cases. The literals
    // with zero bytes need their length spelled out, as QByteArray would otherwise end them at the
    // first zero: "admin\0root" is 5 + 1 + 4 = 10 bytes.
    const struct {
        QByteArray decoded;
        int status;
    } cases[] = {
        {"admin:" + password, 200},
        {"admin:" + password + QByteArray("\0\0\0", 3), 403},
        {"admin:" + password + QByteArray("\0x", 2), 403},
        {QByteArray("admin\0", 6) + ":" + password, 403},
        {QByteArray("admin\0root", 10) + ":" + password, 403},
        {"admin:" + password.left(4) + QByteArray("\0", 1) + password.mid(4), 403},
        {"admin:" + password.left(password.size() - 1), 403},
        {"admin:" + password + "\xff", 403},
        {"admin:" + password + ":", 403},
        {"admin" + password, 403},
        {":" + password, 403},
    };
    for (const auto& c : cases) {
        const Answer answer = get("X-Authorization: " + basicBytes(c.decoded) + "\r\n");
        // Percent encoding makes the zero bytes visible in a failure message.
        EXPECT_EQ(answer.status, c.status) << c.decoded.toPercentEncoding().toStdString();
    }
    EXPECT_EQ(calls, 1);
}

TEST_F(HttpBasicAuthentication, failedLoginsOfOneSourceAreAnsweredLaterAndLater)
{
    commandApi();
    LoginThrottle::Limits limits;
    limits.freeFailures = 2;
    limits.firstDelayMs = 200;
    limits.maximumDelayMs = 400;
    // Far above the longest delay, so that the failures are held and not answered 429.
    limits.maximumWaitMs = 60000;
    authentication->limitFailures(QStringLiteral("command API"), limits);
    const QByteArray wrong = "X-Authorization: " + basic(QStringLiteral("admin"), QStringLiteral("guess")) + "\r\n";
    // All on one connection, as a guesser would send them; each answer is
    // read before the next request goes. The held ones come no earlier than
    // their delay (a timer may fire a little early).
    Client client(server->serverPort());
    // The two free failures may be answered at once. The third is held 200 ms, the fourth and
    // fifth the maximum of 400 ms; the bounds are nine tenths of that.
    const qint64 least[] = {0, 0, 180, 360, 360};
    for (qint64 delay : least) {
        // Started before the request is sent and checked only against a lower bound, so a slow
        // machine can't fail the test.
        QElapsedTimer clock;
        clock.start();
        client.send("GET /info HTTP/1.1\r\nHost: h\r\n" + wrong + "\r\n");
        const Answer answer = client.next();
        EXPECT_EQ(answer.status, 403);
        EXPECT_EQ(answer.body, "");
        EXPECT_GE(clock.elapsed(), delay);
    }
    EXPECT_EQ(calls, 0);
}

TEST_F(HttpBasicAuthentication, heldAnswersBlockNeitherOtherConnectionsNorOtherSources)
{
    commandApi();
    LoginThrottle::Limits limits;
    limits.freeFailures = 1;
    // Ten minutes, far longer than the test runs, so the held answer can't arrive during it. The
    // maximum wait is just as long; a shorter one would turn the later requests into 429, as the
    // next test shows.
    limits.firstDelayMs = 600000;
    limits.maximumDelayMs = 600000;
    limits.maximumWaitMs = 600000;
    authentication->limitFailures(QStringLiteral("command API"), limits);
    const QByteArray wrong = "Authorization: " + basic(QStringLiteral("admin"), QStringLiteral("guess")) + "\r\n";
    EXPECT_EQ(get(wrong).status, 403);
    // The second failure is held for ten minutes.
    Client held(server->serverPort());
    held.send("GET /info HTTP/1.1\r\n" + wrong + "\r\n");
    // Waits until the server has taken the second failure. Without this the next request, on
    // another connection, could overtake it and prove nothing.
    ASSERT_TRUE(waitUntil([&] { return dispatched == 2; }));
    // Meanwhile the right credentials from the same address pass, and
    // another address's failures are answered at once.
    EXPECT_EQ(get("Authorization: " + basic(QStringLiteral("admin"), Password) + "\r\n").status, 200);
    const QHostAddress other(QStringLiteral("127.0.0.2"));
    // This address has its own count, so this is its first failure and free.
    EXPECT_EQ(get(wrong, other).status, 403);
    EXPECT_EQ(get("Authorization: " + basic(QStringLiteral("admin"), Password) + "\r\n", other).status, 200);
    EXPECT_TRUE(held.received().isEmpty());
    EXPECT_TRUE(waitUntil([&] { return server->connectionCount() == 1; }));
    // A held answer goes with its connection.
    held.socket().abort();
    // The count must fall to zero now and not after ten minutes: the pending answer may not keep a
    // closed connection alive.
    EXPECT_TRUE(waitUntil([&] { return server->connectionCount() == 0; }));
}

TEST_F(HttpBasicAuthentication, sourcesTooFarBehindAreNotChecked)
{
    metrics();
    metricsShape = true;
    LoginThrottle::Limits limits;
    limits.freeFailures = 1;
    limits.firstDelayMs = 600000;
    limits.maximumDelayMs = 600000;
    // One second against a delay of ten minutes. A source whose answers are held further ahead
    // than this gets 429, whatever it sends.
    limits.maximumWaitMs = 1000;
    authentication->limitFailures(QStringLiteral("metrics server"), limits);
    const QByteArray wrong = "Authorization: " + basic(QStringLiteral("admin"), QStringLiteral("guess")) + "\r\n";
    const QByteArray right = "Authorization: " + basic(QStringLiteral("admin"), Password) + "\r\n";
    EXPECT_EQ(get(wrong).status, 403);
    Client held(server->serverPort());
    held.send("GET / HTTP/1.1\r\n" + wrong + "\r\n");
    ASSERT_TRUE(waitUntil([&] { return dispatched == 2; }));
    // Its answers are held ten minutes ahead: nothing of it is checked until
    // then, not even the right password.
    for (const QByteArray& header : {wrong, right}) {
        const Answer answer = get(header);
        EXPECT_EQ(answer.status, 429);
        const auto retry = answer.headers.find(Header::Key("Retry-After"));
        // Has to be an ASSERT, since the iterator is dereferenced next.
        ASSERT_NE(retry, answer.headers.end());
        const qint64 retryAfter = retry->second.toLongLong();
        // Retry-After counts seconds: 600000 ms are 600 at most, and the lower bound allows for
        // 100 seconds spent since the failure.
        EXPECT_GT(retryAfter, 500);
        EXPECT_LE(retryAfter, 600);
    }
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(get(right, QHostAddress(QStringLiteral("127.0.0.2"))).status, 200);
}

TEST_F(HttpBasicAuthentication, oneWarningLinePerSource)
{
    commandApi();
    LoginThrottle::Limits limits;
    // Free failures and the rate of checks both lie above the 200 requests sent in a burst, so
    // none is delayed or answered 429.
    limits.freeFailures = 1000;
    limits.maximumFailuresPerSecond = 1000;
    authentication->limitFailures(QStringLiteral("command API"), limits);
    const QByteArray wrong = "Authorization: " + basic(QStringLiteral("admin"), QStringLiteral("guess")) + "\r\n";
    Client client(server->serverPort());
    // All 200 requests go out on one connection before the first answer is read.
    for (int i = 0; i < 200; ++i)
        client.send("GET /info HTTP/1.1\r\n" + wrong + "\r\n");
    for (int i = 0; i < 200; ++i)
        EXPECT_EQ(client.next().status, 403);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(get(wrong, QHostAddress(QStringLiteral("127.0.0.3"))).status, 403);
    // 203 failures from two addresses make two lines, each written at the first failure of its
    // address.
    EXPECT_EQ(capture.count(Severity::Warning), 2) << capture.messages().join('\n').toStdString();
    EXPECT_TRUE(capture.contains(Severity::Warning, "Failed login to the \"command API\" from \"127.0.0.1\" (1 since"));
    EXPECT_TRUE(capture.contains(Severity::Warning, "Failed login to the \"command API\" from \"127.0.0.3\" (1 since"));
}

// Many addresses, each with its free failures, at one instant (the
// throttle's clock stands still): only the budget of all sources is checked,
// the rest answered 429 unchecked, the right password from a new address
// too, while an address that had logged in keeps its access.
TEST_F(HttpBasicAuthentication, manyAddressesShareOneBudgetOfChecks)
{
    metrics();
    metricsShape = true;
    // The limits are the defaults, so the counts below depend on them. The clock returns a
    // constant, so no time passes for the budget to recover in, and the result does not depend on
    // the speed of the machine.
    authentication->limitFailures(QStringLiteral("metrics server"), LoginThrottle::Limits(),
                                  [] { return qint64(5000000); });
    const QByteArray wrong = "Authorization: " + basic(QStringLiteral("admin"), QStringLiteral("guess")) + "\r\n";
    const QByteArray right = "Authorization: " + basic(QStringLiteral("admin"), Password) + "\r\n";
    const QHostAddress operatorAddress(QStringLiteral("127.0.0.9"));
    // This login comes before the flood, and it is what lets the same address in again at the end.
    ASSERT_EQ(get(right, operatorAddress).status, 200);
    int checked = 0;
    int refused = 0;
    for (int i = 0; i < 300; ++i) {
        const QHostAddress from(QStringLiteral("127.0.%1.%2").arg(10 + i / 200).arg(1 + i % 200));
        const Answer answer = get(wrong, from);
        // 403 shows that the credentials were compared, 429 that the request was turned away
        // before that.
        if (answer.status == 403) {
            ++checked;
        } else {
            ASSERT_EQ(answer.status, 429) << i;
            ++refused;
            const auto retry = answer.headers.find(Header::Key("Retry-After"));
            ASSERT_NE(retry, answer.headers.end());
            EXPECT_EQ(retry->second, "1");
        }
    }
    EXPECT_EQ(checked, 100);
    EXPECT_EQ(refused, 200);
    EXPECT_EQ(get(right, QHostAddress(QStringLiteral("127.0.20.1"))).status, 429);
    // Still the one login from before the flood: the 429 above kept the right password from
    // reaching the inner handler.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(get(right, operatorAddress).status, 200);
    EXPECT_EQ(calls, 2);
    // One Warning names the flood; each address's first failure has its own
    // line, up to the lines a minute allows.
    QStringList flood;
    for (const QString& message : capture.messages()) {
        if (message.contains(QLatin1String("Login flood")))
            flood << message;
    }
    ASSERT_EQ(flood.size(), 1) << capture.messages().join('\n').toStdString();
    EXPECT_TRUE(flood.front().contains(QLatin1String("\"metrics server\"")));
}

TEST_F(HttpBasicAuthentication, curlGetsTheChallengeAndThenIn)
{
    commandApi();
    const QString url = QStringLiteral("http://127.0.0.1:%1/info").arg(server->serverPort());
    const auto run = [](const QStringList& arguments) {
        QProcess process;
        process.start(QStringLiteral("curl"), arguments);
        // Polls the state instead of blocking in waitForFinished(), which would not run this
        // thread's event loop while curl waits for the server. If curl can't be started the output
        // is empty and the checks on it fail.
        EXPECT_TRUE(waitUntil([&] { return process.state() == QProcess::NotRunning; }));
        return process.readAllStandardOutput();
    };
    // With -i curl prints the answer's headers before the body, so the output begins with the
    // status line.
    const QByteArray challenged = run({QStringLiteral("-si"), url});
    EXPECT_TRUE(challenged.startsWith("HTTP/1.1 401 Unauthorized\r\n")) << challenged.toStdString();
    EXPECT_TRUE(challenged.contains("WWW-Authenticate: Basic realm=\"pylvan\"\r\n")) << challenged.toStdString();
    const QByteArray admitted = run({QStringLiteral("-si"), QStringLiteral("-u"), "admin:" + Password, url});
    EXPECT_TRUE(admitted.startsWith("HTTP/1.1 200 OK\r\n")) << admitted.toStdString();
    // The body is empty, so the answer ends in the space after the host. curl puts the port into
    // Host because it is not 80.
    EXPECT_TRUE(admitted.endsWith("GET /info 127.0.0.1:" + QByteArray::number(server->serverPort()) + " "));

    // HEAD and OPTIONS through the whole tree, answered by the JSON router.
    const QByteArray head = run({QStringLiteral("-sI"), QStringLiteral("-u"), "admin:" + Password, url});
    EXPECT_TRUE(head.startsWith("HTTP/1.1 200 OK\r\n")) << head.toStdString();
    // The route saw the request as received, so its body names HEAD.
    const QByteArray headBody = "HEAD /info 127.0.0.1:" + QByteArray::number(server->serverPort()) + " ";
    // The length is that of the body a HEAD answer leaves out, one more than for GET, as the
    // method's name is one letter longer.
    EXPECT_TRUE(head.contains("Content-Length: " + QByteArray::number(headBody.size()) + "\r\n"))
        << head.toStdString();
    const QByteArray options =
        run({QStringLiteral("-si"), QStringLiteral("-X"), QStringLiteral("OPTIONS"), QStringLiteral("-u"), "admin:" + Password, url});
    EXPECT_TRUE(options.startsWith("HTTP/1.1 200 OK\r\n")) << options.toStdString();
    // The route class adds GET and PUT only; HEAD and OPTIONS come from the JSON router.
    EXPECT_TRUE(options.contains("Allow: GET, HEAD, OPTIONS, PUT\r\n")) << options.toStdString();
}

} // namespace

} // namespace BasicAuthenticationTestLocal
