/*
 * Checks that a ConcurrentRunner hands results and exceptions to the returned future, and that its
 * destructor waits for functions still running and warns once when this takes long. The inner
 * blocks matter: leaving one destroys the runner, so the checks after it see the state once that
 * wait is over. Captured variables are declared outside the block to outlive the functions that
 * use them.
 */
#include "Wemba/Logging/NotFoundException.h"
#include "Wemba/Util/ConcurrentRunner.h"

#include "Support/LogCapture.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QSemaphore>
#include <QThread>

#include <atomic>
#include <chrono>

namespace ConcurrentRunnerTestLocal {

using namespace std::chrono_literals;

namespace {

TEST(ConcurrentRunner, runGivesTheResultAndExceptionsOfTheFamily)
{
    ConcurrentRunner runner;
    QFuture<int> sum = runner.run([] { return 20 + 22; });
    EXPECT_EQ(sum.result(), 42);
    QFuture<void> failing = runner.run([] { throw NotFoundException("No such file", {}, HERE); });
    EXPECT_THROW(failing.waitForFinished(), NotFoundException);
}

TEST(ConcurrentRunner, destructorWaitsForRunningFunctions)
{
    std::atomic<int> finished{0};
    QSemaphore started;
    {
        ConcurrentRunner runner(1ms);
        for (int i = 0; i < 3; ++i) {
            runner.run([&] {
                started.release();
                QThread::msleep(30);
                ++finished;
            });
        }
        // At least one function is running when the destructor begins; the others may still be
        // queued, and the count of 3 demands that they are waited for too.
        started.acquire(1);
    }
    EXPECT_EQ(finished, 3);
}

TEST(ConcurrentRunner, longWaitLogsOneWarningAndGoesOnWaiting)
{
    TestSupport::LogCapture capture;
    std::atomic<bool> ended{false};
    QElapsedTimer clock;
    clock.start();
    {
        // Polls every millisecond and warns after 20 polls instead of 1501.
        ConcurrentRunner runner(1ms, 20);
        runner.run([&] {
            // Runs on until well after the warning, as a 20 s task would.
            QElapsedTimer timer;
            timer.start();
            // The time limit turns a missing warning into a failed check instead of an endless
            // wait.
            while (capture.count(Severity::Warning) == 0 && timer.elapsed() < 10000)
                QThread::msleep(1);
            // Leaves time for further rounds of 20 polls, so a repeated warning would raise the
            // count above 1.
            QThread::msleep(60);
            ended = true;
        });
    }
    EXPECT_TRUE(ended);
    EXPECT_EQ(capture.count(Severity::Warning), 1);
    EXPECT_TRUE(capture.contains(Severity::Warning, "ConcurrentRunner is waiting on 1 tasks for a long time"))
        << capture.messages().join("\n").toStdString();
}

TEST(ConcurrentRunner, shortWaitLogsNothing)
{
    TestSupport::LogCapture capture;
    {
        ConcurrentRunner runner(1ms, 1000);
        runner.run([] { QThread::msleep(20); });
    }
    EXPECT_EQ(capture.count(Severity::Warning), 0);
}

// A long-running function lets the pool start another thread: with one pool
// thread, a function started after it still runs while it waits.
TEST(ConcurrentRunner, longRunLeavesRoomForOtherWork)
{
    QThreadPool* pool = QThreadPool::globalInstance();
    pool->waitForDone();
    const int oldMax = pool->maxThreadCount();
    // The limit holds for the whole process, so it is put back below. The pool was emptied first
    // so that no earlier work occupies the only thread.
    pool->setMaxThreadCount(1);
    QSemaphore released;
    bool acquired = false;
    {
        ConcurrentRunner runner(1ms);
        // If longRun kept the only thread to itself, the release would stay queued and tryAcquire
        // would give up after 10 seconds with false.
        QFuture<void> waiting = runner.longRun([&] { acquired = released.tryAcquire(1, 10000); });
        runner.run([&] { released.release(); });
        waiting.waitForFinished();
    }
    pool->waitForDone();
    pool->setMaxThreadCount(oldMax);
    EXPECT_TRUE(acquired);
}

} // namespace

} // namespace ConcurrentRunnerTestLocal
