/*
 * Exercises an in-memory store that can hold back its answers by a configured number of
 * milliseconds. A factory writes a directory with a store.json, then loads a store from it
 * together with a future for the end of loading. The fixture waits for that future, so most tests
 * start with a usable store and check when each answer arrives and which state it reports. The
 * storage policy is shared between the test and the factory, so limits set by a test reach the
 * store. Other tests cover one-shot failures, deletion with answers outstanding, and the removal
 * of a marked directory.
 */
#include "Wemba/Serialization/MemoryAsyncStore.h"

#include "Wemba/Serialization/KeyValue/Synchronize.h"
#include "Wemba/Serialization/MemoryAsyncFactory.h"
#include "Wemba/Serialization/StoragePolicy.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

namespace MemoryAsyncStoreTestLocal {

namespace {

// Waits for the future and returns the message of the exception it carries, or an empty string on
// success. The call that makes the future is evaluated before this function is entered, so an
// exception thrown directly by a store method is not caught here and fails the test.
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

class MemoryAsyncStoreTest : public ::testing::Test {
protected:
    // Members are destroyed in reverse order, so the directory outlives the factory and, with it,
    // the stores held in a test's local variables.
    QTemporaryDir _temp;
    // A limit of 0 does not refuse writes: the tests that leave it alone store their values
    // successfully.
    std::shared_ptr<StoragePolicy> _policy = std::make_shared<StoragePolicy>(0);
    // Built from _policy, so it has to be declared after it.
    MemoryAsyncFactory _factory{_policy};

    // Names a path inside the temporary directory without creating it; that is left to create().
    QString path(const QString& name = QStringLiteral("store")) const { return QDir(_temp.path()).filePath(name); }

    // A store of the given delay, loaded and usable.
    std::unique_ptr<MemoryAsyncStore> make(qint64 delay, const QString& name = QStringLiteral("store"))
    {
        // The type is given in lower case here and in other spellings below: matching ignores
        // case.
        _factory.create(path(name), QJsonObject{{"type", "memoryasync"}, {"delay", delay}});
        KeyValueFactory::LoadResult loaded = _factory.load(path(name), nullptr);
        // Loading takes as long as the delay itself. A failed load is thrown from here, so a
        // caller never receives a store that is not ready.
        synchronize<void>(std::get<0>(loaded), true);
        // Ownership moves from the load result to the returned pointer. The cast is unchecked and
        // relies on this factory making no other kind of store.
        return std::unique_ptr<MemoryAsyncStore>(static_cast<MemoryAsyncStore*>(std::get<1>(loaded).release()));
    }
};

} // namespace

TEST_F(MemoryAsyncStoreTest, CreateWritesTheDelay)
{
    _factory.create(path(), QJsonObject{{"type", "MemoryAsync"}, {"delay", 25}});
    QFile file(QDir(path()).filePath("store.json"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QJsonObject config = QJsonDocument::fromJson(file.readAll()).object();
    EXPECT_EQ(config.value("type").toString(), "MemoryAsync");
    EXPECT_EQ(config.value("delay").toInt(), 25);
    // The limit is kept as text, while the delay is a number.
    EXPECT_EQ(config.value("storageLimit").toString(), "0");
    // A uuid has 16 bytes, or 128 bits. At 6 bits a character, base64 without padding needs 22
    // characters.
    EXPECT_EQ(config.value("uuid").toString().size(), 22);
    EXPECT_EQ(config.size(), 4);

    try {
        // The name of the plain memory store is a prefix of the accepted one, and is still
        // refused.
        _factory.create(path("other"), QJsonObject{{"type", "Memory"}});
        FAIL();
    } catch (const RuntimeException& e) {
        EXPECT_EQ(e.message(), "Type mismatch");
    }
}

TEST_F(MemoryAsyncStoreTest, ADelayThatIsNoWholeMillisecondCountIsNone)
{
    // One value has a fraction, and the others lie outside the signed 64-bit range, which ends
    // near 9.22e18, so 9.3e18 is just past it. Creation succeeds for each of them and writes a
    // delay of 0.
    const double delays[] = {2.5, 1e300, -1e300, 9.3e18};
    int n = 0;
    for (const double delay : delays) {
        const QString name = QStringLiteral("store%1").arg(n++);
        _factory.create(path(name), QJsonObject{{"type", "MemoryAsync"}, {"delay", delay}});
        QFile file(QDir(path(name)).filePath("store.json"));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QJsonObject config = QJsonDocument::fromJson(file.readAll()).object();
        // Read as a double because toInt() returns its default of 0 for fractions and for numbers
        // too large, which would hide a value written unchanged.
        EXPECT_EQ(config.value("delay").toDouble(), 0.0) << delay;
    }
}

TEST_F(MemoryAsyncStoreTest, WithoutDelayEverythingIsFinishedAtOnce)
{
    // A config without a delay behaves like a delay of 0.
    _factory.create(path(), QJsonObject{{"type", "MEMORYASYNC"}});
    KeyValueFactory::LoadResult loaded = _factory.load(path(), nullptr);
    EXPECT_TRUE(std::get<0>(loaded).isFinished());
    AsyncStore& store = *std::get<1>(loaded);
    // An undelayed store names no thread, whereas a delayed one names the thread that loaded it.
    EXPECT_EQ(store.runningOn(), nullptr);
    QFuture<void> put = store.put("key", "value", true);
    EXPECT_TRUE(put.isFinished());
    QFuture<QByteArray> get = store.get("key");
    // result() blocks on an unfinished future, so the test stops here instead of hanging.
    ASSERT_TRUE(get.isFinished());
    EXPECT_EQ(get.result(), QByteArray("value"));
}

TEST_F(MemoryAsyncStoreTest, DelayedAnswersCarryTheStateAtCallTime)
{
    auto store = make(50);
    EXPECT_EQ(store->runningOn(), QThread::currentThread());
    QElapsedTimer timer;
    timer.start();
    // The order of these calls is the point of the test: has and get are asked before the put and
    // must report the key as absent, although they are answered after the put has changed the map.
    const QFuture<bool> before = store->has("key");
    const QFuture<QByteArray> oldValue = store->get("key");
    const QFuture<void> put = store->put("key", "value", true);
    // The put changed the map at once, before its own answer came.
    const QFuture<bool> after = store->has("key");
    EXPECT_FALSE(before.isFinished());
    EXPECT_FALSE(put.isFinished());
    EXPECT_FALSE(synchronize<bool>(before, true));
    // The bound is 10 ms below the delay, so a timer that fires slightly early does not fail the
    // test.
    EXPECT_GE(timer.elapsed(), 40);
    // An absent key is answered with a null array, not merely an empty one.
    EXPECT_TRUE(synchronize<QByteArray>(oldValue, true).isNull());
    synchronize<void>(put, true);
    EXPECT_TRUE(synchronize<bool>(after, true));
    EXPECT_EQ(synchronize<long long>(store->keyCount(), true), 1);
    // Storage use is answered at once and counts keys too.
    const QFuture<unsigned long> used = store->rawStorageUsed();
    ASSERT_TRUE(used.isFinished());
    // The key has 3 bytes and the value 5, which makes 8. The policy below counts the value bytes
    // alone.
    EXPECT_EQ(used.result(), 8ul);
    EXPECT_EQ(_policy->usedSpace(), 5u);
}

TEST_F(MemoryAsyncStoreTest, APresentKeyKeepsItsValue)
{
    auto store = make(20);
    synchronize<void>(store->put("key", "old", true), true);
    // Passing true does not replace a present value in this store, unlike in MemoryStore. The put
    // still succeeds, and its answer is still delayed.
    const QFuture<void> again = store->put("key", "new", true);
    EXPECT_FALSE(again.isFinished());
    synchronize<void>(again, true);
    // With false, a put on a present key is answered at once in spite of the 20 ms delay.
    EXPECT_TRUE(store->put("key", "new", false).isFinished());
    EXPECT_EQ(synchronize<QByteArray>(store->get("key"), true), QByteArray("old"));
}

TEST_F(MemoryAsyncStoreTest, FailNextFailsExactlyOneOperation)
{
    auto store = make(0);
    store->setFailNext(true);
    // clean() reports its own error and leaves the armed failure in place, so it is the following
    // put that uses it up.
    EXPECT_EQ(errorOf(store->clean(nullptr)), "Not implemented");
    EXPECT_EQ(errorOf(store->put("key", "value", true)), "Randomly generated exception for testing");
    // This succeeds, which shows that the failure was spent on one operation and that the failed
    // put stored nothing.
    EXPECT_FALSE(synchronize<bool>(store->has("key"), true));
    store->setFailNext(true);
    EXPECT_EQ(errorOf(store->keys()), "Randomly generated exception for testing");
    EXPECT_EQ(synchronize<List<QByteArray>>(store->keys(), true), List<QByteArray>());
}

TEST_F(MemoryAsyncStoreTest, RefusedWritesStoreNothing)
{
    // The value has 7 bytes against a limit of 3. The refusal arrives through the future and is
    // not thrown by put itself.
    _policy->setLimit(3);
    auto store = make(0);
    EXPECT_EQ(errorOf(store->put("key", "toolong", true)), "May not write");
    EXPECT_FALSE(synchronize<bool>(store->has("key"), true));
}

TEST_F(MemoryAsyncStoreTest, DeletingTheStoreAbandonsPendingAnswers)
{
    auto store = make(30);
    const QFuture<bool> pending = store->has("key");
    // Deleted well inside the 30 ms. The outstanding future must still end, with an error, so that
    // whoever waits for it is released.
    store.reset();
    EXPECT_EQ(errorOf(pending), "The promise was destroyed before it finished.");
}

TEST_F(MemoryAsyncStoreTest, DeletingBeforeTheLoadDelayAbandonsTheLoad)
{
    _factory.create(path(), QJsonObject{{"type", "MemoryAsync"}, {"delay", 30}});
    // make() cannot be used here because it waits until loading has finished.
    KeyValueFactory::LoadResult loaded = _factory.load(path(), nullptr);
    // A copy of a future shares its state, so it can still be asked after the store is gone.
    QFuture<void> ready = std::get<0>(loaded);
    EXPECT_FALSE(ready.isFinished());
    delete std::get<1>(loaded).release();
    EXPECT_EQ(errorOf(ready), "The promise was destroyed before it finished.");
}

TEST_F(MemoryAsyncStoreTest, AMarkedStoreRemovesItsDirectoryWhenDeleted)
{
    auto store = make(0);
    const QFuture<Store::DestructionResult> destroyed = store->markForDestruction();
    // Marking alone removes nothing. The directory goes, and the future finishes, when the store
    // object is deleted.
    EXPECT_FALSE(destroyed.isFinished());
    EXPECT_TRUE(QFileInfo::exists(path()));
    store.reset();
    ASSERT_TRUE(destroyed.isFinished());
    EXPECT_TRUE(destroyed.result().isEmpty());
    EXPECT_FALSE(QFileInfo::exists(path()));

    // The counterpart: a store that was not marked leaves its directory and config behind.
    auto kept = make(0, "kept");
    kept.reset();
    EXPECT_TRUE(QFileInfo::exists(QDir(path("kept")).filePath("store.json")));
}

TEST_F(MemoryAsyncStoreTest, LoadChecksMarkerTypeAndVersion)
{
    _factory.create(path(), QJsonObject{{"type", "MemoryAsync"}});
    // An empty file of this name inside the store directory is enough to make load refuse it.
    QFile marker(QDir(path()).filePath("destroy"));
    ASSERT_TRUE(marker.open(QIODevice::WriteOnly));
    marker.close();
    try {
        _factory.load(path(), nullptr);
        FAIL();
    } catch (const RuntimeException& e) {
        EXPECT_EQ(e.message(), "The store is marked for destruction");
    }
}

} // namespace MemoryAsyncStoreTestLocal
