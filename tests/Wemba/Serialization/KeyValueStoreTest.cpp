#include "Wemba/Serialization/KeyValue/Store.h"

#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Serialization/MemoryStore.h"
#include "Wemba/Serialization/OptionalAsyncStore.h"
#include "Wemba/Serialization/Support/KeyListIterator.h"
#include "Wemba/Serialization/Support/ThreadStore.h"
#include "Support/LogCapture.h"

#include <gtest/gtest.h>

#include <QSemaphore>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <thread>

namespace KeyValueStoreTestLocal {

namespace {

// A memory store that counts its key listings.
class CountingStore : public MemoryStore {
public:
    QFuture<List<QByteArray>> keys() const override
    {
        ++_keysCalls;
        return MemoryStore::keys();
    }
    mutable std::atomic<int> _keysCalls{0};
};

// A 32-byte key of one repeated byte, which enters the difference estimator.
QByteArray longKey(char c) { return QByteArray(32, c); }

// The difference between the estimator's keys and none: the key count plus 40 percent.
uint64_t estimated(const SetDifferenceEstimator& estimator) { return estimator.estimate(SetDifferenceEstimator()); }

std::shared_ptr<KeyValue::Store> facadeOver(AsyncStore* store)
{
    return std::make_shared<KeyValue::Store>(std::unique_ptr<AsyncStore, DelayedDestructor<AsyncStore>>(store));
}

class KeyValueStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        _store = new CountingStore;
        for (const char* key : {"a", "b", "c", "d"})
            _store->put(key, QByteArray(key) + "-value", false);
        _facade = facadeOver(_store);
    }

    CountingStore* _store;
    std::shared_ptr<KeyValue::Store> _facade;
};

TEST_F(KeyValueStoreTest, ForwardsReadsAndWrites)
{
    KeyValue::Reader reader = _facade->reader();
    EXPECT_TRUE(reader.has("a").result());
    EXPECT_EQ(reader.get("b").result(), QByteArray("b-value"));
    EXPECT_EQ(reader.keyCount().result(), 4);
    EXPECT_EQ(reader.keys(), (List<QByteArray>{"a", "b", "c", "d"}));
    EXPECT_EQ(reader.runningOn(), nullptr);
    std::shared_ptr<KeyValue::Writer> writer = _facade->writer();
    writer->put("e", "e-value", false).waitForFinished();
    writer->commit().waitForFinished();
    EXPECT_EQ(writer->keys().size(), 5);
    EXPECT_EQ(writer->reader().get("e").result(), QByteArray("e-value"));
    EXPECT_EQ(_facade->rawStorageUsed().result(), 5UL * 8UL);
}

TEST_F(KeyValueStoreTest, NegativeCountListsEveryKeyAndZeroNone)
{
    EXPECT_EQ(_facade->nextKeys("", -1).result(), (List<QByteArray>{"a", "b", "c", "d"}));
    EXPECT_EQ(_facade->reader().nextKeys("b", -1).result(), (List<QByteArray>{"c", "d"}));
    EXPECT_TRUE(_facade->nextKeys("", 0).result().isEmpty());
    EXPECT_EQ(_facade->nextKeys("a", 2).result(), (List<QByteArray>{"b", "c"}));
}

TEST_F(KeyValueStoreTest, WriterIsSharedWhileHeld)
{
    std::shared_ptr<KeyValue::Writer> first = _facade->writer();
    EXPECT_EQ(_facade->writer(), first);
    std::weak_ptr<KeyValue::Writer> weak = first;
    first.reset();
    EXPECT_TRUE(weak.expired());
    EXPECT_NE(_facade->writer(), nullptr);
}

TEST_F(KeyValueStoreTest, CleanerIsRefusedWhileAWriterLives)
{
    std::shared_ptr<KeyValue::Writer> writer = _facade->writer();
    EXPECT_EQ(_facade->cleaner(), nullptr);
    writer.reset();
    std::shared_ptr<KeyValue::Cleaner> cleaner = _facade->cleaner();
    ASSERT_NE(cleaner, nullptr);
    EXPECT_EQ(_facade->cleaner(), cleaner);
    EXPECT_TRUE(cleaner->isAborted());
    EXPECT_TRUE(_facade->isCleanupAborted());
}

TEST_F(KeyValueStoreTest, OldCleanerAfterAWriterCameAndWentDoesNotClean)
{
    std::shared_ptr<KeyValue::Cleaner> cleaner = _facade->cleaner();
    _facade->writer().reset();
    auto keepNothing = std::make_shared<TestSupport::KeyListIterator>(List<QByteArray>());
    {
        TestSupport::LogCapture capture;
        EXPECT_FALSE(cleaner->clean(keepNothing));
        EXPECT_TRUE(capture.contains(Severity::Verbose, "Cleanup was aborted, not cleaning."));
    }
    EXPECT_EQ(_store->keyCount().result(), 4);
    EXPECT_EQ(keepNothing->calls(), 0);

    // Asking again re-arms the cleanup: the same cleaner now cleans.
    EXPECT_EQ(_facade->cleaner(), cleaner);
    EXPECT_TRUE(cleaner->clean(std::make_shared<TestSupport::KeyListIterator>(List<QByteArray>{"b"})));
    EXPECT_EQ(_store->keys().result(), (List<QByteArray>{"b"}));
}

TEST_F(KeyValueStoreTest, CleanWithNoKeysEmptiesTheStore)
{
    std::shared_ptr<KeyValue::Cleaner> cleaner = _facade->cleaner();
    EXPECT_TRUE(cleaner->clean(std::make_shared<TestSupport::KeyListIterator>(List<QByteArray>())));
    EXPECT_EQ(_facade->keyCount().result(), 0);
    EXPECT_EQ(cleaner->reader()->keyCount().result(), 0);
    cleaner->compact().waitForFinished();
    cleaner->commit().waitForFinished();
}

TEST_F(KeyValueStoreTest, StoreFailureOfACleanupIsFalse)
{
    std::shared_ptr<KeyValue::Cleaner> cleaner = _facade->cleaner();
    TestSupport::LogCapture capture;
    EXPECT_FALSE(cleaner->clean(std::make_shared<TestSupport::KeyListIterator>(List<QByteArray>{"zz"})));
    EXPECT_TRUE(capture.contains(Severity::Verbose, "cleaner pre-empted: \"Key meant to be kept doesn't exist\""));
    EXPECT_EQ(_facade->keyCount().result(), 4);
    EXPECT_TRUE(cleaner->isAborted());
}

// A cleanup on another thread that keeps yielding "a" until it is aborted;
// started signals its first batch.
struct EndlessCleanup {
    explicit EndlessCleanup(std::shared_ptr<KeyValue::Cleaner> cleaner) : _cleaner(std::move(cleaner))
    {
        _endless = std::make_shared<EndlessIterator>(this);
        _thread = std::thread([this]() { _result = _cleaner->clean(_endless); });
    }
    ~EndlessCleanup()
    {
        if (_thread.joinable())
            _thread.join();
    }

    class EndlessIterator : public AsyncStore::IteratorInterface {
    public:
        explicit EndlessIterator(EndlessCleanup* owner) : _owner(owner) {}
        List<QByteArray> nextKeys(int) override
        {
            if (++_calls == 1)
                _owner->_started.release();
            QThread::usleep(200);
            return {"a"};
        }
        void reset() override {}
        std::atomic<int> _calls{0};
        EndlessCleanup* _owner;
    };

    std::shared_ptr<KeyValue::Cleaner> _cleaner;
    std::shared_ptr<EndlessIterator> _endless;
    QSemaphore _started;
    std::thread _thread;
    std::atomic<bool> _result{true};
};

TEST_F(KeyValueStoreTest, WriterDuringACleanupWaitsForItsEnd)
{
    TestSupport::LogCapture capture;
    EndlessCleanup cleanup(_facade->cleaner());
    cleanup._started.acquire();
    EXPECT_FALSE(_facade->isCleanupAborted());
    std::shared_ptr<KeyValue::Writer> writer = _facade->writer();
    ASSERT_NE(writer, nullptr);
    // The cleanup has ended by the time the writer is handed out.
    EXPECT_TRUE(_facade->isAborted());
    cleanup._thread.join();
    EXPECT_FALSE(cleanup._result);
    EXPECT_TRUE(capture.contains(Severity::Verbose,
                                 "cleaner pre-empted: \"The promise was destroyed before it finished.\""));
    EXPECT_EQ(_store->keyCount().result(), 4);
}

TEST_F(KeyValueStoreTest, PublicAbortCleanupWaitsForTheRunningCleanup)
{
    std::shared_ptr<KeyValue::Cleaner> cleaner = _facade->cleaner();
    EndlessCleanup cleanup(cleaner);
    cleanup._started.acquire();
    cleaner->abortCleanup();
    EXPECT_TRUE(cleaner->isAborted());
    cleanup._thread.join();
    EXPECT_FALSE(cleanup._result);
    // The abort dropped the promise: this cleaner stays idle until cleaner() is asked again.
    EXPECT_FALSE(cleaner->clean(std::make_shared<TestSupport::KeyListIterator>(List<QByteArray>())));
    EXPECT_EQ(_store->keyCount().result(), 4);
}

TEST_F(KeyValueStoreTest, DifferenceEstimatorScansOnceUntilTheNextCommit)
{
    // The one-byte keys of the fixture are below every stratum: only these count.
    for (char c : {'k', 'l', 'm', 'n'})
        _store->put(longKey(c), "value", false);
    const SetDifferenceEstimator first = _facade->differenceEstimator();
    EXPECT_EQ(estimated(first), 5u);
    EXPECT_EQ(_facade->reader().differenceEstimator(), first);
    EXPECT_EQ(_store->_keysCalls.load(), 1);

    _facade->put(longKey('o'), "value", false).waitForFinished();
    EXPECT_EQ(estimated(_facade->differenceEstimator()), 5u);
    EXPECT_EQ(_store->_keysCalls.load(), 1);

    _facade->commit().waitForFinished();
    EXPECT_EQ(estimated(_facade->differenceEstimator()), 7u);
    EXPECT_EQ(_store->_keysCalls.load(), 2);
}

TEST(KeyValueStore, KeysOnTheStoresOwnThreadCompletes)
{
    auto* store = new TestSupport::ThreadStore;
    store->put("a", "1", false);
    store->put("b", "2", false);
    auto facade = facadeOver(store);
    EXPECT_EQ(facade->runningOn(), QThread::currentThread());
    EXPECT_EQ(facade->keys(), (List<QByteArray>{"a", "b"}));
    std::shared_ptr<KeyValue::Cleaner> cleaner = facade->cleaner();
    EXPECT_TRUE(cleaner->clean(std::make_shared<TestSupport::KeyListIterator>(List<QByteArray>{"b"})));
    EXPECT_EQ(facade->keys(), (List<QByteArray>{"b"}));
}

TEST(KeyValueStore, ReentryOnTheStoresThreadDoesNotDeadlock)
{
    auto* store = new TestSupport::ThreadStore;
    store->put(longKey('a'), "1", false);
    auto facade = facadeOver(store);
    // While the outer scan spins its local event loop, this thread asks for the
    // estimator again and commits.
    uint64_t nestedEstimate = 0;
    QTimer::singleShot(0, [&]() {
        nestedEstimate = estimated(facade->differenceEstimator());
        facade->commit();
    });
    const SetDifferenceEstimator outer = facade->differenceEstimator();
    EXPECT_EQ(estimated(outer), 1u);
    EXPECT_EQ(nestedEstimate, 1u);
    // The commit made the outer scan stale, so it was not kept: the next call scans again.
    const int scans = store->keysCalls();
    facade->differenceEstimator();
    EXPECT_EQ(store->keysCalls(), scans + 1);
}

TEST(KeyValueStore, NestedCleanAndWriterOnTheCleaningThreadDoNotDeadlock)
{
    auto* store = new TestSupport::ThreadStore;
    store->put("a", "1", false);
    auto facade = facadeOver(store);
    std::shared_ptr<KeyValue::Cleaner> cleaner = facade->cleaner();
    bool nestedClean = true;
    std::shared_ptr<KeyValue::Writer> writer;
    QTimer::singleShot(0, [&]() {
        nestedClean = cleaner->clean(std::make_shared<TestSupport::KeyListIterator>(List<QByteArray>()));
        writer = facade->writer();
    });
    // The writer taken inside the cleanup's local event loop aborts it.
    EXPECT_FALSE(cleaner->clean(std::make_shared<TestSupport::KeyListIterator>(List<QByteArray>{"a"})));
    EXPECT_FALSE(nestedClean);
    EXPECT_NE(writer, nullptr);
    EXPECT_EQ(facade->keys(), (List<QByteArray>{"a"}));
}

TEST(KeyValueStore, FailedKeysThrowsTheStoresException)
{
    auto* optional = new OptionalAsyncStore(std::unique_ptr<AsyncStore, DelayedDestructor<AsyncStore>>(new MemoryStore));
    optional->reset();
    auto facade = facadeOver(optional);
    try {
        facade->keys();
        FAIL() << "keys() did not throw";
    } catch (const RuntimeException& e) {
        EXPECT_EQ(e.message(), "OptionalAsyncStore has no child store");
    }
}

TEST(KeyValueStore, HandOutNeedsASharedOwner)
{
    KeyValue::Store facade(std::unique_ptr<AsyncStore, DelayedDestructor<AsyncStore>>(new MemoryStore));
    EXPECT_THROW(facade.writer(), std::bad_weak_ptr);
    EXPECT_THROW(facade.cleaner(), std::bad_weak_ptr);
    EXPECT_THROW(facade.reader(), std::bad_weak_ptr);
}

TEST(KeyValueStore, HandlesKeepTheFacadeAlive)
{
    auto facade = facadeOver(new MemoryStore);
    std::weak_ptr<KeyValue::Store> weak = facade;
    std::shared_ptr<KeyValue::Writer> writer = facade->writer();
    facade.reset();
    EXPECT_FALSE(weak.expired());
    writer->put("a", "1", false).waitForFinished();
    EXPECT_EQ(writer->keys().size(), 1);
    writer.reset();
    EXPECT_TRUE(weak.expired());
}

TEST(KeyValueStore, ConcurrentWritersAndCleanersNeverOverlap)
{
    auto* store = new MemoryStore;
    auto facade = facadeOver(store);
    std::atomic<bool> stop{false};
    std::atomic<int> cleans{0};
    std::atomic<int> writes{0};
    std::thread cleanerThread([&]() {
        while (!stop) {
            if (std::shared_ptr<KeyValue::Cleaner> cleaner = facade->cleaner()) {
                List<QByteArray> keep = facade->keys();
                if (cleaner->clean(std::make_shared<TestSupport::KeyListIterator>(keep)))
                    ++cleans;
            }
        }
    });
    std::thread writerThread([&]() {
        for (int i = 0; i < 200; ++i) {
            std::shared_ptr<KeyValue::Writer> writer = facade->writer();
            writer->put(QByteArray::number(i), "v", false).waitForFinished();
            writer->commit().waitForFinished();
            ++writes;
        }
    });
    writerThread.join();
    stop = true;
    cleanerThread.join();
    EXPECT_EQ(writes.load(), 200);
    // Every cleanup kept what was listed before it started, and no cleanup ran
    // while a writer lived: no write is lost.
    EXPECT_EQ(facade->keyCount().result(), 200);
    facade->differenceEstimator();
}

} // namespace

} // namespace KeyValueStoreTestLocal
