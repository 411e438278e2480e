/*
 * Checks an iterator that passes calls on to a child until an abort future finishes, and throws
 * from then on. The tests steer that future through its Promise: left alone, set, failed or
 * dropped. The child counts the calls and resets that reach it, which shows what got through. A
 * promise has to outlive the part of a test that expects keys, since destroying it finishes the
 * future with an exception.
 */
#include "Support/Thrown.h"
#include "Wemba/Serialization/KeyValue/AbortableIterator.h"

#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Serialization/Support/KeyListIterator.h"
#include "Wemba/Util/Promise.h"

#include <gtest/gtest.h>

#include <optional>

namespace AbortableIteratorTestLocal {

namespace {

using TestSupport::thrownMessage;

TEST(AbortableIterator, RefusesANullChild)
{
    Promise<void> abort;
    EXPECT_EQ(thrownMessage([&] { KeyValue::AbortableIterator(nullptr, abort.future()); }),
              "Child can not be nullptr");
}

TEST(AbortableIterator, ForwardsWhileTheAbortFutureRuns)
{
    Promise<void> abort;
    auto child = std::make_shared<TestSupport::KeyListIterator>(List<QByteArray>{"a", "b", "c"});
    KeyValue::AbortableIterator iterator(child, abort.future());
    EXPECT_EQ(iterator.nextKeys(2), (List<QByteArray>{"a", "b"}));
    iterator.reset();
    EXPECT_EQ(child->resets(), 1);
    // The reset reached the child, so the keys start over. Asking for five returns the three there
    // are, and the next call returns an empty list.
    EXPECT_EQ(iterator.nextKeys(5), (List<QByteArray>{"a", "b", "c"}));
    EXPECT_TRUE(iterator.nextKeys(5).isEmpty());
}

TEST(AbortableIterator, DroppedPromiseAbortsWithItsMessageAndReleasesTheChild)
{
    // Optional, so that the promise can be destroyed in the middle of the test.
    std::optional<Promise<void>> abort;
    abort.emplace();
    auto child = std::make_shared<TestSupport::KeyListIterator>(List<QByteArray>{"a", "b"});
    KeyValue::AbortableIterator iterator(child, abort->future());
    EXPECT_EQ(iterator.nextKeys(1).size(), 1);
    abort.reset();
    EXPECT_EQ(thrownMessage([&] { iterator.nextKeys(1); }), "The promise was destroyed before it finished.");
    // Only the test's own pointer is left: the iterator let go of the child when nextKeys() found
    // the abort.
    EXPECT_EQ(child.use_count(), 1);
    // Once aborted, a reset has no child to reach and does nothing.
    iterator.reset();
    EXPECT_EQ(child->resets(), 0);
    EXPECT_EQ(thrownMessage([&] { iterator.nextKeys(1); }), "The promise was destroyed before it finished.");
}

TEST(AbortableIterator, AbortFinishedWithoutExceptionThrowsIteratorIsAborted)
{
    Promise<void> abort;
    abort.setResult();
    auto child = std::make_shared<TestSupport::KeyListIterator>(List<QByteArray>{"a"});
    KeyValue::AbortableIterator iterator(child, abort.future());
    EXPECT_EQ(thrownMessage([&] { iterator.nextKeys(1); }), "Iterator is aborted");
    // The future had finished before the first call, so the child was never asked.
    EXPECT_EQ(child->calls(), 0);
}

TEST(AbortableIterator, FailedAbortRethrowsItsOwnException)
{
    Promise<void> abort;
    abort.setException(RuntimeException("Project closed", {}, HERE));
    KeyValue::AbortableIterator iterator(std::make_shared<TestSupport::KeyListIterator>(List<QByteArray>{"a"}),
                                         abort.future());
    EXPECT_EQ(thrownMessage([&] { iterator.nextKeys(1); }), "Project closed");
}

TEST(AbortableIterator, NestedIteratorsStopAtTheOuterAbort)
{
    Promise<void> inner;
    std::optional<Promise<void>> outer;
    outer.emplace();
    auto child = std::make_shared<TestSupport::KeyListIterator>(List<QByteArray>{"a", "b"});
    auto first = std::make_shared<KeyValue::AbortableIterator>(child, inner.future());
    KeyValue::AbortableIterator second(first, outer->future());
    EXPECT_EQ(second.nextKeys(1), (List<QByteArray>{"a"}));
    // `inner` stays alive and unfinished, so the exception can only come from the outer future.
    outer.reset();
    EXPECT_EQ(thrownMessage([&] { second.nextKeys(1); }), "The promise was destroyed before it finished.");
}

} // namespace

} // namespace AbortableIteratorTestLocal
