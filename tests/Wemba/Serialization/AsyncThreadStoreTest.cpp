#include "Wemba/Serialization/AsyncThreadStore.h"

#include "Support/Thrown.h"
#include "Wemba/Logging/RuntimeException.h"

#include <QSemaphore>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace AsyncThreadStoreTestLocal {

namespace {

using TestSupport::failureOf;

// A store on its own thread that keeps its entries in a map and counts the
// requests it serves. It can fail its has or nextKeys, or keep the promises
// of has unfinished.
class MapStore : public AsyncThreadStore {
public:
    MapStore() : AsyncThreadStore(0, nullptr) {}

    using AsyncThreadStore::copy;
    using AsyncThreadStore::get;
    using AsyncThreadStore::has;
    using AsyncThreadStore::keyCount;
    using AsyncThreadStore::nextKeys;
    using AsyncThreadStore::put;
    using AsyncThreadStore::rawStorageUsed;

    void has(const QByteArray& key, Promise<bool> promise) const override
    {
        checkThread();
        ++hasCalls;
        if (failHas) {
            promise.setException(RuntimeException("has broke", {}, HERE));
            return;
        }
        if (holdHas) {
            held.push_back(promise);
            return;
        }
        promise.setResult(entries.count(key) > 0);
    }
    void get(const QByteArray& key, Promise<QByteArray> promise) const override
    {
        checkThread();
        const auto found = entries.find(key);
        promise.setResult(found == entries.end() ? QByteArray() : found->second);
    }
    void put(const QByteArray& key, const QByteArray& value, Promise<void> promise) override
    {
        checkThread();
        ++putCalls;
        entries[key] = value;
        promise.setResult();
    }
    void keyCount(Promise<qint64> promise) const override
    {
        checkThread();
        promise.setResult(qint64(entries.size()));
    }
    void nextKeys(const QByteArray& lastKey, size_t numKeys, Promise<List<QByteArray>> promise) const override
    {
        checkThread();
        ++nextKeysCalls;
        if (failNextKeys) {
            promise.setException(RuntimeException("listing broke", {}, HERE));
            return;
        }
        List<QByteArray> page;
        if (repeatFirstPage)
            return promise.setResult(List<QByteArray>{entries.begin()->first});
        for (auto it = entries.upper_bound(lastKey); it != entries.end() && size_t(page.size()) < numKeys; ++it)
            page.append(it->first);
        promise.setResult(page);
    }
    void rawStorageUsed(Promise<uint64_t> promise) const override
    {
        checkThread();
        promise.setResult(uint64_t(entries.size()) * 100);
    }
    QFuture<Store::DestructionResult> markForDestruction() override { return {}; }

    // Every derived operation must run on the store's thread.
    void checkThread() const
    {
        if (QThread::currentThread() != thread())
            ++wrongThreadCalls;
    }

    std::map<QByteArray, QByteArray> entries;
    bool failHas = false;
    bool failNextKeys = false;
    bool repeatFirstPage = false;
    bool holdHas = false;
    mutable std::vector<Promise<bool>> held;
    mutable std::atomic<int> hasCalls{0};
    mutable std::atomic<int> putCalls{0};
    mutable std::atomic<int> nextKeysCalls{0};
    mutable std::atomic<int> wrongThreadCalls{0};
};

template <typename T>
T resultOf(QFuture<T> future)
{
    future.waitForFinished();
    return future.result();
}

class AsyncThreadStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        _thread.start();
        _store = new MapStore;
        _store->moveToThread(&_thread);
    }

    void TearDown() override
    {
        if (_store)
            deleteStore();
        _thread.quit();
        _thread.wait();
        EXPECT_EQ(_wrongThreadCalls, 0);
    }

    // Runs the call on the store's thread and waits for it.
    void onStoreThread(const std::function<void()>& call)
    {
        QMetaObject::invokeMethod(_store, call, Qt::BlockingQueuedConnection);
    }

    void deleteStore()
    {
        _wrongThreadCalls += _store->wrongThreadCalls;
        onStoreThread([this] { delete _store; });
        _store = nullptr;
    }

    static QByteArray key(int i) { return QByteArray("key-") + QByteArray::number(i).rightJustified(6, '0'); }

    QThread _thread;
    MapStore* _store = nullptr;
    int _wrongThreadCalls = 0;
};

} // namespace

// The listing asks for pages of 10000 until one comes back empty, from a
// caller on another thread (which needs the queued argument types).
TEST_F(AsyncThreadStoreTest, KeysAsksForPagesUntilAnEmptyOne)
{
    struct Case {
        int keys;
        int requests;
    };
    for (const Case& c : {Case{0, 1}, Case{1, 2}, Case{9999, 2}, Case{10000, 2}, Case{10001, 3}, Case{25000, 4}}) {
        SCOPED_TRACE(c.keys);
        onStoreThread([&] {
            _store->entries.clear();
            for (int i = 0; i < c.keys; ++i)
                _store->entries[key(i)] = "v";
            _store->nextKeysCalls = 0;
        });
        const List<QByteArray> keys = resultOf(_store->keys());
        EXPECT_EQ(_store->nextKeysCalls, c.requests);
        ASSERT_EQ(keys.size(), c.keys);
        for (int i = 0; i < c.keys; ++i)
            ASSERT_EQ(keys.at(i), key(i));
    }
}

// The listing starts after 32 zero bytes: that key itself is not listed,
// while one byte more is.
TEST_F(AsyncThreadStoreTest, KeysStartAfterThirtyTwoZeroBytes)
{
    onStoreThread([&] {
        _store->entries[QByteArray(32, '\0')] = "start";
        _store->entries[QByteArray(33, '\0')] = "after";
    });
    EXPECT_EQ(resultOf(_store->keys()), List<QByteArray>{QByteArray(33, '\0')});
}

TEST_F(AsyncThreadStoreTest, PutWithoutOverwriteLeavesAPresentKey)
{
    struct Case {
        bool present;
        bool overwrite;
        int puts;
        QByteArray value;
    };
    for (const Case& c : {Case{true, false, 0, "old"}, Case{false, false, 1, "new"}, Case{true, true, 1, "new"},
                          Case{false, true, 1, "new"}}) {
        SCOPED_TRACE(testing::Message() << "present " << c.present << " overwrite " << c.overwrite);
        onStoreThread([&] {
            _store->entries.clear();
            if (c.present)
                _store->entries["k"] = "old";
            _store->putCalls = 0;
        });
        EXPECT_EQ(failureOf(_store->put("k", "new", c.overwrite)), QString());
        EXPECT_EQ(_store->putCalls, c.puts);
        EXPECT_EQ(resultOf(_store->get("k")), c.value);
    }
}

TEST_F(AsyncThreadStoreTest, OperationsReachTheDerivedStore)
{
    onStoreThread([&] {
        _store->entries["a"] = "1";
        _store->entries["b"] = "22";
    });
    EXPECT_TRUE(resultOf(_store->has("a")));
    EXPECT_FALSE(resultOf(_store->has("c")));
    EXPECT_EQ(resultOf(_store->get("b")), "22");
    EXPECT_EQ(resultOf(_store->keyCount()), 2);
    EXPECT_EQ(resultOf(_store->nextKeys("a", 5)), List<QByteArray>{"b"});
    EXPECT_EQ(resultOf(_store->rawStorageUsed()), 200u);
    EXPECT_EQ(_store->runningOn(), &_thread);
}

TEST_F(AsyncThreadStoreTest, FixedAnswersOfTheBase)
{
    EXPECT_TRUE(_store->commit().isFinished());
    EXPECT_EQ(failureOf(_store->commit()), QString());
    EXPECT_TRUE(_store->compact().isFinished());
    _store->close();
    EXPECT_EQ(failureOf(_store->clean(nullptr)), "Not implemented");
    MapStore source;
    EXPECT_EQ(failureOf(_store->copy("k", &source)), "AsyncThreadStore::copy() is not implemented");
}

TEST_F(AsyncThreadStoreTest, InnerFailuresReachTheCaller)
{
    onStoreThread([&] {
        _store->failHas = true;
        _store->failNextKeys = true;
        _store->entries["k"] = "old";
    });
    EXPECT_EQ(failureOf(_store->put("k", "new", false)), "has broke");
    EXPECT_EQ(_store->putCalls, 0);
    EXPECT_EQ(failureOf(_store->keys()), "listing broke");
}

// A store whose pages do not move on ends the listing with an error instead
// of asking for ever.
TEST_F(AsyncThreadStoreTest, ListingThatDoesNotAdvanceFails)
{
    onStoreThread([&] {
        _store->entries["k"] = "v";
        _store->repeatFirstPage = true;
    });
    EXPECT_EQ(failureOf(_store->keys()), "Key listing does not advance");
    EXPECT_EQ(_store->nextKeysCalls, 2);
}

// A caller on the store's thread runs the operation before the future comes
// back; a caller elsewhere only posts it, even while the store's thread is
// busy.
TEST_F(AsyncThreadStoreTest, OnlyTheStoresOwnThreadRunsAtOnce)
{
    onStoreThread([&] {
        _store->entries["k"] = "v";
        const QFuture<bool> future = _store->has("k");
        EXPECT_EQ(_store->hasCalls, 1);
        EXPECT_TRUE(future.isFinished());
    });

    QSemaphore entered;
    QSemaphore release;
    QMetaObject::invokeMethod(_store, [&] {
        entered.release();
        release.acquire();
    });
    entered.acquire();
    const QFuture<bool> future = _store->has("k");
    EXPECT_FALSE(future.isFinished());
    EXPECT_EQ(_store->hasCalls, 1);
    release.release();
    EXPECT_TRUE(resultOf(future));
    EXPECT_EQ(_store->hasCalls, 2);
}

// Promises still held by the store or by its watchers when it goes fail with
// the abandon message.
TEST_F(AsyncThreadStoreTest, DeletingTheStoreFailsWhatItHolds)
{
    onStoreThread([&] { _store->holdHas = true; });
    const QFuture<bool> has = _store->has("k");
    const QFuture<void> put = _store->put("k", "v", false);
    onStoreThread([&] { EXPECT_EQ(_store->held.size(), 2u); });
    deleteStore();
    EXPECT_EQ(failureOf(has), "The promise was destroyed before it finished.");
    EXPECT_EQ(failureOf(put), "The promise was destroyed before it finished.");
}

// Eight threads write, ask and list at once; every write of each thread is
// visible to it afterwards, and nothing runs off the store's thread.
TEST_F(AsyncThreadStoreTest, EightThreadsShareOneStore)
{
    const int threads = 8;
    const int perThread = 40;
    std::vector<std::thread> workers;
    std::atomic<int> failures{0};
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) {
                const QByteArray k = key(t * 1000 + i);
                if (!failureOf(_store->put(k, "v", i % 2 == 0)).isEmpty() || !resultOf(_store->has(k)))
                    ++failures;
                if (i % 10 == 9) {
                    const List<QByteArray> keys = resultOf(_store->keys());
                    for (int j = 0; j <= i; ++j) {
                        if (!keys.contains(key(t * 1000 + j)))
                            ++failures;
                    }
                }
            }
        });
    }
    for (std::thread& worker : workers)
        worker.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(resultOf(_store->keyCount()), threads * perThread);
    EXPECT_EQ(resultOf(_store->keys()).size(), threads * perThread);
}

} // namespace AsyncThreadStoreTestLocal
