#include "Wemba/Logging/NotFoundException.h"
#include "Wemba/Util/Promise.h"
#include "Wemba/Util/WatcherSet.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFutureInterface>
#include <QtConcurrent/QtConcurrentRun>

#include <stdexcept>

namespace WatcherSetTestLocal {

namespace {

template <typename Condition>
bool processEventsUntil(Condition condition)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition() && timer.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    return condition();
}

struct Outcomes {
    QList<QByteArray> results;
    QStringList errors;
    QList<bool> notFound;

    Watcher::Set<int, QByteArray>::Success success()
    {
        return [this](QByteArray value) { results << value; };
    }
    Watcher::Set<int, QByteArray>::Failure failure()
    {
        return [this](const Exception& e) {
            errors << e.message();
            notFound << (dynamic_cast<const NotFoundException*>(&e) != nullptr);
        };
    }
};

TEST(WatcherSet, callsSuccessOrFailureOncePerFuture)
{
    Watcher::Set<int, QByteArray> set;
    Outcomes outcomes;
    Promise<QByteArray> ok;
    Promise<QByteArray> missing;
    set.watch(1, ok.future(), outcomes.success(), outcomes.failure());
    set.watch(2, missing.future(), outcomes.success(), outcomes.failure());
    ok.setResult("data");
    missing.setException(NotFoundException("No such block", {}, HERE));
    ASSERT_TRUE(processEventsUntil([&] { return outcomes.results.size() + outcomes.errors.size() == 2; }));
    EXPECT_EQ(outcomes.results, QList<QByteArray>{"data"});
    EXPECT_EQ(outcomes.errors, QStringList{"No such block"});
    EXPECT_EQ(outcomes.notFound, QList<bool>{true});
}

TEST(WatcherSet, destructionFailsEveryPendingCallbackWithDisconnected)
{
    Outcomes outcomes;
    Promise<QByteArray> answered;
    Promise<QByteArray> pending1;
    Promise<QByteArray> pending2;
    {
        Watcher::Set<int, QByteArray> set;
        set.watch(1, answered.future(), outcomes.success(), outcomes.failure());
        set.watch(2, pending1.future(), outcomes.success(), outcomes.failure());
        set.watch(3, pending2.future(), outcomes.success(), outcomes.failure());
        answered.setResult("x");
        ASSERT_TRUE(processEventsUntil([&] { return outcomes.results.size() == 1; }));
    }
    EXPECT_EQ(outcomes.errors, (QStringList{"Disconnected", "Disconnected"}));
    pending1.setResult("late");
    QCoreApplication::processEvents();
    EXPECT_EQ(outcomes.results.size(), 1);
}

TEST(WatcherSet, foreignExceptionBecomesARuntimeExceptionWithAnEmptyMessage)
{
    Watcher::Set<int, QByteArray> set;
    Outcomes outcomes;
    set.watch(1, QtConcurrent::run([]() -> QByteArray { throw std::runtime_error("foreign"); }), outcomes.success(),
              outcomes.failure());
    ASSERT_TRUE(processEventsUntil([&] { return outcomes.errors.size() == 1; }));
    EXPECT_EQ(outcomes.errors, QStringList{QString()});
}

TEST(WatcherSet, cancelledWithoutExceptionFailsWithCanceled)
{
    Watcher::Set<QString, void> set;
    QStringList errors;
    int done = 0;
    QFutureInterface<void> interface;
    interface.reportStarted();
    set.watch("k", interface.future(), [&] { ++done; }, [&](const Exception& e) { errors << e.message(); });
    interface.cancel();
    interface.reportFinished();
    ASSERT_TRUE(processEventsUntil([&] { return !errors.isEmpty(); }));
    EXPECT_EQ(errors, QStringList{"Canceled"});
    EXPECT_EQ(done, 0);
}

TEST(WatcherSet, callbackMayDestroyTheSet)
{
    auto set = std::make_unique<Watcher::Set<int, QByteArray>>();
    Outcomes outcomes;
    Promise<QByteArray> first;
    Promise<QByteArray> second;
    set->watch(1, first.future(), [&](QByteArray) { set.reset(); }, outcomes.failure());
    set->watch(2, second.future(), outcomes.success(), outcomes.failure());
    first.setResult("bye");
    ASSERT_TRUE(processEventsUntil([&] { return set == nullptr; }));
    EXPECT_EQ(outcomes.errors, QStringList{"Disconnected"});
}

// Futures that have finished before they are watched: their callbacks still
// run from the event loop, never inside watch(), each once; a set destroyed
// before that fails them with "Disconnected".
TEST(WatcherSet, FinishedFuturesAreDeliveredLaterAndFailedOnDestruction)
{
    Outcomes outcomes;
    Promise<QByteArray> ok;
    Promise<QByteArray> missing;
    ok.setResult("ready");
    missing.setException(NotFoundException("No such block", {}, HERE));
    QFutureInterface<QByteArray> cancelled;
    cancelled.reportStarted();
    cancelled.cancel();
    cancelled.reportFinished();
    {
        Watcher::Set<int, QByteArray> set;
        set.watch(1, ok.future(), outcomes.success(), outcomes.failure());
        set.watch(2, missing.future(), outcomes.success(), outcomes.failure());
        set.watch(3, cancelled.future(), outcomes.success(), outcomes.failure());
        EXPECT_TRUE(outcomes.results.isEmpty() && outcomes.errors.isEmpty()) << "nothing runs inside watch()";
        ASSERT_TRUE(processEventsUntil([&] { return outcomes.results.size() + outcomes.errors.size() == 3; }));
        EXPECT_EQ(outcomes.results, QList<QByteArray>{"ready"});
        EXPECT_EQ(outcomes.errors, (QStringList{"No such block", "Canceled"}));
        QCoreApplication::processEvents();
        EXPECT_EQ(outcomes.results.size() + outcomes.errors.size(), 3) << "each callback runs once";

        set.watch(4, ok.future(), outcomes.success(), outcomes.failure());
    }
    EXPECT_EQ(outcomes.errors, (QStringList{"No such block", "Canceled", "Disconnected"}));
    QCoreApplication::processEvents();
    EXPECT_EQ(outcomes.results, QList<QByteArray>{"ready"}) << "a destroyed set delivers nothing more";
}

} // namespace

} // namespace WatcherSetTestLocal
