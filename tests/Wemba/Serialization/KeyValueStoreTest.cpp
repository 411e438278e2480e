/*
 * Exercises the KeyValue::Store facade, which hands out readers, writers and cleaners over an
 * AsyncStore and keeps a summary of key prefixes for difference estimates, filters and listings by
 * prefix. The central rule is that writing and cleaning exclude each other: a living writer blocks
 * cleaner(), and taking a writer aborts a cleanup. The summary is built by one scan and then has
 * to follow committed puts and cleanups, which the tests check by counting listings and by
 * comparing with a fresh scan. Other tests run the facade on the store's own thread, where a
 * blocking call has to process events instead of just waiting.
 */
#include "Wemba/Serialization/KeyValue/Store.h"

#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Model/Set.h"
#include "Wemba/Serialization/Dara/Store.h"
#include "Wemba/Serialization/MemoryStore.h"
#include "Wemba/Serialization/OptionalAsyncStore.h"
#include "Wemba/Serialization/Support/KeyListIterator.h"
#include "Wemba/Serialization/Support/ThreadStore.h"
#include "Support/LogCapture.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <QFutureInterface>

#include <algorithm>
#include <atomic>
#include <map>
#include <random>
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
    // Mutable because keys() is const, atomic so that listings from several threads are counted.
    // An unchanged count proves that an answer came from the facade's summary and not from a new
    // scan.
    mutable std::atomic<int> _keysCalls{0};
};

// A 32-byte key of one repeated byte, which enters the difference estimator.
QByteArray longKey(char c) { return QByteArray(32, c); }

// The difference between the estimator's keys and none: the key count plus 40 percent.
uint64_t estimated(const SetDifferenceEstimator& estimator) { return estimator.estimate(SetDifferenceEstimator()); }

// Takes ownership of the raw pointer. Tests that keep the pointer to look beneath the facade may
// use it only while the facade lives. The facade has to be held by a shared_ptr, since reader(),
// writer() and cleaner() throw std::bad_weak_ptr without one.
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

    // Not owned: _facade deletes it.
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
    // A one-byte key and its seven-byte value, such as "e" and "e-value", make 8 bytes for each of
    // the 5 entries.
    EXPECT_EQ(_facade->rawStorageUsed().result(), 5UL * 8UL);
}

TEST_F(KeyValueStoreTest, NegativeCountListsEveryKeyAndZeroNone)
{
    EXPECT_EQ(_facade->nextKeys("", -1).result(), (List<QByteArray>{"a", "b", "c", "d"}));
    // The starting key itself is left out, so listing after "b" begins at "c"; the empty key comes
    // before all four.
    EXPECT_EQ(_facade->reader().nextKeys("b", -1).result(), (List<QByteArray>{"c", "d"}));
    EXPECT_TRUE(_facade->nextKeys("", 0).result().isEmpty());
    EXPECT_EQ(_facade->nextKeys("a", 2).result(), (List<QByteArray>{"b", "c"}));
}

TEST_F(KeyValueStoreTest, WriterIsSharedWhileHeld)
{
    std::shared_ptr<KeyValue::Writer> first = _facade->writer();
    EXPECT_EQ(_facade->writer(), first);
    // The facade keeps no strong reference to the writer, so dropping the last handle ends it. The
    // cleaner depends on this: a forgotten writer handle would keep cleaner() returning null.
    std::weak_ptr<KeyValue::Writer> weak = first;
    first.reset();
    EXPECT_TRUE(weak.expired());
    EXPECT_NE(_facade->writer(), nullptr);
}

TEST_F(KeyValueStoreTest, CleanerIsRefusedWhileAWriterLives)
{
    std::shared_ptr<KeyValue::Writer> writer = _facade->writer();
    // cleaner() does not wait for the writer to go away but returns null, which callers have to
    // check for.
    EXPECT_EQ(_facade->cleaner(), nullptr);
    writer.reset();
    std::shared_ptr<KeyValue::Cleaner> cleaner = _facade->cleaner();
    ASSERT_NE(cleaner, nullptr);
    EXPECT_EQ(_facade->cleaner(), cleaner);
    // Aborted is also the idle state: it is reported here although clean() has not been called
    // yet.
    EXPECT_TRUE(cleaner->isAborted());
    EXPECT_TRUE(_facade->isCleanupAborted());
}

TEST_F(KeyValueStoreTest, OldCleanerAfterAWriterCameAndWentDoesNotClean)
{
    std::shared_ptr<KeyValue::Cleaner> cleaner = _facade->cleaner();
    // Taking a writer disarms the cleaner handed out before, even if that writer is dropped at
    // once. The store may have changed since, so a list of keys to keep made earlier could miss
    // new ones.
    _facade->writer().reset();
    auto keepNothing = std::make_shared<TestSupport::KeyListIterator>(List<QByteArray>());
    {
        TestSupport::LogCapture capture;
        EXPECT_FALSE(cleaner->clean(keepNothing));
        EXPECT_TRUE(capture.contains(Severity::Verbose, "Cleanup was aborted, not cleaning."));
    }
    EXPECT_EQ(_store->keyCount().result(), 4);
    // The refusal comes before the iterator is asked for a single key.
    EXPECT_EQ(keepNothing->calls(), 0);

    // Asking again re-arms the cleanup: the same cleaner now cleans.
    EXPECT_EQ(_facade->cleaner(), cleaner);
    EXPECT_TRUE(cleaner->clean(std::make_shared<TestSupport::KeyListIterator>(List<QByteArray>{"b"})));
    EXPECT_EQ(_store->keys().result(), (List<QByteArray>{"b"}));
}

TEST_F(KeyValueStoreTest, CleanWithNoKeysEmptiesTheStore)
{
    std::shared_ptr<KeyValue::Cleaner> cleaner = _facade->cleaner();
    // The iterator names the keys to keep, so an empty one deletes all four entries.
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
    // "zz" is not in the store, which makes the cleanup fail. The failure reaches the caller as
    // false and a log line, not as an exception, and the four entries stay.
    EXPECT_FALSE(cleaner->clean(std::make_shared<TestSupport::KeyListIterator>(List<QByteArray>{"zz"})));
    EXPECT_TRUE(capture.contains(Severity::Verbose, "cleaner pre-empted: \"Key meant to be kept doesn't exist\""));
    EXPECT_EQ(_facade->keyCount().result(), 4);
    EXPECT_TRUE(cleaner->isAborted());
}

// A cleanup on another thread that keeps yielding "a" until it is aborted;
// started signals its first batch.
struct EndlessCleanup {
    // The thread is started in the constructor body, after all members are initialised, because it
    // uses _result and the iterator uses _started, both declared later than the iterator pointer.
    explicit EndlessCleanup(std::shared_ptr<KeyValue::Cleaner> cleaner) : _cleaner(std::move(cleaner))
    {
        _endless = std::make_shared<EndlessIterator>(this);
        _thread = std::thread([this]() { _result = _cleaner->clean(_endless); });
    }
    // Destroying a joinable std::thread would terminate the program. The join returns only when
    // clean() does, so a test has to end the cleanup, by a writer or by abortCleanup(), before
    // this runs.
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
            // Only the first call releases the semaphore, so acquire() returns once clean() is
            // really fetching keys. The key "a" exists in the fixture, which keeps the cleanup
            // from failing over a missing key.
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
    // Starts as true so that a false can only come from clean(). Read it after joining the thread,
    // as it is written there last.
    std::atomic<bool> _result{true};
};

TEST_F(KeyValueStoreTest, WriterDuringACleanupWaitsForItsEnd)
{
    TestSupport::LogCapture capture;
    EndlessCleanup cleanup(_facade->cleaner());
    // Without this wait the writer could be taken before clean() begins, and the test would not
    // meet a running cleanup.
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
    // The aborted cleanup had named only "a" as a key to keep, yet b, c and d are still there:
    // nothing is deleted before the iterator is exhausted.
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
    // An empty keep list would have emptied the store had the cleaner still been armed, so the
    // count of 4 proves the refusal.
    EXPECT_EQ(_store->keyCount().result(), 4);
}

TEST_F(KeyValueStoreTest, DifferenceEstimatorScansOnceAndFollowsCommittedPuts)
{
    // The one-byte keys of the fixture are below every stratum: only these count.
    for (char c : {'k', 'l', 'm', 'n'})
        _store->put(longKey(c), "value", false);
    // Four long keys plus 40 percent are 5.6, truncated to 5. With the fifth key, put below, the
    // sum is exactly 7.
    const SetDifferenceEstimator first = _facade->differenceEstimator();
    EXPECT_EQ(estimated(first), 5u);
    EXPECT_EQ(_facade->reader().differenceEstimator(), first);
    EXPECT_EQ(_store->_keysCalls.load(), 1);

    _facade->put(longKey('o'), "value", false).waitForFinished();
    // The put has finished but is not committed, so the summary must not show it yet.
    EXPECT_EQ(estimated(_facade->differenceEstimator()), 5u);
    EXPECT_EQ(_store->_keysCalls.load(), 1);

    _facade->commit().waitForFinished();
    EXPECT_EQ(estimated(_facade->differenceEstimator()), 7u);
    // The committed put came into the summary without a scan.
    EXPECT_EQ(_store->_keysCalls.load(), 1);
}

// A store whose puts of keys starting with 'F' fail.
class FailingPutsStore : public MemoryStore {
public:
    // The refusal travels in the returned future, not as an exception from the call. The facade
    // therefore has to look at the outcome of a put before counting its key, or the summary would
    // hold keys the store never took.
    QFuture<void> put(const QByteArray& key, const QByteArray& value, bool overwrite) override
    {
        if (key.startsWith('F')) {
            QFutureInterface<void> failed;
            failed.reportStarted();
            failed.reportException(RuntimeException("put refused", {}, HERE));
            failed.reportFinished();
            return failed.future();
        }
        return MemoryStore::put(key, value, overwrite);
    }
};

TEST(KeyValueStore, TheKeysSummaryFollowsPutsCommitsAndCleanupsAsAScanWould)
{
    auto* store = new FailingPutsStore;
    auto facade = facadeOver(store);
    // A fixed seed repeats the same sequence on each run, so a failing round can be reproduced.
    std::mt19937 random(7);
    // Keys of 32 bytes in few prefixes (so that prefixes repeat), short keys
    // (some with leading zero bytes), keys of exactly eight bytes beside
    // longer ones of the same prefix, keys put again and keys whose put
    // fails.
    const auto someKey = [&random]() {
        // Kinds 0 to 2 and kind 6 draw from the same three letters: a 32-byte key starting with
        // "pppppppp" and the 8-byte key "pppppppp" share one prefix, which then counts twice.
        // Kinds 8 to 11 stay fully random.
        const int kind = int(random() % 12);
        QByteArray key(32, '\0');
        for (char& byte : key)
            byte = char(random());
        if (kind < 3)
            key.replace(0, 8, QByteArray(8, char('p' + random() % 3)));
        else if (kind == 3)
            key = QByteArray(1 + int(random() % 7), char('a' + random() % 3));
        else if (kind == 4)
            key[0] = 'F';
        else if (kind == 5)
            key.replace(0, 1, QByteArray(1, '\0'));
        else if (kind == 6)
            key = QByteArray(8, char('p' + random() % 3));
        else if (kind == 7)
            key = QByteArray(1 + int(random() % 3), '\0') + char('a' + random() % 2);
        return key;
    };
    // The reference result: a summary built from nothing out of the keys the store really holds,
    // against which the facade's incrementally kept one is compared.
    const auto scanned = [&]() {
        KeyValue::KeySummary summary;
        for (const QByteArray& key : store->keys().result())
            summary.add(KeyValue::KeySummary::prefixOf(key));
        return summary;
    };
    List<QByteArray> putKeys;
    // Scans while the store is still empty, so that what follows has to reach the summary through
    // puts, commits and cleanups.
    facade->differenceEstimator();
    for (int round = 0; round < 40; ++round) {
        for (int i = 0; i < 30; ++i) {
            // About one put in four repeats an earlier key, possibly one put in the same round and
            // not yet committed. Such a key must still count once, whether or not overwriting is
            // asked for.
            const QByteArray key = !putKeys.isEmpty() && random() % 4 == 0 ? putKeys.at(int(random() % putKeys.size()))
                                                                            : someKey();
            putKeys.append(key);
            facade->put(key, "value", random() % 2 == 0);
        }
        facade->commit().waitForFinished();
        // True for rounds 12, 25 and 38, so the summary has to survive three cleanups and go on
        // following puts after each.
        if (round % 13 == 12) {
            // A cleanup keeps every other key.
            List<QByteArray> kept;
            const List<QByteArray> all = store->keys().result();
            for (int i = 0; i < all.size(); i += 2)
                kept.append(all.at(i));
            std::shared_ptr<KeyValue::Cleaner> cleaner = facade->cleaner();
            ASSERT_TRUE(cleaner);
            EXPECT_TRUE(cleaner->clean(std::make_shared<TestSupport::KeyListIterator>(kept)));
        }
        SCOPED_TRACE(round);
        const KeyValue::KeySummary expected = scanned();
        ASSERT_EQ(facade->differenceEstimator(), expected.estimator());
        const unsigned int size = 1 + unsigned(random() % 200);
        ASSERT_EQ(facade->prefixFilter(size), expected.filter(size));
        std::vector<uint64_t> prefixes;
        Set<QByteArray> wanted;
        for (const QByteArray& key : store->keys().result()) {
            if (random() % 5 == 0) {
                prefixes.push_back(KeyValue::KeySummary::prefixOf(key));
                wanted.insert(key);
            }
        }
        prefixes.push_back(KeyValue::KeySummary::prefixOf("absent key"));
        // The binary search below needs sorted prefixes, and duplicates arise when several wanted
        // keys share a prefix. The absent key adds a prefix for which nothing should be found.
        std::sort(prefixes.begin(), prefixes.end());
        prefixes.erase(std::unique(prefixes.begin(), prefixes.end()), prefixes.end());
        Set<QByteArray> found;
        for (const QByteArray& key : facade->keysWithPrefixes(prefixes))
            found.insert(key);
        // Exactly the keys of the asked prefixes: the wanted ones and every
        // other of their prefixes, whatever their length.
        Set<QByteArray> expectedFound;
        for (const QByteArray& key : store->keys().result())
            if (std::binary_search(prefixes.begin(), prefixes.end(), KeyValue::KeySummary::prefixOf(key)))
                expectedFound.insert(key);
        for (const QByteArray& key : wanted)
            EXPECT_TRUE(found.contains(key)) << key.toHex().constData();
        EXPECT_EQ(found, expectedFound);
    }
}

// A 32-byte key: the prefix's eight bytes, then the tail.
QByteArray keyOf(const QByteArray& head, char tail)
{
    // The head may be at most 32 bytes long; "pppppppp" is followed by 24 copies of the tail.
    return head + QByteArray(32 - head.size(), tail);
}

// The listing by prefix reads the keys of the prefixes asked for, never the
// whole store, whatever the prefix: also for one below 2^56 (a leading zero
// byte), which a shorter key could have.
TEST_F(KeyValueStoreTest, KeysWithPrefixesReadsNoOtherKeys)
{
    // The length is given because the text starts with a zero byte, at which a plain C string
    // would end. Its prefix is 0x0001020304050607, the same number the seven bytes after the zero
    // give as a key of their own.
    const QByteArray zeroHead("\0\1\2\3\4\5\6\7", 8);
    for (const QByteArray& key : {keyOf(zeroHead, 'x'), keyOf(zeroHead, 'y'), keyOf("pppppppp", 'z'),
                                  keyOf("qqqqqqqq", 'z'), QByteArray("pppppppp")})
        _facade->put(key, "value", false);
    _facade->commit().waitForFinished();
    // Makes sure the one allowed scan has happened before the count is taken.
    _facade->differenceEstimator();
    const int scans = _store->_keysCalls.load();
    using KeyValue::KeySummary;
    std::vector<uint64_t> prefixes{KeySummary::prefixOf(zeroHead), KeySummary::prefixOf("pppppppp"),
                                   KeySummary::prefixOf("b")};
    std::sort(prefixes.begin(), prefixes.end());
    const List<QByteArray> found = _facade->keysWithPrefixes(prefixes);
    EXPECT_EQ(Set<QByteArray>(found.begin(), found.end()),
              (Set<QByteArray>{keyOf(zeroHead, 'x'), keyOf(zeroHead, 'y'), keyOf("pppppppp", 'z'),
                               QByteArray("pppppppp"), QByteArray("b")}));
    // Two keys under the zero head, the long and the short "pppppppp" key, and "b" from the
    // fixture. The size of the list, unlike the set above, would reveal a key returned twice.
    EXPECT_EQ(found.size(), 5);
    EXPECT_EQ(_store->_keysCalls.load(), scans);
}

// A store that takes only 32-byte keys (Dara) answers the listing by prefix
// too: the range is asked for after a key of its size.
TEST(KeyValueStore, KeysWithPrefixesOfAStoreOfThirtyTwoByteKeys)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath("store");
    Dara::Store::initialize(path);
    auto facade = facadeOver(new Dara::Store(path));
    std::mt19937 random(5);
    List<QByteArray> keys;
    for (int i = 0; i < 300; ++i) {
        QByteArray key(32, '\0');
        for (char& byte : key)
            byte = char(random());
        // Some prefixes held by several keys, one with a leading zero byte,
        // and one key of the prefix's bytes and zeros alone.
        if (i % 10 == 0)
            key.replace(0, 8, QByteArray(8, 'r'));
        if (i == 1)
            key[0] = '\0';
        // This is the smallest 32-byte key with its prefix. A listing leaves out the key it starts
        // from, so a range begun exactly here would lose it.
        if (i == 2)
            key = keyOf(QByteArray(8, 'r'), '\0');
        keys.append(key);
        facade->put(key, "value", false).waitForFinished();
    }
    facade->commit().waitForFinished();
    using KeyValue::KeySummary;
    std::vector<uint64_t> prefixes{KeySummary::prefixOf(keys.at(1)), KeySummary::prefixOf(keys.at(7)),
                                   KeySummary::prefixOf(QByteArray(8, 'r')), KeySummary::prefixOf("absent key")};
    std::sort(prefixes.begin(), prefixes.end());
    Set<QByteArray> expected;
    for (const QByteArray& key : keys)
        if (std::binary_search(prefixes.begin(), prefixes.end(), KeySummary::prefixOf(key)))
            expected.insert(key);
    // The prefix of r's has 30 keys from the multiples of ten and one from i == 2; keys 1 and 7
    // add one each, and the absent key none: 33.
    ASSERT_EQ(expected.size(), 33);
    const List<QByteArray> found = facade->keysWithPrefixes(prefixes);
    EXPECT_EQ(Set<QByteArray>(found.begin(), found.end()), expected);
    EXPECT_EQ(found.size(), 33);
    // The store goes before its directory.
    facade.reset();
    // No event loop runs in this test, so pending deferred deletions are delivered by hand;
    // otherwise the store could still be open when dir removes its files.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

TEST(KeySummaryTest, CountsAndFiltersEqualThoseOfTheSameMultisetBuiltAtOnce)
{
    std::mt19937_64 random(11);
    KeyValue::KeySummary changed;
    std::map<uint64_t, long long> reference;
    for (int i = 0; i < 20000; ++i) {
        // A third of the prefixes fall in 0 to 49, so counts there rise above one and removals
        // find something to take. The rest are spread over 64 bits and hardly ever repeat.
        const uint64_t prefix = random() % 3 == 0 ? random() % 50 : random();
        const long long times = random() % 5 == 0 ? -1 - static_cast<long long>(random() % 2) : 1;
        changed.change(prefix, times);
        // The count is held at zero at each step, not at the end: 1, then -2, then +1 gives 1,
        // while a plain sum would give 0.
        reference[prefix] = std::max(0LL, reference[prefix] + times);
    }
    KeyValue::KeySummary atOnce;
    long long size = 0;
    for (const auto& [prefix, times] : reference) {
        for (long long i = 0; i < times; ++i)
            atOnce.add(prefix);
        size += times;
        EXPECT_EQ(changed.count(prefix), times);
    }
    // The size counts repeated prefixes as often as they were added, not once per distinct prefix.
    EXPECT_EQ(changed.size(), size);
    EXPECT_EQ(changed.estimator(), atOnce.estimator());
    EXPECT_EQ(changed.filter(300), atOnce.filter(300));
    EXPECT_EQ(KeyValue::KeySummary::prefixOf(KeyValue::KeySummary::prefixBytes(0x0102030405060708ULL)),
              0x0102030405060708ULL);
    // The bytes are read as a big-endian number, and a short key is not padded on the right: 'a'
    // is 0x61 and 'b' is 0x62, giving 0x6162.
    EXPECT_EQ(KeyValue::KeySummary::prefixOf("ab"), 0x6162ULL);
}

TEST(KeyValueStore, KeysOnTheStoresOwnThreadCompletes)
{
    auto* store = new TestSupport::ThreadStore;
    store->put("a", "1", false);
    store->put("b", "2", false);
    auto facade = facadeOver(store);
    EXPECT_EQ(facade->runningOn(), QThread::currentThread());
    // The caller sits on the thread the store runs on, so a wait that processed no events could
    // block the very work it waits for.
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
    // The test runs no event loop itself, so the timer fires inside the wait of the
    // differenceEstimator() call below. A nestedEstimate other than 0 proves that it did.
    QTimer::singleShot(0, [&]() {
        nestedEstimate = estimated(facade->differenceEstimator());
        facade->commit();
    });
    const SetDifferenceEstimator outer = facade->differenceEstimator();
    EXPECT_EQ(estimated(outer), 1u);
    EXPECT_EQ(nestedEstimate, 1u);
    // The nested scan's summary stays: the next call does not scan again.
    const int scans = store->keysCalls();
    EXPECT_EQ(estimated(facade->differenceEstimator()), 1u);
    EXPECT_EQ(store->keysCalls(), scans);
}

TEST(KeyValueStore, NestedCleanAndWriterOnTheCleaningThreadDoNotDeadlock)
{
    auto* store = new TestSupport::ThreadStore;
    store->put("a", "1", false);
    auto facade = facadeOver(store);
    std::shared_ptr<KeyValue::Cleaner> cleaner = facade->cleaner();
    // Starts as true so that false shows that the nested call ran and was refused. Its empty keep
    // list would otherwise have deleted "a".
    bool nestedClean = true;
    std::shared_ptr<KeyValue::Writer> writer;
    QTimer::singleShot(0, [&]() {
        nestedClean = cleaner->clean(std::make_shared<TestSupport::KeyListIterator>(List<QByteArray>()));
        // Here writer() cannot wait for the cleanup to end, as it does from another thread: the
        // outer clean() is further up this same call stack and can return only after this callback
        // does.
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
    // With its child gone the store fails the listing, and the blocking keys() has to pass that
    // exception on with its message intact.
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
    // The facade lives on the stack without a shared owner, so it has no shared reference to give
    // to a handle.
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
    // The writer holds the facade strongly, while the facade holds the writer weakly. A strong
    // reference in both directions would keep the two alive for good, and the last check would
    // fail.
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
                // The order matters: the cleaner is armed first and the keys are listed
                // afterwards. A key added after the listing needs a writer, which disarms the
                // cleaner, so clean() returns false instead of deleting the new key.
                List<QByteArray> keep = facade->keys();
                if (cleaner->clean(std::make_shared<TestSupport::KeyListIterator>(keep)))
                    ++cleans;
            }
        }
    });
    std::thread writerThread([&]() {
        for (int i = 0; i < 200; ++i) {
            // The writer ends with each pass of the loop, which gives the other thread a gap in
            // which cleaner() is not null.
            std::shared_ptr<KeyValue::Writer> writer = facade->writer();
            writer->put(QByteArray::number(i), "v", false).waitForFinished();
            writer->commit().waitForFinished();
            ++writes;
        }
    });
    writerThread.join();
    // Set only after the writer thread is done, so that cleanups compete with all 200 writes.
    // Joining the cleaner thread before this would never return.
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
