/*
 * Checks how Watcher::Set reports the end of a watched future to the success or failure callback
 * given with it. Callbacks for ended futures come from the event loop, so a test ends its futures,
 * runs the loop through processEventsUntil and then compares what the callbacks recorded, often in
 * an Outcomes. Destroying the set is the other way a watch ends: callbacks still waiting are
 * failed with "Disconnected" straight from the destructor. Later tests cover a callback that
 * destroys the set and the reuse of watcher objects for one future after another.
 */
#include "Wemba/Logging/NotFoundException.h"
#include "Wemba/Util/Promise.h"
#include "Wemba/Util/WatcherSet.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFutureInterface>
#include <QSet>
#include <QtConcurrent/QtConcurrentRun>

#include <stdexcept>

namespace WatcherSetTestLocal {

namespace {

// Runs the event loop in slices of at most 5 ms until the condition holds, and gives up after 10 s
// so that a lost callback fails the test and does not hang it. The condition is evaluated once
// more at the end, so one that came true in the last slice still counts.
template <typename Condition>
bool processEventsUntil(Condition condition)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition() && timer.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    return condition();
}

// Records what the callbacks report. The closures capture this, so the object must stay where it
// is for as long as a set may call them. errors and notFound grow together: entry i of notFound
// tells whether error i arrived with its NotFoundException type intact.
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
    // Results and errors are counted together, so the wait does not depend on which of the two
    // futures is heard first.
    ASSERT_TRUE(processEventsUntil([&] { return outcomes.results.size() + outcomes.errors.size() == 2; }));
    EXPECT_EQ(outcomes.results, QList<QByteArray>{"data"});
    EXPECT_EQ(outcomes.errors, QStringList{"No such block"});
    EXPECT_EQ(outcomes.notFound, QList<bool>{true});
}

TEST(WatcherSet, destructionFailsEveryPendingCallbackWithDisconnected)
{
    // Declared outside the inner scope because the set's destructor calls the failure callbacks,
    // which write into this object.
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
        // The first future is delivered while the set still lives, which leaves exactly two
        // callbacks for the destructor to fail.
        ASSERT_TRUE(processEventsUntil([&] { return outcomes.results.size() == 1; }));
    }
    // No event loop has run since the scope ended, so both failures must have been called during
    // the destruction itself.
    EXPECT_EQ(outcomes.errors, (QStringList{"Disconnected", "Disconnected"}));
    // A result that comes after the set is gone must find no callback to call.
    pending1.setResult("late");
    QCoreApplication::processEvents();
    EXPECT_EQ(outcomes.results.size(), 1);
}

TEST(WatcherSet, foreignExceptionBecomesARuntimeExceptionWithAnEmptyMessage)
{
    Watcher::Set<int, QByteArray> set;
    Outcomes outcomes;
    // std::runtime_error is not a QException, so Qt does not carry it across as its own type and
    // the text "foreign" is not passed on. The failure callback must still be called.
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
    // A bare QFutureInterface can be cancelled without an exception being stored, which is the
    // case wanted here.
    QFutureInterface<void> interface;
    interface.reportStarted();
    set.watch("k", interface.future(), [&] { ++done; }, [&](const Exception& e) { errors << e.message(); });
    interface.cancel();
    // cancel() alone does not finish a future; the watcher hears of the end through this call.
    interface.reportFinished();
    ASSERT_TRUE(processEventsUntil([&] { return !errors.isEmpty(); }));
    EXPECT_EQ(errors, QStringList{"Canceled"});
    EXPECT_EQ(done, 0);
}

TEST(WatcherSet, callbackMayDestroyTheSet)
{
    // Held by a pointer so that a callback can delete the set while the set is calling it.
    auto set = std::make_unique<Watcher::Set<int, QByteArray>>();
    Outcomes outcomes;
    Promise<QByteArray> first;
    Promise<QByteArray> second;
    // After this callback returns, the code that called it may no longer touch the set. The
    // failure for the second future is called from within this reset().
    set->watch(1, first.future(), [&](QByteArray) { set.reset(); }, outcomes.failure());
    set->watch(2, second.future(), outcomes.success(), outcomes.failure());
    first.setResult("bye");
    ASSERT_TRUE(processEventsUntil([&] { return set == nullptr; }));
    // One entry and not two: the first watch has already had its success call and must not be
    // failed as well, although the set dies in the middle of that call.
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
        // One more pass gives a wrongly repeated delivery the chance to show up.
        QCoreApplication::processEvents();
        EXPECT_EQ(outcomes.results.size() + outcomes.errors.size(), 3) << "each callback runs once";

        // This future ended long ago, but no event loop runs between this call and the end of the
        // scope, so the destructor gets to the callback first and the value "ready" is not
        // delivered a second time.
        set.watch(4, ok.future(), outcomes.success(), outcomes.failure());
    }
    EXPECT_EQ(outcomes.errors, (QStringList{"No such block", "Canceled", "Disconnected"}));
    QCoreApplication::processEvents();
    EXPECT_EQ(outcomes.results, QList<QByteArray>{"ready"}) << "a destroyed set delivers nothing more";
}

// Rounds of pending futures, more at once than the set keeps watchers for,
// each round ending in results, failures and cancellations: every future
// reaches its own callbacks once, and a watcher that served a finished or
// cancelled future never calls the callbacks of the one it watches next
// before that one ends. Keys repeat among the futures running at once, and
// the futures of a round are cancelled again once they have been heard.
TEST(WatcherSet, WatchersServingOneFutureAfterAnotherReportEachOnceToItsOwnCallbacks)
{
    Watcher::Set<int, QByteArray> set;
    QStringList heard;
    // Twice the spare count plus three, so that when a round ends more watchers come free than the
    // set keeps, and both reuse and disposal take place.
    const int perRound = 2 * int(Watcher::Set<int, QByteArray>::spareWatchers) + 3;
    std::vector<QFutureInterface<QByteArray>> previous;
    for (int round = 0; round < 3; ++round) {
        std::vector<QFutureInterface<QByteArray>> pending(static_cast<std::size_t>(perRound));
        for (int i = 0; i < perRound; ++i) {
            QFutureInterface<QByteArray>& future = pending[static_cast<std::size_t>(i)];
            future.reportStarted();
            // The name ties each message to its callback: future 3 of round 2 is expected as
            // "2.3=203", so a value delivered to the wrong callback is noticed.
            const QString name = QStringLiteral("%1.%2").arg(round).arg(i);
            set.watch(
                i % 4, future.future(), [&heard, name](QByteArray value) { heard << name + "=" + value; },
                [&heard, name](const Exception& e) { heard << name + "!" + e.message(); });
        }
        // Late cancellations of futures heard already reach nobody.
        for (QFutureInterface<QByteArray>& old : previous)
            old.cancel();
        // Gives notices from the old futures a chance to reach watchers that now serve new ones.
        QCoreApplication::processEvents();
        EXPECT_EQ(heard.size(), round * perRound) << "nothing is heard before its future ends";
        QStringList expected;
        for (int i = 0; i < perRound; ++i) {
            QFutureInterface<QByteArray>& future = pending[static_cast<std::size_t>(i)];
            const QString name = QStringLiteral("%1.%2").arg(round).arg(i);
            // The three endings alternate, so watchers that become free have been through results,
            // exceptions and cancellations alike.
            if (i % 3 == 0) {
                const QByteArray value = QByteArray::number(round * 100 + i);
                future.reportFinished(&value);
                expected << name + "=" + value;
            } else if (i % 3 == 1) {
                future.reportException(NotFoundException("gone " + name, {}, HERE));
                // reportException() stores the exception but does not finish the future, so this
                // call is needed too.
                future.reportFinished();
                expected << name + "!gone " + name;
            } else {
                future.cancel();
                future.reportFinished();
                expected << name + "!Canceled";
            }
        }
        // The comparison is >= and not ==, so surplus deliveries also end the wait and are then
        // caught by the size check.
        ASSERT_TRUE(processEventsUntil([&] { return heard.size() >= (round + 1) * perRound; }));
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents();
        const QStringList got = heard.mid(round * perRound);
        // Compared as sets because the order of delivery is not part of the rule. A set hides
        // duplicates, which is why the size is checked separately.
        EXPECT_EQ(QSet<QString>(got.begin(), got.end()), QSet<QString>(expected.begin(), expected.end()));
        EXPECT_EQ(got.size(), perRound) << "each once";
        // Copies of a QFutureInterface share one state, so cancelling these copies in the next
        // round acts on the very futures that were watched.
        previous = pending;
    }
}

// Futures watched one after another share one watcher object instead of
// making one each; and a callback may destroy the set while reused watchers
// wait, which fails them with "Disconnected" and delivers nothing later.
TEST(WatcherSet, FuturesWatchedOneAfterAnotherShareAWatcherAndACallbackMayEndTheSet)
{
    auto set = std::make_unique<Watcher::Set<int, QByteArray>>();
    QSet<QFutureWatcherBase*> watchers;
    QList<QByteArray> results;
    for (int i = 0; i < 20; ++i) {
        Promise<QByteArray> promise;
        set->watch(
            i, promise.future(), [&results](QByteArray value) { results << value; }, [](const Exception&) {});
        // The watchers are direct children of the set. They are collected while the future is
        // still pending, and each is known by its address.
        for (QFutureWatcherBase* watcher : set->findChildren<QFutureWatcherBase*>(QString(), Qt::FindDirectChildrenOnly))
            watchers.insert(watcher);
        promise.setResult(QByteArray::number(i));
        // Waiting for the delivery before the next watch() is what frees the watcher for reuse;
        // without it several futures would be pending at once.
        ASSERT_TRUE(processEventsUntil([&] { return results.size() == i + 1; }));
    }
    EXPECT_EQ(results.last(), "19");
    EXPECT_EQ(watchers.size(), 1);

    Outcomes outcomes;
    Promise<QByteArray> first;
    Promise<QByteArray> second;
    Promise<QByteArray> third;
    // The set is destroyed by the first result while two other futures are pending, one of them
    // under the same key 1.
    set->watch(1, first.future(), [&](QByteArray) { set.reset(); }, outcomes.failure());
    set->watch(1, second.future(), outcomes.success(), outcomes.failure());
    set->watch(2, third.future(), outcomes.success(), outcomes.failure());
    first.setResult("bye");
    ASSERT_TRUE(processEventsUntil([&] { return set == nullptr; }));
    // Two entries, for the second and third futures; the first had its success call and gets no
    // failure.
    EXPECT_EQ(outcomes.errors, (QStringList{"Disconnected", "Disconnected"}));
    second.setResult("late");
    third.setResult("late");
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
    EXPECT_TRUE(outcomes.results.isEmpty());
    EXPECT_EQ(outcomes.errors.size(), 2);
}

} // namespace

} // namespace WatcherSetTestLocal
