/*
 * Checks a store that files each value under a hash of its own bytes, from the key rule up to
 * cleaning, over an in-memory backing that can hold, fail or cancel puts. The fixture hands the
 * backing to the store but keeps a raw pointer, so tests can plant damaged bytes or stall a put
 * underneath the layer being tested. Writers and cleaners share one lock state: a live writer
 * handle or a running put makes cleaner() throw, and a new writer stops a clean in progress. Most
 * operations return futures, so tests wait for each result before they look at its effect.
 */
#include "Wemba/Serialization/ContentAddressed/KeyFor.h"
#include "Wemba/Serialization/ContentAddressed/LockException.h"
#include "Wemba/Serialization/ContentAddressed/Store.h"

#include "Wemba/Serialization/Support/GatedStore.h"
#include "Support/Thrown.h"
#include "Wemba/Serialization/Support/KeyListIterator.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QSemaphore>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <thread>

namespace ContentAddressedStoreTestLocal {

namespace {

using TestSupport::failureOf;
using TestSupport::thrownMessage;

const QString lockMessage = QStringLiteral("Couldn't get cleaner, A writer may be active, please try again later");
const QString mismatch = QStringLiteral("key doesn't match value's hash");

// The i * 31 term alone repeats every 256 bytes, so both halves of a 65536-byte value would be
// identical. Adding i >> 9 raises every byte of the second half by 64, so segments hashed in the
// wrong order give a different key.
QByteArray pattern(int size, char seed = 7)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = char(seed + i * 31 + (i >> 9));
    return bytes;
}

// Gives 32 bytes. Qt's Keccak_256 pads differently from Sha3_256, so the two digests are not
// interchangeable.
QByteArray keccak(const QByteArray& data) { return QCryptographicHash::hash(data, QCryptographicHash::Keccak_256); }

// The two-level key of a large value, computed the long way round.
QByteArray segmentedKeccak(const QByteArray& data)
{
    QByteArray digests;
    // mid() shortens the last segment: 65537 bytes give pieces of 32768, 32768 and 1, so 96 bytes
    // of digests go into the final hash. Use this only for values of 65536 bytes or more; a
    // shorter one has its plain digest as key, which this does not return.
    for (int offset = 0; offset < data.size(); offset += 32768)
        digests += keccak(data.mid(offset, 32768));
    return keccak(digests);
}

class ContentAddressedStoreTest : public ::testing::Test {
protected:
    ContentAddressedStoreTest()
        : _backing(new TestSupport::GatedStore),
          _store(std::unique_ptr<AsyncStore, DelayedDestructor<AsyncStore>>(_backing))
    {
    }

    // Whether cleaner() is refused with the lock exception (and its type intact).
    bool cleanerLocked()
    {
        // On success the returned cleaner is a temporary that dies with the statement, so the
        // probe leaves nothing behind. Another exception type escapes and fails the calling test.
        try {
            _store.cleaner();
            return false;
        } catch (const ContentAddressed::LockException& e) {
            EXPECT_EQ(e.message(), lockMessage);
            return true;
        }
    }

    // Owned by _store, not by the fixture. It must stay declared before _store, whose initializer
    // reads it.
    TestSupport::GatedStore* _backing;
    ContentAddressed::Store _store;
};

TEST(ContentAddressedKey, IsKeccakUpToTheThresholdAndOfTheSegmentDigestsFromIt)
{
    // A literal keeps this check independent of keccak() above, which could otherwise share a
    // wrong choice of algorithm with the code it tests.
    EXPECT_EQ(ContentAddressed::keyFor(QByteArray()).toHex(),
              QByteArray("c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470"));
    const QByteArray below = pattern(65535);
    EXPECT_EQ(ContentAddressed::keyFor(below), keccak(below));
    // 65536 is the first segmented size: two 32-byte digests, hashed again. The inequality below
    // rules out the plain digest at this size.
    const QByteArray at = pattern(65536);
    EXPECT_EQ(ContentAddressed::keyFor(at), keccak(keccak(at.left(32768)) + keccak(at.mid(32768))));
    EXPECT_NE(ContentAddressed::keyFor(at), keccak(at));
    const QByteArray above = pattern(65537);
    EXPECT_EQ(ContentAddressed::keyFor(above),
              keccak(keccak(above.left(32768)) + keccak(above.mid(32768, 32768)) + keccak(above.right(1))));
    // 1000003 bytes make 30 full segments and a last one of 16963 bytes, so many segments and an
    // uneven tail are covered together.
    const QByteArray large = pattern(1000003);
    EXPECT_EQ(ContentAddressed::keyFor(large), segmentedKeccak(large));
}

TEST_F(ContentAddressedStoreTest, PutStoresTheValueUnderItsKey)
{
    const QByteArray small = "a small value";
    const QByteArray large = pattern(200000);
    // Puts go alternately through the writer and the store itself, and the counts below see all
    // three entries from either side.
    ContentAddressed::Writer writer = _store.writer();
    EXPECT_EQ(writer.put(small, false).result(), keccak(small));
    EXPECT_EQ(_store.put(large, false).result(), segmentedKeccak(large));
    // The empty value is not refused at this layer.
    EXPECT_EQ(writer.put(QByteArray(), false).result(), keccak(QByteArray()));
    writer.commit().waitForFinished();

    ContentAddressed::Reader reader = _store.reader();
    EXPECT_TRUE(reader.has(keccak(small)).result());
    EXPECT_EQ(reader.get(segmentedKeccak(large)).result(), large);
    EXPECT_EQ(_store.get(keccak(small)).result(), small);
    EXPECT_EQ(_store.keyCount().result(), 3);
    EXPECT_EQ(writer.keyCount().result(), 3);
    EXPECT_FALSE(_store.has(keccak("absent")).result());
    EXPECT_EQ(reader.keys().size(), 3);
    // A reader can be made from a writer. Starting from an empty key, a limit of 2 cuts the three
    // stored keys to a batch of two.
    EXPECT_EQ(ContentAddressed::Reader(writer).nextKeys(QByteArray(), 2).result().size(), 2);
    EXPECT_EQ(_store.runningOn(), nullptr);
}

TEST_F(ContentAddressedStoreTest, PutWithoutOverwriteKeepsTheStoredBytes)
{
    const QByteArray value = "the value";
    const QByteArray key = keccak(value);
    // A damaged copy sits under the value's key.
    _backing->MemoryStore::put(key, "damaged", false);
    // The returned key is computed from the value passed in, so it says nothing about the bytes
    // already stored under it.
    EXPECT_EQ(_store.put(value, false).result(), key);
    EXPECT_EQ(_store.get(key).result(), QByteArray("damaged"));
    // Overwriting repairs it, through either put.
    EXPECT_EQ(_store.put(value, true).result(), key);
    EXPECT_EQ(_store.get(key).result(), value);
    // The qualified name calls MemoryStore's version directly, without virtual dispatch. Overwrite
    // has to be true here, because the key holds the repaired value by now and false would leave
    // it in place.
    _backing->MemoryStore::put(key, "damaged", true);
    // An empty failureOf() means the put succeeded, even though it left the damaged bytes alone.
    EXPECT_EQ(failureOf(_store.writer().put(key, value, false)), QString());
    EXPECT_EQ(_store.get(key).result(), QByteArray("damaged"));
    EXPECT_EQ(failureOf(_store.writer().put(key, value, true)), QString());
    EXPECT_EQ(_store.get(key).result(), value);
    EXPECT_EQ(_store.keyCount().result(), 1);
}

TEST_F(ContentAddressedStoreTest, CheckedPutRefusesEveryKeyButTheValuesOwn)
{
    const QByteArray value = pattern(100);
    const QByteArray key = keccak(value);
    const QByteArray large = pattern(70000, 3);
    struct Case {
        const char* name;
        QByteArray key;
        QByteArray value;
    };
    // Each case breaks one thing: the length, the content, or the hashing rule. The 70000-byte
    // value is past the threshold, so its plain digest has the right length but is still the wrong
    // key. The flipped bit is the lowest of the first byte, changed on a copy so that key stays
    // usable.
    const std::vector<Case> cases = {
        {"31 bytes of the key", key.left(31), value},
        {"the key and one more byte", key + 'x', value},
        {"another value's key", keccak("other"), value},
        {"one bit flipped", QByteArray(key).replace(0, 1, QByteArray(1, char(key[0] ^ 1))), value},
        {"empty key", QByteArray(), value},
        {"the plain digest of a large value", keccak(large), large},
        {"a key for the empty value", key, QByteArray()},
        {"64 bytes", key + key, value},
    };
    ContentAddressed::Writer writer = _store.writer();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(failureOf(writer.put(c.key, c.value, true)), mismatch);
    }
    // The comparison comes before storage: even with overwrite set, no refused put reached the
    // backing.
    EXPECT_EQ(_backing->puts(), 0);
    EXPECT_EQ(_store.keyCount().result(), 0);

    EXPECT_EQ(failureOf(writer.put(key, value, false)), QString());
    EXPECT_EQ(failureOf(writer.put(segmentedKeccak(large), large, false)), QString());
    EXPECT_EQ(_store.get(key).result(), value);
    EXPECT_EQ(_store.keyCount().result(), 2);
}

TEST_F(ContentAddressedStoreTest, FailedOrCancelledStoragePropagatesToBothPuts)
{
    ContentAddressed::Writer writer = _store.writer();
    _backing->_failPuts = true;
    EXPECT_EQ(failureOf(writer.put("value", false)), QStringLiteral("Disk is full"));
    EXPECT_EQ(failureOf(writer.put(keccak("value"), "value", false)), QStringLiteral("Disk is full"));
    // Cleared before cancelling is switched on, so the next two failures can only come from the
    // cancelled puts.
    _backing->_failPuts = false;
    _backing->_cancelPuts = true;
    EXPECT_EQ(failureOf(writer.put("value", false)), QStringLiteral("Canceled"));
    EXPECT_EQ(failureOf(writer.put(keccak("value"), "value", false)), QStringLiteral("Canceled"));
}

TEST_F(ContentAddressedStoreTest, CleanerIsRefusedWhileAWriterHandleLives)
{
    {
        ContentAddressed::Writer writer = _store.writer();
        ContentAddressed::Writer copy = writer;
        EXPECT_TRUE(cleanerLocked());
        // Drops one of two handles. The copy still counts, so the lock follows the last handle and
        // not the first.
        writer = ContentAddressed::Writer(nullptr);
        EXPECT_TRUE(cleanerLocked());
    }
    EXPECT_FALSE(cleanerLocked());
    // The lock exception crosses a future with its type.
    QFuture<void> failed = failure<void>(ContentAddressed::LockException(lockMessage, {}, HERE));
    // The wait rethrows the stored exception. A copy sliced to a base class would not match this
    // type.
    EXPECT_THROW(failed.waitForFinished(), ContentAddressed::LockException);
}

TEST_F(ContentAddressedStoreTest, CleanerIsRefusedWhileAPutRuns)
{
    // The gate closes before the puts start; otherwise they could finish before the cleaner is
    // asked for.
    _backing->hold();
    QFuture<QByteArray> put = _store.put("held value", false);
    QFuture<void> checked = _store.writer().put(keccak("other held value"), "other held value", false);
    // No writer handle is left here; the puts hold their own.
    while (_backing->heldPuts() < 2)
        QThread::yieldCurrentThread();
    EXPECT_TRUE(cleanerLocked());
    // Has to come before result(), which would wait forever on a held put.
    _backing->release();
    EXPECT_EQ(put.result(), keccak("held value"));
    checked.waitForFinished();
    // Every share was dropped before the puts reported their end.
    EXPECT_FALSE(cleanerLocked());
    EXPECT_EQ(_store.keyCount().result(), 2);
}

TEST_F(ContentAddressedStoreTest, CopiesOfAStoreShareOneWriter)
{
    ContentAddressed::Store copy = _store;
    {
        ContentAddressed::Writer writer = copy.writer();
        EXPECT_TRUE(cleanerLocked());
        EXPECT_EQ(writer.put("through the copy", false).result(), keccak("through the copy"));
    }
    EXPECT_EQ(_store.get(keccak("through the copy")).result(), QByteArray("through the copy"));
    // An existing cleaner does not prevent a new writer. That writer then blocks the next cleaner,
    // even one requested through the other copy.
    ContentAddressed::Cleaner cleaner = _store.cleaner();
    ContentAddressed::Writer writer = _store.writer();
    try {
        copy.cleaner();
        ADD_FAILURE() << "cleaner() on the copy succeeded while the writer lived";
    } catch (const ContentAddressed::LockException&) {
    }
}

TEST_F(ContentAddressedStoreTest, CleanKeepsOnlyTheListedKeys)
{
    const QByteArray keep = _store.put("keep", false).result();
    // Waiting matters: a put still running would hold a writer share and make cleaner() throw.
    _store.put("drop", false).waitForFinished();
    ContentAddressed::Cleaner cleaner = _store.cleaner();
    // The iterator names the keys to keep; everything else goes. True means the clean ran to its
    // end.
    EXPECT_TRUE(cleaner.clean(std::make_shared<TestSupport::KeyListIterator>(List<QByteArray>{keep})));
    cleaner.commit().waitForFinished();
    cleaner.compact().waitForFinished();
    EXPECT_EQ(cleaner.runningOn(), nullptr);
    EXPECT_EQ(_store.reader().keys(), List<QByteArray>{keep});
}

// Keeps yielding one key, slowly, until the cleanup is aborted; the first
// batch releases started.
class EndlessIterator : public AsyncStore::IteratorInterface {
public:
    EndlessIterator(QByteArray key, QSemaphore* started) : _key(std::move(key)), _started(started) {}
    // Ignores the requested count and never returns an empty list, so a clean cannot end by
    // exhausting it.
    List<QByteArray> nextKeys(int) override
    {
        if (++_calls == 1)
            _started->release();
        QThread::usleep(200);
        return {_key};
    }
    void reset() override {}

private:
    QByteArray _key;
    QSemaphore* _started;
    std::atomic<int> _calls{0};
};

TEST_F(ContentAddressedStoreTest, WriterDuringACleanMakesTheCleanFalse)
{
    const QByteArray key = _store.put("a value", false).result();
    _store.put("another value", false).waitForFinished();
    ContentAddressed::Cleaner cleaner = _store.cleaner();
    QSemaphore started;
    // Starts as true, so the false expected below can only come from clean().
    std::atomic<bool> cleaned{true};
    std::thread cleaning([&]() { cleaned = cleaner.clean(std::make_shared<EndlessIterator>(key, &started)); });
    // Waits until the clean has asked for its first batch; without this the writer might exist
    // before the clean begins.
    started.acquire();
    // Returns once the cleanup has stopped.
    ContentAddressed::Writer writer = _store.writer();
    cleaning.join();
    EXPECT_FALSE(cleaned);
    // The iterator listed just one of the two keys, yet the aborted clean removed neither.
    EXPECT_EQ(_store.keyCount().result(), 2);
}

TEST_F(ContentAddressedStoreTest, ReaderHandsOutTheCachedDifferenceEstimator)
{
    List<QByteArray> keys;
    for (int i = 0; i < 20; ++i)
        keys.append(_store.put(pattern(10 + i), false).result());
    // The commit brings the twenty new keys into the cached estimator before it is first compared.
    _store.writer().commit().waitForFinished();
    // Built the way the store lists its keys: in byte order.
    const auto estimatorOf = [](List<QByteArray> keys) {
        // The list came in by value, so sorting leaves the caller's insertion order untouched.
        std::sort(keys.begin(), keys.end());
        SetDifferenceEstimator estimator;
        for (const QByteArray& key : keys)
            estimator.insert(key);
        return estimator;
    };
    const SetDifferenceEstimator before = estimatorOf(keys);
    EXPECT_TRUE(_store.reader().differenceEstimator() == before);
    // Cached: a put without a commit does not change it; the commit does.
    keys.append(_store.put("one more", false).result());
    EXPECT_TRUE(_store.reader().differenceEstimator() == before);
    _store.writer().commit().waitForFinished();
    EXPECT_TRUE(_store.reader().differenceEstimator() == estimatorOf(keys));
}

TEST_F(ContentAddressedStoreTest, StorageUseIsTheUnderlyingStores)
{
    _store.put("12345678", false).waitForFinished();
    // The 32-byte key counts as well as the 8-byte value, 40 in total.
    EXPECT_EQ(_store.rawStorageUsed().result(), 32UL + 8UL);
}

} // namespace

} // namespace ContentAddressedStoreTestLocal
