#include "Wemba/Logging/ConfigurationException.h"
#include "Wemba/Logging/NotFoundException.h"
#include "Wemba/Util/Promise.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

Q_DECLARE_METATYPE(Promise<int>)

namespace PromiseTestLocal {

namespace {

// The message of the exception that waiting on the future rethrows.
template <typename T>
QString failureMessage(QFuture<T> future)
{
    try {
        future.waitForFinished();
    } catch (const Exception& e) {
        return e.message();
    }
    return "no exception";
}

// Takes promises through queued calls on its own thread and drops or keeps them.
class Worker : public QObject {
    Q_OBJECT
public:
    Q_INVOKABLE void drop(Promise<int> promise) { Q_UNUSED(promise); }
    Q_INVOKABLE void answer(Promise<int> promise, int value) { promise.setResult(value); }
};

class PromiseAcrossThreads : public ::testing::Test {
protected:
    void SetUp() override
    {
        qRegisterMetaType<Promise<int>>("Promise<int>");
        _worker.moveToThread(&_thread);
        _thread.start();
    }
    void TearDown() override
    {
        _thread.quit();
        _thread.wait();
    }

    QThread _thread;
    Worker _worker;
};

TEST_F(PromiseAcrossThreads, promiseDroppedInAQueuedCallFailsTheCallersFuture)
{
    QFuture<int> future;
    {
        Promise<int> promise;
        future = promise.future();
        ASSERT_TRUE(QMetaObject::invokeMethod(&_worker, "drop", Qt::QueuedConnection, Q_ARG(Promise<int>, promise)));
    }
    EXPECT_EQ(failureMessage(future), "The promise was destroyed before it finished.");
    EXPECT_TRUE(future.isFinished());
    EXPECT_TRUE(future.isCanceled());
    EXPECT_EQ(future.resultCount(), 0);
}

TEST_F(PromiseAcrossThreads, resultSetOnAnotherThreadReachesTheFuture)
{
    Promise<int> promise;
    QFuture<int> future = promise.future();
    ASSERT_TRUE(QMetaObject::invokeMethod(&_worker, "answer", Qt::QueuedConnection, Q_ARG(Promise<int>, promise),
                                          Q_ARG(int, 42)));
    EXPECT_EQ(future.result(), 42);
    EXPECT_FALSE(future.isCanceled());
}

TEST(Promise, abandonMessageIsTheOneGiven)
{
    QFuture<void> future;
    {
        Promise<void> promise("The peer disconnected.");
        future = promise.future();
        EXPECT_TRUE(future.isRunning());
    }
    EXPECT_EQ(failureMessage(future), "The peer disconnected.");
}

TEST(Promise, finishesExactlyOnce)
{
    {
        Promise<int> promise;
        promise.setException(NotFoundException("No such key", {}, HERE));
        promise.setResult(7);
        EXPECT_EQ(failureMessage(promise.future()), "No such key");
        EXPECT_EQ(promise.future().resultCount(), 0);
    }
    {
        Promise<int> promise;
        promise.setResult(1);
        promise.setResult(2);
        promise.setException(RuntimeException("late", {}, HERE));
        EXPECT_FALSE(promise.future().isCanceled());
        EXPECT_EQ(promise.future().results(), QList<int>{1});
    }
    {
        Promise<void> promise;
        promise.setResult();
        promise.setException(RuntimeException("late", {}, HERE));
        EXPECT_TRUE(promise.future().isFinished());
        EXPECT_FALSE(promise.future().isCanceled());
    }
}

TEST(Promise, copiesShareOneState)
{
    QFuture<QString> future;
    {
        Promise<QString> first;
        Promise<QString> second = first;
        future = second.future();
        { Promise<QString> dropped = first; }
        EXPECT_TRUE(future.isRunning()) << "dropping one copy must not finish it";
        first.setResult("done");
    }
    EXPECT_EQ(future.result(), "done");
}

TEST(Promise, exceptionKeepsItsClass)
{
    Promise<int> promise;
    promise.setException(NotFoundException("No such key", {{"key", "k1"}}, HERE));
    QFuture<int> future = promise.future();
    EXPECT_THROW(future.waitForFinished(), NotFoundException);
}

TEST(Failure, messageGivesAFinishedCancelledFuture)
{
    QFuture<int> future = failure<int>(QString("Not connected"));
    EXPECT_TRUE(future.isFinished());
    EXPECT_TRUE(future.isCanceled());
    try {
        future.waitForFinished();
        FAIL() << "no exception";
    } catch (const RuntimeException& e) {
        EXPECT_EQ(e.message(), "Not connected");
        EXPECT_TRUE(e.event().frames().first().parameters().empty());
    }
}

TEST(Failure, exceptionIsCloned)
{
    QFuture<void> future = failure<void>(ConfigurationException("Bad port", {{"port", "x"}}, HERE));
    EXPECT_TRUE(future.isFinished());
    EXPECT_THROW(future.waitForFinished(), ConfigurationException);
    EXPECT_EQ(failureMessage(future), "Bad port");
}

} // namespace

} // namespace PromiseTestLocal

#include "PromiseTest.moc"
