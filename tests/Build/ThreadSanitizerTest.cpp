// Under ThreadSanitizer (scripts/test --tsan) the Qt annotation layer is
// preloaded so that the sanitizer sees Qt's locks, wait conditions, futures,
// semaphores and posted events, also those Qt posts from inside itself.
// These tests show both halves of that: accesses ordered only by Qt are not
// reported, and a plain race still is.
#include "Support/ChildProcess.h"

#include <QCoreApplication>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QReadWriteLock>
#include <QThread>
#include <QTimer>
#include <QWaitCondition>
#include <QtConcurrent/QtConcurrentRun>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>

#if defined(__SANITIZE_THREAD__)
#define PYLVAN_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PYLVAN_TSAN 1
#endif
#endif

// Receives calls by name, the way Qt delivers queued signals and
// invokeMethod with arguments: Qt copies the arguments inside its own code.
class NamedCallReceiver : public QObject {
    Q_OBJECT
public:
    long seen = 0;

    Q_INVOKABLE void take(const std::function<long()>& function) { seen = function(); }
    Q_INVOKABLE void work() { seen = 11; }
};

Q_DECLARE_METATYPE(std::function<long()>)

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

TEST_CHILD(tsanQtSynchronised)
{
    int argc = 1;
    char name[] = "tsanQtSynchronised";
    char* argv[] = {name, nullptr};
    QCoreApplication application(argc, argv);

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

#include "ThreadSanitizerTest.moc"
