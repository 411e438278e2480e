/*
 * Tests how a handler turns a request body into a response, and how a HEAD response wraps another
 * one. The body tests hand a device to the handler together with a function; that function gets
 * the collected bytes and returns either a finished triplet or a future of one. Errors are
 * recognised by a prefix that the test handler puts before the description, so a body with the
 * prefix shows which path produced it. Bytes fed by hand take effect within the same call, while
 * futures completed on another thread need the event loop to run before anything is asserted.
 */
#include "Wemba/HTTP/ByteArrayResponse.h"
#include "Wemba/HTTP/FutureError.h"
#include "Wemba/HTTP/FutureResponse.h"
#include "Wemba/HTTP/Handler.h"
#include "Wemba/HTTP/HeadResponse.h"
#include "Wemba/HTTP/HeaderValues.h"
#include "Wemba/Logging/ConfigurationException.h"
#include "Wemba/Logging/NotFoundException.h"
#include "Wemba/Util/Promise.h"

#include "Support/Thrown.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFutureInterface>
#include <QtConcurrent>

#include <stdexcept>

namespace BodyResponseTestLocal {

namespace {

using namespace HTTP;

// Renders errors with their description as body, to show that the creating
// handler's handleError ran.
class Styled : public Handler {
public:
    // The tests call response and asyncResponse directly, so this null result is not used by them.
    qunique_ptr<Response> handle(const Request&) override { return {}; }
    Response::Triplet handleError(const Error& error) const override
    {
        return Response::Triplet(error.status(), error.headers(), ("styled: " + error.description()).toUtf8());
    }
};

// A request body whose declared size is known at once and whose bytes arrive
// in pieces, like a streamed request body.
class ArrivingBody : public QIODevice {
public:
    // Unbuffered keeps QIODevice from holding bytes of its own, which bytesAvailable below would
    // not count.
    explicit ArrivingBody(qint64 size) : _size(size) { open(QIODevice::ReadOnly | QIODevice::Unbuffered); }
    bool isSequential() const override { return true; }
    // The declared length, not what has arrived: with size 9 and "abc" fed, size() is 9 while
    // bytesAvailable() is 3.
    qint64 size() const override { return _size; }
    qint64 bytesAvailable() const override { return _data.size(); }
    // The bytes are appended before the signal, so a directly connected reader finds them. Such a
    // slot runs inside this call, which lets a test check results right after feeding.
    void feed(const QByteArray& bytes)
    {
        _data += bytes;
        emit readyRead();
    }

protected:
    qint64 readData(char* data, qint64 maximum) override
    {
        const qint64 n = qMin<qint64>(maximum, _data.size());
        memcpy(data, _data.constData(), static_cast<size_t>(n));
        // Bytes handed out leave the front of the store, so the next read continues after them.
        // With nothing stored the result is 0, meaning nothing yet, whereas -1 would signal an
        // error or the end.
        _data.remove(0, static_cast<int>(n));
        return n;
    }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    qint64 _size;
    QByteArray _data;
};

QByteArray bodyOf(Response& response)
{
    return response.hasBody() ? response.body().readAll() : QByteArray();
}

// Runs the event loop until the response is ready (or a minute passed, which
// fails the test instead of hanging it).
bool waitReady(const Response& response)
{
    QElapsedTimer timer;
    timer.start();
    // Events must be processed while waiting, since results queued for this thread would otherwise
    // not be delivered.
    while (!response.isReady() && timer.elapsed() < 60000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    return response.isReady();
}

// Builds a future that has already failed when it is returned, without a thread. The future shares
// the state of the local interface, so it stays valid after the interface is gone.
template <typename T>
QFuture<Response::Triplet> failedWith(const T& exception)
{
    QFutureInterface<Response::Triplet> interface(
        QFutureInterfaceBase::State(QFutureInterfaceBase::Started | QFutureInterfaceBase::Running));
    // Must come before reportFinished, because a finished interface ignores an exception reported
    // later.
    interface.reportException(exception);
    interface.reportFinished();
    return interface.future();
}

// GoogleTest creates a new fixture object for each test, so the count starts at 0 and the recorded
// body is empty every time.
class HttpBodyResponse : public ::testing::Test {
protected:
    Styled handler;
    int calls = 0;
    QByteArray received;

    // The returned function writes to the fixture through this, so it must not be called after the
    // test has ended. Its answer holds the body length, such as "got 9" for nine bytes.
    std::function<Response::Triplet(const QByteArray&)> recording()
    {
        return [this](const QByteArray& body) {
            ++calls;
            received = body;
            return Response::Triplet(Status::Ok, {Header::ContentPlain}, "got " + QByteArray::number(body.size()));
        };
    }
};

TEST_F(HttpBodyResponse, emptyBodyCallsTheFunctionAtOnce)
{
    QBuffer body;
    body.open(QIODevice::ReadOnly);
    // No signal or event loop is needed here: with nothing to wait for, the function has run
    // before response returns.
    const auto response = handler.response(body, recording());
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(received, QByteArray());
    ASSERT_TRUE(response->isReady());
    EXPECT_EQ(response->status(), Status::Ok);
    EXPECT_EQ(bodyOf(*response), "got 0");
}

TEST_F(HttpBodyResponse, bodyInThreePiecesCallsOnce)
{
    // Nine bytes are declared, so two pieces of three leave the body incomplete and the third
    // completes it.
    ArrivingBody body(9);
    const auto response = handler.response(body, recording());
    int readies = 0;
    QObject::connect(response.get(), &Response::ready, [&] { ++readies; });
    body.feed("abc");
    body.feed("def");
    EXPECT_EQ(calls, 0);
    EXPECT_FALSE(response->isReady());
    body.feed("ghi");
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(received, "abcdefghi");
    EXPECT_EQ(readies, 1);
    // Bytes beyond the declared length must neither call the function again nor announce the
    // response a second time.
    body.feed("more");
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(readies, 1);
    EXPECT_EQ(bodyOf(*response), "got 9");
}

TEST_F(HttpBodyResponse, failingFunctionsInTheHandlersStyle)
{
    // A thrown Status keeps its own code and supplies its reason phrase as description; the other
    // exceptions become 500 with their message.
    const struct {
        std::function<Response::Triplet(const QByteArray&)> function;
        int status;
        QByteArray body;
    } cases[] = {
        {[](const QByteArray&) -> Response::Triplet { throw Status::BadRequest; }, 400, "styled: Bad Request"},
        {[](const QByteArray&) -> Response::Triplet { throw RuntimeException("broken", {}, HERE); }, 500,
         "styled: broken"},
        {[](const QByteArray&) -> Response::Triplet { throw ConfigurationException("unset", {}, HERE); }, 500,
         "styled: unset"},
        {[](const QByteArray&) -> Response::Triplet { throw std::runtime_error("foreign"); }, 500,
         "styled: foreign"},
    };
    for (const auto& c : cases) {
        QBuffer body;
        body.open(QIODevice::ReadOnly);
        const auto response = handler.response(body, c.function);
        ASSERT_TRUE(response->isReady());
        EXPECT_EQ(response->status().code(), c.status);
        EXPECT_EQ(bodyOf(*response), c.body);
    }
}

TEST_F(HttpBodyResponse, declaredLengthAboveTheMaximumIsRefusedBeforeReading)
{
    // One byte over the limit, 1048577 against 1048576, is refused from the declared size alone,
    // before any byte is fed.
    ArrivingBody body(Handler::DefaultMaximumBodySize + 1);
    const auto response = handler.response(body, recording());
    ASSERT_TRUE(response->isReady());
    EXPECT_EQ(response->status(), Status::PayloadTooLarge);
    EXPECT_EQ(bodyOf(*response), "styled: Request body larger than 1048576 bytes");
    body.feed(QByteArray(10, 'x'));
    // The ten bytes are still in the device, which shows that the refused body is not read.
    EXPECT_EQ(body.bytesAvailable(), 10);
    EXPECT_EQ(calls, 0);

    // The last argument replaces the default maximum, so a declared length of 11 fails against 10.
    ArrivingBody small(11);
    const auto refused = handler.asyncResponse(
        small, [](const QByteArray&) { return QFuture<Response::Triplet>(); }, 10);
    ASSERT_TRUE(refused->isReady());
    EXPECT_EQ(refused->status(), Status::PayloadTooLarge);

    // The limit itself is allowed: exactly 1048576 bytes are accepted and reach the function.
    ArrivingBody exact(Handler::DefaultMaximumBodySize);
    const auto accepted = handler.response(exact, recording());
    exact.feed(QByteArray(static_cast<int>(Handler::DefaultMaximumBodySize), 'y'));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(bodyOf(*accepted), "got 1048576");
}

// Two waits follow each other: the function runs once all four bytes are there, and the response
// becomes ready only when the future finishes.
TEST_F(HttpBodyResponse, futureAnswersWhenItFinishes)
{
    Promise<Response::Triplet> promise;
    ArrivingBody body(4);
    QByteArray seen;
    const auto response = handler.asyncResponse(body, [&](const QByteArray& bytes) {
        seen = bytes;
        return promise.future();
    });
    body.feed("ab");
    body.feed("cd");
    EXPECT_EQ(seen, "abcd");
    EXPECT_FALSE(response->isReady());
    // The promise is captured by copy, and setting the result on the copy finishes the future
    // taken from the original. This happens on a pool thread, hence waitReady below.
    QtConcurrent::run([promise] { promise.setResult(Response::Triplet(Status::Created, {}, "made")); });
    ASSERT_TRUE(waitReady(*response));
    EXPECT_EQ(response->status(), Status::Created);
    EXPECT_EQ(bodyOf(*response), "made");
}

TEST_F(HttpBodyResponse, failedFuturesInTheHandlersStyle)
{
    // Only a FutureError or a thrown Status carries a status of its own here; even
    // NotFoundException ends as 500, with its message as description.
    const struct {
        std::function<QFuture<Response::Triplet>()> future;
        int status;
        QByteArray body;
    } cases[] = {
        {[] { return failure<Response::Triplet>(QStringLiteral("store gone")); }, 500, "styled: store gone"},
        {[] { return failure<Response::Triplet>(NotFoundException("no key", {}, HERE)); }, 500, "styled: no key"},
        {[] { return failedWith(FutureError(Status::NotFound)); }, 404, "styled: Not Found"},
        {[] { return failedWith(FutureError(Status::Gone("moved away", {}))); }, 410, "styled: moved away"},
        {[] {
             // QtConcurrent passes on only exceptions derived from QException. A
             // std::runtime_error arrives as QUnhandledException, so the text "foreign" is lost.
             return QtConcurrent::run([]() -> Response::Triplet { throw std::runtime_error("foreign"); });
         },
         500, "styled: Unhandled exception"},
        {[] {
             // FutureError survives the change of thread with its status, so 403 arrives instead
             // of 500.
             return QtConcurrent::run([]() -> Response::Triplet { throw FutureError(Status::Forbidden); });
         },
         403, "styled: Forbidden"},
        {[]() -> QFuture<Response::Triplet> { throw Status::Conflict; }, 409, "styled: Conflict"},
    };
    for (const auto& c : cases) {
        QBuffer body;
        body.open(QIODevice::ReadOnly);
        const auto response = handler.asyncResponse(body, [&](const QByteArray&) { return c.future(); });
        ASSERT_TRUE(waitReady(*response));
        EXPECT_EQ(response->status().code(), c.status);
        // Only the beginning is compared, so further text after the expected description is
        // accepted.
        EXPECT_EQ(bodyOf(*response).left(c.body.size()), c.body);
    }
}

TEST(HttpHeadResponse, takesStatusAndHeadersWithoutBody)
{
    auto inner = make_qunique<Response>(Status::Ok, Headers{Header::ContentType("application/json")},
                                        QByteArray("{\"a\": \"bc\"}\n"));
    HeadResponse head(std::move(inner), nullptr);
    ASSERT_TRUE(head.isReady());
    EXPECT_EQ(head.status(), Status::Ok);
    EXPECT_EQ(head.headers().getRaw(Header::ContentType), "application/json");
    // The length is computed from the inner body, 12 bytes including the final newline, although
    // the body itself is dropped.
    EXPECT_EQ(head.headers().getRaw(Header::ContentLength), "12");
    EXPECT_FALSE(head.hasBody());
}

TEST(HttpHeadResponse, keepsTheInnerLengthAndCopesWithoutBody)
{
    // A length already set by the inner response wins over the real body size, here 99 against 1.
    HeadResponse named(make_qunique<Response>(Status::Ok, Headers{Header::ContentLength(99)}, QByteArray("x")),
                       nullptr);
    EXPECT_EQ(named.headers().getRaw(Header::ContentLength), "99");

    HeadResponse empty(make_qunique<Response>(Status::NoContent, Headers(), qunique_ptr<QIODevice>()), nullptr);
    ASSERT_TRUE(empty.isReady());
    EXPECT_EQ(empty.status(), Status::NoContent);
    EXPECT_EQ(empty.headers().getRaw(Header::ContentLength), "0");

    // A null inner response makes the constructor throw an Error. It is rethrown as a
    // RuntimeException whose message joins code and description, so one comparison covers both.
    EXPECT_EQ(TestSupport::thrownMessage([] {
                  try {
                      HeadResponse(qunique_ptr<Response>(), nullptr);
                  } catch (const Error& e) {
                      throw RuntimeException(QString::number(e.status().code()) + " " + e.description(), {}, HERE);
                  }
              }),
              "500 Invalid response");
}

TEST(HttpHeadResponse, waitsForAPendingInnerResponse)
{
    auto inner = make_qunique<Response>(nullptr);
    // The raw pointer is taken before the move, which leaves inner null. It stays usable because
    // head becomes the parent of the inner response.
    Response* innerResponse = inner.get();
    HeadResponse head(std::move(inner), nullptr);
    EXPECT_FALSE(head.isReady());
    EXPECT_EQ(innerResponse->parent(), &head);
    int errors = 0;
    QObject::connect(&head, &Response::error, [&] { ++errors; });
    // An error signal of the inner response is passed on once, and the value set afterwards still
    // completes the head.
    emit innerResponse->error();
    EXPECT_EQ(errors, 1);
    innerResponse->setValue(Status::Accepted, {}, QByteArray("later"));
    ASSERT_TRUE(head.isReady());
    EXPECT_EQ(head.status(), Status::Accepted);
    EXPECT_EQ(head.headers().getRaw(Header::ContentLength), "5");
    EXPECT_FALSE(head.hasBody());
}

} // namespace

} // namespace BodyResponseTestLocal
