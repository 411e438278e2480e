/*
 * Tests the limiter first by itself, mostly on a clock moved by hand, and then through
 * RemoteLogScope and the log macros. admit() decides whether a line of a source passes, and its
 * verdict also carries the counts of dropped lines that are due to be told, keyed by source. A
 * scope names the source of the lines logged while it is the innermost one. The scope tests share
 * one static limiter, so the fixture resets it around each test.
 */
#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/LogRateLimiter.h"
#include "Wemba/Logging/RemoteLogScope.h"

#include "Support/LogCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace LogRateLimiterTestLocal {

namespace {

// A clock the test moves by hand.
struct ManualMs {
    // Shared with the functions clock() returns, so a limiter sees each advance() and its clock
    // stays valid even when this object is gone.
    std::shared_ptr<std::atomic<qint64>> now = std::make_shared<std::atomic<qint64>>(1000);
    LogRateLimiter::Clock clock() const
    {
        auto shared = now;
        return [shared] { return shared->load(); };
    }
    void advance(qint64 ms) { *now += ms; }
};

// Only the passes are counted; dropped counts in the verdicts are discarded, and as they are told
// once, a test that checks them must call admit() itself.
int passing(LogRateLimiter& limiter, const QString& source, int lines)
{
    int passed = 0;
    for (int i = 0; i < lines; ++i)
        passed += limiter.admit(source).pass ? 1 : 0;
    return passed;
}

} // namespace

TEST(LogRateLimiterTest, ASourcePassesItsShareThenItsCountComesWithItsNextLine)
{
    ManualMs ms;
    LogRateLimiter limiter(10, 60000, ms.clock());
    EXPECT_EQ(passing(limiter, "a", 25), 10);

    // The clock started at 1000 and now stands at 60999, one millisecond before the window ends at
    // 61000.
    ms.advance(59999);
    EXPECT_FALSE(limiter.admit("a").pass) << "the window has not ended";

    ms.advance(1);
    const LogRateLimiter::Verdict next = limiter.admit("a");
    EXPECT_TRUE(next.pass);
    // 15 of the 25 lines were dropped, and so was the one just before the end of the window.
    EXPECT_EQ(next.dropped.value("a"), 16);
    EXPECT_EQ(next.dropped.size(), 1);
    EXPECT_TRUE(limiter.admit("a").dropped.isEmpty()) << "the count is told once";
}

TEST(LogRateLimiterTest, SourcesHaveShareOfTheirOwn)
{
    ManualMs ms;
    LogRateLimiter limiter(3, 1000, ms.clock());
    EXPECT_EQ(passing(limiter, "10.0.0.1", 10), 3);
    EXPECT_EQ(passing(limiter, "10.0.0.2", 10), 3);
    // The clock has not moved, so the first source's share is still spent, whatever the other
    // source did in between.
    EXPECT_EQ(passing(limiter, "10.0.0.1", 10), 0);
}

TEST(LogRateLimiterTest, ASilentSourceHasItsDropsToldWhenItsEntryGoes)
{
    ManualMs ms;
    LogRateLimiter limiter(2, 1000, ms.clock());
    passing(limiter, "noisy", 7);
    ms.advance(1000);
    const LogRateLimiter::Verdict verdict = limiter.admit("other");
    EXPECT_TRUE(verdict.pass);
    // Seven lines against a limit of two leave five, reported by the next line of a different
    // source.
    EXPECT_EQ(verdict.dropped.value("noisy"), 5);
    EXPECT_EQ(limiter.sources(), 1) << "the ended entry is gone";
}

TEST(LogRateLimiterTest, AFloodOfNewSourcesSharesOneEntry)
{
    ManualMs ms;
    LogRateLimiter limiter(1, 60000, ms.clock());
    int passed = 0;
    const int sources = LogRateLimiter::maximumSources + 500;
    for (int i = 0; i < sources; ++i)
        passed += limiter.admit(QString::number(i)).pass ? 1 : 0;
    // The shared entry is itself one of the maximum, so one source fewer than that gets an entry
    // of its own. With a limit of 1 each entry passes one line, which makes both numbers equal.
    EXPECT_EQ(limiter.sources(), LogRateLimiter::maximumSources);
    EXPECT_EQ(passed, LogRateLimiter::maximumSources)
        << "the sources beyond the bound share the one entry of other sources, with its one line";
}

TEST(LogRateLimiterTest, ThreadsShareTheBudget)
{
    // Runs on the default clock; the window of a minute is meant to outlast the 4000 calls, so a
    // single share of 50 applies to all threads together.
    LogRateLimiter limiter(50, 60000);
    std::atomic<int> passed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] { passed += passing(limiter, "shared", 1000); });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(passed.load(), 50);
}

class RemoteLogScopeTest : public ::testing::Test {
protected:
    void SetUp() override { RemoteLogScope::limiter().reset(ms.clock()); }
    // Takes the manual clock out of the static limiter, so that later tests don't run on a clock
    // that nobody moves.
    void TearDown() override { RemoteLogScope::limiter().reset(); }

    ManualMs ms;
    TestSupport::LogCapture capture;
};

TEST_F(RemoteLogScopeTest, LinesOfOneSourceAreLimitedWithTheirTextsUnchanged)
{
    for (int i = 0; i < 30; ++i) {
        // A new scope for each line, yet one budget: the share belongs to the source's name and
        // not to the scope object.
        const RemoteLogScope scope(QStringLiteral("192.0.2.7"));
        const QString number = QString::number(i);
        LOG_ERROR("Bad input {number}", number);
    }
    const QStringList messages = capture.messages();
    ASSERT_EQ(messages.size(), LogRateLimiter::defaultLimit);
    EXPECT_EQ(messages.first(), QStringLiteral("Bad input \"0\""));
    EXPECT_EQ(messages.last(), QStringLiteral("Bad input \"9\""));

    ms.advance(LogRateLimiter::defaultWindowMs);
    {
        const RemoteLogScope scope(QStringLiteral("192.0.2.7"));
        LOG_ERROR("Bad input again");
    }
    const QList<LogEvent> events = capture.events();
    // Ten lines from the first window, the notice and the new line make twelve. The notice stands
    // at index 10, before the line that brought it out, and tells of the 30 - 10 = 20 dropped.
    ASSERT_EQ(events.size(), LogRateLimiter::defaultLimit + 2);
    const LogEvent& count = events.at(LogRateLimiter::defaultLimit);
    EXPECT_EQ(count.severity, Severity::Notice);
    EXPECT_EQ(count.message(), QStringLiteral("Dropped 20 log lines caused by 192.0.2.7"));
    EXPECT_EQ(events.last().message(), QStringLiteral("Bad input again"));
}

TEST_F(RemoteLogScopeTest, OnlyLinesInsideAScopeCountAndTheInnermostScopeNamesTheSource)
{
    for (int i = 0; i < 20; ++i)
        LOG_WARNING("Local trouble");
    EXPECT_EQ(capture.count(Severity::Warning), 20);
    capture.clear();

    {
        const RemoteLogScope outer(QStringLiteral("outer"));
        for (int i = 0; i < 20; ++i) {
            // Each line is charged to a source of its own, so all 20 pass; charged to the outer
            // scope, only ten would.
            const RemoteLogScope inner(QString::number(i));
            LOG_WARNING("Each from a source of its own");
        }
        EXPECT_EQ(RemoteLogScope::current(), &outer);
        // The inner lines took nothing from the outer source, which still has its full share here.
        for (int i = 0; i < 20; ++i)
            LOG_WARNING("From the outer source");
    }
    EXPECT_EQ(RemoteLogScope::current(), nullptr);
    EXPECT_EQ(capture.messages().count(QStringLiteral("Each from a source of its own")), 20);
    EXPECT_EQ(capture.messages().count(QStringLiteral("From the outer source")), LogRateLimiter::defaultLimit);
}

} // namespace LogRateLimiterTestLocal
