/*
 * Checks Watcher::Bag, which reports the end of a watched future to a success or a failure
 * callback and here is a member of the object it serves. The callbacks are member functions,
 * lambdas or promises, and a watch may carry a time-out in milliseconds. A test ends its future,
 * runs the event loop until something was recorded, and reads the record. Where a further call
 * would be wrong, the loop is kept running for a while, since an absent callback can be shown only
 * by waiting.
 */
#include "Wemba/Logging/ConfigurationException.h"
#include "Wemba/Logging/NotFoundException.h"
#include "Wemba/Util/Promise.h"
#include "Wemba/Util/Watcher.h"

#include "Support/LogCapture.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QPointer>
#include <QThread>
#include <QtConcurrent/QtConcurrentRun>

#include <stdexcept>

namespace WatcherTestLocal {

namespace {

// Runs the event loop until the condition holds (or 10 s pass).
template <typename Condition>
bool processEventsUntil(Condition condition)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition() && timer.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    // Evaluated again after the loop, so the return value tells a condition that was met from a
    // wait that ran out.
    return condition();
}

// Runs the event loop for a while.
void processEventsFor(int ms)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// Target of the member callbacks, recording each call. callbacks() adds up results, plain
// completions and errors, so a test that expects one call also notices a success followed by a
// failure.
class Owner : public QObject {
public:
    void onNumber(int value)
    {
        results << value;
        threads << QThread::currentThread();
    }
    void onDone() { ++done; }
    void onError(const Exception& e) { errors << e.message(); }
    void onErrorWithoutArgument() { errors << "?"; }
    int callbacks() const { return results.size() + done + errors.size(); }

    // Declared before the lists, so it is destroyed after them; a bag that called back from its
    // own destructor would reach lists that no longer exist.
    Watcher::Bag<Owner> watchers{this};
    QList<int> results;
    QList<QThread*> threads;
    int done = 0;
    QStringList errors;
};

TEST(WatcherBag, memberCallbacksRunOnTheOwnersThread)
{
    Owner owner;
    Promise<int> promise;
    owner.watchers.watch(promise.future(), &Owner::onNumber, &Owner::onError);
    // The lambda holds its own copy of the promise, and both copies stand for the same future.
    std::unique_ptr<QThread> producer(QThread::create([promise] { promise.setResult(5); }));
    producer->start();
    // The producer has ended before the event loop runs, so the callback can only come from the
    // loop of this thread.
    producer->wait();
    ASSERT_TRUE(processEventsUntil([&] { return owner.callbacks() > 0; }));
    EXPECT_EQ(owner.results, QList<int>{5});
    EXPECT_EQ(owner.threads, QList<QThread*>{QThread::currentThread()});
    EXPECT_TRUE(owner.errors.isEmpty());
}

TEST(WatcherBag, voidFutureAndFailureWithoutArgument)
{
    Owner owner;
    Promise<void> succeeds;
    Promise<void> fails;
    owner.watchers.watch(succeeds.future(), &Owner::onDone, &Owner::onErrorWithoutArgument);
    owner.watchers.watch(fails.future(), &Owner::onDone, &Owner::onErrorWithoutArgument);
    succeeds.setResult();
    // The message "broken" is not recorded, because the failure callback chosen here takes no
    // argument; it notes "?" instead.
    fails.setException(RuntimeException("broken", {}, HERE));
    ASSERT_TRUE(processEventsUntil([&] { return owner.callbacks() == 2; }));
    EXPECT_EQ(owner.done, 1);
    EXPECT_EQ(owner.errors, QStringList{"?"});
}

TEST(WatcherBag, failureCarriesTheProducersException)
{
    Owner owner;
    Promise<int> promise;
    std::unique_ptr<Exception> received;
    // The exception is only borrowed during the call, so a clone is kept. The clone preserves the
    // type, which the cast below relies on.
    owner.watchers.watch(
        promise.future(), [](int) {}, [&](const Exception& e) { received.reset(e.clone()); });
    promise.setException(NotFoundException("No such key", {{"key", "k1"}}, HERE));
    ASSERT_TRUE(processEventsUntil([&] { return received != nullptr; }));
    EXPECT_NE(dynamic_cast<NotFoundException*>(received.get()), nullptr);
    EXPECT_EQ(received->message(), "No such key");
}

TEST(WatcherBag, droppedPromiseFailsWithItsAbandonMessage)
{
    Owner owner;
    {
        // Leaving this scope destroys the promise without a result, which ends the future with an
        // exception, so the watcher does not wait for ever.
        Promise<int> promise;
        owner.watchers.watch(promise.future(), &Owner::onNumber, &Owner::onError);
    }
    ASSERT_TRUE(processEventsUntil([&] { return owner.callbacks() > 0; }));
    EXPECT_EQ(owner.errors, QStringList{"The promise was destroyed before it finished."});
}

TEST(WatcherBag, cancelledFutureWithoutExceptionFailsWithCanceled)
{
    Owner owner;
    QFutureInterface<int> interface;
    interface.reportStarted();
    owner.watchers.watch(interface.future(), &Owner::onNumber, &Owner::onError);
    interface.cancel();
    interface.reportFinished();
    ASSERT_TRUE(processEventsUntil([&] { return owner.callbacks() > 0; }));
    EXPECT_EQ(owner.errors, QStringList{"Canceled"});
}

TEST(WatcherBag, timeOutCallsFailureOnceAndTheLaterResultGoesNowhere)
{
    Owner owner;
    Promise<int> promise;
    // The last argument is the time-out, 10 ms, and nothing ends the future before it.
    owner.watchers.watch(promise.future(), &Owner::onNumber, &Owner::onError, 10);
    ASSERT_TRUE(processEventsUntil([&] { return owner.callbacks() > 0; }));
    EXPECT_EQ(owner.errors, QStringList{"Timed out"});
    EXPECT_TRUE(promise.future().isRunning()) << "the timed-out future itself is left alone";
    promise.setResult(1);
    // Long enough for the late result to be delivered if the watch were still active; the count
    // must stay at one.
    processEventsFor(50);
    EXPECT_EQ(owner.callbacks(), 1);
}

// The future ending and the time-out fall together: both signals are queued
// before the watcher is deleted, yet only one callback runs.
TEST(WatcherBag, finishAndTimeOutTogetherGiveExactlyOneCallback)
{
    Owner owner;
    // The event loop does not run inside this loop, so twenty due timers and twenty finishes are
    // waiting together when processEventsFor starts.
    for (int i = 0; i < 20; ++i) {
        Promise<int> promise;
        owner.watchers.watch(promise.future(), &Owner::onNumber, &Owner::onError, 1);
        QThread::msleep(3); // the timer is due...
        promise.setResult(i); // ...and the finish is posted
    }
    processEventsFor(100);
    // Which of the two wins is left open, so only the sum is checked: twenty watches, twenty
    // calls, whatever the split into results and errors.
    EXPECT_EQ(owner.callbacks(), 20) << "results " << owner.results.size() << ", errors " << owner.errors.size();
}

TEST(WatcherBag, finishStopsTheTimer)
{
    Owner owner;
    Promise<int> promise;
    owner.watchers.watch(promise.future(), &Owner::onNumber, &Owner::onError, 30);
    promise.setResult(3);
    ASSERT_TRUE(processEventsUntil([&] { return owner.callbacks() > 0; }));
    // Waits well past the 30 ms, so a timer that was not stopped would add "Timed out" to the
    // errors.
    processEventsFor(80);
    EXPECT_EQ(owner.results, QList<int>{3});
    EXPECT_TRUE(owner.errors.isEmpty());
}

TEST(WatcherBag, destroyedOwnerGetsNoCallback)
{
    auto owner = std::make_unique<Owner>();
    Promise<int> promise;
    // Counted in a local variable, because the owner's own lists are gone by the time the count is
    // read.
    int calls = 0;
    owner->watchers.watch(
        promise.future(), [&](int) { ++calls; }, [&](const Exception&) { ++calls; }, 5);
    // A QPointer becomes null when its object is destroyed, which proves that the bag went
    // together with its owner.
    QPointer<Watcher::BagBase> bag(&owner->watchers);
    owner.reset();
    EXPECT_TRUE(bag.isNull());
    promise.setResult(1);
    // Exceeds the 5 ms time-out, so both the late result and the timer have had their chance to
    // call.
    processEventsFor(30);
    EXPECT_EQ(calls, 0);
}

TEST(WatcherBag, promisesAsCallbacksForwardTheOutcome)
{
    Owner owner;
    Promise<int> source;
    Promise<int> target;
    // The same promise serves as both callbacks: as success it takes over the value, as failure
    // the exception.
    owner.watchers.watch(source.future(), target, target);
    source.setResult(9);
    QFuture<int> result = target.future();
    ASSERT_TRUE(processEventsUntil([&] { return result.isFinished(); }));
    EXPECT_EQ(result.result(), 9);

    Promise<void> failingSource;
    Promise<void> failingTarget;
    owner.watchers.watch(failingSource.future(), failingTarget, failingTarget);
    failingSource.setException(ConfigurationException("Bad port", {}, HERE));
    QFuture<void> failed = failingTarget.future();
    ASSERT_TRUE(processEventsUntil([&] { return failed.isFinished(); }));
    // Waiting rethrows the stored exception, and its type must have survived the forwarding.
    EXPECT_THROW(failed.waitForFinished(), ConfigurationException);
}

TEST(WatcherBag, runtimeExceptionCallbackGetsOtherFamilyMembersAsRuntimeExceptions)
{
    Owner owner;
    QStringList received;
    // The callback accepts only a RuntimeException, yet failures of the two other types must still
    // reach it with their messages kept.
    const auto callback = [&](const RuntimeException& e) { received << e.message(); };
    owner.watchers.watch(failure<int>(NotFoundException("Missing", {}, HERE)), [](int) {}, callback);
    owner.watchers.watch(failure<int>(ConfigurationException("Bad port", {}, HERE)), [](int) {}, callback);
    ASSERT_TRUE(processEventsUntil([&] { return received.size() == 2; }));
    // Sorted because the two failures may arrive in either order.
    received.sort();
    EXPECT_EQ(received, (QStringList{"Bad port", "Missing"}));
}

TEST(WatcherBag, foreignExceptionOfTheFutureBecomesARuntimeException)
{
    Owner owner;
    QFuture<int> future = QtConcurrent::run([]() -> int { throw std::runtime_error("foreign"); });
    std::unique_ptr<Exception> received;
    owner.watchers.watch(
        future, [](int) {}, [&](const Exception& e) { received.reset(e.clone()); });
    ASSERT_TRUE(processEventsUntil([&] { return received != nullptr; }));
    // The callback must receive a member of the program's own exception family, although the
    // producer threw a standard one.
    EXPECT_NE(dynamic_cast<RuntimeException*>(received.get()), nullptr);
}

TEST(WatcherBag, exceptionsFromCallbacksDoNotEscape)
{
    TestSupport::LogCapture capture;
    Owner owner;
    QStringList failures;
    // A failure handler that throws has nobody left to report to, so its exception is logged and
    // must not reach the event loop.
    owner.watchers.watch(
        failure<int>(QString("first")), [](int) {},
        [](const Exception&) { throw RuntimeException("handler broke", {}, HERE); });
    // The same with an exception from outside the family, which has to be caught and logged too.
    owner.watchers.watch(
        failure<int>(QString("second")), [](int) {}, [](const Exception&) { throw std::logic_error("odd"); });
    Promise<int> promise;
    // An exception from a success callback is handed to the failure callback of the same watch,
    // with the text of what() as its message.
    owner.watchers.watch(
        promise.future(), [](int) { throw std::out_of_range("index 7"); },
        [&](const Exception& e) { failures << e.message(); });
    promise.setResult(1);
    // Three callbacks throw but only two errors are logged: "index 7" goes to its failure handler,
    // which returns normally.
    ASSERT_TRUE(processEventsUntil([&] { return capture.count(Severity::Error) == 2 && failures.size() == 1; }));
    EXPECT_EQ(failures, QStringList{"index 7"});
    const QStringList lines = capture.fullMessages();
    EXPECT_EQ(lines.filter("Failure handler has thrown an exception: ").size(), 2) << lines.join("\n").toStdString();
    EXPECT_EQ(lines.filter("e.message() = \"handler broke\"").size(), 1) << lines.join("\n").toStdString();
    EXPECT_EQ(lines.filter("e.message() = \"odd\"").size(), 1) << lines.join("\n").toStdString();
}

} // namespace

} // namespace WatcherTestLocal
