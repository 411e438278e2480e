// Many clients whose answers are computed on Qt's global thread pool and
// brought back to the connection's thread; some clients hang up early. Run
// under ThreadSanitizer through scripts/test --tsan.
#include "ServerFixture.h"

#include <QCryptographicHash>
#include <QSemaphore>
#include <QThreadPool>
#include <QtConcurrent>

namespace ServerConcurrencyTestLocal {

namespace {

// Qt's pool hands a queued task to a thread through a queue that Qt
// allocates on first use and guards with a mutex inside Qt, which
// ThreadSanitizer cannot see. Have the queue allocated while no pool thread
// can read it (the one queued task is taken back), then let every thread end:
// the threads the test starts are created afterwards, ordered after it.
void prepareGlobalPool()
{
    QThreadPool* pool = QThreadPool::globalInstance();
    pool->waitForDone();
    const int threads = pool->maxThreadCount();
    pool->setMaxThreadCount(1);
    QSemaphore release;
    QSemaphore started;
    QRunnable* blocker = QRunnable::create([&] {
        started.release();
        release.acquire();
    });
    pool->start(blocker);
    started.acquire();
    QRunnable* queued = QRunnable::create([] {});
    pool->start(queued);
    EXPECT_TRUE(pool->tryTake(queued));
    delete queued;
    release.release();
    pool->waitForDone();
    pool->setMaxThreadCount(threads);
}

using namespace HTTP;
using HttpTest::Answer;
using HttpTest::Client;
using HttpTest::TestHandler;
using HttpTest::waitUntil;

class HttpServerConcurrency : public HttpTest::ServerTest {};

TEST_F(HttpServerConcurrency, futureResponsesForManyClients)
{
    prepareGlobalPool();
    serve([](TestHandler& self, const Request& request) {
        const QString name = request.path().toString();
        return self.asyncResponse(request.body(), [name](const QByteArray& body) {
            return QtConcurrent::run(QThreadPool::globalInstance(), [name, body] {
                const QByteArray digest = QCryptographicHash::hash(body, QCryptographicHash::Sha256).toHex();
                return Response::Triplet(Status::Ok, {Header::ContentPlain}, name.toUtf8() + " " + digest);
            });
        });
    });

    constexpr int clientCount = 64;
    std::vector<std::unique_ptr<Client>> clients;
    std::vector<QByteArray> bodies;
    for (int i = 0; i < clientCount; ++i) {
        clients.push_back(std::make_unique<Client>(port()));
        QByteArray body;
        for (int j = 0; j < 1000 + i * 2000; ++j)
            body += static_cast<char>((i + j) % 256);
        bodies.push_back(body);
        const QByteArray length = QByteArray::number(body.size());
        // Two requests per client, pipelined.
        clients.back()->send("POST /c" + QByteArray::number(i) + " HTTP/1.1\r\nContent-Length: " + length +
                             "\r\n\r\n" + body + "POST /d" + QByteArray::number(i) +
                             " HTTP/1.1\r\nContent-Length: " + length + "\r\n\r\n" + body);
        if (i % 5 == 3)
            clients.back()->socket().abort();
    }
    for (int i = 0; i < clientCount; ++i) {
        if (i % 5 == 3)
            continue;
        const QByteArray digest = QCryptographicHash::hash(bodies[i], QCryptographicHash::Sha256).toHex();
        const Answer first = clients[i]->next();
        EXPECT_EQ(first.body, "/c" + QByteArray::number(i) + " " + digest);
        const Answer second = clients[i]->next();
        EXPECT_EQ(second.body, "/d" + QByteArray::number(i) + " " + digest);
    }
    clients.clear();
    EXPECT_TRUE(waitUntil([&] { return server().connectionCount() == 0; }));
    QThreadPool::globalInstance()->waitForDone();
}

} // namespace

} // namespace ServerConcurrencyTestLocal
