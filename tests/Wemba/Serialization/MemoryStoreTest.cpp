/*
 * Checks the store that keeps its entries in memory and answers reads and writes with futures that
 * are already finished, so tests can take results without an event loop. Keys are held in bytewise
 * order, which keys() shows directly and nextKeys() uses to continue after a given key. clean()
 * takes an iterator over the keys to keep and removes the rest, or changes nothing if the walk
 * fails. The remaining tests cover deletion of a marked store and puts from several threads.
 */
#include "Wemba/Serialization/MemoryStore.h"

#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Serialization/Support/KeyListIterator.h"

#include <gtest/gtest.h>

#include <thread>

#include <climits>

namespace MemoryStoreTestLocal {

namespace {

// Latin-1 maps each byte to one character, so no key byte is lost or merged in the comparison.
QStringList texts(const List<QByteArray>& keys)
{
    QStringList result;
    for (const QByteArray& key : keys)
        result << QString::fromLatin1(key);
    return result;
}

// Returns the message carried by a failed future, or an empty string on success. waitForFinished()
// rethrows the stored exception; the check before it records a store that did not answer at once.
template <typename T>
QString failureMessage(QFuture<T> future)
{
    EXPECT_TRUE(future.isFinished());
    try {
        future.waitForFinished();
    } catch (const Exception& e) {
        return e.message();
    }
    return QString();
}

class MemoryStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Gives four entries such as "a" with the value "a-value". The clean tests count on
        // exactly four.
        for (const char* key : {"a", "b", "c", "d"})
            store.put(key, QByteArray(key) + "-value", false);
    }

    MemoryStore store;
};

struct NextKeysCase {
    const char* from;
    // As wide as the parameter of nextKeys, so the very large counts below reach it uncut.
    unsigned long count;
    QStringList expected;
};

TEST_F(MemoryStoreTest, NextKeysListsKeysStrictlyAfterTheStartKey)
{
    // The start key need not exist: "bb" falls between "b" and "c" and so continues with "c". The
    // large counts catch narrowing: INT_MAX + 1 turns negative as an int, and where unsigned long
    // has 64 bits, UINT_MAX + 2 is 4294967297, whose low 32 bits are 1 and would list just "a".
    const std::vector<NextKeysCase> cases = {
        {"", 3, {"a", "b", "c"}},
        {"b", 10, {"c", "d"}},
        {"d", 10, {}},
        {"", 0, {}},
        {"b", 0, {}},
        {"bb", 1, {"c"}},
        {"0", 2, {"a", "b"}},
        // The facade's -1, sign-extended: no bound, and never a wrapped small count.
        {"", ULONG_MAX, {"a", "b", "c", "d"}},
        {"a", (unsigned long)INT_MAX + 1, {"b", "c", "d"}},
        {"", (unsigned long)UINT_MAX + 2, {"a", "b", "c", "d"}},
    };
    for (const NextKeysCase& c : cases) {
        QFuture<List<QByteArray>> future = store.nextKeys(c.from, c.count);
        ASSERT_TRUE(future.isFinished());
        EXPECT_EQ(texts(future.result()), c.expected) << c.from << " " << c.count;
    }
}

TEST(MemoryStore, EmptyKeyIsListedByKeysButNeverByNextKeys)
{
    MemoryStore store;
    // The empty key sorts first. nextKeys lists keys strictly after its start, and no start lies
    // before the empty key, so a walk with nextKeys cannot reach it although keyCount includes it.
    store.put("", "empty", false);
    store.put("a", "1", false);
    EXPECT_EQ(texts(store.keys().result()), QStringList({"", "a"}));
    EXPECT_EQ(texts(store.nextKeys("", 10).result()), QStringList({"a"}));
    EXPECT_EQ(store.keyCount().result(), 2);
    EXPECT_TRUE(MemoryStore().nextKeys("", 5).result().isEmpty());
}

TEST(MemoryStore, KeysAreOrderedBytewiseOverUnsignedBytes)
{
    MemoryStore store;
    // As a signed char 0x80 is -128 and would sort before "a"; as an unsigned byte it is 128 and
    // comes last, after 0x7f. "ab" follows its own prefix "a".
    for (const QByteArray& key : {QByteArray("\x80", 1), QByteArray("b"), QByteArray("ab"), QByteArray("a"),
                                  QByteArray("\x7f", 1)})
        store.put(key, "v", false);
    const List<QByteArray> keys = store.keys().result();
    ASSERT_EQ(keys.size(), 5);
    EXPECT_EQ(keys[0], QByteArray("a"));
    EXPECT_EQ(keys[1], QByteArray("ab"));
    EXPECT_EQ(keys[2], QByteArray("b"));
    EXPECT_EQ(keys[3], QByteArray("\x7f", 1));
    EXPECT_EQ(keys[4], QByteArray("\x80", 1));
}

TEST(MemoryStore, PutKeepsOrReplacesByOverwrite)
{
    MemoryStore store;
    EXPECT_TRUE(store.put("k", "first", false).isFinished());
    // Putting a present key without overwriting is no error: the future succeeds and the first
    // value stays.
    store.put("k", "second", false).waitForFinished();
    EXPECT_EQ(store.get("k").result(), QByteArray("first"));
    store.put("k", "third", true).waitForFinished();
    EXPECT_EQ(store.get("k").result(), QByteArray("third"));
}

TEST(MemoryStore, AbsentKeyReadsEmptyAndOnlyHasTellsItFromAnEmptyValue)
{
    MemoryStore store;
    // An empty value is a real entry. get() gives an empty array for it and for an absent key
    // alike, so callers who care must ask has().
    store.put("empty", QByteArray(), false);
    QFuture<QByteArray> absent = store.get("absent");
    ASSERT_TRUE(absent.isFinished());
    EXPECT_TRUE(absent.result().isEmpty());
    EXPECT_TRUE(store.get("empty").result().isEmpty());
    EXPECT_FALSE(store.has("absent").result());
    EXPECT_TRUE(store.has("empty").result());
}

TEST(MemoryStore, RawStorageUsedCountsKeyAndValueBytes)
{
    MemoryStore store;
    EXPECT_EQ(store.rawStorageUsed().result(), 0UL);
    store.put(QByteArray(32, 'k'), QByteArray(100, 'v'), false);
    // 32 key bytes and 100 value bytes make 132.
    EXPECT_EQ(store.rawStorageUsed().result(), 132UL);
}

TEST_F(MemoryStoreTest, CleanKeepsExactlyTheIteratorsKeys)
{
    // The order of the list and its repeated key must not matter: "b" is kept once and the second
    // mention is no error.
    auto iterator = std::make_shared<TestSupport::KeyListIterator>(List<QByteArray>{"b", "d", "b"});
    QFuture<void> future = store.clean(iterator);
    ASSERT_TRUE(future.isFinished());
    future.waitForFinished();
    EXPECT_EQ(texts(store.keys().result()), QStringList({"b", "d"}));
    EXPECT_EQ(store.get("d").result(), QByteArray("d-value"));
    // Batches of one key, then the empty batch that ends the walk.
    EXPECT_EQ(iterator->calls(), 4);
}

TEST_F(MemoryStoreTest, CleanWithNothingToKeepEmptiesTheStore)
{
    // An iterator without keys means that nothing is kept. It differs from a null iterator, which
    // is refused and leaves the entries alone.
    store.clean(std::make_shared<TestSupport::KeyListIterator>(List<QByteArray>())).waitForFinished();
    EXPECT_EQ(store.keyCount().result(), 0);
}

TEST_F(MemoryStoreTest, CleanFailuresLeaveEveryEntry)
{
    // "a" is accepted before the absent "zz" is met, so nothing may be removed until the whole
    // walk has succeeded.
    auto missing = std::make_shared<TestSupport::KeyListIterator>(List<QByteArray>{"a", "zz", "b"});
    EXPECT_EQ(failureMessage(store.clean(missing)), "Key meant to be kept doesn't exist");
    EXPECT_EQ(store.keyCount().result(), 4);

    // The callback gets the number of the call and throws on the second one, after one key has
    // been delivered. The exception must come out of the future, not out of clean() itself.
    auto throwing = std::make_shared<TestSupport::KeyListIterator>(List<QByteArray>{"a", "b"}, [](int call) {
        if (call == 2)
            throw RuntimeException("Iterator broke", {}, HERE);
    });
    EXPECT_EQ(failureMessage(store.clean(throwing)), "Iterator broke");
    EXPECT_EQ(store.keyCount().result(), 4);

    // Only the presence of an error is required for a null iterator, not its wording.
    EXPECT_FALSE(failureMessage(store.clean(nullptr)).isEmpty());
    EXPECT_EQ(store.keyCount().result(), 4);
}

TEST(MemoryStore, CommitCompactAndRunningOn)
{
    MemoryStore store;
    EXPECT_TRUE(store.commit().isFinished());
    QFuture<void> compact = store.compact();
    EXPECT_TRUE(compact.isFinished());
    compact.waitForFinished();
    // Answers are ready when a call returns, so the store names no thread of its own.
    EXPECT_EQ(store.runningOn(), nullptr);
    store.close();
}

TEST(MemoryStore, DestroyedMarkedStoreFinishesItsDestructionFutureEmpty)
{
    // Allocated by hand because the test has to choose the moment of deletion and look at the
    // futures afterwards.
    auto* store = new MemoryStore;
    store->put("a", "1", false);
    QFuture<Store::DestructionResult> first = store->markForDestruction();
    // Marking twice is allowed, and both futures finish with the same deletion.
    QFuture<Store::DestructionResult> second = store->markForDestruction();
    EXPECT_FALSE(first.isFinished());
    // A marked store keeps answering until it is deleted.
    EXPECT_EQ(store->get("a").result(), QByteArray("1"));
    delete store;
    ASSERT_TRUE(first.isFinished());
    EXPECT_TRUE(first.result().isEmpty());
    EXPECT_TRUE(second.result().isEmpty());
}

TEST(MemoryStore, ConcurrentPutsFromSeveralThreadsAreAllKept)
{
    MemoryStore store;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The number is captured by value because the loop goes on changing it. The store is
        // captured by reference and outlives the threads, which are joined below.
        threads.emplace_back([&store, t]() {
            for (int i = 0; i < 200; ++i)
                store.put(QByteArray::number(t) + "-" + QByteArray::number(i), "v", false);
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    // Four threads with 200 distinct keys each, from "0-0" to "3-199", give 800. A lost insertion
    // would lower the count.
    EXPECT_EQ(store.keyCount().result(), 800);
}

} // namespace

} // namespace MemoryStoreTestLocal
