/*
 * Checks a store that spreads keys over several child stores by their first four bytes. Because
 * each child covers one ascending key range, listings can walk the children in order and still be
 * sorted. The tests also cover how failures of single children reach the caller, the storage limit
 * over the children together, and calls from another thread. Destruction has two steps:
 * markForDestruction only records the wish, and deleting the store then marks the children,
 * removes the directory and completes the future.
 */
#include "Wemba/Serialization/PartitionAsyncStore.h"

#include "Wemba/Serialization/KeyValue/Synchronize.h"
#include "Wemba/Serialization/MemoryStore.h"
#include "Wemba/Serialization/Success.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <functional>

namespace PartitionAsyncStoreTestLocal {

namespace {

QByteArray hex(const char* text)
{
    return QByteArray::fromHex(text);
}

// A memory store whose commit can fail and whose marking can be watched.
class ScriptedStore : public MemoryStore {
public:
    // While this is empty, commit goes to the memory store; any other text becomes the message of
    // a failed future.
    QString commitError;
    // Called before the marking itself, so it sees the state in which the child is told to go.
    std::function<void()> onMark;

    QFuture<void> commit() override
    {
        if (!commitError.isEmpty())
            return failure<void>(commitError);
        return MemoryStore::commit();
    }

    QFuture<Store::DestructionResult> markForDestruction() override
    {
        if (onMark)
            onMark();
        return MemoryStore::markForDestruction();
    }
};

template <typename T>
T wait(const QFuture<T>& future)
{
    return synchronize<T>(future, true);
}

// The future's exception, if there is one, leaves this function and fails the calling test.
void waitVoid(const QFuture<void>& future)
{
    synchronize<void>(future, true);
}

// Returns the message of a failed future, or an empty string on success. It also waits for futures
// that are still pending.
template <typename T>
QString errorOf(const QFuture<T>& future)
{
    try {
        synchronize<T>(future, true);
    } catch (const Exception& e) {
        return e.message();
    }
    return QString();
}

// Builds a store over count children that are already loaded. The children are shared between this
// struct and the store, so to let them go a test must clear children and reset store. The default
// path names no existing file, which suits tests that never mark the store for destruction.
struct Partition {
    std::vector<QSharedPointer<ScriptedStore>> children;
    std::unique_ptr<PartitionAsyncStore> store;
    QFuture<void> loaded;

    explicit Partition(int count, unsigned long limit = 0, const QString& path = QStringLiteral("/nonexistent/store.json"))
    {
        std::vector<PartitionAsyncStore::Child> list;
        for (int i = 0; i < count; ++i) {
            children.emplace_back(new ScriptedStore);
            list.emplace_back(children.back(), success());
        }
        Promise<void> promise;
        // The future is taken before the store is built and shares the promise's state, so it
        // reports the load even after the local promise is gone.
        loaded = promise.future();
        store = std::make_unique<PartitionAsyncStore>(std::move(list), path, limit, promise);
    }
};

} // namespace

// The first four bytes, read as a big-endian number, are divided by the range width, which is 2^32
// / children rounded down; later bytes play no part. With 100000 children the width is 42949 or
// 0xA7C5, so 0000A7C4 is in child 0 and 0000A7C5 in child 1. Rounding leaves a rest at the top:
// with 3 children FFFFFFFF / 55555555 is 3, which has to be capped to 2, the last child.
TEST(PartitionAsyncStoreTest, SelectsTheChildFromTheFirstFourBytes)
{
    struct Case {
        const char* key;
        size_t children;
        size_t expected;
    };
    const Case cases[] = {
        {"7FFFFFFF", 2, 0},   {"80000000", 2, 1},       {"AAAAAAA9", 3, 1},   {"AAAAAAAA", 3, 2},
        {"55555554", 3, 0},   {"55555555", 3, 1},       {"FFFFFFFF", 1, 0},   {"FFFFFFFF", 2, 1},
        {"FFFFFFFF", 3, 2},   {"FFFFFFFF", 7, 6},       {"FFFFFFFFFF00", 5, 4}, {"00000000", 4, 0},
        {"7FFFFFFF00FF", 2, 0}, {"FFFFFFFF", 100000, 99999}, {"0000A7C5", 100000, 1}, {"0000A7C4", 100000, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PartitionAsyncStore::selectChild(hex(c.key), c.children), c.expected) << c.key << " " << c.children;
}

// Here the errors are thrown directly, as selectChild returns a plain number and not a future.
TEST(PartitionAsyncStoreTest, SelectChildRefusesShortKeysAndNoChildren)
{
    try {
        PartitionAsyncStore::selectChild(hex("FFFFFF"), 2);
        FAIL();
    } catch (const RuntimeException& e) {
        EXPECT_EQ(e.message(), "Key length should be at least 4 bytes");
    }
    try {
        PartitionAsyncStore::selectChild(hex("FFFFFFFF"), 0);
        FAIL();
    } catch (const RuntimeException& e) {
        EXPECT_EQ(e.message(), "numChildren needs to be positive");
    }
}

// Both refusals are thrown from the constructor, so no store exists that could hold an unusable
// list.
TEST(PartitionAsyncStoreTest, ConstructorRefusesEmptyAndNullChildren)
{
    try {
        PartitionAsyncStore store({}, "x/store.json", 0, Promise<void>());
        FAIL();
    } catch (const RuntimeException& e) {
        EXPECT_EQ(e.message(), "Store list is empty.");
    }
    try {
        std::vector<PartitionAsyncStore::Child> list;
        // The load future says success, so it is the null pointer alone that gets this child
        // refused.
        list.emplace_back(QSharedPointer<AsyncStore>(), success());
        PartitionAsyncStore store(std::move(list), "x/store.json", 0, Promise<void>());
        FAIL();
    } catch (const RuntimeException& e) {
        EXPECT_EQ(e.message(), "Invalid store passed");
    }
}

TEST(PartitionAsyncStoreTest, KeysGoToTheirChildOnly)
{
    Partition p(2);
    EXPECT_TRUE(p.loaded.isFinished());
    EXPECT_EQ(p.store->runningOn(), QThread::currentThread());
    // With two children the border is 80000000, so these keys are the nearest neighbours on either
    // side in their first four bytes.
    const QByteArray low = hex("7FFFFFFF01");
    const QByteArray high = hex("80000000");
    waitVoid(p.store->put(low, "a", true));
    waitVoid(p.store->put(high, "b", true));
    EXPECT_TRUE(wait(p.children[0]->has(low)));
    EXPECT_FALSE(wait(p.children[0]->has(high)));
    EXPECT_TRUE(wait(p.children[1]->has(high)));
    EXPECT_EQ(wait(p.store->get(low)), QByteArray("a"));
    EXPECT_EQ(wait(p.store->get(high)), QByteArray("b"));
    EXPECT_TRUE(wait(p.store->has(high)));
    EXPECT_EQ(wait(p.store->keyCount()), 2);
    // Key and value sizes summed over both children: 5 + 1 for the low key and 4 + 1 for the high
    // one, 11 in all.
    EXPECT_EQ(wait(p.store->rawStorageUsed()), (unsigned long)(5 + 1 + 4 + 1));

    const QByteArray shortKey = hex("FFFFFF");
    // On the store itself a short key arrives as a failed future, not as a direct throw, so
    // callers have one place to handle errors.
    EXPECT_EQ(errorOf(p.store->has(shortKey)), "Key length should be at least 4 bytes");
    EXPECT_EQ(errorOf(p.store->get(shortKey)), "Key length should be at least 4 bytes");
    EXPECT_EQ(errorOf(p.store->put(shortKey, "x", true)), "Key length should be at least 4 bytes");
    EXPECT_EQ(errorOf(p.store->nextKeys(shortKey, 5)), "Key length should be at least 4 bytes");
    EXPECT_EQ(errorOf(p.store->clean(nullptr)), "Not implemented");
}

TEST(PartitionAsyncStoreTest, NextKeysContinuesInTheNextChild)
{
    Partition p(3);
    // With three children the ranges start at 00000000, 55555555 and AAAAAAAA. So a and b are in
    // child 0, c in child 1, and d and e in child 2.
    const QByteArray a = hex("00000001"), b = hex("55555554FF"), c = hex("55555555"), d = hex("AAAAAAAA"),
                     e = hex("FFFFFFFF00");
    for (const QByteArray& key : {a, b, c, d, e})
        waitVoid(p.store->put(key, "v", true));
    // An empty start key is allowed and means from the beginning, unlike other keys under four
    // bytes. The three results span two children.
    EXPECT_EQ(wait(p.store->nextKeys(QByteArray(), 3)), (List<QByteArray>{a, b, c}));
    // Beyond every key of child 0: the walk goes on from child 1's first key.
    EXPECT_EQ(wait(p.store->nextKeys(b, 2)), (List<QByteArray>{c, d}));
    EXPECT_EQ(wait(p.store->nextKeys(d, 10)), (List<QByteArray>{e}));
    EXPECT_EQ(wait(p.store->nextKeys(a, 0)), List<QByteArray>());
    EXPECT_EQ(wait(p.store->nextKeys(e, 10)), List<QByteArray>());
}

// A listing that began after a key of 32 zero bytes would miss that key and the shorter ones
// before it. Both must appear, the four-byte key first because it is a prefix of the other.
TEST(PartitionAsyncStoreTest, KeysListsKeysAtOrBeforeThirtyTwoZeroBytes)
{
    Partition p(2);
    EXPECT_EQ(wait(p.store->keys()), List<QByteArray>());
    const QByteArray zeros(32, '\0');
    const QByteArray shortZeros(4, '\0');
    const QByteArray high = hex("F0000000");
    for (const QByteArray& key : {zeros, shortZeros, high})
        waitVoid(p.store->put(key, "v", true));
    EXPECT_EQ(wait(p.store->keys()), (List<QByteArray>{shortZeros, zeros, high}));
}

TEST(PartitionAsyncStoreTest, KeysWalksSeveralPages)
{
    Partition p(3);
    List<QByteArray> expected;
    // The 17 extra keys make the total larger than one page, so keys has to fetch again and join
    // the pages without gaps or repeats.
    const int count = int(PartitionAsyncStore::keysPageSize) + 17;
    for (int i = 0; i < count; ++i) {
        QByteArray key(4, '\0');
        // The step spreads the keys over the children: the range of child 0 ends at 0x55555555,
        // which is after 3580 keys. The product must stay below 2^32, so i may go up to 10737;
        // beyond that it would wrap and expected would no longer be in ascending order.
        const quint32 value = quint32(i) * 400000u;
        // The high byte goes first, so the byte order of the keys matches the numeric order.
        key[0] = char(value >> 24);
        key[1] = char(value >> 16);
        key[2] = char(value >> 8);
        key[3] = char(value);
        expected.append(key);
        // Bypasses the store but uses its own selection, so each key lies where the store would
        // look for it.
        p.children[PartitionAsyncStore::selectChild(key, 3)]->put(key, "v", true);
    }
    EXPECT_EQ(wait(p.store->keys()), expected);
}

// Children 0 and 2 fail while child 1 succeeds; the error of the lowest child is the one reported.
TEST(PartitionAsyncStoreTest, CommitReportsTheFirstFailure)
{
    Partition p(3);
    p.children[0]->commitError = "first";
    p.children[2]->commitError = "second";
    EXPECT_EQ(errorOf(p.store->commit()), "first");
    p.children[0]->commitError.clear();
    p.children[2]->commitError.clear();
    // A failed commit leaves nothing behind in the store: once the children work again, so does
    // commit.
    waitVoid(p.store->commit());
}

TEST(PartitionAsyncStoreTest, PutOverTheLimitIsRefused)
{
    Partition p(2, 10);
    // A 4-byte key and a 6-byte value use exactly the limit of 10. The put goes straight to the
    // child, so the store has to learn of it by asking.
    p.children[0]->put(hex("00000000"), "123456", true);
    // This key belongs to child 1, which is empty, so the refusal shows that the limit counts the
    // children together.
    const QFuture<void> refused = p.store->put(hex("90000000"), "x", true);
    EXPECT_EQ(errorOf(refused), "Storage limit has reached. Used space: 10");
    EXPECT_FALSE(wait(p.children[1]->has(hex("90000000"))));

    // A limit of 0 means no limit.
    Partition unlimited(2, 0);
    unlimited.children[0]->put(hex("00000000"), QByteArray(1 << 16, 'x'), true);
    for (int i = 0; i < 3; ++i)
        waitVoid(unlimited.store->put(hex("90000000") + char(i), "x", true));
    EXPECT_EQ(wait(unlimited.store->keyCount()), 4);
}

TEST(PartitionAsyncStoreTest, PutFromAnotherThreadRunsOnTheStoreThread)
{
    Partition p(2);
    QFuture<void> done;
    std::unique_ptr<QThread> thread(QThread::create([&] { done = p.store->put(hex("90000000"), "x", true); }));
    thread->start();
    // This thread, which the store lives on, is blocked here, so a put that waited for it would
    // never return. The wait also makes it safe to read done afterwards.
    thread->wait();
    waitVoid(done);
    EXPECT_TRUE(wait(p.children[1]->has(hex("90000000"))));
}

TEST(PartitionAsyncStoreTest, AChildThatFailsToLoadFailsTheLoad)
{
    // Already failed at construction.
    {
        std::vector<PartitionAsyncStore::Child> list;
        list.emplace_back(QSharedPointer<AsyncStore>(new MemoryStore), success());
        list.emplace_back(QSharedPointer<AsyncStore>(new MemoryStore), failure<void>(QStringLiteral("broken child")));
        Promise<void> promise;
        PartitionAsyncStore store(std::move(list), "x/store.json", 0, promise);
        try {
            // The failure was known at construction, so the load future can be waited on directly.
            promise.future().waitForFinished();
            FAIL();
        } catch (const RuntimeException& e) {
            EXPECT_EQ(e.message(), "Failed to load child store");
            // The exception is a wrapper: frame 0 holds the general message and frame 1 the
            // child's own error, so the cause is kept.
            ASSERT_GE(e.event().frames().size(), 2);
            EXPECT_EQ(e.event().frames().at(1).description(), "broken child");
        }
    }
    // Failing later, after the other child loaded.
    {
        Promise<void> late;
        std::vector<PartitionAsyncStore::Child> list;
        list.emplace_back(QSharedPointer<AsyncStore>(new MemoryStore), late.future());
        list.emplace_back(QSharedPointer<AsyncStore>(new MemoryStore), success());
        Promise<void> promise;
        PartitionAsyncStore store(std::move(list), "x/store.json", 0, promise);
        // One loaded child is not enough; the load stays open until the pending one has an
        // outcome.
        EXPECT_FALSE(promise.future().isFinished());
        late.setException(RuntimeException("late failure", {}, HERE));
        try {
            waitVoid(promise.future());
            FAIL();
        } catch (const RuntimeException& e) {
            EXPECT_EQ(e.message(), "Failed to load child store");
            ASSERT_GE(e.event().frames().size(), 2);
            EXPECT_EQ(e.event().frames().at(1).description(), "late failure");
        }
    }
    // Every child loads later.
    {
        Promise<void> late;
        std::vector<PartitionAsyncStore::Child> list;
        list.emplace_back(QSharedPointer<AsyncStore>(new MemoryStore), late.future());
        Promise<void> promise;
        PartitionAsyncStore store(std::move(list), "x/store.json", 0, promise);
        EXPECT_FALSE(promise.future().isFinished());
        // The last pending child decides: the load may finish only now, and without an error.
        late.setResult();
        waitVoid(promise.future());
    }
}

TEST(PartitionAsyncStoreTest, DestructionWritesTheMarkerBeforeReleasingChildren)
{
    QTemporaryDir temp;
    const QString dir = QDir(temp.path()).filePath("partition");
    ASSERT_TRUE(QDir().mkdir(dir));
    QFile config(QDir(dir).filePath("store.json"));
    ASSERT_TRUE(config.open(QIODevice::WriteOnly));
    config.write("{}");
    config.close();

    auto p = std::make_unique<Partition>(2, 0, config.fileName());
    std::vector<bool> markerSeen;
    // Each child notes whether the marker file exists at the moment it is marked. The marker lies
    // beside the config file, in the directory that is to be removed.
    for (auto& child : p->children)
        child->onMark = [&] { markerSeen.push_back(QFileInfo::exists(QDir(dir).filePath("destroy"))); };
    const QFuture<Store::DestructionResult> destroyed = p->store->markForDestruction();
    // Marking alone has no effect on disk or on the children, and the future stays open until the
    // store is deleted.
    EXPECT_FALSE(QFileInfo::exists(QDir(dir).filePath("destroy")));
    EXPECT_FALSE(destroyed.isFinished());
    EXPECT_TRUE(markerSeen.empty());
    // Drops this test's share of the children, so the store is their last owner when it is reset.
    p->children.clear();
    p->store.reset();
    // Two entries show that each child was marked once, and both values that the marker was
    // already there.
    EXPECT_EQ(markerSeen, (std::vector<bool>{true, true}));
    ASSERT_TRUE(destroyed.isFinished());
    EXPECT_TRUE(destroyed.result().isEmpty());
    // The whole directory is gone, with the config file and the marker in it.
    EXPECT_FALSE(QFileInfo::exists(dir));
}

// Without markForDestruction, deleting the store must leave the config file alone and write no
// marker.
TEST(PartitionAsyncStoreTest, DeletingAnUnmarkedStoreLeavesTheDirectory)
{
    QTemporaryDir temp;
    const QString configPath = QDir(temp.path()).filePath("store.json");
    QFile config(configPath);
    ASSERT_TRUE(config.open(QIODevice::WriteOnly));
    config.close();
    {
        // The store and its children are deleted at the end of this block, before the checks on
        // the files.
        Partition p(2, 0, configPath);
    }
    EXPECT_TRUE(QFileInfo::exists(configPath));
    EXPECT_FALSE(QFileInfo::exists(QDir(temp.path()).filePath("destroy")));
}

TEST(PartitionAsyncStoreTest, AFailedRemovalIsReportedInTheResult)
{
    QTemporaryDir temp;
    const QString configPath = QDir(temp.path()).filePath("store.json");
    QFile config(configPath);
    ASSERT_TRUE(config.open(QIODevice::WriteOnly));
    config.close();
    // A leftover file keeps the directory from being removed.
    QFile other(QDir(temp.path()).filePath("leftover"));
    ASSERT_TRUE(other.open(QIODevice::WriteOnly));
    other.close();
    auto p = std::make_unique<Partition>(1, 0, configPath);
    const QFuture<Store::DestructionResult> destroyed = p->store->markForDestruction();
    p->children.clear();
    p->store.reset();
    ASSERT_TRUE(destroyed.isFinished());
    // A failed removal does not make the future throw. It finishes with a list holding one error,
    // where an empty list means that all was removed.
    ASSERT_EQ(destroyed.result().size(), 1);
    EXPECT_EQ(destroyed.result().at(0).frames().at(0).description(), "Could not destroy all resources");
}

} // namespace PartitionAsyncStoreTestLocal
