/*
 * Tests two sources of realm time: the system clock with its event-loop timers, and a manual clock
 * that a test advances itself. The system timer tests need the event loop to run, so they pump it
 * until a condition holds and count timeouts through lambdas connected to the timer. The manual
 * clock test pumps nothing: timeouts arrive inside advance(), and each one records the time the
 * clock shows at that moment.
 */
#include "Pylvan/Realm/Clock.h"
#include "Pylvan/Realm/SystemTimer.h"
#include "Pylvan/Realm/Timer.h"

#include "Support/ManualRealmClock.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <memory>

namespace ClockTestLocal {

namespace {

// Runs the event loop until the condition holds or a generous guard ends
// the wait (the guard only keeps a broken timer from hanging the test).
bool runUntil(const std::function<bool()>& condition)
{
    QTimer guard;
    guard.setSingleShot(true);
    guard.start(20000);
    // An expired guard turns inactive and ends the loop. The condition is then evaluated once
    // more, so a timeout returns false unless the last pass fulfilled it.
    while (!condition() && guard.isActive())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    return condition();
}

} // namespace

TEST(RealmClock, SystemClockGivesUtcNowAndRunningTimers)
{
    Realm::Clock& clock = Realm::Clock::system();
    EXPECT_EQ(&clock, &Realm::Clock::system());
    const QDateTime before = QDateTime::currentDateTimeUtc();
    const QDateTime now = clock.now();
    EXPECT_EQ(now.timeSpec(), Qt::UTC);
    EXPECT_GE(now, before);
    EXPECT_EQ(clock.localNow().timeSpec(), Qt::LocalTime);

    QObject owner;
    // The timer is a child of the stack-allocated owner, which deletes it at the end of the test.
    Realm::Timer* timer = clock.makeTimer(&owner);
    EXPECT_EQ(timer->parent(), &owner);
    EXPECT_TRUE(timer->isSingleShot());
    EXPECT_FALSE(timer->isActive());
    int fired = 0;
    QObject::connect(timer, &Realm::Timer::timeout, [&] { ++fired; });
    timer->start(1);
    EXPECT_TRUE(timer->isActive());
    ASSERT_TRUE(runUntil([&] { return fired == 1; }));
    EXPECT_FALSE(timer->isActive());
}

// An interval longer than one step is run as several steps and fires once,
// at its end; the steps here are 3 ms so that the test sees the chaining.
TEST(RealmClock, SystemTimerChainsStepsAndFiresOnce)
{
    Realm::SystemTimer timer(nullptr, 3);
    int fired = 0;
    QObject::connect(&timer, &Realm::Timer::timeout, [&] { ++fired; });
    // Taken before start(), so the measured span cannot be shorter than the timer's own wait. A
    // steady clock also ignores changes to the wall time.
    const auto start = std::chrono::steady_clock::now();
    timer.start(20);
    ASSERT_TRUE(runUntil([&] { return fired > 0; }));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20)); // never early
    EXPECT_FALSE(timer.isActive());
    // The interval reported is the whole one requested, not the length of a 3 ms step.
    EXPECT_EQ(timer.interval(), 20);
    // Nothing more comes.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 30);
    EXPECT_EQ(fired, 1);
}

TEST(RealmClock, SystemTimerRepeatsUntilStoppedAndTakesIntervalsBeyondQTimer)
{
    Realm::SystemTimer repeating;
    repeating.setSingleShot(false);
    int fired = 0;
    QObject::connect(&repeating, &Realm::Timer::timeout, [&] {
        // Stopping inside the handler must prevent any rearming, so the count stays at exactly 3.
        if (++fired == 3)
            repeating.stop();
    });
    repeating.start(2);
    ASSERT_TRUE(runUntil([&] { return !repeating.isActive(); }));
    EXPECT_EQ(fired, 3);

    // Forty days do not fit a QTimer's int; the timer takes them and waits.
    Realm::SystemTimer longTimer;
    bool longFired = false;
    QObject::connect(&longTimer, &Realm::Timer::timeout, [&] { longFired = true; });
    // The qint64 operand keeps the product in 64 bits: 3,456,000,000 ms exceeds the int maximum of
    // 2,147,483,647.
    const qint64 fortyDays = qint64(40) * 24 * 3600 * 1000;
    longTimer.start(fortyDays);
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    EXPECT_TRUE(longTimer.isActive());
    EXPECT_FALSE(longFired);
    EXPECT_EQ(longTimer.interval(), fortyDays);
    longTimer.stop();
    EXPECT_FALSE(longTimer.isActive());

    // A negative interval counts as 0.
    Realm::SystemTimer now;
    bool nowFired = false;
    QObject::connect(&now, &Realm::Timer::timeout, [&] { nowFired = true; });
    now.start(-5);
    EXPECT_EQ(now.interval(), 0);
    ASSERT_TRUE(runUntil([&] { return nowFired; }));
}

TEST(RealmClock, ManualClockFiresTimersInDeadlineOrder)
{
    ManualRealmClock clock;
    const QDateTime start = clock.now();
    QObject owner;
    QStringList fired;
    Realm::Timer* late = clock.makeTimer(&owner);
    Realm::Timer* early = clock.makeTimer(&owner);
    Realm::Timer* repeating = clock.makeTimer(&owner);
    repeating->setSingleShot(false);
    QObject::connect(late, &Realm::Timer::timeout, [&] { fired << "late@" + QString::number(start.msecsTo(clock.now())); });
    QObject::connect(early, &Realm::Timer::timeout, [&] { fired << "early@" + QString::number(start.msecsTo(clock.now())); });
    QObject::connect(repeating, &Realm::Timer::timeout,
                     [&] { fired << "repeat@" + QString::number(start.msecsTo(clock.now())); });
    const qint64 sixtyDays = qint64(60) * 24 * 3600 * 1000;
    late->start(sixtyDays);
    early->start(1000);
    repeating->start(400);

    // The repeating timer is due at 400, 800 and 1200, the early one at 1000, so 999 ms yields
    // just two entries.
    clock.advance(999);
    EXPECT_EQ(fired, (QStringList{"repeat@400", "repeat@800"}));
    // Reaching a deadline exactly is enough to fire.
    clock.advance(1);
    EXPECT_EQ(fired.last(), "early@1000");
    EXPECT_FALSE(early->isActive());
    // Left running, it would add an entry every 400 ms across the sixty days.
    repeating->stop();
    clock.advance(sixtyDays);
    // The clock ends at sixtyDays + 1000, yet the entry shows sixtyDays: a handler sees its own
    // deadline, not the end of the advance.
    EXPECT_EQ(fired.last(), "late@" + QString::number(sixtyDays));
    EXPECT_EQ(fired.size(), 4);
    EXPECT_EQ(start.msecsTo(clock.now()), sixtyDays + 1000);
}

} // namespace ClockTestLocal
