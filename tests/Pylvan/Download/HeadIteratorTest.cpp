/*
 * Checks a queue of project versions whose futures are settled by the caller's reports. Adding a
 * head queues it with its peers and returns a future; each call to next takes the result of the
 * version handed out before, finishes that version's future with it and returns the following
 * version. The first call therefore has to report Result::First, since nothing is out yet, and
 * later calls report Success or Failure. Destroying the iterator fails the futures still open.
 */
#include "Pylvan/Download/HeadIterator.h"

#include "Support/Thrown.h"
#include "VersionGraphFixture.h"

#include <gtest/gtest.h>

namespace HeadIteratorTestLocal {

namespace {

using namespace VersionGraph;
using TestSupport::failureOf;
using TestSupport::thrownMessage;
using Result = HeadIteratorInterface::Result;

} // namespace

TEST_F(ForkedHistory, HeadIteratorHandsOutTheHeadsAloneInTheOrderAdded)
{
    HeadIterator iterator;
    QFuture<void> first = iterator.addHead(c, peersOf("a"));
    QFuture<void> second = iterator.addHead(s1, peersOf("b"));
    QFuture<void> third = iterator.addHead(b1, peersOf("c"));
    // The same version again: the queued future, the peers united, and the
    // version handed out once.
    QFuture<void> again = iterator.addHead(s1, peersOf("d"));
    EXPECT_EQ(again, second);
    EXPECT_FALSE(iterator.isRunning());

    EXPECT_EQ(iterator.next(Result::First), c);
    EXPECT_TRUE(iterator.isRunning());
    EXPECT_EQ(iterator.peers(), peersOf("a"));
    // Success is for c, which the previous call returned, not for the s1 returned here, so first
    // finishes while second stays open.
    EXPECT_EQ(iterator.next(Result::Success), s1);
    EXPECT_EQ(iterator.peers(), peersOf("bd"));
    ASSERT_TRUE(first.isFinished());
    EXPECT_EQ(failureOf(first), QString());
    EXPECT_FALSE(second.isFinished());
    EXPECT_EQ(iterator.next(Result::Failure), b1);
    ASSERT_TRUE(second.isFinished());
    EXPECT_EQ(failureOf(second), "Head iteration failed.");
    // The last report still settles b1's future, although no version is left to return.
    EXPECT_EQ(iterator.next(Result::Success), ProjectVersionPtr());
    EXPECT_EQ(failureOf(third), QString());
    EXPECT_TRUE(iterator.peers().isEmpty());
    // It stays started: a head added now comes out on the next report.
    EXPECT_TRUE(iterator.isRunning());
    iterator.addHead(a2, {});
    EXPECT_EQ(thrownMessage([&] { iterator.next(Result::First); }), "Unexpected 'Result::First'.");
}

TEST_F(ForkedHistory, HeadIteratorRefusesReportsBeforeItStarts)
{
    HeadIterator iterator;
    // Nothing queued: null whatever the report, and nothing starts.
    for (const Result result : {Result::Success, Result::Failure, Result::First})
        EXPECT_FALSE(iterator.next(result));
    EXPECT_FALSE(iterator.isRunning());

    QFuture<void> done = iterator.addHead(c, {});
    // A refused report leaves the iterator as it was, so both results can be tried on the same
    // one.
    for (const Result result : {Result::Success, Result::Failure})
        EXPECT_EQ(thrownMessage([&] { iterator.next(result); }),
                  "The HeadIterator should start off with 'Result::First'.");
    EXPECT_FALSE(iterator.isRunning());
    EXPECT_FALSE(done.isFinished());
}

TEST_F(ForkedHistory, HeadIteratorDroppedWithHeadsFailsTheirFutures)
{
    QFuture<void> running;
    QFuture<void> queued;
    {
        // At the end of this block one head is handed out but unreported and the other has never
        // been handed out.
        HeadIterator iterator;
        running = iterator.addHead(c, {});
        queued = iterator.addHead(m, {});
        ASSERT_EQ(iterator.next(Result::First), c);
    }
    ASSERT_TRUE(running.isFinished() && queued.isFinished());
    EXPECT_EQ(failureOf(running), "The promise was destroyed before it finished.");
    EXPECT_EQ(failureOf(queued), "The promise was destroyed before it finished.");
}

} // namespace HeadIteratorTestLocal
