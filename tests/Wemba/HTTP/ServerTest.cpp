/*
 * Drives an HTTP server end to end over loopback connections and compares the bytes that raw
 * clients read with what the server is expected to send. Each test first calls serve(), because
 * port(), handler() and server() use objects that it creates. Clients then send hand-written
 * requests, often several at once, and next() cuts the answers off the received bytes in order.
 * Server and clients share the test thread, so nothing moves unless waitUntil(), next(), settle()
 * or a direct processEvents() call runs the event loop. Handlers capture locals of the test by
 * reference and record there what the server did, for the assertions that follow.
 */
#include "ServerFixture.h"

#include "Wemba/HTTP/HeadResponse.h"
#include "Wemba/HTTP/Logger.h"
#include "Wemba/HTTP/Socket.h"
#include "Wemba/Logging/ConfigurationException.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Util/DescriptorPressure.h"

#include "Support/LogCapture.h"
#include "Support/Thrown.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace ServerTestLocal {

namespace {

using namespace HTTP;
using HttpTest::Answer;
using HttpTest::Client;
using HttpTest::TestHandler;
using HttpTest::waitUntil;

// The answer for tests that look at the connection and not at the handler. Its body "ok" lets them
// tell a dispatched request from an error answer, whose body is the error's description.
qunique_ptr<Response> plainOk(TestHandler& self, const Request&)
{
    return self.response(Status::Ok, {Header::ContentPlain}, QByteArray("ok"));
}

// Names the suite. GoogleTest builds a new fixture for each test, so neither a server nor a
// dispatch count carries over to the next one.
class HttpServer : public HttpTest::ServerTest {};

// Pins the whole answer byte for byte, including the order of the header lines: the server's own
// lines come first, then those of the handler.
TEST_F(HttpServer, answerBytes)
{
    serve(plainOk);
    Client client(port());
    client.send("GET /x HTTP/1.1\r\nHost: a\r\n\r\n");
    const Answer answer = client.next();
    // The date changes from run to run, so it is taken from the answer itself. Decoding and
    // formatting it again must give the same bytes, which proves its format without knowing the
    // time.
    const QByteArray date = answer.headers.getRaw(Header::Date);
    EXPECT_EQ(Header::formatDate(Header::DateValue::decode(date)), date);
    EXPECT_EQ(answer.head + answer.body, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nDate: " + date +
                                             "\r\nServer: TesmarHTTP\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nok");
}

TEST_F(HttpServer, unknownStatusAndHeadersAsStored)
{
    // The handler passes x-Last first, yet the answer has A-First, Server, x-Last: the headers go
    // out in the order they are stored, not in the order they were given. Names keep the case they
    // were written in.
    serve([](TestHandler& self, const Request&) {
        return self.response(Status(299), {{"x-Last", "1"}, {"A-First", "2"}, {"Server", "mine"}}, QByteArray());
    });
    Client client(port());
    client.send("GET / HTTP/1.1\r\n\r\n");
    const Answer answer = client.next();
    // A status code without a known reason phrase still yields a complete status line, with
    // <unknown> as the phrase. The empty body is announced as Content-Length: 0.
    EXPECT_TRUE(answer.head.startsWith("HTTP/1.1 299 <unknown>\r\nContent-Length: 0\r\nDate: "));
    // A Server header from the handler does not replace the server's own line; both appear.
    EXPECT_TRUE(answer.head.endsWith("\r\nServer: TesmarHTTP\r\nA-First: 2\r\nServer: mine\r\nx-Last: 1\r\n\r\n"))
        << answer.head.toStdString();
}

// The length in a HEAD answer has to come from the response, since the connection adds none: /json
// carries the length of the body a GET would get, /bare has no length at all.
TEST_F(HttpServer, headGetsNoLengthFromTheConnection)
{
    serve([](TestHandler& self, const Request& request) -> qunique_ptr<Response> {
        auto get = self.response(Status::Ok, {Header::ContentType("application/json")},
                                 QByteArray("{\"a\": \"bc\"}\n"));
        // Tested before the method, so that /bare gets a plain response without a device. It
        // bypasses HeadResponse and shows what the connection does when no length is known.
        if (request.path() == QStringLiteral("/bare"))
            return self.response(Status::Ok, {}, qunique_ptr<QIODevice>());
        if (request.method() != Method::HEAD)
            return get;
        // Takes over the complete GET response, so the HEAD answer shows the same type and length
        // as the GET.
        return qunique_ptr<Response>(new HeadResponse(std::move(get), nullptr));
    });
    Client client(port());
    client.send("HEAD /json HTTP/1.1\r\n\r\nHEAD /bare HTTP/1.1\r\n\r\nGET /json HTTP/1.1\r\n\r\n");
    // The argument true makes next() expect no body. Without it the client would wait for 12 bytes
    // after the head and take them from the following answer.
    const Answer json = client.next(true);
    EXPECT_EQ(json.status, 200);
    EXPECT_EQ(json.headers.getRaw(Header::ContentLength), "12");
    EXPECT_EQ(json.headers.getRaw(Header::ContentType), "application/json");
    // Exactly one line: the connection must not add a second length to the one that HeadResponse
    // brings.
    EXPECT_EQ(json.head.count("Content-Length"), 1);
    const Answer bare = client.next(true);
    EXPECT_FALSE(bare.headers.has(Header::ContentLength.key()));
    // The GET after them shows that nothing followed the two heads.
    const Answer get = client.next();
    // The JSON text is 11 characters and a newline, hence 12, the same number the HEAD answer
    // gave.
    EXPECT_EQ(get.headers.getRaw(Header::ContentLength), "12");
    EXPECT_EQ(get.body, "{\"a\": \"bc\"}\n");
}

TEST_F(HttpServer, busyPort)
{
    serve(plainOk);
    // The fixture listens on port 0, which lets the system choose a free port. The real number is
    // known only after serve() and is now certain to be taken.
    const quint16 busy = port();
    EXPECT_EQ(TestSupport::thrownMessage([&] {
                  Server(std::make_unique<TestHandler>(plainOk), QHostAddress::LocalHost, busy);
              }),
              "Couldn't listen to port " + QString::number(busy));
    // Constructs the server a second time because thrownMessage() yielded the text; this call
    // checks the type of the exception.
    EXPECT_THROW(Server(std::make_unique<TestHandler>(plainOk), QHostAddress::LocalHost, busy),
                 ConfigurationException);
}

// An unparsable head that ends in an empty line costs one 400 and nothing more: the parser finds
// the start of the next request and serves it on the same connection.
TEST_F(HttpServer, unparsableHeadsAre400AndTheConnectionGoesOn)
{
    serve(plainOk);
    // In order: a byte that cannot start a request, a method that does not exist, and a head
    // without a request line. Each reaches a different message, which the test handler returns as
    // the body.
    const struct {
        QByteArray head;
        QByteArray description;
    } cases[] = {
        {"\x01GET / HTTP/1.1\r\n\r\n", "No bytes parsed, is it even a header?"},
        {"GEX / HTTP/1.1\r\n\r\n", "Error parsing header: HPE_INVALID_METHOD: invalid HTTP method"},
        {"\r\n\r\n", "Incomplete headers"},
    };
    for (const auto& c : cases) {
        Client client(port());
        // Both requests go out in one write, so the good one is already waiting behind the bad one
        // when the 400 is produced.
        client.send(c.head + "GET / HTTP/1.1\r\n\r\n");
        const Answer bad = client.next();
        EXPECT_EQ(bad.status, 400);
        EXPECT_EQ(bad.body, c.description);
        EXPECT_EQ(client.next().body, "ok");
    }
    // One for the valid GET in each of the three cases. The bad heads never reached the handler's
    // handle().
    EXPECT_EQ(handler().dispatched, 3);
}

TEST_F(HttpServer, headSplitOverPackets)
{
    // Each request's body, in order: the second request may be served
    // before the client reads the first answer.
    QList<QByteArray> seenBodies;
    serve([&](TestHandler& self, const Request& request) {
        // Reading here is enough because a body this small has been collected before the handler
        // runs.
        seenBodies << request.body().readAll();
        return self.response(Status::Ok, {}, request.url().toString().toUtf8());
    });
    Client client(port());
    const QByteArray request = "POST /p?q=1 HTTP/1.1\r\nHost: example:81\r\nContent-Length: 3\r\n\r\nabcGET /n HTTP/1.1\r\n\r\n";
    // Pieces of 7 bytes cut through names, line ends and the border between requests. The piece at
    // offset 56 is the length digit, both line ends and "ab"; the one at 63 is "cGET /n", the last
    // body byte together with the start of the next request.
    for (int i = 0; i < request.size(); i += 7) {
        client.send(request.mid(i, 7));
        // Gives the server a chance to read each piece by itself. Without it the pieces could pile
        // up and arrive as one, and the test would lose its point.
        HttpTest::settle();
    }
    EXPECT_EQ(client.next().body, "http://example:81/p?q=1");
    // Without a Host header there is nothing to build an absolute URL from, so the URL stays a
    // bare path.
    EXPECT_EQ(client.next().body, "/n");
    EXPECT_EQ(seenBodies, (QList<QByteArray>{"abc", ""}));
}

TEST_F(HttpServer, urlTakesHostAndForwardedScheme)
{
    // The body holds the full URL, a space and the path, so one comparison covers both.
    serve([](TestHandler& self, const Request& request) {
        return self.response(Status::Ok, {}, (request.url().toString() + " " + request.path().toString()).toUtf8());
    });
    Client client(port());
    // Four sources of a URL in turn: Host with a forwarded scheme, Host with the default http, an
    // absolute target that wins over Host, and an escaped target without a Host.
    client.send("GET /a/b HTTP/1.1\r\nHost: server:8080\r\nX-Forwarded-Proto: https\r\n\r\n"
                "GET /c HTTP/1.1\r\nHost: server\r\n\r\n"
                "GET http://other:9/d HTTP/1.1\r\nHost: server\r\n\r\n"
                "GET /e%20f HTTP/1.1\r\n\r\n");
    EXPECT_EQ(client.next().body, "https://server:8080/a/b /a/b");
    EXPECT_EQ(client.next().body, "http://server/c /c");
    EXPECT_EQ(client.next().body, "http://other:9/d /d");
    // Both forms print a plain space: toString() of QUrl decodes %20 for display, and the path is
    // decoded as well.
    EXPECT_EQ(client.next().body, "/e f /e f");
}

// One connection, each request differing from the one before in one of the
// things its URL is made of: none may keep the URL of an earlier request.
TEST_F(HttpServer, urlFollowsEachRequestOfAConnection)
{
    serve([](TestHandler& self, const Request& request) {
        return self.response(Status::Ok, {}, (request.url().toString() + " " + request.path().toString()).toUtf8());
    });
    // The order matters, since each row is checked against what the rows before it left behind.
    // Row two repeats row one, and the later rows change host, target or scheme and take them
    // back. An empty Host differs from a missing one: it gives "http:/b?x=1" instead of "/b?x=1".
    // In the last row %2F stays escaped in the URL, where it is no separator, but the path prints
    // it as a slash.
    const struct {
        QByteArray head;
        QByteArray expected;
    } cases[] = {
        {"GET /a HTTP/1.1\r\nHost: one\r\n\r\n", "http://one/a /a"},
        {"GET /a HTTP/1.1\r\nHost: one\r\n\r\n", "http://one/a /a"},
        {"GET /a HTTP/1.1\r\nHost: two:81\r\n\r\n", "http://two:81/a /a"},
        {"GET /b?x=1 HTTP/1.1\r\nHost: two:81\r\n\r\n", "http://two:81/b?x=1 /b"},
        {"GET /b?x=1 HTTP/1.1\r\nHost: two:81\r\nX-Forwarded-Proto: https\r\n\r\n", "https://two:81/b?x=1 /b"},
        {"GET /b?x=1 HTTP/1.1\r\nHost: two:81\r\nX-Forwarded-Proto: http\r\n\r\n", "http://two:81/b?x=1 /b"},
        {"GET /b?x=1 HTTP/1.1\r\nHost: two:81\r\n\r\n", "http://two:81/b?x=1 /b"},
        {"GET /b?x=1 HTTP/1.1\r\n\r\n", "/b?x=1 /b"},
        {"GET /b?x=1 HTTP/1.1\r\nHost: \r\n\r\n", "http:/b?x=1 /b"},
        {"GET http://other/c HTTP/1.1\r\nHost: two\r\n\r\n", "http://other/c /c"},
        {"GET /c HTTP/1.1\r\nHost: two\r\n\r\n", "http://two/c /c"},
        {"GET /c%2Fd HTTP/1.1\r\nHost: two\r\n\r\n", "http://two/c%2Fd /c/d"},
    };
    // Created outside the loop on purpose: a new connection for each row would start without an
    // earlier URL and could not show a stale one.
    Client client(port());
    for (const auto& c : cases) {
        client.send(c.head);
        EXPECT_EQ(client.next().body, c.expected) << c.head.constData();
    }
}

TEST_F(HttpServer, pipelinedRequestsOneAtATime)
{
    // A QPointer becomes null when the response is deleted, so the test can see whether the object
    // it handed to the server still exists.
    QPointer<Response> first;
    QStringList order;
    serve([&](TestHandler& self, const Request& request) -> qunique_ptr<Response> {
        order << request.path().toString();
        if (request.path() == QStringLiteral("/first")) {
            // A response without a value stays open until setValue() is called, which keeps the
            // first request in progress for as long as the test wants.
            auto pending = make_qunique<Response>(nullptr);
            first = pending.get();
            return pending;
        }
        return self.response(Status::Ok, {}, QByteArray("second"));
    });
    Client client(port());
    client.send("GET /first HTTP/1.1\r\n\r\nGET /second HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(waitUntil([&] { return !first.isNull(); }));
    // Both requests have been sent. These rounds give the server the opportunity to dispatch the
    // second too early, which the next two checks would reveal.
    HttpTest::settle();
    EXPECT_EQ(order, QStringList{"/first"});
    EXPECT_TRUE(client.received().isEmpty());
    // Completes the first answer from outside the handler. That releases the connection to go on
    // with the second request.
    first->setValue(Status::Ok, {}, QByteArray("first"));
    EXPECT_EQ(client.next().body, "first");
    EXPECT_EQ(client.next().body, "second");
    EXPECT_EQ(order, (QStringList{"/first", "/second"}));
}

TEST_F(HttpServer, manyPipelinedRequestsInOrder)
{
    serve([](TestHandler& self, const Request& request) {
        // The answer is computed from the body by a function. The path is copied into it, so the
        // function does not need the request to be still there when it runs.
        return self.response(request.body(), [path = request.path().toString()](const QByteArray& body) {
            return Response::Triplet(Status::Ok, {}, path.toUtf8() + "=" + body);
        });
    });
    Client client(port());
    QByteArray requests;
    for (int i = 0; i < 3000; ++i) {
        // The body differs for each request, so that answers cannot be swapped unnoticed: request
        // 5 carries "35" and must be answered "/5=35".
        const QByteArray body = QByteArray::number(i * 7);
        requests += "PUT /" + QByteArray::number(i) + " HTTP/1.1\r\nContent-Length: " +
                    QByteArray::number(body.size()) + "\r\n\r\n" + body;
    }
    client.send(requests);
    for (int i = 0; i < 3000; ++i) {
        const Answer answer = client.next();
        // ASSERT and not EXPECT: after one wrong answer all later ones would be out of step and
        // fail as well.
        ASSERT_EQ(answer.body, "/" + QByteArray::number(i) + "=" + QByteArray::number(i * 7));
    }
}

TEST_F(HttpServer, longPipelinesLetTheEventLoopRun)
{
    bool loopRan = false;
    int seenAt = -1;
    int served = 0;
    serve([&](TestHandler& self, const Request&) {
        // Queued while the first request is handled, so it fires as soon as the server returns to
        // the event loop.
        if (served == 0)
            QTimer::singleShot(0, [&] { loopRan = true; });
        // Runs before served is raised, so seenAt is the number of requests handled before the
        // loop got its turn. It stays -1 if the loop never ran between two requests.
        if (loopRan && seenAt < 0)
            seenAt = served;
        ++served;
        // The number has just been raised, so the bodies run from 1 to 1000, as the reading loop
        // expects.
        return self.response(Status::Ok, {}, QByteArray::number(served));
    });
    Client client(port());
    QByteArray requests;
    for (int i = 0; i < 1000; ++i)
        requests += "GET / HTTP/1.1\r\n\r\n";
    client.send(requests);
    for (int i = 1; i <= 1000; ++i)
        ASSERT_EQ(client.next().body, QByteArray::number(i));
    // Answered at once, yet not all in one turn of the event loop.
    EXPECT_GT(seenAt, 0);
    // The bound is a few full rows and not exactly one, which leaves room for the timer to be
    // handled somewhat later than the first pause.
    EXPECT_LE(seenAt, 3 * Socket::MaximumAnsweredInRow);
}

// A body of up to 102400 bytes is complete when the handler sees it, held in a read-only QBuffer.
// The next test sends one byte more and gets the other behaviour.
TEST_F(HttpServer, smallBodiesAreCollectedBeforeDispatch)
{
    struct Seen {
        qint64 size;
        qint64 available;
        bool buffer;
        bool writable;
    };
    QList<Seen> seen;
    serve([&](TestHandler& self, const Request& request) {
        QIODevice& body = request.body();
        // Records the state at the moment of dispatch, before the response below starts to read
        // the body.
        seen << Seen{body.size(), body.bytesAvailable(), qobject_cast<QBuffer*>(&body) != nullptr,
                     body.isWritable()};
        return self.response(body, [](const QByteArray& bytes) {
            return Response::Triplet(Status::Ok, {}, QByteArray::number(bytes.size()) + ":" + bytes.right(3));
        });
    });
    Client client(port());
    client.send("GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(client.next().body, "0:");

    QByteArray body(102400, 'b');
    // Marks the last three bytes, 102397 to 102399, so that the answer shows the end of the body
    // arrived and not just the right number of bytes.
    body.replace(102397, 3, "end");
    client.send("PUT / HTTP/1.1\r\nContent-Length: 102400\r\n\r\n" + body.left(50000));
    // Waits until the client has handed over everything it has; then settle() lets the server read
    // it. After that a count of 1 means the PUT is really being held back.
    ASSERT_TRUE(waitUntil([&] { return client.socket().bytesToWrite() == 0; }));
    HttpTest::settle();
    EXPECT_EQ(seen.size(), 1);
    client.send(body.mid(50000));
    EXPECT_EQ(client.next().body, "102400:end");
    ASSERT_EQ(seen.size(), 2);
    // A request without a body still gets a device, an empty one, so a handler need not check for
    // its absence.
    EXPECT_EQ(seen[0].size, 0);
    EXPECT_TRUE(seen[0].buffer);
    EXPECT_FALSE(seen[0].writable);
    EXPECT_EQ(seen[1].size, 102400);
    EXPECT_EQ(seen[1].available, 102400);
    EXPECT_TRUE(seen[1].buffer);
}

// With 102401 bytes the request is dispatched on its head alone, and the handler reads the body as
// it arrives.
TEST_F(HttpServer, largeBodiesStreamAfterDispatch)
{
    qint64 declared = 0;
    qint64 availableAtDispatch = -1;
    serve([&](TestHandler& self, const Request& request) {
        // size() reports the length the head declares, here 102401, while bytesAvailable() counts
        // what has arrived.
        declared = request.body().size();
        availableAtDispatch = request.body().bytesAvailable();
        return self.response(request.body(), [](const QByteArray& bytes) {
            return Response::Triplet(Status::Ok, {}, QByteArray::number(bytes.size()) + ":" + bytes.right(3));
        });
    });
    Client client(port());
    client.send("PUT / HTTP/1.1\r\nContent-Length: 102401\r\n\r\n");
    // No body byte has been sent yet, so this wait can succeed only if the server dispatches
    // without one. The values are checked before the later GET overwrites them.
    ASSERT_TRUE(waitUntil([&] { return declared != 0; }));
    EXPECT_EQ(declared, 102401);
    EXPECT_EQ(availableAtDispatch, 0);
    QByteArray body(102401, 'c');
    body.replace(102398, 3, "fin");
    // Four pieces, the last of 12401 bytes, each read by the server before the next one is sent.
    for (int i = 0; i < body.size(); i += 30000) {
        client.send(body.mid(i, 30000));
        HttpTest::settle();
    }
    client.send("GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(client.next().body, "102401:fin");
    // The GET has no body. That it parses at all shows that the streamed body was taken off the
    // connection to its exact end.
    EXPECT_EQ(client.next().body, "0:");
}

// Writes what the server reports into a list owned by the test. The methods are const, but the
// list is held by reference and can still be appended to.
class RecordingLogger : public Logger {
public:
    explicit RecordingLogger(QStringList& events) : _events(events) {}
    void connectionOpened(const QHostAddress&) const override { _events << "opened"; }
    void connectionClosed(const QHostAddress&) const override { _events << "closed"; }
    void request(const Request& request) const override { _events << "request " + request.path().toString(); }
    // The path comes from the parsed request head and the code from the response, so an entry like
    // "response 202 /big" ties an answer to its request.
    void response(const Response& response, const Parser::Result& head) const override
    {
        _events << "response " + QString::number(response.status().code()) + " " + head.url.path();
    }

private:
    QStringList& _events;
};

// A handler may answer without reading a large body. The answer is then ready at once but is held
// back until the client has sent the rest.
TEST_F(HttpServer, readyAnswerWaitsForTheUnsentBody)
{
    QStringList events;
    serve([](TestHandler& self, const Request&) { return self.response(Status::Accepted, {}, QByteArray("early")); },
          std::make_unique<RecordingLogger>(events));
    Client client(port());
    const QByteArray body(200000, 'd');
    // 195000 of 200000 bytes: enough for the request to be dispatched, with 5000 still owed.
    client.send("PUT /big HTTP/1.1\r\nContent-Length: 200000\r\n\r\n" + body.left(195000));
    ASSERT_TRUE(waitUntil([&] { return events.size() == 2 && client.socket().bytesToWrite() == 0; }));
    HttpTest::settle();
    // The response is logged when it is ready, which here is before any byte of it reaches the
    // client.
    EXPECT_EQ(events, (QStringList{"request /big", "response 202 /big"}));
    EXPECT_TRUE(client.received().isEmpty());
    // The last 5000 body bytes and a new request in one write. The server has to drop exactly the
    // former to find the latter.
    client.send(body.mid(195000) + "GET /after HTTP/1.1\r\n\r\n");
    EXPECT_EQ(client.next().body, "early");
    EXPECT_EQ(client.next().body, "early");
    EXPECT_EQ(events.last(), "response 202 /after");
}

#ifdef TCP_QUICKACK
// Segments the system has sent on the socket and not yet seen acknowledged.
int unacknowledged(QTcpSocket& socket)
{
    // Zeroed first, since a system may fill in less of the structure than was asked for.
    tcp_info info{};
    socklen_t size = sizeof info;
    // A failed query gives -1, which is not 0 and so makes the test fail instead of looking like a
    // fully acknowledged connection.
    if (getsockopt(int(socket.socketDescriptor()), IPPROTO_TCP, TCP_INFO, &info, &size) != 0)
        return -1;
    return int(info.tcpi_unacked);
}

// Whether the server's end of the client's connection has read all that
// arrived.
bool takenIn(HTTP::Server& server, const QTcpSocket& client)
{
    // Both ends live in this process. The server's socket is the one whose peer port is the
    // client's local port.
    for (QTcpSocket* socket : server.findChildren<QTcpSocket*>()) {
        if (socket->peerPort() != client.localPort() || socket->socketDescriptor() < 0)
            continue;
        int queued = 0;
        // Bytes can wait in two places, in the system's receive queue and in Qt's own buffer. Both
        // must be empty.
        return ioctl(int(socket->socketDescriptor()), FIONREAD, &queued) == 0 && queued == 0 &&
               socket->bytesAvailable() == 0;
    }
    return false;
}

// Qt's HTTP client writes a request's head and its body apart, and holds the
// body back until the head is acknowledged. Once a connection runs request
// after answer, the system acknowledges only after tens of milliseconds, so
// the server acknowledges a partial request itself as soon as it read it.
TEST_F(HttpServer, partialRequestsAreAcknowledgedAtOnce)
{
    const QByteArray large(150000, 'l');
    // Each row stops at another point of a request: after the head, in the middle of a header
    // name, and within a streamed body. The rest then completes it, and the answer is the body's
    // length.
    const struct {
        const char* name;
        QByteArray first;
        QByteArray rest;
        QByteArray answer;
    } cases[] = {
        {"head waiting for a small body", "POST /a HTTP/1.1\r\nContent-Length: 5\r\n\r\n", "small", "5"},
        {"head cut short", "POST /b HTTP/1.1\r\nContent-Le", "ngth: 3\r\n\r\nabc", "3"},
        {"streamed body partly in", "PUT /c HTTP/1.1\r\nContent-Length: 150000\r\n\r\n" + large.left(1000),
         large.mid(1000), "150000"},
    };
    serve([](TestHandler& self, const Request& request) {
        return self.response(request.body(), [](const QByteArray& bytes) {
            return Response::Triplet(Status::Ok, {}, QByteArray::number(bytes.size()));
        });
    });
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        Client client(port());
        // A few whole exchanges first: the system then delays its
        // acknowledgements, as on a connection that carried requests.
        for (int i = 0; i < 3; ++i) {
            // Reading each answer before the next request makes the traffic alternate, which is
            // what leads the system to delay its acknowledgements.
            client.send("POST /warm HTTP/1.1\r\nContent-Length: 2\r\n\r\nok");
            ASSERT_EQ(client.next().body, "2");
        }
        client.send(item.first);
        // The server must have read the partial request before the count is looked at, since it
        // acknowledges upon reading.
        ASSERT_TRUE(waitUntil([&] { return client.socket().bytesToWrite() == 0 && takenIn(server(), client.socket()); }));
        // Acknowledgements travel through the system at once on loopback; a
        // few turns of the event loop leave room for a slow one, far less
        // than a delayed acknowledgement.
        for (int turn = 0; turn < 200 && unacknowledged(client.socket()) != 0; ++turn)
            QCoreApplication::processEvents();
        EXPECT_EQ(unacknowledged(client.socket()), 0);
        client.send(item.rest);
        EXPECT_EQ(client.next().body, item.answer);
    }
}
#endif

// These refusals end the connection after the error answer, unlike the 400s above: where the next
// request would begin is not known, or not worth reading on for.
TEST_F(HttpServer, refusedHeadsCloseTheConnection)
{
    serve(plainOk);
    QByteArray manyLines = "GET / HTTP/1.1\r\n";
    // Counts up to and including the maximum, which makes one line more than allowed.
    for (int i = 0; i <= Parser::MaximumHeaderLines; ++i)
        manyLines += "X-" + QByteArray::number(i) + ": v\r\n";
    // The first two rows send request-like bytes after the head, which would be dispatched if the
    // server went on parsing. The head size is tried with and without its closing empty line, so
    // the limit applies before a head is complete. The slash makes the target one longer than its
    // maximum, and 9223372036854775808 is one more than a signed 64-bit number holds.
    const struct {
        QByteArray bytes;
        int status;
        QByteArray description;
    } cases[] = {
        {"POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 20\r\n\r\nGET / HTTP/1.1\r\n\r\n", 417,
         "Expectations not supported"},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nGET \r\n0\r\n\r\n", 501,
         "Transfer codings not supported"},
        {"GET / HTTP/1.1\r\nX: " + QByteArray(Socket::MaximumHeadSize, 'h'), 431, "Request head too large"},
        {"GET / HTTP/1.1\r\nX: " + QByteArray(Socket::MaximumHeadSize, 'h') + "\r\n\r\n", 431,
         "Request head too large"},
        {manyLines + "\r\n", 431, "Too many header lines"},
        {"GET /" + QByteArray(Parser::MaximumTargetLength, 't') + " HTTP/1.1\r\n\r\n", 414,
         "Request target too long"},
        {"PUT / HTTP/1.1\r\nContent-Length: 9223372036854775808\r\n\r\nxyz", 413, "Content-Length too large"},
    };
    for (const auto& c : cases) {
        Client client(port());
        client.send(c.bytes);
        const Answer answer = client.next();
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.body, c.description);
        EXPECT_TRUE(client.closedByServer());
    }
    EXPECT_EQ(handler().dispatched, 0);
    // The server has to let go of each refused connection as well, not just stop answering it.
    ASSERT_TRUE(waitUntil([&] { return server().connectionCount() == 0; }));
}

TEST_F(HttpServer, failuresOfHandlersThroughTheConnection)
{
    // Three ways for a handler to fail: returning no response, throwing an exception with a
    // message, and throwing a bare status. All share one connection with a request that succeeds,
    // so each failure must leave it usable.
    serve([](TestHandler& self, const Request& request) -> qunique_ptr<Response> {
        const QString what = request.path()[0];
        if (what == "null")
            return {};
        if (what == "runtime")
            throw RuntimeException("went wrong", {}, HERE);
        if (what == "missing")
            throw Status::NotFound;
        return self.response(Status::Ok, {}, QByteArray("fine"));
    });
    TestSupport::LogCapture capture;
    Client client(port());
    client.send("GET /null HTTP/1.1\r\n\r\nGET /runtime HTTP/1.1\r\n\r\nGET /missing HTTP/1.1\r\n\r\n"
                "GET /other HTTP/1.1\r\n\r\n");
    const Answer null = client.next();
    EXPECT_EQ(null.status, 500);
    // A missing response carries no message of its own, so the client gets the general text of the
    // status. The exception's text, in contrast, is passed on.
    EXPECT_EQ(null.body, "Internal Server Error");
    const Answer runtime = client.next();
    EXPECT_EQ(runtime.status, 500);
    EXPECT_EQ(runtime.body, "went wrong");
    const Answer missing = client.next();
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(client.next().body, "fine");
    // Of the three failures just one is logged as an error.
    EXPECT_EQ(capture.count(Severity::Error), 1);
}

// A response body of a known size whose bytes become available in steps;
// each read checks that the connection keeps at most 1 MiB queued.
class StreamedBody : public QIODevice {
public:
    // Takes the server's socket to watch its queue, or null where the queue does not matter. The
    // socket is not owned.
    StreamedBody(qint64 size, QTcpSocket* serverSide) : _size(size), _serverSide(serverSide)
    {
        // Unbuffered, so that QIODevice does not read ahead: each read of the connection reaches
        // readData() directly, and bytesAvailable() needs to count nothing else.
        open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    }
    bool isSequential() const override { return true; }
    // A sequential QIODevice reports the available bytes as its size by default. The full size is
    // returned instead, so that the answer can announce its length before all bytes exist.
    qint64 size() const override { return _size; }
    qint64 bytesAvailable() const override { return _produced - _position; }
    void produce(qint64 bytes)
    {
        // Capped at the full size, so a caller may go on producing after the end; that just
        // signals again.
        _produced = qMin(_size, _produced + bytes);
        emit readyRead();
    }
    // The second term changes the pattern from one 4096-byte block to the next: byte 0 is 0, byte
    // 4096 is 1. With i * 7 alone the bytes would repeat every 256, and a lost or doubled block
    // could go unnoticed.
    static char byteAt(qint64 i) { return static_cast<char>((i * 7 + i / 4096) & 0xFF); }

    qint64 maximumQueued = 0;

protected:
    qint64 readData(char* data, qint64 maximum) override
    {
        // May be 0 when everything produced so far has been read. For a sequential device that
        // means nothing at the moment, not the end.
        const qint64 n = qMin(maximum, _produced - _position);
        // The bytes being read will be queued next, so they are added to what the socket already
        // holds. The highest sum is kept for the test to compare with the limit.
        if (_serverSide)
            maximumQueued = qMax(maximumQueued, _serverSide->bytesToWrite() + n);
        for (qint64 i = 0; i < n; ++i)
            data[i] = byteAt(_position + i);
        _position += n;
        return n;
    }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    qint64 _size;
    QTcpSocket* _serverSide;
    qint64 _produced = 0;
    qint64 _position = 0;
};

// The body grows while a slow client reads it. The connection has to keep its queue bounded, pick
// up again at each new portion and deliver the bytes in order.
TEST_F(HttpServer, largeResponseReachesASlowReaderIntact)
{
    constexpr qint64 size = 8 * 1024 * 1024;
    QPointer<StreamedBody> body;
    serve([&](TestHandler& self, const Request&) {
        // There is one client, so the first connection found among the server's children is the
        // one being served.
        auto* connection = server().findChild<Socket*>();
        auto device = qunique_ptr<StreamedBody>(new StreamedBody(size, connection->findChild<QTcpSocket*>()));
        body = device.get();
        // The first 3 MiB are there before the response is returned, more than the connection may
        // queue, so the limit is put to use from the start.
        device->produce(3 * 1024 * 1024);
        return self.response(Status::Ok, {}, qunique_ptr<QIODevice>(device.release()));
    });
    Client client(port());
    // With a full 64 KiB buffer the client's socket stops reading from the system, which in turn
    // slows down the server's sending.
    client.socket().setReadBufferSize(64 * 1024);
    client.send("GET /big HTTP/1.1\r\n\r\nGET /big HTTP/1.1\r\n\r\n");
    QByteArray received;
    qint64 checked = 0;
    bool intact = true;
    // Moves the bytes from the client into a local array, since next() would wait for the whole
    // answer and hide how it arrives. The result is the offset of the first body byte.
    const int headEnd = [&] {
        int end = -1;
        EXPECT_TRUE(waitUntil([&] {
            received += client.received();
            client.received().clear();
            end = received.indexOf("\r\n\r\n");
            return end >= 0;
        }));
        return end + 4;
    }();
    EXPECT_TRUE(received.left(headEnd).contains("Content-Length: 8388608\r\n"));
    received.remove(0, headEnd);
    ASSERT_TRUE(waitUntil([&] {
        // Slow: a few KiB per round, and the body grows as it is read.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        received += client.received();
        client.received().clear();
        // Stops at the size of the first body; what follows in the array belongs to the second
        // answer.
        for (; checked < received.size() && checked < size; ++checked)
            intact = intact && received[static_cast<int>(checked)] == StreamedBody::byteAt(checked);
        // More is produced only after 2 MiB were checked, in steps of 512 KiB, so the server meets
        // both a full queue and a body that has run dry for now.
        if (body && checked > 2 * 1024 * 1024)
            body->produce(512 * 1024);
        return checked >= size;
    }));
    EXPECT_TRUE(intact);
    ASSERT_TRUE(body);
    // Above zero proves that the queue was measured at all; otherwise the upper limit would hold
    // trivially.
    EXPECT_GT(body->maximumQueued, 0);
    EXPECT_LE(body->maximumQueued, Socket::MaximumQueued);
    // The second request waited for the whole first answer.
    EXPECT_TRUE(waitUntil([&] { return handler().dispatched == 2; }));
}

// Clients vanish at two awkward moments, in the middle of a large answer and while an answer is
// still pending. The server has to drop both connections and serve the next client.
TEST_F(HttpServer, hangUpsCrashNothing)
{
    QPointer<Response> pending;
    serve([&](TestHandler& self, const Request& request) -> qunique_ptr<Response> {
        if (request.path() == QStringLiteral("/pending")) {
            auto response = make_qunique<Response>(nullptr);
            pending = response.get();
            return response;
        }
        auto device = qunique_ptr<QIODevice>(new StreamedBody(8 * 1024 * 1024, nullptr));
        static_cast<StreamedBody*>(device.get())->produce(8 * 1024 * 1024);
        return self.response(Status::Ok, {}, std::move(device));
    });
    {
        Client client(port());
        client.send("GET /big HTTP/1.1\r\n\r\n");
        // Well short of the 8 MiB, so the abort hits an answer that is still being sent.
        ASSERT_TRUE(waitUntil([&] { return client.received().size() > 100000; }));
        client.socket().abort();
    }
    {
        Client client(port());
        client.send("GET /pending HTTP/1.1\r\n\r\n");
        ASSERT_TRUE(waitUntil([&] { return !pending.isNull(); }));
        client.socket().abort();
        // The server learns of the hang-up through its event loop. The late answer below must not
        // come before it has.
        ASSERT_TRUE(waitUntil([&] { return server().connectionCount() == 0; }));
    }
    // The answer of a connection that went away is dropped with it.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // The response may have been deleted with its connection, in which case the QPointer is null.
    // If it still exists, setting a value must do no harm.
    if (pending)
        pending->setValue(Status::Ok, {}, QByteArray("late"));
    Client client(port());
    client.send("GET /small HTTP/1.1\r\n\r\n");
    // This handler streams 8 MiB for /small too, so next() returns after the full body; the
    // comparison covers the 15 characters of the status line.
    EXPECT_EQ(client.next().head.left(15), "HTTP/1.1 200 OK");
}

TEST_F(HttpServer, responseErrorDisconnects)
{
    QPointer<Response> pending;
    serve([&](TestHandler&, const Request&) {
        auto response = make_qunique<Response>(nullptr);
        pending = response.get();
        return response;
    });
    TestSupport::LogCapture capture;
    Client client(port());
    client.send("GET / HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(waitUntil([&] { return !pending.isNull(); }));
    // Reports a failure of a response that has sent nothing yet. The connection is aborted with a
    // warning, and no partial or error answer goes out.
    emit pending->error();
    EXPECT_TRUE(client.closedByServer());
    EXPECT_TRUE(capture.contains(Severity::Warning, "Aborting socket"));
    EXPECT_TRUE(client.received().isEmpty());
}

// A deadline timer that never fires: a connection ends only by what it is
// sent.
class StillTimer : public Stream::Timer {
public:
    using Stream::Timer::Timer;
    // Keeps the state that isActive() reports but schedules nothing, so code that asks whether a
    // deadline is running still gets a consistent reply.
    void start(int) override { _active = true; }
    void stop() override { _active = false; }
    bool isActive() const override { return _active; }

private:
    bool _active = false;
};

TEST_F(HttpServer, connectionEndsAfterTheAnswerWhenTheClientDoesNotKeepIt)
{
    serve(plainOk);
    // Set before the first client connects. With deadlines out of the way, a connection that
    // closes does so because of the request and not because time ran out.
    server().setTimerFactory([](QObject* parent) -> Stream::Timer* { return new StillTimer(parent); });
    // HTTP/1.1 keeps the connection unless told to close, HTTP/1.0 closes unless told to keep. In
    // a list, close wins over keep-alive, in any case of letters. An empty last column means that
    // no Connection header is expected: keep-alive is confirmed to 1.0 clients, for whom it is not
    // the default.
    const struct {
        QByteArray request;
        bool kept;
        QByteArray connectionHeader;
    } cases[] = {
        {"GET / HTTP/1.1\r\nConnection: close\r\n\r\n", false, "close"},
        {"GET / HTTP/1.1\r\nConnection: Keep-Alive, CLOSE\r\n\r\n", false, "close"},
        {"GET / HTTP/1.0\r\n\r\n", false, "close"},
        {"GET / HTTP/1.0\r\nConnection: close\r\n\r\n", false, "close"},
        {"POST / HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc", false, "close"},
        {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true, "keep-alive"},
        {"GET / HTTP/1.1\r\n\r\n", true, ""},
        {"GET / HTTP/1.1\r\nConnection: keep-alive\r\n\r\n", true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request.toStdString());
        // One handler serves all rows, so its count goes on rising and each row is measured from
        // here.
        const int before = handler().dispatched;
        Client client(port());
        // A request pipelined after one that ends the connection is not served.
        client.send(c.request + "GET /next HTTP/1.1\r\n\r\n");
        const Answer answer = client.next();
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.body, "ok");
        const auto connection = answer.headers.find(Header::Key("Connection"));
        // Turns a missing header into an empty array, to match the empty column of the table.
        EXPECT_EQ(connection == answer.headers.end() ? QByteArray() : connection->second, c.connectionHeader);
        if (c.kept) {
            EXPECT_EQ(client.next().body, "ok");
            client.send("GET / HTTP/1.1\r\n\r\n");
            EXPECT_EQ(client.next().body, "ok");
            // Three requests on a kept connection: the one of the row, the pipelined /next, and
            // the one sent after both answers.
            EXPECT_EQ(handler().dispatched, before + 3);
            EXPECT_EQ(client.socket().state(), QAbstractSocket::ConnectedState);
            continue;
        }
        // The end of the stream comes with the answer, long before any
        // deadline (which never fires here).
        QElapsedTimer clock;
        clock.start();
        // Gives up after 20 seconds and leaves the verdict to the next line, which then shows the
        // state the socket was in.
        EXPECT_TRUE(waitUntil([&] { return client.socket().state() != QAbstractSocket::ConnectedState ||
                                           clock.elapsed() > 20000; }));
        EXPECT_NE(client.socket().state(), QAbstractSocket::ConnectedState);
        EXPECT_TRUE(client.received().isEmpty());
        // The pipelined /next was received but not dispatched, so the count rose by one.
        EXPECT_EQ(handler().dispatched, before + 1);
    }
    EXPECT_TRUE(waitUntil([&] { return server().connectionCount() == 0; }));
}

// Under descriptor pressure the server closes idle connections that have not had a successful
// answer, oldest first. Connections that were answered well, are being served or have just arrived
// stay open.
TEST_F(HttpServer, shortOfDescriptorsTheOldestIdleStrangersGoFirst)
{
    QPointer<Response> pending;
    serve([&](TestHandler& self, const Request& request) -> qunique_ptr<Response> {
        if (request.path() == QStringLiteral("/pending")) {
            auto response = make_qunique<Response>(nullptr);
            pending = response.get();
            return response;
        }
        if (request.path() == QStringLiteral("/missing"))
            return self.response(Status::NotFound, {}, QByteArray());
        return self.response(Status::Ok, {}, QByteArray("ok"));
    });
    std::vector<std::unique_ptr<Client>> clients;
    // Waits for the server to count each client before the next one connects. The order in the
    // vector is then the order of age in the server, which the index checks below rely on.
    const auto open = [&] {
        clients.push_back(std::make_unique<Client>(port()));
        const int count = int(clients.size());
        EXPECT_TRUE(waitUntil([&] { return server().connectionCount() == count; }));
        return clients.back().get();
    };
    // A known client (answered 200) and one whose request is being served,
    // both oldest; then strangers: answered 404, silent, part of a head.
    Client* known = open();
    known->send("GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(known->next().status, 200);
    Client* busy = open();
    busy->send("GET /pending HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(waitUntil([&] { return !pending.isNull(); }));
    // Four more than the server gives up at once, so some strangers must survive for reasons of
    // age alone.
    const int strangers = Server::MinimumYielded + 4;
    for (int i = 0; i < strangers; ++i) {
        Client* stranger = open();
        // Cycles through the three kinds: remainder 0 is answered 404, 1 sends part of a head, 2
        // stays silent. Being closed must depend on age and not on the kind.
        if (i % 3 == 0) {
            stranger->send("GET /missing HTTP/1.1\r\n\r\n");
            EXPECT_EQ(stranger->next().status, 404);
        } else if (i % 3 == 1) {
            stranger->send("GET / HTTP/1.1\r\nHost: x");
        }
    }
    // Long enough idle to be spared; then one that has only just come,
    // which stays.
    QElapsedTimer idle;
    idle.start();
    // Keeps the event loop running while time passes. The 200 ms on top put the strangers clearly
    // beyond the limit and not right at it.
    while (!idle.hasExpired(Socket::SpareAfterMs + 200))
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // Connected after the wait, so it is not idle long enough to be closed, although it has sent
    // nothing either.
    Client* fresh = open();
    HttpTest::settle();

    // Announces the shortage directly, without the test having to use up the descriptors of the
    // process.
    DescriptorPressure::raise();
    // The oldest MinimumYielded strangers go; the four newest, the known
    // client, the busy one and the fresh one stay.
    ASSERT_TRUE(waitUntil([&] { return server().connectionCount() == 3 + strangers - Server::MinimumYielded; }));
    EXPECT_EQ(fresh->socket().state(), QAbstractSocket::ConnectedState);
    for (int i = 0; i < strangers; ++i) {
        // Clients 0 and 1 are the known and the busy one, so stranger i is found at 2 + i.
        Client& stranger = *clients[size_t(2 + i)];
        if (i < Server::MinimumYielded)
            EXPECT_TRUE(stranger.closedByServer()) << i;
        else
            EXPECT_EQ(stranger.socket().state(), QAbstractSocket::ConnectedState) << i;
    }
    known->send("GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(known->next().status, 200);
    // The response must have survived the pressure, as its connection was busy. Completing it
    // shows that the client can still be answered.
    ASSERT_FALSE(pending.isNull());
    pending->setValue(Status::Ok, {}, QByteArray("late"));
    EXPECT_EQ(busy->next().body, "late");
    // Accepting goes on at once.
    Client later(port());
    later.send("GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(later.next().status, 200);
}

TEST_F(HttpServer, garbageFromManyClients)
{
    serve(plainOk);
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 8; ++i) {
        clients.push_back(std::make_unique<Client>(port()));
        QByteArray garbage;
        // 251 is prime, so the 3000 bytes run through all values from 0 to 250, and i * 17 gives
        // each client another start: client 1 sends 17, 148, 28 and so on. Neighbouring bytes
        // never form a carriage return and newline pair, so the head ends at the one appended.
        for (int j = 0; j < 3000; ++j)
            garbage += static_cast<char>((j * 131 + i * 17) % 251);
        clients.back()->send(garbage + "\r\n\r\n");
        // Every second client hangs up right after sending, so the server meets garbage whose
        // sender may be gone before the answer.
        if (i % 2)
            clients.back()->socket().abort();
    }
    // Steps over the clients that hung up; those that stayed must each get a 400.
    for (size_t i = 0; i < clients.size(); i += 2)
        EXPECT_EQ(clients[i]->next().status, 400);
    // Destroys the clients and with them their sockets, so the last request reaches a server that
    // has just lost all of them.
    clients.clear();
    Client client(port());
    client.send("GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(client.next().body, "ok");
}

} // namespace

} // namespace ServerTestLocal
