/*
 * Exercises the event log through its two categories and its eventAdded signal. A helper builds
 * one-frame events, the add calls receive them with a category, and lambdas connected to the
 * signal record what arrives. Delivery depends on the thread that adds the event.
 */
#include "Pylvan/PylvanEventLog.h"

#include "Wemba/Logging/EventLog/Event.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>

namespace PylvanEventLogTestLocal {

namespace {

EventLog::Event someEvent(const QString& text)
{
    EventLog::Event event;
    event.insertFrame(EventLog::Frame(text, {}, HERE));
    return event;
}

} // namespace

TEST(PylvanEventLog, CategoriesCarryTheirNames)
{
    PylvanEventLog log(nullptr);
    EXPECT_EQ(log.networkingCategory(), EventLog::Category("Pylvan::Networking"));
    EXPECT_EQ(log.syncingCategory(), EventLog::Category("Pylvan::Synchronization"));
}

TEST(PylvanEventLog, EveryAddedEventIsAnnouncedAlsoWhenAlreadyStored)
{
    PylvanEventLog log(nullptr);
    QList<QPair<QDateTime, EventLog::Event>> announced;
    QObject::connect(&log, &PylvanEventLog::eventAdded, &log, [&announced](QDateTime timestamp, EventLog::Event event) {
        announced.append({timestamp, event});
    });
    // Built once and added twice, so the second add passes an event equal to the first; two
    // announcements show that repeats are not swallowed.
    const EventLog::Event event = someEvent("first");
    log.addWarning(event, log.networkingCategory());
    log.addWarning(event, log.networkingCategory());
    // Asserted, not expected: the indexing below needs both entries.
    ASSERT_EQ(announced.size(), 2);
    EXPECT_EQ(announced[0].second.category(), std::optional<EventLog::Category>(log.networkingCategory()));
    EXPECT_EQ(announced[0].second.severity(), EventLog::Severity::Warning);
    ASSERT_FALSE(announced[0].second.frames().isEmpty());
    EXPECT_EQ(announced[0].second.frames().at(0).description(), QStringLiteral("first"));
    EXPECT_EQ(announced[0].first, announced[0].second.timestamp());
    EXPECT_EQ(announced[1].second, announced[0].second);
}

TEST(PylvanEventLog, EventFromAWorkerThreadIsEmittedOnThatThreadAndQueuedToReceivers)
{
    PylvanEventLog log(nullptr);
    QThread* emittingThread = nullptr;
    // Qt::DirectConnection runs the lambda in the emitting thread; the default would queue it to
    // the log's own thread and record that one instead.
    QObject::connect(&log, &PylvanEventLog::eventAdded, &log,
                     [&emittingThread](QDateTime, EventLog::Event) { emittingThread = QThread::currentThread(); },
                     Qt::DirectConnection);
    QObject receiver;
    int received = 0;
    QObject::connect(&log, &PylvanEventLog::eventAdded, &receiver, [&received](QDateTime, EventLog::Event) { ++received; });

    std::unique_ptr<QThread> worker(QThread::create([&log] { log.addError(someEvent("from worker"), log.syncingCategory()); }));
    worker->start();
    // Joins the worker without running this thread's event loop, so the queued call is still
    // pending and received stays 0 until processEvents.
    worker->wait();
    EXPECT_EQ(emittingThread, worker.get());
    EXPECT_EQ(received, 0);
    QCoreApplication::processEvents();
    EXPECT_EQ(received, 1);
}

} // namespace PylvanEventLogTestLocal
