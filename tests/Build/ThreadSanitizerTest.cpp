// Under ThreadSanitizer (scripts/test --tsan) the Qt annotation layer is
// preloaded so that the sanitizer sees Qt's locks, wait conditions, futures,
// semaphores and posted events, also those Qt posts from inside itself.
// These tests show both halves of that: accesses ordered only by Qt are not
// reported, and a race beside them still is (a plain one, one between threads
// that also drop futures, one with a slot's captures, one with a wait
// condition).
#include "Support/ChildApplication.h"
#include "Support/ChildProcess.h"

#include <QCoreApplication>
#include <QFutureInterface>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QObject>
#include <QReadWriteLock>
#include <QSet>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QThreadPool>
#include <QTimer>
#include <QUrl>
#include <QVector>
#include <QWaitCondition>
#include <QtConcurrent/QtConcurrentRun>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__SANITIZE_THREAD__)
#define PYLVAN_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PYLVAN_TSAN 1
#endif
#endif

Q_DECLARE_METATYPE(std::function<long()>)

namespace ThreadSanitizerTestLocal {

// Receives calls by name, the way Qt delivers queued signals and
// invokeMethod with arguments: Qt copies the arguments inside its own code.
class NamedCallReceiver : public QObject {
    Q_OBJECT
public:
    long seen = 0;

    Q_INVOKABLE void take(const std::function<long()>& function) { seen = function(); }
    Q_INVOKABLE void work() { seen = 11; }
};

// Emits from whichever thread calls ping().
class Emitter : public QObject {
    Q_OBJECT
public:
    void ping() { emit pinged(); }

signals:
    void pinged();
};

// Hands a byte array to whoever is connected, in a queued signal.
class ArraySender : public QObject {
    Q_OBJECT
public:
    void hand(const QByteArray& data) { emit handed(data); }

signals:
    void handed(const QByteArray& data);
};

// Signals enough to outgrow the first vector of signal lists Qt makes for a
// sender (room for eight signals).
class WideEmitter : public QObject {
    Q_OBJECT
public:
    void fire() { emit s9(); }

signals:
    void s1();
    void s2();
    void s3();
    void s4();
    void s5();
    void s6();
    void s7();
    void s8();
    void s9();
};

namespace {

// Written by two threads; volatile so that the compiler keeps every access.
volatile long sharedCounter = 0;

void startBothThenWait(QThread* first, QThread* second)
{
    first->start();
    second->start();
    first->wait();
    second->wait();
    delete first;
    delete second;
}

const char* const reportText = "WARNING: ThreadSanitizer:";

// Makes a future of its own, finishes it and drops every reference to it.
void dropOwnFuture()
{
    QFutureInterface<long> promise;
    promise.reportStarted();
    promise.reportFinished();
    const QFuture<long> future = promise.future();
}

// Captured by a slot; its destructor writes to it.
struct Payload {
    long value = 1;
    ~Payload() { value = -1; }
};

// A lambda slot, connected directly, runs on the emitting thread; another
// thread disconnects it afterwards, which destroys the lambda and what it
// captured. Returns what the emitting thread read after its emission (with
// readAfterCall), or 0.
long disconnectAfterCallOnOtherThread(bool readAfterCall)
{
    Emitter emitter;
    auto payload = std::make_shared<Payload>();
    std::atomic<Payload*> escaped{nullptr};
    const QMetaObject::Connection connection
        = QObject::connect(&emitter, &Emitter::pinged, [payload, &escaped] {
              sharedCounter = payload->value;
              escaped.store(payload.get(), std::memory_order_relaxed);
          });
    payload.reset();
    // Relaxed: tells the other thread when to go on without ordering anything.
    std::atomic<bool> called{false};
    long seen = 0;
    startBothThenWait(QThread::create([&] {
                          emitter.ping();
                          if (readAfterCall)
                              seen = escaped.load(std::memory_order_relaxed)->value;
                          called.store(true, std::memory_order_relaxed);
                      }),
                      QThread::create([&] {
                          while (!called.load(std::memory_order_relaxed))
                              QThread::yieldCurrentThread();
                          QObject::disconnect(connection);
                      }));
    return seen;
}

// A macro, not a function: GTEST_SKIP has to return from the test body itself.
#ifdef PYLVAN_TSAN
#define SKIP_UNLESS_THREAD_SANITIZER()
#else
#define SKIP_UNLESS_THREAD_SANITIZER() \
    GTEST_SKIP() << "only meaningful in a ThreadSanitizer build (scripts/test --tsan)"
#endif

} // namespace

TEST_CHILD(tsanPlainRace)
{
    auto increment = [] {
        for (int i = 0; i < 1000; ++i)
            sharedCounter = sharedCounter + 1;
    };
    startBothThenWait(QThread::create(increment), QThread::create(increment));
    return 0;
}

// Two threads append to one QList without a lock. The layer leaves Qt's own
// appends unrecorded; this shows that ours still are.
TEST_CHILD(tsanListRace)
{
    QList<long> shared;
    auto append = [&shared] {
        for (int i = 0; i < 1000; ++i)
            shared.append(i);
    };
    startBothThenWait(QThread::create(append), QThread::create(append));
    return shared.size() > 0 ? 0 : 1;
}

// Each thread makes and drops futures of its own, one writing and the other
// reading a global in between: the drops of unrelated futures order nothing.
TEST_CHILD(tsanFutureDropRace)
{
    startBothThenWait(QThread::create([] {
                          for (int i = 0; i < 200; ++i) {
                              sharedCounter = i;
                              dropOwnFuture();
                          }
                      }),
                      QThread::create([] {
                          long sum = 0;
                          for (int i = 0; i < 200; ++i) {
                              dropOwnFuture();
                              sum += sharedCounter;
                          }
                          return sum;
                      }));
    return 0;
}

// The emitting thread still reads the lambda's captured state after the
// call, while the disconnecting thread destroys it.
TEST_CHILD(tsanDisconnectedSlotRace)
{
    return disconnectAfterCallOnOtherThread(true) == 5 ? 1 : 0;
}

// A wait condition destroyed while another thread waits on it.
TEST_CHILD(tsanWaitConditionDestroyedWhileWaiting)
{
    QMutex mutex;
    auto* condition = new QWaitCondition;
    std::atomic<bool> waiting{false};
    std::unique_ptr<QThread> waiter(QThread::create([&] {
        QMutexLocker locker(&mutex);
        waiting.store(true, std::memory_order_relaxed);
        condition->wait(&mutex, 10000);
    }));
    waiter->start();
    while (!waiting.load(std::memory_order_relaxed))
        QThread::yieldCurrentThread();
    // The waiter gives the mutex up only inside wait(), once it uses the
    // condition.
    mutex.lock();
    mutex.unlock();
    delete condition;
    waiter->wait();
    return 0;
}

TEST_CHILD(tsanQtSynchronised)
{
    TestSupport::ChildApplication application("tsanQtSynchronised");

    // A QMutex, held by two threads in turn.
    QMutex mutex;
    auto locked = [&] {
        for (int i = 0; i < 1000; ++i) {
            QMutexLocker locker(&mutex);
            sharedCounter = sharedCounter + 1;
        }
    };
    startBothThenWait(QThread::create(locked), QThread::create(locked));

    // A QReadWriteLock: one writer, one reader.
    QReadWriteLock lock;
    long seen = 0;
    startBothThenWait(QThread::create([&] {
                          for (int i = 0; i < 500; ++i) {
                              QWriteLocker writer(&lock);
                              sharedCounter = sharedCounter + 1;
                          }
                      }),
                      QThread::create([&] {
                          for (int i = 0; i < 500; ++i) {
                              QReadLocker reader(&lock);
                              seen += sharedCounter;
                          }
                      }));

    // A hand-over through a wait condition.
    QWaitCondition condition;
    bool ready = false;
    long handed = 0;
    std::unique_ptr<QThread> producer(QThread::create([&] {
        handed = 42;
        QMutexLocker locker(&mutex);
        ready = true;
        condition.wakeAll();
    }));
    producer->start();
    {
        QMutexLocker locker(&mutex);
        while (!ready)
            condition.wait(&mutex);
    }
    if (handed != 42)
        return 2;
    producer->wait();

    // A result and the memory behind it through a future of the thread pool.
    auto buffer = std::make_shared<std::vector<long>>();
    QFuture<long> future = QtConcurrent::run([buffer] {
        buffer->assign(100, 7);
        return long(buffer->size());
    });
    if (future.result() != 100 || buffer->at(99) != 7)
        return 3;

    // Copies of one future dropped on two threads at once: whichever drops
    // the last frees the results after both read them.
    for (int round = 0; round < 20; ++round) {
        QFuture<std::vector<long>> shared = QtConcurrent::run([] { return std::vector<long>(50, 3); });
        shared.waitForFinished();
        long sums[2] = {0, 0};
        auto readThenDrop = [](QFuture<std::vector<long>> copy, long* sum) {
            return [copy, sum]() mutable {
                for (long value : copy.result())
                    *sum += value;
                copy = QFuture<std::vector<long>>();
            };
        };
        QThread* first = QThread::create(readThenDrop(shared, &sums[0]));
        QThread* second = QThread::create(readThenDrop(shared, &sums[1]));
        shared = QFuture<std::vector<long>>();
        startBothThenWait(first, second);
        if (sums[0] != 150 || sums[1] != 150)
            return 7;
    }

    // A lambda slot run on one thread and destroyed by a disconnect on
    // another after the call: Qt orders the call before the destruction.
    disconnectAfterCallOnOtherThread(false);

    // A sender connected on this thread, then connected to again on another,
    // which outgrows the sender's vector of signal lists and frees the old
    // one when it next emits: Qt orders both under the sender's lock.
    {
        WideEmitter sender;
        std::atomic<bool> connectedHere{false};
        long emitted = 0;
        std::unique_ptr<QThread> other(QThread::create([&] {
            while (!connectedHere.load(std::memory_order_relaxed))
                QThread::yieldCurrentThread();
            const QMetaObject::Connection later
                = QObject::connect(&sender, &WideEmitter::s9, [&emitted] { emitted += 1; });
            sender.fire();
            QObject::disconnect(later);
        }));
        other->start();
        QObject::connect(&sender, &QObject::destroyed, [] {});
        connectedHere.store(true, std::memory_order_relaxed);
        other->wait();
        if (emitted != 1)
            return 10;
    }

    // Events posted from another thread to this one, and a thread's end.
    long posted = 0;
    QObject receiver;
    std::unique_ptr<QThread> poster(QThread::create([&] {
        posted = 5;
        QMetaObject::invokeMethod(&receiver, [&] {
            posted += 1;
            QCoreApplication::quit();
        }, Qt::QueuedConnection);
    }));
    poster->start();
    QCoreApplication::exec();
    poster->wait();
    if (posted != 6 || seen < 0)
        return 4;

    // A call by name with an argument that Qt copies inside its own code
    // before it posts the event, from a thread of the pool.
    qRegisterMetaType<std::function<long()>>("std::function<long()>");
    NamedCallReceiver named;
    QtConcurrent::run([&named] {
        auto state = std::make_shared<long>(21);
        const std::function<long()> function = [state] { return *state * 2; };
        QMetaObject::invokeMethod(&named, "take", Qt::QueuedConnection, Q_ARG(std::function<long()>, function));
        QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit, Qt::QueuedConnection);
    });
    QCoreApplication::exec();
    if (named.seen != 42)
        return 5;

    // A list handed out as a copy under a lock and dropped outside it; the
    // owner, told so with a relaxed flag (no ordering), then appends under
    // the lock and grows the list in place.
    {
        QMutex listMutex;
        QList<std::shared_ptr<long>> owned{std::make_shared<long>(0)};
        std::atomic<int> dropped{0};
        std::atomic<int> grown{0};
        constexpr int rounds = 20;
        std::unique_ptr<QThread> appender(QThread::create([&] {
            for (int round = 0; round < rounds; ++round) {
                while (dropped.load(std::memory_order_relaxed) <= round)
                    QThread::yieldCurrentThread();
                {
                    QMutexLocker locker(&listMutex);
                    for (int i = 0; i < 64; ++i)
                        owned.append(std::make_shared<long>(i));
                }
                grown.store(round + 1, std::memory_order_relaxed);
            }
        }));
        appender->start();
        long total = 0;
        for (int round = 0; round < rounds; ++round) {
            QList<std::shared_ptr<long>> copy;
            {
                QMutexLocker locker(&listMutex);
                copy = owned;
            }
            total += *copy.last();
            copy = QList<std::shared_ptr<long>>();
            dropped.store(round + 1, std::memory_order_relaxed);
            while (grown.load(std::memory_order_relaxed) <= round)
                QThread::yieldCurrentThread();
        }
        appender->wait();
        if (owned.size() != 1 + rounds * 64 || total < 0)
            return 8;
    }

    // A pool of our own whose threads expire between tasks and which is then
    // destroyed: Qt keeps its expired threads in a list of its own.
    {
        QThreadPool pool;
        pool.setExpiryTimeout(1);
        for (int round = 0; round < 5; ++round) {
            QtConcurrent::run(&pool, [] { sharedCounter = sharedCounter + 1; }).waitForFinished();
            QThread::msleep(20);
        }
    }

    // More tasks than threads, on a pool of four: the tasks wait in Qt's run
    // queue, which the pool threads empty in turn behind the pool's lock.
    {
        QThreadPool pool;
        pool.setMaxThreadCount(4);
        QVector<QFuture<void>> queued;
        std::atomic<int> ran{0};
        for (int i = 0; i < 2000; ++i)
            queued.append(QtConcurrent::run(&pool, [&ran] { ran.fetch_add(1); }));
        for (auto& future : queued)
            future.waitForFinished();
        if (ran.load() != 2000)
            return 9;
    }

    // A blocking call into another thread's event loop: Qt waits for it on a
    // semaphore of its own, released by the receiver's thread.
    QThread worker;
    worker.start();
    NamedCallReceiver remote;
    remote.moveToThread(&worker);
    QMetaObject::invokeMethod(&remote, "work", Qt::BlockingQueuedConnection);
    const long afterCall = remote.seen;
    worker.quit();
    worker.wait();
    return afterCall == 11 ? 0 : 6;
}

TEST(ThreadSanitizer, StillReportsARaceWithoutAnySynchronisation)
{
    SKIP_UNLESS_THREAD_SANITIZER();
    for (const char* child : {"tsanPlainRace", "tsanListRace"}) {
        const TestSupport::ChildResult result = TestSupport::runChild(QString::fromLatin1(child));
        EXPECT_TRUE(result.err.contains(reportText)) << child << result.err.toStdString();
        EXPECT_TRUE(result.err.contains("data race")) << child << result.err.toStdString();
        EXPECT_FALSE(result.exited && result.exitCode == 0) << child;
    }
}

// What a test server sends for a request (its head and body), and whether it
// then closes the connection.
struct Answer {
    QByteArray bytes;
    bool close = false;
};

// Answers every request on the server's connections; false when it cannot
// listen on the loopback.
bool answerRequests(QTcpServer& server, std::function<Answer(const QByteArray& head, const QByteArray& body)> answer)
{
    if (!server.listen(QHostAddress::LocalHost))
        return false;
    QObject::connect(&server, &QTcpServer::newConnection, &server, [&server, answer] {
        while (QTcpSocket* socket = server.nextPendingConnection()) {
            auto pending = std::make_shared<QByteArray>();
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, pending, answer] {
                pending->append(socket->readAll());
                for (;;) {
                    const int headerEnd = pending->indexOf("\r\n\r\n");
                    if (headerEnd < 0)
                        return;
                    const QByteArray head = pending->left(headerEnd);
                    int length = 0;
                    for (const QByteArray& line : head.split('\n')) {
                        if (line.toLower().startsWith("content-length:"))
                            length = line.mid(15).trimmed().toInt();
                    }
                    if (pending->size() < headerEnd + 4 + length)
                        return;
                    const Answer reply = answer(head, pending->mid(headerEnd + 4, length));
                    pending->remove(0, headerEnd + 4 + length);
                    socket->write(reply.bytes);
                    if (reply.close) {
                        socket->disconnectFromHost();
                        return;
                    }
                }
            });
            QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        }
    });
    return true;
}

// Answers every request with a body twice as long as the request's.
bool answerWithTwiceTheBody(QTcpServer& server)
{
    return answerRequests(server, [](const QByteArray&, const QByteArray& body) {
        const QByteArray answer(2 * body.size(), 'r');
        return Answer{"HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(answer.size()) + "\r\n\r\n" + answer};
    });
}

// Request and response bodies go to and come from Qt's network thread in
// queued calls; replies deleted while that thread still sends or reports for
// them discard those calls, with their copies of the bodies, on either side.
TEST_CHILD(tsanNetworkReplies)
{
    TestSupport::ChildApplication application("tsanNetworkReplies");

    QTcpServer server;
    if (!answerWithTwiceTheBody(server))
        return 2;

    QNetworkAccessManager manager;
    manager.setProxy(QNetworkProxy::NoProxy);
    const QUrl url(QStringLiteral("http://127.0.0.1:%1/").arg(server.serverPort()));
    const int total = 60;
    int settled = 0;
    long received = 0;
    auto settle = [&settled] {
        if (++settled == total)
            QCoreApplication::quit();
    };
    for (int i = 0; i < total; ++i) {
        QNetworkRequest request(url);
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("image/bmp"));
        QNetworkReply* reply = manager.post(request, QByteArray(20000 + 101 * i, char('a' + i % 26)));
        if (i % 3 == 0) {
            // Deleted while the network thread may still be busy with it.
            QTimer::singleShot(i % 5, &application, [reply, &settle] {
                delete reply;
                settle();
            });
        } else {
            QObject::connect(reply, &QNetworkReply::finished, &application, [reply, &received, &settle] {
                received += reply->readAll().size();
                reply->deleteLater();
                settle();
            });
        }
    }
    QTimer::singleShot(120000, &application, [] { QCoreApplication::exit(3); });
    const int status = QCoreApplication::exec();
    return status != 0 ? status : received > 0 ? 0 : 4;
}

// A byte array handed to another thread in a queued signal, as a reply's
// thread hands a request body to Qt's network thread: the receiver reads it
// during the call, and the emitter, told so by a later call to the same
// receiver with a relaxed flag (no ordering), drops the last reference and
// frees it. The only other reference, the event's copy, is dropped inside Qt
// after the call.
TEST_CHILD(tsanQueuedArrayArgument)
{
    TestSupport::ChildApplication application("tsanQueuedArrayArgument");
    QThread worker;
    worker.start();
    QObject receiver;
    receiver.moveToThread(&worker);
    ArraySender sender;
    long sum = 0;
    QObject::connect(&sender, &ArraySender::handed, &receiver, [&sum](const QByteArray& data) {
        for (const char c : data)
            sum += c;
    }, Qt::QueuedConnection);
    std::atomic<int> calls{0};
    for (int round = 0; round < 20; ++round) {
        QByteArray data(4096 + round, char('a' + round % 26));
        sender.hand(data);
        QMetaObject::invokeMethod(&receiver, [&calls] { calls.fetch_add(1, std::memory_order_relaxed); },
                                  Qt::QueuedConnection);
        while (calls.load(std::memory_order_relaxed) <= round)
            QThread::yieldCurrentThread();
        data = QByteArray();
    }
    worker.quit();
    worker.wait();
    return sum > 0 ? 0 : 2;
}

// A byte array shared by two threads: one detaches its copy (Qt copies the
// data and drops that thread's reference inside itself) and tells the other
// with a relaxed flag (no ordering), which then drops the last reference and
// frees the data.
TEST_CHILD(tsanDetachedCopyFreedElsewhere)
{
    for (int round = 0; round < 20; ++round) {
        QByteArray shared(4096 + round, char('a' + round % 26));
        QByteArray copy = shared;
        std::atomic<int> step{0};
        std::unique_ptr<QThread> reader(QThread::create([&copy, &step] {
            copy.append('!');
            step.store(1, std::memory_order_relaxed);
            while (step.load(std::memory_order_relaxed) < 2)
                QThread::yieldCurrentThread();
        }));
        reader->start();
        while (step.load(std::memory_order_relaxed) < 1)
            QThread::yieldCurrentThread();
        shared = QByteArray();
        step.store(2, std::memory_order_relaxed);
        reader->wait();
        if (copy.size() != 4097 + round)
            return 2;
    }
    return 0;
}

// A container copied under a lock by a reader, which reads the copy and drops
// it after the lock; the writer, told with a relaxed flag (no ordering), then
// takes the lock and changes the container in place: it adds an element and
// takes out every one the reader read, freeing them (whether the sanitizer
// also sees a write where the reader read depends on where the elements
// fall, which Qt's hash seed changes from run to run; the frees it always
// checks).
template <typename Container, typename Add, typename Take>
int changeInPlaceAfterACopyWasDropped(Add add, Take take)
{
    for (int round = 0; round < 10; ++round) {
        Container shared;
        for (int i = 0; i < 64; ++i)
            add(shared, i);
        std::mutex lock;
        std::atomic<bool> dropped{false};
        std::atomic<long> sum{0};
        std::thread reader([&] {
            Container copy;
            {
                std::lock_guard<std::mutex> guard(lock);
                copy = shared;
            }
            long total = 0;
            for (const int value : copy)
                total += value;
            sum.store(total, std::memory_order_relaxed);
            copy = Container();
            dropped.store(true, std::memory_order_relaxed);
        });
        while (!dropped.load(std::memory_order_relaxed))
            std::this_thread::yield();
        {
            std::lock_guard<std::mutex> guard(lock);
            add(shared, 64 + round);
            for (int i = 0; i < 64; ++i)
                take(shared, i);
        }
        reader.join();
        if (sum.load() != 63 * 64 / 2)
            return 2;
    }
    return 0;
}

TEST_CHILD(tsanHashChangedInPlaceAfterACopyWasDropped)
{
    return changeInPlaceAfterACopyWasDropped<QSet<int>>([](QSet<int>& set, int value) { set.insert(value); },
                                                        [](QSet<int>& set, int value) { set.remove(value); });
}

// The same without a copy: the reader reads the set itself, and the writer
// changes it in place after a relaxed flag. Nothing was dropped, so making
// and freeing nodes acquires nothing, and the race must still be reported.
TEST_CHILD(tsanHashReadWhileChangedInPlace)
{
    QSet<int> shared;
    for (int i = 0; i < 64; ++i)
        shared.insert(i);
    std::atomic<bool> read{false};
    std::atomic<long> sum{0};
    std::thread reader([&] {
        long total = 0;
        for (const int value : qAsConst(shared))
            total += value;
        sum.store(total, std::memory_order_relaxed);
        read.store(true, std::memory_order_relaxed);
    });
    while (!read.load(std::memory_order_relaxed))
        std::this_thread::yield();
    shared.insert(64);
    for (int i = 0; i < 64; ++i)
        shared.remove(i);
    reader.join();
    return 0;
}

TEST_CHILD(tsanMapChangedInPlaceAfterACopyWasDropped)
{
    return changeInPlaceAfterACopyWasDropped<QMap<int, int>>(
        [](QMap<int, int>& map, int value) { map.insert(value, value); },
        [](QMap<int, int>& map, int value) { map.remove(value); });
}

// A queued signal that Qt emits inside itself (a name change) to a receiver
// on another thread: the emission works out the connection's argument types
// on this thread; the receiver's thread, told of the emission with a relaxed
// flag (no ordering), destroys the receiver before the call is delivered,
// and with it the connection and those types.
TEST_CHILD(tsanQueuedEmissionInsideQt)
{
    TestSupport::ChildApplication application("tsanQueuedEmissionInsideQt");
    QThread worker;
    worker.start();
    QObject context;
    context.moveToThread(&worker);
    std::atomic<int> emitted{0};
    std::atomic<int> destroyed{0};
    for (int round = 1; round <= 10; ++round) {
        QObject sender;
        auto* receiver = new QObject;
        receiver->moveToThread(&worker);
        // Automatic, not queued: a queued connection gets its argument types
        // when it is made.
        QObject::connect(&sender, SIGNAL(objectNameChanged(QString)), receiver, SLOT(deleteLater()));
        QMetaObject::invokeMethod(&context, [receiver, round, &emitted, &destroyed] {
            while (emitted.load(std::memory_order_relaxed) < round)
                QThread::yieldCurrentThread();
            delete receiver;
            destroyed.store(round, std::memory_order_relaxed);
        }, Qt::QueuedConnection);
        sender.setObjectName(QStringLiteral("round %1").arg(round));
        emitted.store(round, std::memory_order_relaxed);
        while (destroyed.load(std::memory_order_relaxed) < round)
            QThread::yieldCurrentThread();
    }
    worker.quit();
    worker.wait();
    return 0;
}

// A manager on a thread of ours (as the stores' managers are): bodies put
// and posted, each dropped by the caller right after the call, in one piece
// and in many (Qt's network thread asks the reply's thread for the body
// piece by piece, each a copy it writes to the socket while the reply's
// thread drops its own), replies deleted as they finish.
TEST_CHILD(tsanNetworkBodiesFromOurThread)
{
    TestSupport::ChildApplication application("tsanNetworkBodiesFromOurThread");
    QTcpServer server;
    if (!answerWithTwiceTheBody(server))
        return 2;
    const QUrl url(QStringLiteral("http://127.0.0.1:%1/").arg(server.serverPort()));
    QThread managerThread;
    managerThread.start();
    QObject context;
    context.moveToThread(&managerThread);
    std::atomic<long> received{0};
    QMetaObject::invokeMethod(&context, [&url, &received] {
        auto* manager = new QNetworkAccessManager;
        manager->setProxy(QNetworkProxy::NoProxy);
        const int total = 30;
        auto remaining = std::make_shared<int>(total);
        for (int i = 0; i < total; ++i) {
            QNetworkRequest request(url);
            request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/octet-stream"));
            QByteArray body(i % 2 == 0 ? 1 + 7 * i : 200000 + 101 * i, char('a' + i % 26));
            QNetworkReply* reply = i % 3 == 0 ? manager->post(request, body) : manager->put(request, body);
            body = QByteArray();
            QObject::connect(reply, &QNetworkReply::finished, manager, [reply, remaining, manager, &received] {
                received.fetch_add(reply->readAll().size(), std::memory_order_relaxed);
                delete reply;
                if (--*remaining == 0) {
                    delete manager;
                    QCoreApplication::quit();
                }
            });
        }
    });
    QTimer::singleShot(120000, &application, [] { QCoreApplication::exit(3); });
    const int status = QCoreApplication::exec();
    managerThread.quit();
    managerThread.wait();
    return status != 0 ? status : received.load() > 0 ? 0 : 4;
}

// Answers GET /<status>/<length>/<close or keep> with that status and a body
// of that length, closing the connection after it when asked.
bool answerWithTheAskedBody(QTcpServer& server)
{
    return answerRequests(server, [](const QByteArray& head, const QByteArray&) {
        const QList<QByteArray> path = head.split(' ').value(1).split('/');
        const int length = path.value(2).toInt();
        const bool close = path.value(3) == "close";
        return Answer{"HTTP/1.1 " + path.value(1) + " Status\r\nContent-Length: " + QByteArray::number(length)
                          + (close ? "\r\nConnection: close" : "") + "\r\n\r\n" + QByteArray(length, 'r'),
                      close};
    });
}

// Small replies (Qt's network thread reads a body of known length up to
// 128 KiB into an array it shares with the reply, and whichever side lets go
// last frees it) read on a thread of ours in pieces, as the stores read their
// answers: successes and failures, on kept and closed connections, replies
// deleted at once or later, and the manager deleted right after the last.
TEST_CHILD(tsanNetworkSmallReplies)
{
    TestSupport::ChildApplication application("tsanNetworkSmallReplies");
    QTcpServer server;
    if (!answerWithTheAskedBody(server))
        return 2;
    const int port = server.serverPort();
    QThread managerThread;
    managerThread.start();
    QObject context;
    context.moveToThread(&managerThread);
    std::atomic<long> received{0};
    QMetaObject::invokeMethod(&context, [port, &received] {
        auto* manager = new QNetworkAccessManager;
        manager->setProxy(QNetworkProxy::NoProxy);
        const int total = 40;
        auto remaining = std::make_shared<int>(total);
        for (int i = 0; i < total; ++i) {
            const QUrl url(QStringLiteral("http://127.0.0.1:%1/%2/%3/%4")
                               .arg(port)
                               .arg(i % 4 == 0 ? 404 : 200)
                               .arg(1 + 97 * i)
                               .arg(QLatin1String(i % 3 == 0 ? "close" : "keep")));
            QNetworkReply* reply = manager->get(QNetworkRequest(url));
            QObject::connect(reply, &QNetworkReply::finished, reply, [reply, remaining, manager, i, &received] {
                long read = reply->read(std::min<qint64>(50, reply->bytesAvailable())).size();
                read += reply->readAll().size();
                received.fetch_add(read, std::memory_order_relaxed);
                if (i % 2 == 0)
                    delete reply;
                else
                    reply->deleteLater();
                if (--*remaining == 0) {
                    delete manager;
                    QMetaObject::invokeMethod(QCoreApplication::instance(), [] { QCoreApplication::quit(); });
                }
            }, Qt::DirectConnection);
        }
    });
    QTimer::singleShot(120000, &application, [] { QCoreApplication::exit(3); });
    const int status = QCoreApplication::exec();
    managerThread.quit();
    managerThread.wait();
    return status != 0 ? status : received.load() > 0 ? 0 : 4;
}

// A URL whose copy another thread reads (its parts, as Qt's network thread
// does to write a request) and drops; this thread, told with a relaxed flag
// (no ordering), drops the last copy, which frees the parts.
TEST_CHILD(tsanUrlReadElsewhereFreedHere)
{
    for (int round = 0; round < 10; ++round) {
        auto* shared = new QUrl(QStringLiteral("http://127.0.0.1:%1/some/path?query=%1").arg(1000 + round));
        std::atomic<bool> dropped{false};
        std::thread reader([shared, &dropped] {
            {
                const QUrl copy(*shared);
                if (copy.toString().isEmpty())
                    std::abort();
            }
            dropped.store(true, std::memory_order_relaxed);
        });
        while (!dropped.load(std::memory_order_relaxed))
            std::this_thread::yield();
        delete shared;
        reader.join();
    }
    return 0;
}

// Queued calls delivered after their senders are gone, while other threads
// make, use as senders and free objects at the addresses the dead senders
// had: the layer must not touch a sync address inside freed or reused memory
// (the sanitizer keeps that state with the heap block, and another thread
// may be freeing the block at that moment).
TEST_CHILD(tsanQueuedCallsOutliveTheirSenders)
{
    TestSupport::ChildApplication application("tsanQueuedCallsOutliveTheirSenders");
    QObject receiver;
    std::atomic<int> delivered{0};
    constexpr int threads = 4;
    constexpr int rounds = 60000;
    std::vector<std::unique_ptr<QThread>> senders;
    for (int t = 0; t < threads; ++t) {
        senders.emplace_back(QThread::create([&receiver, &delivered] {
            for (int round = 0; round < rounds; ++round) {
                auto* sender = new QObject;
                QObject::connect(sender, &QObject::objectNameChanged, &receiver,
                                 [&delivered](const QString&) { delivered.fetch_add(1); });
                sender->setObjectName(QStringLiteral("sender"));
                delete sender;
            }
        }));
        senders.back()->start();
    }
    while (delivered.load() < threads * rounds)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    for (auto& thread : senders)
        thread->wait();
    return 0;
}

// Races beside what Qt orders: the layer must not order more than Qt does.
TEST(ThreadSanitizer, StillReportsARaceBesideQtSynchronisation)
{
    SKIP_UNLESS_THREAD_SANITIZER();
    const struct {
        const char* child;
        const char* what;
        const char* report;
    } cases[] = {
        {"tsanFutureDropRace", "two threads dropping futures of their own around a racing global", "data race"},
        {"tsanDisconnectedSlotRace", "a lambda's capture destroyed by a disconnect while its caller still reads it",
         "data race"},
        // A data race on the condition, or the destruction of the mutex
        // inside it while the waiter, on its way into the wait, holds it.
        {"tsanWaitConditionDestroyedWhileWaiting", "a wait condition destroyed while another thread waits on it",
         reportText},
        {"tsanHashReadWhileChangedInPlace", "a set read on one thread while another changes it in place", "data race"},
    };
    for (const auto& testCase : cases) {
        TestSupport::ChildProcess child(QString::fromLatin1(testCase.child));
        // The first report ends the child: what would follow it is undefined.
        child.setEnvironment(QStringLiteral("TSAN_OPTIONS"),
                             QString::fromLocal8Bit(qgetenv("TSAN_OPTIONS")) + QStringLiteral(":halt_on_error=1"));
        child.start();
        const TestSupport::ChildResult result = child.wait();
        EXPECT_TRUE(result.err.contains(reportText)) << testCase.what << "\n" << result.err.toStdString();
        EXPECT_TRUE(result.err.contains(testCase.report)) << testCase.what << "\n" << result.err.toStdString();
        EXPECT_FALSE(result.exited && result.exitCode == 0) << testCase.what;
    }
}

TEST(ThreadSanitizer, SeesQtLocksWaitConditionsFuturesAndPostedEvents)
{
    SKIP_UNLESS_THREAD_SANITIZER();
    const QByteArray preload = qgetenv("LD_PRELOAD");
    ASSERT_TRUE(preload.contains("QtTsanAnnotations"))
        << "the Qt annotation layer is not preloaded; run the tests with scripts/test --tsan";
    const TestSupport::ChildResult result = TestSupport::runChild(QStringLiteral("tsanQtSynchronised"));
    EXPECT_FALSE(result.err.contains(reportText)) << result.err.toStdString();
    // The layer says on standard error when it could not hook a Qt function.
    EXPECT_FALSE(result.err.contains("QtTsanAnnotations:")) << result.err.toStdString();
    EXPECT_TRUE(result.exited && result.exitCode == 0) << result.exitCode << result.err.toStdString();
}

// Edges of queued calls and shared arrays, each shown by a race that is
// reported when the layer leaves that edge out and silent with it.
TEST(ThreadSanitizer, SeesWhatQueuedCallsAndSharedArraysHandOver)
{
    SKIP_UNLESS_THREAD_SANITIZER();
    const struct {
        const char* child;
        const char* edge;
    } cases[] = {
        // An array handed to another thread in a queued call, read there
        // and freed by the emitter.
        {"tsanQueuedArrayArgument", "queuedArrays"},
        // A connection's argument types, worked out by an emission inside
        // Qt, freed with the receiver on its thread. Two edges order it, and
        // either alone does: posting the call releases on its sender, and
        // making the array releases on the array; only the second holds
        // when the emission posts nothing (the receiver went between its
        // types and its post, a moment a test cannot choose).
        {"tsanQueuedEmissionInsideQt", "queuedPostSender coreArrays"},
        // A byte array's data copied by a detach on one thread and freed by
        // the last holder on another.
        {"tsanDetachedCopyFreedElsewhere", "detachCopy"},
        // A URL's parts read by a copy on one thread and freed with the last
        // copy on another. Either edge orders it: the copy's drop releases on
        // the URL's data, and Qt formats these parts through an append that
        // releases on each part; only the first holds where Qt copies a part
        // otherwise (as it does for some of a request's URL).
        {"tsanUrlReadElsewhereFreedHere", "urlDrops stringRefAppend"},
        // A set and a map copied under a lock, read and dropped on one
        // thread, then changed in place on another.
        {"tsanHashChangedInPlaceAfterACopyWasDropped", "containerNodes"},
        {"tsanMapChangedInPlaceAfterACopyWasDropped", "containerNodes"},
    };
    for (const auto& testCase : cases) {
        {
            TestSupport::ChildProcess child(QString::fromLatin1(testCase.child));
            child.setEnvironment(QStringLiteral("PYLVAN_TSAN_LEAVE_OUT"), QString::fromLatin1(testCase.edge));
            child.setEnvironment(QStringLiteral("TSAN_OPTIONS"),
                                 QString::fromLocal8Bit(qgetenv("TSAN_OPTIONS")) + QStringLiteral(":halt_on_error=1"));
            child.start();
            const TestSupport::ChildResult result = child.wait();
            EXPECT_TRUE(result.err.contains("data race")) << testCase.child << "\n" << result.err.toStdString();
            EXPECT_FALSE(result.exited && result.exitCode == 0) << testCase.child;
        }
        const TestSupport::ChildResult result = TestSupport::runChild(QString::fromLatin1(testCase.child));
        EXPECT_FALSE(result.err.contains(reportText)) << testCase.child << "\n" << result.err.toStdString();
        EXPECT_FALSE(result.err.contains("QtTsanAnnotations:")) << testCase.child << result.err.toStdString();
        EXPECT_TRUE(result.exited && result.exitCode == 0) << testCase.child << result.err.toStdString();
    }
}

TEST(ThreadSanitizer, QueuedCallsMayOutliveTheirSenders)
{
    SKIP_UNLESS_THREAD_SANITIZER();
    const TestSupport::ChildResult result =
        TestSupport::runChild(QStringLiteral("tsanQueuedCallsOutliveTheirSenders"), {}, 180000);
    EXPECT_FALSE(result.err.contains(reportText)) << result.err.toStdString();
    EXPECT_FALSE(result.err.contains("SEGV")) << result.err.toStdString();
    EXPECT_TRUE(result.exited && result.exitCode == 0) << result.exitCode << result.err.toStdString();
}

TEST(ThreadSanitizer, SeesBodiesHandedToAndFromQtsNetworkThread)
{
    SKIP_UNLESS_THREAD_SANITIZER();
    for (const char* child : {"tsanNetworkReplies", "tsanNetworkBodiesFromOurThread", "tsanNetworkSmallReplies"}) {
        const TestSupport::ChildResult result = TestSupport::runChild(QString::fromLatin1(child), {}, 180000);
        EXPECT_FALSE(result.err.contains(reportText)) << child << result.err.toStdString();
        EXPECT_FALSE(result.err.contains("QtTsanAnnotations:")) << child << result.err.toStdString();
        EXPECT_TRUE(result.exited && result.exitCode == 0) << child << result.exitCode << result.err.toStdString();
    }
}

} // namespace ThreadSanitizerTestLocal

#include "ThreadSanitizerTest.moc"
