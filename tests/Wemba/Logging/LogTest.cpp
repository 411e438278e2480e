/*
 * Checks what the log macros, the invariant and assertion macros and the sink functions produce.
 * In-process tests hold a LogCapture while they log and then read its events back in order. A test
 * that needs its process to abort or exit starts a TEST_CHILD body by name through runChild and
 * judges it from outside, by signal, exit code and stderr. The last tests put logging under load
 * from several threads, first while captures come and go, then while a process shuts down.
 */
#include "Wemba/Logging/Log.h"

#include "Support/ChildProcess.h"
#include "Support/LogCapture.h"

#include <gtest/gtest.h>

#include <QThread>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

// The macro's argument is the failure condition, not the condition that should hold: an empty name
// makes it true, logs a Bug event and returns false, while "n" logs nothing and returns true.
bool checkName(const QString& name)
{
    if (INVARIANT_FAILED(name.isEmpty()))
        return false;
    return true;
}

// Prints each event's full message to stderr.
class StderrSink : public LogInterface {
public:
    void write(const LogEvent& event) override
    {
        // The qPrintable pointers refer to temporaries that live only until the end of this
        // statement, so they must not be kept in variables.
        std::fprintf(stderr, "%s %s\n", qPrintable(Enum::toString(event.severity)), qPrintable(event.fullMessage()));
        std::fflush(stderr);
    }
};

} // namespace

TEST(LogTest, LogCallCapturesNamesAndValues)
{
    TestSupport::LogCapture capture;
    const QString oldPath = QStringLiteral("/tmp/a");
    const int count = 3;
    // A placeholder is matched with the source text of an argument. {oldPath} is filled, {newPath}
    // has no such argument and stays as written, and count, which the message doesn't mention,
    // gets its own line below it.
    LOG_WARNING("Cannot rename {oldPath} to {newPath}.", oldPath, count);
    LOG_NOTICE("no values");

    const QList<LogEvent> events = capture.events();
    ASSERT_EQ(events.size(), 2);
    EXPECT_EQ(events[0].severity, Severity::Warning);
    // gtest builds this class name from the suite and test names, so renaming the test changes the
    // expected text.
    EXPECT_EQ(events[0].function, QStringLiteral("LogTest_LogCallCapturesNamesAndValues_Test::TestBody"));
    EXPECT_EQ(events[0].fullMessage(),
              QStringLiteral("Cannot rename \"/tmp/a\" to {newPath}.\n\tcount = 3"));
    EXPECT_EQ(events[1].severity, Severity::Notice);
    EXPECT_TRUE(events[1].variables.isEmpty());
    EXPECT_GT(events[1].line, events[0].line);
}

TEST(LogTest, EverySeverityMacro)
{
    TestSupport::LogCapture capture;
    // The calls follow the enum's numeric order, because the loop below expects event i to have
    // severity value i, from Trace as 0 to Emergency as 10.
    LOG_TRACE("t");
    LOG_DEBUG("d");
    LOG_VERBOSE("v");
    LOG_INFO("i");
    LOG_NOTICE("n");
    LOG_WARNING("w");
    LOG_ERROR("e");
    LOG_CRITICAL("c");
    LOG_ALERT("a");
    LOG_BUG("b");
    LOG_EMERGENCY("m");
    const QList<LogEvent> events = capture.events();
    ASSERT_EQ(events.size(), 11);
    for (int i = 0; i < 11; ++i)
        EXPECT_EQ(static_cast<int>(events[i].severity), i);
    EXPECT_EQ(Enum::names<Severity>().size(), 11);
    EXPECT_EQ(Enum::toString(Severity::Bug), QStringLiteral("Bug"));
}

TEST(LogTest, FailedInvariantLogsBugAndContinues)
{
    TestSupport::LogCapture capture;
    EXPECT_FALSE(checkName(QString()));
    EXPECT_TRUE(checkName(QStringLiteral("n")));

    const QList<LogEvent> events = capture.events();
    ASSERT_EQ(events.size(), 1);
    EXPECT_EQ(events[0].severity, Severity::Bug);
    EXPECT_EQ(events[0].message(), QStringLiteral("Invariant \"name.isEmpty()\" failed"));
    // No variables are attached to the event, so the full message adds no value lines.
    EXPECT_EQ(events[0].fullMessage(), events[0].message());
    EXPECT_EQ(events[0].function, QStringLiteral("{anonymous}::checkName"));
}

TEST(LogTest, WriteLogAndReturnTrueWritesToTheGivenSink)
{
    TestSupport::LogCapture capture;
    struct Sink : LogInterface {
        QList<LogEvent> events;
        void write(const LogEvent& e) override { events << e; }
    } sink;
    // The signature is cut down to the qualified name: "bool X::y(int)" loses its return type and
    // parameter list.
    EXPECT_TRUE(_writeLogAndReturnTrue(sink, "bool X::y(int)", 12, QStringLiteral("a < b")));
    ASSERT_EQ(sink.events.size(), 1);
    EXPECT_EQ(sink.events[0].function, QStringLiteral("X::y"));
    EXPECT_EQ(sink.events[0].line, 12);
    EXPECT_EQ(sink.events[0].message(), QStringLiteral("Invariant \"a < b\" failed"));
    // The event went to the sink passed in and not to the current log as well.
    EXPECT_TRUE(capture.events().isEmpty());
}

TEST_CHILD(failingAssertion)
{
    // The log is given only a pointer, so the sink is static to outlive this function.
    static StderrSink sink;
    Logging::exchangeLog(&sink);
    const int one = 1;
    WEMBA_ASSERT(one + 1 == 3);
    return 0;
}

TEST(LogTest, FailedAssertionLogsBugAndAborts)
{
    const TestSupport::ChildResult result = TestSupport::runChild("failingAssertion");
    EXPECT_TRUE(result.signaled);
    EXPECT_EQ(result.signal, SIGABRT);
    // The severity comes from StderrSink's output format and the rest from the event, so changing
    // that format breaks this check.
    EXPECT_TRUE(result.err.contains("Bug Assertion \"one + 1 == 3\" failed")) << result.err.toStdString();
}

TEST(LogTest, CaptureRecordsEventsOfOtherThreads)
{
    TestSupport::LogCapture outer;
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Each thread needs its own copy of t for its name, but all must share the one stop flag.
        threads.emplace_back([&stop, t] {
            QThread::currentThread()->setObjectName(QStringLiteral("Logger %1").arg(t));
            int i = 0;
            while (!stop.load())
                LOG_DEBUG("thread {t} event {i}", t, i++);
        });
    }
    // Captures come and go while the threads log.
    for (int round = 0; round < 50; ++round) {
        TestSupport::LogCapture inner;
        // Waiting for five events makes sure that threads really log into each inner capture
        // before it is destroyed.
        while (inner.events().size() < 5)
            std::this_thread::yield();
    }
    // The threads loop until this is set, so it must come before the joins. The joins in turn come
    // before the assertions, since an early return with joinable threads would terminate the
    // process.
    stop = true;
    for (std::thread& thread : threads)
        thread.join();
    const QList<LogEvent> events = outer.events();
    ASSERT_FALSE(events.isEmpty());
    QSet<QString> names;
    for (const LogEvent& e : events)
        names.insert(e.thread);
    EXPECT_EQ(names.size(), 4);
}

TEST_CHILD(logAtExit)
{
    // Threads that are still logging while main returns and statics are destroyed.
    for (int t = 0; t < 4; ++t) {
        // The loops never end and the threads are detached, so only the end of the process stops
        // them. The lambda captures nothing, as this function's locals are gone by then.
        std::thread([] {
            for (int i = 0;; ++i)
                LOG_DEBUG("late {i}", i);
        }).detach();
    }
    QThread::msleep(20);
    return 0;
}

TEST(LogTest, ThreadsMayLogWhileTheProcessExits)
{
    // The outcome depends on timing, so the exit is tried several times. A crash during shutdown
    // would show up as a signal or a nonzero code.
    for (int run = 0; run < 3; ++run) {
        const TestSupport::ChildResult result = TestSupport::runChild("logAtExit");
        EXPECT_TRUE(result.exited) << result.err.toStdString();
        EXPECT_EQ(result.exitCode, 0) << result.err.toStdString();
    }
}
