/*
 * Tests an encrypting layer on top of the content-addressed store. A put encrypts the value,
 * stores the ciphertext under the ciphertext's hash, and returns 64 bytes: that storage key
 * followed by the key needed to decrypt. A get splits them again, fetches by the first half and
 * decrypts with the second. The fixture keeps a handle on each level, so a test can disturb the
 * backing, look at raw ciphertext, or ask whether a cleaner is still locked out. Synchronous calls
 * turn storage failures into empty or false results, while asynchronous ones carry them in the
 * future.
 */
#include "Wemba/Serialization/EncryptedContentAddressed/Reader.h"
#include "Wemba/Serialization/EncryptedContentAddressed/Store.h"
#include "Wemba/Serialization/EncryptedContentAddressed/Writer.h"

#include "Wemba/Serialization/Support/GatedStore.h"
#include "Support/LogCapture.h"
#include "Support/Thrown.h"
#include "Wemba/Cryptography/Cryptography.h"
#include "Wemba/Serialization/ContentAddressed/KeyFor.h"
#include "Wemba/Serialization/ContentAddressed/LockException.h"
#include "Wemba/Serialization/MemoryStore.h"
#include "Wemba/Serialization/OptionalAsyncStore.h"
#include "Wemba/Serialization/Support/ThreadStore.h"

#include <gtest/gtest.h>

#include <QSet>
#include <QThread>

#include <vector>

namespace EncryptedContentAddressedStoreTestLocal {

namespace {

using TestSupport::failureOf;
using TestSupport::thrownMessage;

const QString emptyRefused = QStringLiteral("Storage of value failed, putting empty values is illegal");

// The master key is 32 copies of one character, so a different letter is enough to get an
// unrelated master key.
ConvergentEncryption encryption(char seed)
{
    return ConvergentEncryption(ByteArray(QByteArray(32, seed)));
}

// A linear congruential generator whose unsigned state wraps at 32 bits. The top byte is taken
// because the low bits of such a generator repeat after short periods.
QByteArray pattern(int size, quint32 seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    quint32 state = seed;
    for (int i = 0; i < size; ++i) {
        state = state * 1103515245u + 12345u;
        bytes[i] = char(state >> 24);
    }
    return bytes;
}

// Takes ownership of the raw pointer. Callers may keep using theirs only while the store holds it.
ContentAddressed::Store casOver(AsyncStore* store)
{
    return ContentAddressed::Store(std::unique_ptr<AsyncStore, DelayedDestructor<AsyncStore>>(store));
}

class EncryptedContentAddressedStoreTest : public ::testing::Test {
protected:
    // The comma operator runs Cryptography::init() before the first member is built, and so before
    // encryption('m') is constructed for _store.
    EncryptedContentAddressedStoreTest()
        : _backing((Cryptography::init(), new TestSupport::GatedStore)),
          _cas(casOver(_backing)),
          _store(_cas, encryption('m'))
    {
    }

    bool cleanerLocked()
    {
        try {
            // A cleaner that is granted is destroyed at once, so asking does not change the state
            // for later checks.
            _cas.cleaner();
            return false;
        } catch (const ContentAddressed::LockException&) {
            return true;
        }
    }

    // Owned through _cas. The members must stay in this order, because each is built from the one
    // before.
    TestSupport::GatedStore* _backing;
    ContentAddressed::Store _cas;
    EncryptedContentAddressed::Store _store;
};

TEST_F(EncryptedContentAddressedStoreTest, KeyIsTheStorageKeyThenTheConvergentKey)
{
    const QByteArray value = "some plaintext";
    const QByteArray key = _store.put(value, false);
    ASSERT_EQ(key.size(), 64);
    // Encrypting again with a fresh object gives the same pair, since the result depends only on
    // the master key and the value. First is the convergent key, second the ciphertext.
    const std::pair<QByteArray, QByteArray> encrypted = encryption('m').encrypt(value);
    // The hash covers the ciphertext, so the lower store can check an entry without knowing any
    // plaintext.
    EXPECT_EQ(key.left(32), ContentAddressed::keyFor(encrypted.second));
    EXPECT_EQ(key.mid(32), encrypted.first);
    // The store holds the ciphertext, not the plaintext.
    EXPECT_EQ(_cas.get(key.left(32)).result(), encrypted.second);
    EXPECT_EQ(_store.get(key), value);
    EXPECT_TRUE(_store.has(key));
}

TEST_F(EncryptedContentAddressedStoreTest, SameValueTwiceTakesOneEntry)
{
    const QByteArray value = pattern(5000, 1);
    const QByteArray first = _store.put(value, false);
    std::unique_ptr<EncryptedContentAddressed::WriterInterface> writer = _store.writer();
    // Equal plaintext under one master key gives equal ciphertext and thus the same storage key,
    // so repeated puts land on one entry, with or without overwrite.
    EXPECT_EQ(writer->put(value, false), first);
    EXPECT_EQ(writer->asyncPut(value, true).result(), first);
    EXPECT_EQ(_store.keyCount(), 1);
    EXPECT_EQ(writer->get(first), value);
    EXPECT_TRUE(writer->has(first));
    EXPECT_EQ(writer->reader()->keyCount(), 1);
}

TEST_F(EncryptedContentAddressedStoreTest, AnotherMasterKeyGivesAnotherKeyAndCiphertext)
{
    // Both encrypting stores share _cas, which is why the count below includes the entries of
    // both.
    EncryptedContentAddressed::Store other(_cas, encryption('n'));
    const QByteArray value = "shared plaintext";
    const QByteArray mine = _store.put(value, false);
    const QByteArray theirs = other.put(value, false);
    EXPECT_NE(mine.left(32), theirs.left(32));
    EXPECT_NE(mine.mid(32), theirs.mid(32));
    EXPECT_EQ(_store.keyCount(), 2);
    EXPECT_EQ(other.get(theirs), value);
    // Our master key does not open their ciphertext.
    EXPECT_TRUE(_store.get(theirs).isNull());
    // has() looks only for the stored ciphertext. True does not promise that get() can decrypt it.
    EXPECT_TRUE(_store.has(theirs));
}

TEST_F(EncryptedContentAddressedStoreTest, LargeValuesRoundTrip)
{
    // Segmented encryption (over 131072 bytes) and segmented hashing.
    for (int size : {65536, 131071, 131072, 131072 * 3 + 17}) {
        SCOPED_TRACE(size);
        // The size doubles as the seed, so each round stores different content. The largest,
        // 393233 bytes, is the only one over the encryption limit named above.
        const QByteArray value = pattern(size, quint32(size));
        const QByteArray key = _store.writer()->asyncPut(value, false).result();
        ASSERT_EQ(key.size(), 64);
        EXPECT_EQ(key.left(32), ContentAddressed::keyFor(_cas.get(key.left(32)).result()));
        EXPECT_EQ(_store.get(key), value);
    }
}

TEST_F(EncryptedContentAddressedStoreTest, WrongKeySizesAreRefused)
{
    const QByteArray key = _store.put("value", false);
    for (int size : {0, 32, 63, 65, 128}) {
        SCOPED_TRACE(size);
        // Three keys make 192 bytes, enough to cut the longest wrong size of 128. Size 32 is the
        // storage half alone, which is refused too.
        const QByteArray wrong = (key + key + key).left(size);
        // get() throws on a wrong size, while has() just answers false.
        EXPECT_EQ(thrownMessage([&] { _store.get(wrong); }), QStringLiteral("Illegal key size %1").arg(size));
        EXPECT_FALSE(_store.has(wrong));
    }
}

TEST_F(EncryptedContentAddressedStoreTest, UnknownStorageKeyIsAbsent)
{
    const QByteArray key = _store.put("value", false);
    QByteArray unknown = key;
    // Flips the top bit of the first byte, which lies in the storage half. The size stays 64, so
    // the key passes the size check and fails only in the lookup.
    unknown[0] = char(unknown[0] ^ 0x80);
    EXPECT_FALSE(_store.has(unknown));
    EXPECT_TRUE(_store.get(unknown).isEmpty());
}

TEST(EncryptedContentAddressedStore, ContainsTellsAFailedLookupFromAnAbsentKey)
{
    Cryptography::init();
    // The raw pointer is kept so that the child store can be removed later, underneath a reader
    // that already exists.
    auto* wrapper = new OptionalAsyncStore(std::unique_ptr<AsyncStore, DelayedDestructor<AsyncStore>>(new MemoryStore));
    EncryptedContentAddressed::Store store(casOver(wrapper), encryption('m'));
    const QByteArray key = store.put("value", false);
    ASSERT_EQ(key.size(), 64);
    const std::unique_ptr<EncryptedContentAddressed::ReaderInterface> reader = store.reader();
    QByteArray unknown = key;
    unknown[0] = char(unknown[0] ^ 0x80);
    EXPECT_TRUE(reader->contains(key));
    EXPECT_FALSE(reader->contains(unknown));
    EXPECT_FALSE(reader->contains(key.left(63)));

    // The child store taken away: has() still answers false, contains() says why.
    wrapper->reset();
    EXPECT_FALSE(reader->has(key));
    EXPECT_EQ(thrownMessage([&] { reader->contains(key); }), QStringLiteral("OptionalAsyncStore has no child store"));
    // The size is judged before the store is asked, so a short key still gives false where a full
    // one now throws.
    EXPECT_FALSE(reader->contains(key.left(63)));
}

TEST_F(EncryptedContentAddressedStoreTest, EmptyValueIsRefusedBeforeAnythingIsScheduled)
{
    {
        std::unique_ptr<EncryptedContentAddressed::WriterInterface> writer = _store.writer();
        EXPECT_EQ(thrownMessage([&] { writer->put(QByteArray(), false); }), emptyRefused);
        // The exception comes from the call itself and not through the returned future, so callers
        // of asyncPut() must be ready for both.
        EXPECT_EQ(thrownMessage([&] { writer->asyncPut(QByteArray(), false); }), emptyRefused);
        EXPECT_EQ(thrownMessage([&] { _store.put(QByteArray(), true); }), emptyRefused);
    }
    // The block above has released the writer, so a cleaner refused from here on would mean that a
    // put was left running.
    EXPECT_EQ(_backing->puts(), 0);
    EXPECT_EQ(_store.keyCount(), 0);
    // No task holds the writer.
    EXPECT_FALSE(cleanerLocked());
}

TEST_F(EncryptedContentAddressedStoreTest, KeyCountIncludesEntriesPutAroundTheEncryption)
{
    _cas.put("plain entry", false).waitForFinished();
    _store.put("encrypted entry", false);
    // The count comes from the underlying store and takes in entries this layer could not decrypt.
    EXPECT_EQ(_store.keyCount(), 2);
    EXPECT_EQ(_store.reader()->keyCount(), 2);
}

TEST_F(EncryptedContentAddressedStoreTest, WriterAndRunningAsyncPutHoldTheCleanerOff)
{
    {
        std::unique_ptr<EncryptedContentAddressed::WriterInterface> writer = _store.writer();
        EXPECT_TRUE(cleanerLocked());
    }
    EXPECT_FALSE(cleanerLocked());

    _backing->hold();
    // The writer is a temporary and is gone after this statement; from then on only the running
    // put can keep the cleaner out.
    QFuture<QByteArray> put = _store.writer()->asyncPut("held", false);
    while (_backing->heldPuts() < 1)
        QThread::yieldCurrentThread();
    EXPECT_TRUE(cleanerLocked());
    // The gate opens before result() is called, because a held put would never finish.
    _backing->release();
    EXPECT_EQ(put.result().size(), 64);
    EXPECT_FALSE(cleanerLocked());
}

TEST_F(EncryptedContentAddressedStoreTest, FailedStorageGivesAnEmptyKeyOrAFailedFuture)
{
    std::unique_ptr<EncryptedContentAddressed::WriterInterface> writer = _store.writer();
    _backing->_failPuts = true;
    {
        TestSupport::LogCapture capture;
        EXPECT_TRUE(writer->put("value", false).isEmpty());
        // An assertion, because the loop below would pass without checking anything if the event
        // were missing.
        ASSERT_TRUE(capture.contains(Severity::Error, "Could not put value."));
        for (const LogEvent& event : capture.events()) {
            if (event.messageTemplate == "Could not put value.") {
                // The logged size is that of the ciphertext: 5 bytes of "value" plus 16 added by
                // encryption, 21 in all.
                EXPECT_EQ(event.variables.value("cipherText.size()").toInt(), 5 + 16);
            }
        }
    }
    {
        // A fresh capture, so the events of the synchronous put cannot satisfy this check.
        TestSupport::LogCapture capture;
        EXPECT_EQ(failureOf(writer->asyncPut("value", false)), QStringLiteral("Disk is full"));
        EXPECT_TRUE(capture.contains(Severity::Warning, "ECAS::Writer::asyncPut() - failure handler"));
    }
    _backing->_failPuts = false;
    _backing->_cancelPuts = true;
    EXPECT_EQ(failureOf(writer->asyncPut("value", false)), QStringLiteral("Canceled"));
    // A cancelled put looks like a failed one to a synchronous caller: an empty key and no
    // exception.
    EXPECT_TRUE(writer->put("value", false).isEmpty());
    _backing->_cancelPuts = false;

    // Succeeds first, so the false below is due to _failCommits and not to the earlier failed
    // puts.
    EXPECT_TRUE(writer->commit());
    _backing->_failCommits = true;
    EXPECT_FALSE(writer->commit());
}

TEST_F(EncryptedContentAddressedStoreTest, DecryptWithAWrongSizedKeyIsABug)
{
    const EncryptedContentAddressed::Encoder encoder = _store.encoder();
    const EncryptedContentAddressed::Encoder::Pair pair = encoder.encrypt("plaintext");
    EXPECT_EQ(pair.convergentKey().size(), 32);
    // keyFor() joins the storage key with the pair's convergent key into the 64 bytes that
    // decrypt() expects.
    const QByteArray key = pair.keyFor(ContentAddressed::keyFor(pair.ciphertext()));
    EXPECT_EQ(encoder.decrypt(key, pair.ciphertext()), QByteArray("plaintext"));
    TestSupport::LogCapture capture;
    // One byte short: the result is empty instead of an exception, and the log has to show the
    // reason.
    EXPECT_TRUE(encoder.decrypt(key.left(63), pair.ciphertext()).isEmpty());
    bool invariantLogged = false;
    bool sizeLogged = false;
    for (const LogEvent& event : capture.events()) {
        // Or-ing keeps an earlier match, so neither the order of the two events nor others between
        // them matter.
        invariantLogged |= event.severity == Severity::Bug && event.messageTemplate == "Invariant {condition} failed"
                           && event.variables.value("condition").toString() == "key.size() != keySize()";
        sizeLogged |= event.severity == Severity::Bug && event.messageTemplate == "Key is wrong size"
                      && event.variables.value("key.size()").toInt() == 63;
    }
    EXPECT_TRUE(invariantLogged);
    EXPECT_TRUE(sizeLogged);
}

// Everything synchronous completes on the thread whose event loop the store
// answers through.
TEST(EncryptedContentAddressedStore, StoreAnsweringOnTheCallersThreadDoesNotDeadlock)
{
    Cryptography::init();
    auto* threadStore = new TestSupport::ThreadStore;
    ContentAddressed::Store cas = casOver(threadStore);
    // The test depends on this: with answers arriving on another thread, blocking here could not
    // deadlock and the calls below would prove nothing.
    ASSERT_EQ(cas.runningOn(), QThread::currentThread());
    EncryptedContentAddressed::Store store(cas, encryption('t'));
    std::unique_ptr<EncryptedContentAddressed::WriterInterface> writer = store.writer();
    // The answer arrives through this thread's own event loop, so a plain blocking wait would stop
    // the delivery it waits for.
    const QByteArray key = writer->put("on this thread", false);
    ASSERT_EQ(key.size(), 64);
    EXPECT_TRUE(writer->commit());
    EXPECT_TRUE(store.has(key));
    EXPECT_EQ(store.get(key), QByteArray("on this thread"));
    EXPECT_EQ(writer->get(key), QByteArray("on this thread"));
    EXPECT_EQ(store.keyCount(), 1);
    EXPECT_FALSE(store.has(QByteArray(64, 'x')));
    // 300000 bytes take the segmented path, which has to complete on this thread as well.
    EXPECT_EQ(store.put(pattern(300000, 9), false).size(), 64);
}

TEST(EncryptedContentAddressedStore, ThousandParallelAsyncPutsAllYieldTheirKeys)
{
    Cryptography::init();
    ContentAddressed::Store cas = casOver(new MemoryStore);
    EncryptedContentAddressed::Store store(cas, encryption('p'));
    std::unique_ptr<EncryptedContentAddressed::WriterInterface> writer = store.writer();
    std::vector<QByteArray> values;
    std::vector<QFuture<QByteArray>> futures;
    for (int i = 0; i < 1000; ++i) {
        // Sizes run from 1 to 3000 and are never 0, which asyncPut() would refuse. Since 37 and
        // 3000 share no factor, all thousand lengths differ, for example 1, 38 and 75 for the
        // first three, so no two values can be equal and collapse into one entry.
        values.push_back(pattern(1 + (i * 37) % 3000, quint32(i + 1)));
        futures.push_back(writer->asyncPut(values.back(), false));
    }
    QSet<QByteArray> keys;
    for (int i = 0; i < 1000; ++i) {
        // Results are read in the order of submission, whatever order the puts finish in, so index
        // i still matches values[i].
        const QByteArray key = futures[size_t(i)].result();
        ASSERT_EQ(key.size(), 64) << i;
        keys.insert(key);
    }
    // A set drops duplicates, so a full thousand means that no put received another one's key.
    EXPECT_EQ(keys.size(), 1000);
    EXPECT_TRUE(writer->commit());
    EXPECT_EQ(store.keyCount(), 1000);
    std::unique_ptr<EncryptedContentAddressed::ReaderInterface> reader = store.reader();
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(reader->get(futures[size_t(i)].result()), values[size_t(i)]) << i;
}

} // namespace

} // namespace EncryptedContentAddressedStoreTestLocal
