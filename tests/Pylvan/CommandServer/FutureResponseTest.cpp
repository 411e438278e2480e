// The command API's asynchronous JSON answer: the body collected in pieces,
// one work call, the finishing function on the future's result, and every
// failure of the work function, the future or the finishing function
// answered as a problem document by the router that made the response.
#include "Pylvan/CommandServer/FutureResponse.h"
#include "Wemba/HTTP/HeaderValues.h"
#include "Wemba/HTTP/JSONRouter.h"
#include "Wemba/Logging/ConfigurationException.h"
#include "Wemba/Logging/NotFoundException.h"
#include "Wemba/Util/Promise.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QtConcurrent>

#include <functional>
#include <stdexcept>

namespace FutureResponseTestLocal {

namespace {

using CommandServer::FutureResponse;
using HTTP::Response;
using HTTP::Status;
using Triplet = HTTP::Response::Triplet;

// Adds no route: the tests make their responses directly and need the router just for its error
// answers.
class Routes : public HTTP::JSON::Router {};

// A request body whose declared size is known at once and whose bytes
// arrive in pieces.
class ArrivingBody : public QIODevice {
public:
    // Unbuffered, so QIODevice keeps no copy of its own and reads go straight to readData;
    // bytesAvailable can then report _data alone.
    explicit ArrivingBody(qint64 size) : _size(size) { open(QIODevice::ReadOnly | QIODevice::Unbuffered); }
    bool isSequential() const override { return true; }
    // The declared size, which stays the same while bytes come and go. QIODevice's own version
    // gives bytesAvailable() for a sequential device.
    qint64 size() const override { return _size; }
    qint64 bytesAvailable() const override { return _data.size(); }
    void feed(const QByteArray& bytes)
    {
        // The bytes are stored before the signal, because a directly connected receiver reads them
        // while readyRead is being emitted.
        _data += bytes;
        emit readyRead();
    }

protected:
    qint64 readData(char* data, qint64 maximum) override
    {
        // Gives at most what has arrived. With nothing there it returns 0, not -1, so waiting for
        // more isn't taken for an error.
        const qint64 n = qMin<qint64>(maximum, _data.size());
        memcpy(data, _data.constData(), static_cast<size_t>(n));
        _data.remove(0, static_cast<int>(n));
        return n;
    }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    qint64 _size;
    QByteArray _data;
};

// Processes events on the test's thread while waiting, since news of a future finished on another
// thread can reach this one as an event. Gives up after 60 seconds and returns false.
bool waitReady(const Response& response)
{
    QElapsedTimer timer;
    timer.start();
    while (!response.isReady() && timer.elapsed() < 60000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    return response.isReady();
}

struct Answer {
    int status = 0;
    QString contentType;
    QJsonObject json;
};

// Reads the body to its end, so call it once per response. The json member stays empty without a
// body or when the body is no JSON object.
Answer answerOf(Response& response)
{
    Answer answer;
    answer.status = response.status().code();
    answer.contentType = response.headers().get(HTTP::Header::ContentType, QString());
    if (response.hasBody())
        answer.json = QJsonDocument::fromJson(response.body().readAll()).object();
    return answer;
}

QString title(const Answer& answer)
{
    return answer.json.value(QStringLiteral("title")).toString();
}

class FutureResponseTest : public ::testing::Test {
protected:
    // deleteLater() takes effect through an event that a running event loop would deliver. No loop
    // runs here, so these events are sent by hand before the next test.
    void TearDown() override { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

    // A ready answer of a response over the whole body at once.
    template <typename T>
    Answer run(const QByteArray& bytes, typename FutureResponse<T>::Work work,
               typename FutureResponse<T>::Finishing finishing)
    {
        QBuffer body;
        body.setData(bytes);
        body.open(QIODevice::ReadOnly);
        FutureResponse<T> response(body, routes, std::move(work), std::move(finishing));
        EXPECT_TRUE(waitReady(response));
        return answerOf(response);
    }

    Routes routes;
};

TEST_F(FutureResponseTest, BodyInThreePiecesStartsTheWorkOnceWithTheWholeDocument)
{
    const QByteArray bytes = R"({"name": "demo", "size": 3})";
    // 27 bytes are announced and come as 5, 10 and 12. After 15 of them the work must not have
    // started; the last piece completes the count and starts it within feed(), with no event
    // processed in between.
    ArrivingBody body(bytes.size());
    int calls = 0;
    QJsonDocument received;
    Promise<int> promise;
    FutureResponse<int> response(
        body, routes,
        [&](const QJsonDocument& document) {
            ++calls;
            received = document;
            return promise.future();
        },
        [](int value) { return Triplet(Status::Created, {}, QByteArray::number(value)); });
    body.feed(bytes.left(5));
    body.feed(bytes.mid(5, 10));
    EXPECT_EQ(calls, 0);
    body.feed(bytes.mid(15));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(received.object().value("name").toString(), "demo");
    EXPECT_FALSE(response.isReady());

    // The answer waits for the future, which finishes on another thread.
    QtConcurrent::run([promise] { promise.setResult(42); });
    ASSERT_TRUE(waitReady(response));
    EXPECT_EQ(response.status().code(), 201);
    EXPECT_EQ(response.body().readAll(), "42");
    EXPECT_EQ(calls, 1);
}

TEST_F(FutureResponseTest, EmptyOrMalformedBodyReachesTheWorkAsANullDocument)
{
    for (const QByteArray& bytes : {QByteArray(), QByteArray("{not json")}) {
        SCOPED_TRACE(bytes.toStdString());
        // Starts as false, so a work function that is never called fails the test too.
        bool wasNull = false;
        const Answer answer = run<void>(
            bytes,
            [&](const QJsonDocument& document) {
                wasNull = document.isNull() && document.object().isEmpty();
                // The promise may go at the end of the function because it is already fulfilled;
                // the future keeps the result.
                Promise<void> done;
                done.setResult();
                return done.future();
            },
            [] { return Triplet(Status::NoContent, {}, {}); });
        EXPECT_TRUE(wasNull);
        EXPECT_EQ(answer.status, 204);
    }
}

TEST_F(FutureResponseTest, ResultReachesTheFinishingFunctionAsAReference)
{
    struct Thing {
        QString name;
    } thing{QStringLiteral("realm one")};
    const Thing* seen = nullptr;
    // A plain Thing would be copied into the future. The reference wrapper carries just the
    // address, and the comparison with &thing below checks that it came through.
    const Answer answer = run<std::reference_wrapper<Thing>>(
        "{}",
        [&](const QJsonDocument&) {
            Promise<std::reference_wrapper<Thing>> promise;
            promise.setResult(std::ref(thing));
            return promise.future();
        },
        [&](std::reference_wrapper<Thing> result) {
            seen = &result.get();
            return Triplet(Status::Ok, HTTP::JSON::Router::jsonHeaders({}),
                           QJsonDocument(QJsonObject{{"name", result.get().name}}).toJson());
        });
    EXPECT_EQ(seen, &thing);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.json.value("name").toString(), "realm one");
}

// Where a failure comes from and what it is; each is answered by the router
// as a problem document, and nothing ends the process.
TEST_F(FutureResponseTest, EveryFailureIsAProblemDocument)
{
    enum class Stage { Work, Future, Finishing };
    struct Case {
        const char* name;
        Stage stage;
        std::function<void()> fail;
        int status;
        QString title;
    };
    // Only the errors made from Status keep their own code, 400 and 409 here. The others become
    // 500, a not-found failure included, so it isn't turned into a 404. The message is the title
    // in each case.
    const QList<Case> cases{
        {"annotated 400 from the work", Stage::Work,
         [] { throw Status::BadRequest(QStringLiteral("Peer certificate is invalid"), {}); }, 400,
         QStringLiteral("Peer certificate is invalid")},
        {"run-time failure of the work", Stage::Work,
         [] { throw RuntimeException(QStringLiteral("No realm"), {}, HERE); }, 500, QStringLiteral("No realm")},
        {"not-found of the work", Stage::Work,
         [] { throw NotFoundException(QStringLiteral("No such project"), {}, HERE); }, 500,
         QStringLiteral("No such project")},
        {"configuration failure of the work", Stage::Work,
         [] { throw ConfigurationException(QStringLiteral("Bad setting"), {}, HERE); }, 500,
         QStringLiteral("Bad setting")},
        {"standard exception of the work", Stage::Work, [] { throw std::runtime_error("out of range"); }, 500,
         QStringLiteral("out of range")},
        {"run-time failure in the future", Stage::Future,
         [] {
             throw RuntimeException(QStringLiteral("There is already a registration running for this realm."), {},
                                    HERE);
         },
         500, QStringLiteral("There is already a registration running for this realm.")},
        {"not-found in the future", Stage::Future,
         [] { throw NotFoundException(QStringLiteral("Realm vanished"), {}, HERE); }, 500,
         QStringLiteral("Realm vanished")},
        {"annotated error in the finishing function", Stage::Finishing,
         [] { throw Status::Conflict(QStringLiteral("Already a member"), {}); }, 409,
         QStringLiteral("Already a member")},
        {"not-found in the finishing function", Stage::Finishing,
         [] { throw NotFoundException(QStringLiteral("Member gone"), {}, HERE); }, 500,
         QStringLiteral("Member gone")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool finished = false;
        const Answer answer = run<int>(
            "{}",
            [&](const QJsonDocument&) {
                if (c.stage == Stage::Work)
                    c.fail();
                Promise<int> promise;
                if (c.stage == Stage::Future) {
                    // The failure is caught and stored in the promise, so the work returns
                    // normally and the error arrives with the future. Cases of this stage have to
                    // throw a type derived from Exception; another type would leave the work
                    // function and test the wrong stage.
                    try {
                        c.fail();
                    } catch (const Exception& e) {
                        promise.setException(e);
                    }
                } else {
                    promise.setResult(1);
                }
                return promise.future();
            },
            [&](int) {
                // Set before the throw, so it records the call and not its success. It must stay
                // false for the other two stages, whose failure has to bypass the finishing
                // function.
                finished = true;
                if (c.stage == Stage::Finishing)
                    c.fail();
                return Triplet(Status::Ok, {}, {});
            });
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.contentType, "application/problem+json");
        EXPECT_EQ(answer.json.value("status").toInt(), c.status);
        EXPECT_EQ(title(answer), c.title);
        EXPECT_EQ(finished, c.stage == Stage::Finishing);
    }
}

TEST_F(FutureResponseTest, WorkThatFailsAtOnceLeavesNoFutureWatched)
{
    Promise<void> neverWatched;
    bool finishingCalled = false;
    QBuffer body;
    body.setData("{}");
    body.open(QIODevice::ReadOnly);
    FutureResponse<void> response(
        body, routes,
        [&](const QJsonDocument&) -> QFuture<void> {
            throw Status::BadRequest(QStringLiteral("Peer certificate is invalid"), {});
        },
        [&] {
            finishingCalled = true;
            return Triplet(Status::Ok, {}, {});
        });
    // The whole body was there at construction, so the work has run and failed already, and no
    // event has to be processed first.
    ASSERT_TRUE(response.isReady());
    EXPECT_EQ(response.status().code(), 400);
    // The answer stays when a future finishes later.
    response.futureFinished();
    neverWatched.setResult();
    QCoreApplication::processEvents();
    EXPECT_EQ(response.status().code(), 400);
    EXPECT_FALSE(finishingCalled);
}

TEST_F(FutureResponseTest, AbandonedOrCanceledWorkIsA500)
{
    {
        SCOPED_TRACE("promise dropped unfinished");
        // The promise is a temporary and dies in the return statement without a result. That must
        // not leave the request waiting: the future ends with the default abandon message, which
        // becomes the title.
        const Answer answer = run<int>(
            "{}", [](const QJsonDocument&) { return Promise<int>().future(); },
            [](int) { return Triplet(Status::Ok, {}, {}); });
        EXPECT_EQ(answer.status, 500);
        EXPECT_EQ(title(answer), Promise<int>::defaultAbandonMessage());
    }
    {
        SCOPED_TRACE("future canceled without an exception");
        const Answer answer = run<void>(
            "{}",
            [](const QJsonDocument&) {
                // Built on QFutureInterface to get a future that is canceled and finished but
                // holds neither a result nor an exception. There is no message to pass on, so the
                // title is the fixed text Canceled. reportFinished() is needed too, since cancel()
                // alone doesn't finish a future.
                QFutureInterface<void> canceled;
                canceled.reportStarted();
                canceled.cancel();
                canceled.reportFinished();
                return canceled.future();
            },
            [] { return Triplet(Status::Ok, {}, {}); });
        EXPECT_EQ(answer.status, 500);
        EXPECT_EQ(title(answer), "Canceled");
    }
}

TEST_F(FutureResponseTest, BodyBeyondTheLimitIsRefusedUnread)
{
    // One byte above the limit in the declared size alone, with no byte fed, so the refusal has to
    // come from size() at construction.
    ArrivingBody body(HTTP::Handler::DefaultMaximumBodySize + 1);
    bool worked = false;
    FutureResponse<void> response(
        body, routes,
        [&](const QJsonDocument&) {
            worked = true;
            return QFuture<void>();
        },
        [] { return Triplet(Status::Ok, {}, {}); });
    ASSERT_TRUE(response.isReady());
    EXPECT_EQ(response.status().code(), 413);
    // Bytes that come after the refusal must not start the work.
    body.feed("{}");
    EXPECT_FALSE(worked);
}

} // namespace

} // namespace FutureResponseTestLocal
