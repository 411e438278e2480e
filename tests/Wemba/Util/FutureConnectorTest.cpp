#include "Wemba/Logging/NotFoundException.h"
#include "Wemba/Util/FutureConnector.h"
#include "Wemba/Util/Promise.h"
#include "Wemba/Util/ThreadContainer.h"

#include "Support/LogCapture.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QThread>

#include <atomic>

namespace FutureConnectorTestLocal {

namespace {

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

TEST(FutureConnector, samePromiseOnBothSidesTakesTheResult)
{
    Promise<int> source;
    Promise<int> target;
    FutureConnector::instance()->connect(source.future(), target, target);
    QFuture<int> result = target.future();
    source.setResult(11);
    EXPECT_EQ(result.result(), 11);
}

TEST(FutureConnector, samePromiseOnBothSidesTakesACloneOfTheException)
{
    Promise<void> target;
    FutureConnector::instance()->connect(failure<void>(NotFoundException("No such key", {}, HERE)), target, target);
    QFuture<void> result = target.future();
    EXPECT_THROW(result.waitForFinished(), NotFoundException);
}

TEST(FutureConnector, failureGoesToTheSecondPromiseAndTheFirstIsAbandoned)
{
    QFuture<int> first;
    QFuture<int> second;
    {
        Promise<int> onSuccess;
        Promise<int> onFailure;
        first = onSuccess.future();
        second = onFailure.future();
        FutureConnector::instance()->connect(failure<int>(QString("Lost connection")), onSuccess, onFailure);
    }
    EXPECT_EQ(failureMessage(second), "Lost connection");
    EXPECT_EQ(failureMessage(first), "The promise was destroyed before it finished.");
}

TEST(FutureConnector, callbacksRunOnTheConnectorsThread)
{
    Promise<QString> source;
    Promise<QString> threadName;
    FutureConnector::instance()->connect(
        source.future(), [threadName](const QString&) { threadName.setResult(QThread::currentThread()->objectName()); },
        [](const Exception&) {});
    source.setResult("x");
    EXPECT_EQ(threadName.future().result(), "FutureConnector");
    EXPECT_EQ(FutureConnector::instance(), FutureConnector::instance());
    EXPECT_EQ(FutureConnector::instance()->thread()->objectName(), "FutureConnector");
}

TEST(FutureConnector, successThatThrowsReachesFailureAndFailureThatThrowsIsLogged)
{
    TestSupport::LogCapture capture;
    Promise<QString> seen;
    Promise<int> source;
    FutureConnector::instance()->connect(
        source.future(), [](int) { throw RuntimeException("success broke", {}, HERE); },
        [seen](const Exception& e) {
            seen.setResult(e.message());
            throw RuntimeException("failure broke too", {}, HERE);
        });
    source.setResult(1);
    EXPECT_EQ(seen.future().result(), "success broke");
    QElapsedTimer timer;
    timer.start();
    while (!capture.contains(Severity::Error, "Failure handler has thrown an exception: ") && timer.elapsed() < 10000)
        QThread::msleep(2);
    const QStringList lines = capture.fullMessages().filter("Failure handler has thrown an exception: ");
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.first().contains("e.message() = \"failure broke too\"")) << lines.first().toStdString();
}

TEST(ThreadContainer, quitsAndJoinsItsThread)
{
    std::atomic<bool> running{false};
    QThread* raw = nullptr;
    {
        auto thread = std::make_unique<QThread>();
        raw = thread.get();
        QObject::connect(raw, &QThread::started, [&running] { running = true; });
        thread->start();
        ThreadContainer container(std::move(thread));
        EXPECT_EQ(container.thread(), raw);
        QElapsedTimer timer;
        timer.start();
        while (!running && timer.elapsed() < 10000)
            QThread::msleep(1);
        EXPECT_TRUE(raw->isRunning());
    }
    EXPECT_TRUE(running);
}

} // namespace

} // namespace FutureConnectorTestLocal
