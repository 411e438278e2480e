/*
 * Checks a store wrapper that passes operations to one child store and can hand that child back
 * through reset. While it holds a child, the wrapper is its Qt parent and forwards calls, except
 * compact and close, which stop at the wrapper. After reset, operations that need a child return
 * futures that have already failed. Ownership moves between a unique_ptr and the Qt parent link,
 * so several tests check who may delete the child. A cleanup still running when reset is called
 * has to stop without removing keys.
 */
#include "Wemba/Serialization/OptionalAsyncStore.h"

#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Serialization/MemoryStore.h"
#include "Wemba/Serialization/KeyValue/Synchronize.h"
#include "Wemba/Serialization/Support/KeyListIterator.h"
#include "Wemba/Serialization/Support/ThreadStore.h"

#include <gtest/gtest.h>

#include <QPointer>
#include <QSemaphore>
#include <QThread>

namespace OptionalAsyncStoreTestLocal {

namespace {

// Takes only futures that are already finished, as a pending one would block here. The call that
// makes the future runs before the try block, so an operation that throws directly, instead of
// returning a failed future, fails the test. An empty string means no failure.
template <typename T>
QString failureMessage(QFuture<T> future)
{
    EXPECT_TRUE(future.isFinished());
    try {
        // Rethrows the exception stored in the future, and works for void futures too, which have
        // no result to ask for.
        future.waitForFinished();
    } catch (const Exception& e) {
        return e.message();
    }
    return QString();
}

// A memory store that notes whether compact or close reached it.
class NotingStore : public MemoryStore {
public:
    using MemoryStore::MemoryStore;
    QFuture<void> compact() override
    {
        _compacted = true;
        return MemoryStore::compact();
    }
    void close() override { _closed = true; }
    bool _compacted = false;
    bool _closed = false;
};

const QString noChild = "OptionalAsyncStore has no child store";

// The raw pointer stays valid after the move because the wrapper keeps the child alive, so the
// test can look behind the wrapper.
TEST(OptionalAsyncStore, ForwardsToItsChildButNotCompactOrClose)
{
    QObject owner;
    NotingStore* raw = new NotingStore(&owner);
    std::unique_ptr<AsyncStore, DelayedDestructor<AsyncStore>> child(raw);
    raw->put("a", "1", false);
    OptionalAsyncStore wrapper(std::move(child));
    // The wrapper takes the child's place in the object tree: it gets the child's former parent
    // and becomes the child's own parent.
    EXPECT_EQ(wrapper.parent(), &owner);
    EXPECT_EQ(raw->parent(), &wrapper);

    EXPECT_TRUE(wrapper.has("a").result());
    EXPECT_EQ(wrapper.get("a").result(), QByteArray("1"));
    wrapper.put("b", "2", false).waitForFinished();
    EXPECT_EQ(wrapper.keyCount().result(), 2);
    // The start key itself is left out, so only "b" follows "a".
    EXPECT_EQ(wrapper.nextKeys("a", 5).result(), (List<QByteArray>{"b"}));
    EXPECT_EQ(wrapper.keys().result(), (List<QByteArray>{"a", "b"}));
    // Keys count as well as values: "a", "1", "b" and "2" make 4 bytes.
    EXPECT_EQ(wrapper.rawStorageUsed().result(), 4UL);
    wrapper.commit().waitForFinished();
    EXPECT_EQ(wrapper.runningOn(), nullptr);

    MemoryStore source;
    source.put("c", "3", false);
    wrapper.copy("c", &source).waitForFinished();
    EXPECT_EQ(raw->get("c").result(), QByteArray("3"));

    // Both calls succeed on the wrapper, yet neither flag on the child may be set.
    wrapper.compact().waitForFinished();
    wrapper.close();
    EXPECT_FALSE(raw->_compacted);
    EXPECT_FALSE(raw->_closed);

    // The iterator lists the keys to keep, so "a" and "c" are removed.
    wrapper.clean(std::make_shared<TestSupport::KeyListIterator>(List<QByteArray>{"b"})).waitForFinished();
    EXPECT_EQ(raw->keys().result(), (List<QByteArray>{"b"}));
}

// The callback uses the wrapper while its clean call is still on the stack. A wrapper that held a
// non-recursive lock while calling the child would hang here.
TEST(OptionalAsyncStore, AKeepIteratorMayReadTheStoreItCleans)
{
    auto child = std::unique_ptr<AsyncStore, DelayedDestructor<AsyncStore>>(new MemoryStore);
    child->put("a", "1", false);
    child->put("b", "2", false);
    OptionalAsyncStore wrapper(std::move(child));
    // The memory child cleans on the calling thread, inside clean().
    QByteArray seen;
    auto iterator = std::make_shared<TestSupport::KeyListIterator>(
        List<QByteArray>{"b"}, [&](int) { seen += wrapper.get("a").result() + QByteArray(wrapper.runningOn() ? "t" : "-"); });
    wrapper.clean(iterator).waitForFinished();
    // At the first callback "a" is still readable although it is not in the keep list. Only the
    // start is compared, as the callback may run more than once.
    EXPECT_TRUE(seen.startsWith("1"));
    EXPECT_EQ(wrapper.keys().result(), (List<QByteArray>{"b"}));
}

TEST(OptionalAsyncStore, AfterResetEveryOperationFailsCleanly)
{
    OptionalAsyncStore wrapper(std::unique_ptr<AsyncStore, DelayedDestructor<AsyncStore>>(new MemoryStore));
    auto child = wrapper.reset();
    ASSERT_NE(child, nullptr);
    // reset gives up the pointer but leaves the Qt parent in place. The caller must clear it,
    // since Qt deletes children with their parent and the unique_ptr would own the same object.
    EXPECT_EQ(child->parent(), &wrapper);
    child->setParent(nullptr);
    EXPECT_EQ(wrapper.reset(), nullptr);

    EXPECT_EQ(failureMessage(wrapper.has("a")), noChild);
    EXPECT_EQ(failureMessage(wrapper.get("a")), noChild);
    EXPECT_EQ(failureMessage(wrapper.put("a", "1", true)), noChild);
    EXPECT_EQ(failureMessage(wrapper.copy("a", child.get())), noChild);
    EXPECT_EQ(failureMessage(wrapper.keyCount()), noChild);
    EXPECT_EQ(failureMessage(wrapper.nextKeys("", 3)), noChild);
    EXPECT_EQ(failureMessage(wrapper.keys()), noChild);
    EXPECT_EQ(failureMessage(wrapper.commit()), noChild);
    EXPECT_EQ(failureMessage(wrapper.clean(std::make_shared<TestSupport::KeyListIterator>(List<QByteArray>()))),
              noChild);
    EXPECT_EQ(failureMessage(wrapper.markForDestruction()), noChild);
    EXPECT_EQ(failureMessage(wrapper.rawStorageUsed()), noChild);
    EXPECT_EQ(wrapper.runningOn(), nullptr);
    // compact needs no child: its future is finished, and waiting on it would throw if it held an
    // error.
    QFuture<void> compact = wrapper.compact();
    EXPECT_TRUE(compact.isFinished());
    compact.waitForFinished();
}

// The constructor throws before it takes the pointer. std::move by itself moves nothing, so the
// caller's unique_ptr still owns the child after a refusal.
TEST(OptionalAsyncStore, RefusesNullAndCrossThreadChildrenWhichTheCallerKeeps)
{
    std::unique_ptr<AsyncStore, DelayedDestructor<AsyncStore>> none;
    try {
        OptionalAsyncStore wrapper(std::move(none));
        FAIL() << "wrapped nullptr";
    } catch (const RuntimeException& e) {
        EXPECT_EQ(e.message(), "OptionalAsyncStore can not wrap nullptr store");
    }

    QThread other;
    std::unique_ptr<AsyncStore, DelayedDestructor<AsyncStore>> child(new MemoryStore);
    child->moveToThread(&other);
    try {
        OptionalAsyncStore wrapper(std::move(child));
        FAIL() << "wrapped a store of another thread";
    } catch (const RuntimeException& e) {
        EXPECT_EQ(e.message(), "OptionalAsyncStore can not wrap cross-thread");
    }
    ASSERT_NE(child, nullptr);
    // A refused child must not have been given a parent either.
    EXPECT_EQ(child->parent(), nullptr);
    // Deleted here: the other thread never ran an event loop.
    delete child.release();
}

// The QPointer turns null when the object is destroyed, so this shows that the child goes together
// with the wrapper, with no event loop run in between.
TEST(OptionalAsyncStore, DeletingTheWrapperDeletesAChildItStillHolds)
{
    auto child = std::unique_ptr<AsyncStore, DelayedDestructor<AsyncStore>>(new MemoryStore);
    QPointer<AsyncStore> watched(child.get());
    auto* wrapper = new OptionalAsyncStore(std::move(child));
    delete wrapper;
    EXPECT_TRUE(watched.isNull());
}

TEST(OptionalAsyncStore, ResetStopsARunningCleanupAfterItsBatch)
{
    // The child cleans from its thread's event loop, after the wrapper's clean
    // has returned, as the engines that clean on a worker do.
    auto* raw = new TestSupport::ThreadStore;
    for (int i = 0; i < 100; ++i)
        raw->put(QByteArray::number(i), "v", false);
    // Braces are needed: with parentheses this would declare a function taking a parameter named
    // raw.
    OptionalAsyncStore wrapper{std::unique_ptr<AsyncStore, DelayedDestructor<AsyncStore>>(raw)};

    std::unique_ptr<AsyncStore, DelayedDestructor<AsyncStore>> back;
    // The first callback takes the child away in the middle of the cleanup. The variable for it
    // lives outside the lambda, so the child outlasts the callback.
    auto iterator = std::make_shared<TestSupport::KeyListIterator>(List<QByteArray>{"1", "2", "3"}, [&](int call) {
        if (call == 1)
            back = wrapper.reset();
    });
    QFuture<void> cleanup = wrapper.clean(iterator);
    QString message;
    try {
        synchronize<void>(cleanup, true);
    } catch (const Exception& e) {
        message = e.message();
    }
    // The cleanup ends by dropping its promise, which the waiting side sees as this exception
    // instead of waiting forever.
    EXPECT_EQ(message, "The promise was destroyed before it finished.");
    EXPECT_EQ(iterator->calls(), 1);
    ASSERT_EQ(back.get(), raw);
    // The batch was abandoned before its removals, so the 97 keys outside the keep list are still
    // there too.
    EXPECT_EQ(synchronize<long long>(raw->keyCount(), true), 100);
    back->setParent(nullptr);
}

} // namespace

} // namespace OptionalAsyncStoreTestLocal
