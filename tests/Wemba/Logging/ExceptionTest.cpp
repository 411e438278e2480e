/*
 * Tests the exception classes whose content is an event-log event. withFrame() returns a new
 * exception with one more frame in front, and what() lists the descriptions from the newest frame
 * to the oldest behind the newest location. clone() and raise() must keep the concrete class,
 * because that is how an exception passes through a QFuture to another thread. The last tests
 * cover copying and building from an existing event.
 */
#include "Wemba/Logging/ConfigurationException.h"
#include "Wemba/Logging/NotFoundException.h"
#include "Wemba/Logging/RuntimeException.h"

#include <gtest/gtest.h>

#include <QFutureInterface>

#include <memory>
#include <thread>
#include <type_traits>

namespace ExceptionTestLocal {

namespace {
// Path, function and line all differ between the three, so a mixed-up frame shows in the text.
// what() prints path and line but not the function name.
const EventLog::SourceCodeLocation f1("f1", "one", 100);
const EventLog::SourceCodeLocation f2("f2", "two", 20);
const EventLog::SourceCodeLocation f3("f3", "three", 7);
} // namespace

TEST(ExceptionTest, WhatShowsOutermostLocationAndEveryDescription)
{
    const RuntimeException a("A", {}, f1);
    EXPECT_STREQ(a.what(), "f1:100: A");
    EXPECT_EQ(a.message(), "A");

    const RuntimeException b = a.withFrame("B", {{"k", "v"}}, f2);
    // Only the newest location appears, f2:20, while both descriptions do. message() gives the
    // newest description alone.
    EXPECT_STREQ(b.what(), "f2:20: B: A");
    EXPECT_EQ(b.message(), "B");
    // The original is unchanged.
    EXPECT_STREQ(a.what(), "f1:100: A");
    EXPECT_EQ(a.event().frames().size(), 1);

    const RuntimeException c = b.withFrame("C", {}, f3);
    // Frames are ordered from newest to oldest, so the original "A" ends up last.
    const QList<EventLog::Frame> frames = c.event().frames();
    ASSERT_EQ(frames.size(), 3);
    EXPECT_EQ(frames[0].description(), "C");
    EXPECT_EQ(frames[1].description(), "B");
    EXPECT_EQ(frames[1].parameters().at("k"), "v");
    EXPECT_EQ(frames[2].description(), "A");
    EXPECT_EQ(c.message(), "C");
    EXPECT_STREQ(c.what(), "f3:7: C: B: A");
}

TEST(ExceptionTest, UnknownLocation)
{
    const RuntimeException e("Lost", {}, EventLog::SourceCodeLocation::unknown());
    EXPECT_EQ(QByteArray(e.what()), "< unknown sourcecode location >: Lost");
}

TEST(ExceptionTest, HereGivesFileFunctionAndLine)
{
    // The + 1 refers to the line right below, where HERE is expanded. Nothing may be inserted
    // between the two.
    const int line = __LINE__ + 1;
    const RuntimeException e("x", {}, HERE);
    const EventLog::SourceCodeLocation location = e.event().frames().first().location();
    EXPECT_TRUE(location.sourcePath().endsWith("ExceptionTest.cpp")) << location.sourcePath().toStdString();
    EXPECT_FALSE(location.sourcePath().startsWith('/')) << "paths are relative to the source root";
    // GoogleTest turns the body of a test into a member function of this name.
    EXPECT_EQ(location.function(), "TestBody");
    EXPECT_EQ(location.lineNumber(), static_cast<unsigned>(line));
}

TEST(ExceptionTest, CloneAndRaiseKeepTheClass)
{
    const NotFoundException notFound("missing", {}, f1);
    // Cloning through the base shows that clone() is virtual; a copy made as the base type would
    // lose the derived class. The caller owns the clone.
    const Exception& base = notFound;
    std::unique_ptr<Exception> clone(base.clone());
    try {
        clone->raise();
        FAIL() << "raise() returned";
    } catch (const NotFoundException& e) {
        EXPECT_STREQ(e.what(), "f1:100: missing");
    }

    const RuntimeException runtime("r", {}, f1);
    std::unique_ptr<Exception> runtimeClone(static_cast<const Exception&>(runtime).clone());
    EXPECT_THROW(runtimeClone->raise(), RuntimeException);
    std::unique_ptr<Exception> notFoundClone(base.clone());
    // EXPECT_THROW also accepts derived classes, so this shows that a NotFoundException can be
    // handled as a RuntimeException.
    EXPECT_THROW(notFoundClone->raise(), RuntimeException);
}

TEST(ExceptionTest, CrossesAFuture)
{
    // Reported on another thread, as a future's worker does: the future keeps a
    // clone and raises it in the waiting thread.
    QFutureInterface<void> promise;
    promise.reportStarted();
    // The worker uses promise by reference, so it has to be joined before promise goes out of
    // scope.
    std::thread worker([&promise] {
        try {
            throw NotFoundException("not there", {}, f2);
        } catch (const QException& e) {
            // Only the QException base is known here, so the future depends on the virtual clone()
            // to keep the real class.
            promise.reportException(e);
        }
        // Has to run after a reported exception as well, otherwise the future would count as
        // running and waitForFinished() would block.
        promise.reportFinished();
    });
    worker.join();
    QFuture<void> future = promise.future();
    try {
        // The worker has already been joined, so this does not wait; it raises the stored
        // exception.
        future.waitForFinished();
        FAIL() << "no exception";
    } catch (const RuntimeException& e) {
        EXPECT_EQ(e.message(), "not there");
        // The handler catches the base class, so the cast is what proves that the derived class
        // survived.
        EXPECT_NE(dynamic_cast<const NotFoundException*>(&e), nullptr);
    }
}

TEST(ExceptionTest, WithFrameKeepsTheClass)
{
    const ConfigurationException configuration("bad", {}, f1);
    auto wrapped = configuration.withFrame("context", {}, f2);
    // Checked at compile time: withFrame() on this class returns the class itself, not its base.
    static_assert(std::is_same_v<decltype(wrapped), ConfigurationException>);
    EXPECT_THROW(wrapped.raise(), ConfigurationException);
    EXPECT_STREQ(wrapped.what(), "f2:20: context: bad");

    const RuntimeException runtime("bad", {}, f1);
    static_assert(std::is_same_v<decltype(runtime.withFrame("c", {}, f2)), RuntimeException>);
    // On a NotFoundException the inherited withFrame gives a RuntimeException.
    const NotFoundException notFound("gone", {}, f1);
    EXPECT_THROW(notFound.withFrame("c", {}, f2).raise(), RuntimeException);
}

TEST(ExceptionTest, CopyCarriesTheWhatText)
{
    const RuntimeException e("A", {}, f1);
    const char* text = e.what();
    const RuntimeException copy(e);
    EXPECT_STREQ(copy.what(), text);
    // Compared with the literal too, since the check above would also pass if both texts were
    // wrong in the same way.
    EXPECT_STREQ(copy.what(), "f1:100: A");
}

TEST(ExceptionTest, BuiltFromAnEventKeepsItsMembers)
{
    // Every member gets a value other than its default, so one that is dropped on the way shows
    // up.
    EventLog::Event event;
    event.insertFrame(EventLog::Frame("first", {}, f1));
    event.setTimestamp(QDateTime(QDate(2020, 5, 6), QTime(7, 8, 9, 10), Qt::UTC));
    event.setSeverity(EventLog::Severity::Critical);
    event.setCategory(EventLog::Category("Cat"));
    const RuntimeException e(event);
    EXPECT_EQ(e.event(), event);
    EXPECT_EQ(e.event().timestamp(), event.timestamp());
    EXPECT_EQ(e.event().severity(), EventLog::Severity::Critical);
    ASSERT_TRUE(e.event().category().has_value());
    EXPECT_EQ(e.event().category()->toString(), "Cat");

    const RuntimeException fresh("m", {}, f1);
    // An exception built from a message leaves severity and category unset; Log sets them when the
    // event is added.
    EXPECT_EQ(fresh.event().severity(), EventLog::Severity::Undefined);
    EXPECT_FALSE(fresh.event().category().has_value());
    EXPECT_EQ(fresh.event().timestamp().timeSpec(), Qt::UTC);
}

} // namespace ExceptionTestLocal
