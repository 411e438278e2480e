/*
 * Drives a merkle buffer over an in-memory store and checks what it writes, in which order, and
 * what it reports as missing. Chunks go in through bufferedPut: a content chunk is written on
 * arrival, while a meta chunk waits in the buffer until its children are stored, so a single leaf
 * can release a whole chain of parents. The store underneath logs puts and commits and can be told
 * to fail either, which lets the tests compare the buffer's answers with what really reached the
 * store. Most tests build their own rig, deliver chunks in a chosen order, then look at the log,
 * the buffer's size, its consistency check and whether the store's writer was let go. The last
 * tests add threads, a buffer destroyed during a write, and readers running beside deliveries.
 */
#include "Pylvan/Download/MerkleBuffer.h"

#include "Pylvan/Download/Support/MerkleChunks.h"
#include "Support/Thrown.h"
#include "Wemba/Cryptography/Cryptography.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Serialization/ContentAddressed/LockException.h"
#include "Wemba/Serialization/MemoryStore.h"
#include "Wemba/Util/FutureConnector.h"
#include "Wemba/Util/Utilities.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QSemaphore>
#include <QSet>
#include <QThread>
#include <QtConcurrent>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <vector>

namespace MerkleBufferTestLocal {

using MerkleChunks::Chunk;
using TestSupport::failureOf;
using TestSupport::thrownMessage;

namespace {

// A memory store that records the order in which keys reach it and can fail
// the next put of chosen keys.
class RecordingStore : public MemoryStore {
public:
    // Records the key before the outcome is known, so a refused put counts as an attempt too. A
    // key chosen to fail is erased as it is found, which makes the next put of it succeed, and the
    // early return keeps the value out of the memory store. The inner scope ends the lock before
    // the base class is called.
    QFuture<void> put(const QByteArray& key, const QByteArray& value, bool overwrite) override
    {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _order.push_back(key);
            _events.push_back(key);
            if (_failOnce.erase(key) != 0)
                return failure<void>(QStringLiteral("Disk is full"));
        }
        return MemoryStore::put(key, value, overwrite);
    }

    // Logs the commit even when it then fails. Failing here undoes nothing: values put earlier
    // remain in the memory store and has() goes on finding them.
    QFuture<void> commit() override
    {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _events.push_back("commit");
            // As a full disk's: the values put stay visible, not committed.
            if (_failCommits)
                return failure<void>(QStringLiteral("database or disk is full"));
        }
        return MemoryStore::commit();
    }
    // Stays in force until switched off, unlike failOnce, which is used up by one put.
    void failCommits(bool fail)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _failCommits = fail;
    }

    // Returns a copy taken under the lock, because puts and commits may arrive on other threads
    // while a test is reading.
    std::vector<QByteArray> order() const
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _order;
    }
    // Puts (by key) and commits ("commit"), in order.
    std::vector<QByteArray> log() const
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _events;
    }
    // Counts attempts, failed ones included: a chunk refused once and then written gives 2.
    int puts(const QByteArray& key) const
    {
        const std::vector<QByteArray> all = order();
        return int(std::count(all.begin(), all.end(), key));
    }
    // Takes the storage key, the 32 bytes the store sees, not the chunk's full 64-byte key; a full
    // key would match no put.
    void failOnce(const QByteArray& key)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _failOnce.insert(key);
    }

private:
    // Mutable so that the const readers can lock it. It guards the four members below.
    mutable std::mutex _mutex;
    std::vector<QByteArray> _order;
    std::vector<QByteArray> _events;
    std::set<QByteArray> _failOnce;
    bool _failCommits = false;
};

// A chunk's key is 64 bytes: the first 32 name it in the store, the other 32 are the content key.
// The store's log holds just the first half, so comparisons with it have to go through here.
QByteArray storageKey(const Chunk& chunk)
{
    return chunk.key.left(32);
}

// One buffer over a recording memory store.
struct Rig {
    // The comma expression runs Cryptography::init() before anything else is built, as backing is
    // the first member. The fixed encryption key gives each rig the same encoder settings.
    Rig()
        : backing((Cryptography::init(), new RecordingStore))
        , cas(std::unique_ptr<AsyncStore, DelayedDestructor<AsyncStore>>(backing))
        , ecas(cas, ConvergentEncryption(ByteArray(QByteArray(32, 'k'))))
        , buffer(std::make_shared<MerkleBuffer>(ecas))
        , encoder(ecas.encoder())
    {
    }

    // Delivers without a size, so the buffer has to decrypt the value to learn its kind. The
    // result is the failure's message, and an empty string means the write or the buffering
    // succeeded.
    QString deliver(const Chunk& chunk) { return failureOf(buffer->bufferedPut(chunk.key, chunk.ciphertext)); }
    // Delivers with the expected plaintext size, as a download does with the sizes from
    // missingKeys. A ciphertext of just the length that size calls for is taken as content without
    // being decrypted.
    QString deliverSized(const Chunk& chunk)
    {
        return failureOf(buffer->bufferedPut(chunk.key, chunk.ciphertext, chunk.size));
    }
    // Asks the memory store directly, past the buffer, so a chunk that is merely buffered gives
    // false. A value whose commit failed still gives true.
    bool stored(const Chunk& chunk) const { return backing->MemoryStore::has(storageKey(chunk)).result(); }
    // The index of the chunk's first put. A key that was never put gives the length of the log,
    // which is behind every recorded put.
    int position(const Chunk& chunk) const
    {
        const std::vector<QByteArray> order = backing->order();
        return int(std::find(order.begin(), order.end(), storageKey(chunk)) - order.begin());
    }
    // Whether the store could be cleaned (no writer nor the buffer's token
    // held), waiting up to 10 s: the batch writer lets the writer go on its
    // own thread once its last batch is committed.
    bool writerReleased()
    {
        // Polls every 5 ms, since the release happens on another thread and gives the test nothing
        // to wait on.
        QElapsedTimer waited;
        waited.start();
        while (!writerFree()) {
            if (waited.elapsed() > 10000)
                return false;
            QThread::msleep(5);
        }
        return true;
    }
    // Whether the store could be cleaned now.
    bool writerFree()
    {
        // Taking a cleaner throws LockException while a writer or token is held. The cleaner
        // obtained is dropped at the end of the statement, so asking leaves no lock behind. Other
        // exceptions pass on to the test.
        try {
            cas.cleaner();
            return true;
        } catch (const ContentAddressed::LockException&) {
            return false;
        }
    }

    // A plain pointer to the store that cas owns, so it is valid as long as cas is. The order of
    // the members matters: cas is built from backing, ecas from cas, and buffer and encoder from
    // ecas; destruction runs the other way.
    RecordingStore* backing;
    ContentAddressed::Store cas;
    EncryptedContentAddressed::Store ecas;
    std::shared_ptr<MerkleBuffer> buffer;
    EncryptedContentAddressed::Encoder encoder;
};

TEST(MerkleBufferTest, EveryDeliveryOrderWritesTheRootLastAndOnlyOnceComplete)
{
    // Has to start sorted: next_permutation climbs from the lexicographically smallest order and
    // returns false after the largest. With four chunks that is 4! = 24 turns, which the count at
    // the end confirms.
    std::vector<int> order = {0, 1, 2, 3};
    int orders = 0;
    do {
        Rig rig;
        const QList<Chunk> leaves = {MerkleChunks::content(rig.encoder, 1), MerkleChunks::content(rig.encoder, 2),
                                     MerkleChunks::content(rig.encoder, 3)};
        const Chunk root = MerkleChunks::meta(rig.encoder, leaves);
        const QList<Chunk> chunks = {root, leaves[0], leaves[1], leaves[2]};
        for (std::size_t i = 0; i < order.size(); ++i) {
            // Checked before each delivery, the last included, so the root is shown to be absent
            // until its final missing piece arrives.
            ASSERT_FALSE(rig.stored(root));
            // The last delivery completes the root: its future ends only
            // once the root is written.
            ASSERT_EQ(rig.deliver(chunks[order[i]]), QString());
        }
        EXPECT_TRUE(rig.stored(root));
        for (const Chunk& leaf : leaves)
            EXPECT_LT(rig.position(leaf), rig.position(root));
        // One put even when the root came first and was buffered through three later deliveries.
        EXPECT_EQ(rig.backing->puts(storageKey(root)), 1);
        EXPECT_EQ(rig.buffer->bufferSize(), 0);
        EXPECT_EQ(rig.buffer->checkConsistency(), std::make_pair(true, QString()));
        EXPECT_TRUE(rig.writerReleased());
        ++orders;
    } while (std::next_permutation(order.begin(), order.end()));
    EXPECT_EQ(orders, 24);
}

TEST(MerkleBufferTest, TheLeafOfAChainEndsAfterTheWholeChainIsWritten)
{
    Rig rig;
    const Chunk leaf = MerkleChunks::content(rig.encoder, 7);
    const Chunk middle = MerkleChunks::meta(rig.encoder, {leaf});
    const Chunk root = MerkleChunks::meta(rig.encoder, {middle});
    ASSERT_EQ(rig.deliver(root), QString());
    ASSERT_EQ(rig.deliver(middle), QString());
    // The middle chunk is present in the buffer, but that does not count as stored, so neither
    // parent may be written while the leaf is missing.
    EXPECT_FALSE(rig.stored(root));
    EXPECT_FALSE(rig.stored(middle));
    // This one delivery writes three chunks: the leaf, then the middle, which the leaf completes,
    // then the root. Its future must not finish before the last of them, or the checks below would
    // race with the writes.
    ASSERT_EQ(rig.deliver(leaf), QString());
    EXPECT_TRUE(rig.stored(middle));
    EXPECT_TRUE(rig.stored(root));
    EXPECT_LT(rig.position(leaf), rig.position(middle));
    EXPECT_LT(rig.position(middle), rig.position(root));
    // Readers through the facade see the whole file.
    EXPECT_TRUE(MerkleTree::isComplete(rig.buffer->reader(), root.key, true));
}

TEST(MerkleBufferTest, MissingKeysIsTheFrontierOfTheDownload)
{
    Rig rig;
    const Chunk lonely = MerkleChunks::content(rig.encoder, 1);
    // For a chunk that nobody has delivered, the answer is the chunk itself with the size the
    // caller passed in. The 123 is arbitrary and shows that it is handed through unchanged.
    EXPECT_EQ(rig.buffer->missingKeys(lonely.key, 123),
              (QList<MerkleBuffer::MissingKey>{MerkleBuffer::MissingKey(lonely.key, 123)}));
    ASSERT_EQ(rig.deliver(lonely), QString());
    EXPECT_TRUE(rig.buffer->missingKeys(lonely.key, 123).isEmpty());

    QList<Chunk> leaves;
    for (int i = 0; i < 2000; ++i)
        leaves.append(MerkleChunks::content(rig.encoder, 100 + i, 40));
    const Chunk root = MerkleChunks::meta(rig.encoder, leaves);
    ASSERT_EQ(rig.deliver(root), QString());
    QHash<QByteArray, Chunk> byKey;
    for (const Chunk& leaf : leaves)
        byKey.insert(leaf.key, leaf);

    // Collects keys across the waves, so a leaf listed again after its delivery is caught.
    QSet<QByteArray> seen;
    int waves = 0;
    for (QList<MerkleBuffer::MissingKey> wave = rig.buffer->missingKeys(root.key, root.size); !wave.isEmpty();
         wave = rig.buffer->missingKeys(root.key, root.size)) {
        // One call does not list all 2000 leaves: the first gives 1025, and once those are written
        // the second gives the remaining 2000 - 1025 = 975.
        EXPECT_EQ(wave.size(), waves == 0 ? 1025 : 975);
        for (const MerkleBuffer::MissingKey& missing : wave) {
            ASSERT_TRUE(byKey.contains(missing.first));
            EXPECT_EQ(missing.second, 40u);
            EXPECT_FALSE(seen.contains(missing.first));
            seen.insert(missing.first);
            ASSERT_EQ(rig.deliverSized(byKey.value(missing.first)), QString());
        }
        // Also stops the loop: if delivered leaves were still listed, missingKeys would never
        // become empty, and the third wave ends the test here.
        ASSERT_LT(++waves, 3);
    }
    EXPECT_EQ(waves, 2);
    EXPECT_TRUE(rig.stored(root));
}

TEST(MerkleBufferTest, ASharedChildIsListedOnceAndADeepChainWalksIteratively)
{
    Rig rig;
    const Chunk x = MerkleChunks::content(rig.encoder, 1);
    const Chunk y = MerkleChunks::content(rig.encoder, 2);
    const Chunk z = MerkleChunks::content(rig.encoder, 3);
    const Chunk left = MerkleChunks::meta(rig.encoder, {x, y});
    const Chunk right = MerkleChunks::meta(rig.encoder, {x, z});
    const Chunk root = MerkleChunks::meta(rig.encoder, {left, right});
    for (const Chunk& chunk : {root, left, right})
        ASSERT_EQ(rig.deliver(chunk), QString());
    QSet<QByteArray> listed;
    for (const MerkleBuffer::MissingKey& missing : rig.buffer->missingKeys(root.key, root.size))
        listed.insert(missing.first);
    // The set would hide a repeated key, so the next check compares the length of the list as
    // well: x is reached through both left and right, yet the answer has 3 entries and not 4.
    EXPECT_EQ(listed, (QSet<QByteArray>{x.key, y.key, z.key}));
    EXPECT_EQ(rig.buffer->missingKeys(root.key, root.size).size(), 3);
    // One write of the shared child releases both parents.
    for (const Chunk& chunk : {x, y, z})
        ASSERT_EQ(rig.deliver(chunk), QString());
    EXPECT_TRUE(rig.stored(root));
    EXPECT_EQ(rig.backing->puts(storageKey(x)), 1);

    // Grows from the leaf upwards by prepending, so the first element ends as the topmost of 3000
    // meta chunks and the last is the content chunk.
    QList<Chunk> chain = {MerkleChunks::content(rig.encoder, 9)};
    for (int i = 0; i < 3000; ++i)
        chain.prepend(MerkleChunks::meta(rig.encoder, {chain.first()}));
    // Stops one short of the end and leaves the leaf undelivered. All 3000 meta chunks are then
    // buffered, and missingKeys has to go down through each of them to find the one missing key, a
    // depth a recursive walk would have to keep on the stack.
    for (int i = 0; i + 1 < chain.size(); ++i)
        ASSERT_EQ(rig.deliver(chain[i]), QString());
    EXPECT_EQ(rig.buffer->missingKeys(chain.first().key, chain.first().size),
              (QList<MerkleBuffer::MissingKey>{MerkleBuffer::MissingKey(chain.last().key, chain.last().size)}));
}

// One delivery that must be refused, with the exact message expected. The flags change a valid
// content chunk step by step in the test body.
struct Refusal {
    const char* name;
    bool sized;
    int keyLength;          // 0: the chunk's own key
    bool forged;            // another chunk's ciphertext under the key
    bool invalid;           // a well encrypted plaintext of neither kind
    const char* expected;
};

class MerkleBufferRefusalTest : public ::testing::TestWithParam<Refusal> {};

TEST_P(MerkleBufferRefusalTest, IsRefusedAndNothingIsBufferedOrStored)
{
    const Refusal refusal = GetParam();
    Rig rig;
    // The invalid chunk is encrypted properly and matches its key's hash, so the refusal can come
    // only from its plaintext, which starts with neither identifier.
    Chunk chunk = refusal.invalid ? MerkleChunks::encrypt(rig.encoder, "neither kind of chunk", 5)
                                  : MerkleChunks::content(rig.encoder, 1);
    // Replaces just the ciphertext. The key and the size still belong to the first chunk, so the
    // length fits and the hash is what gives it away.
    if (refusal.forged)
        chunk.ciphertext = MerkleChunks::content(rig.encoder, 2).ciphertext;
    // The last argument allows cutting: 63 drops the final byte of the 64-byte key, and 65 appends
    // one 'x'.
    if (refusal.keyLength != 0)
        chunk.key = chunk.key.leftJustified(refusal.keyLength, 'x', true);
    // A content ciphertext is 32 bytes longer than its plaintext, so subtracting 31 gives a size
    // one too large. The buffer then cannot take the value for content by its length and has to
    // decrypt it.
    if (refusal.sized && !refusal.forged)
        chunk.size = (unsigned long long)chunk.ciphertext.size() - 31;   // not a content length
    const QString message = refusal.sized ? rig.deliverSized(chunk) : rig.deliver(chunk);
    EXPECT_EQ(message, QString::fromUtf8(refusal.expected));
    EXPECT_EQ(rig.buffer->bufferSize(), 0);
    // The log includes failed puts, so an empty one means the store was not even tried.
    EXPECT_TRUE(rig.backing->order().empty());
    EXPECT_FALSE(rig.buffer->has(chunk.key));
}

INSTANTIATE_TEST_SUITE_P(
    Deliveries, MerkleBufferRefusalTest,
    ::testing::Values(Refusal{"ShortKey", false, 63, false, false, "Receiving wrong size key"},
                      Refusal{"LongKey", false, 65, false, false, "Receiving wrong size key"},
                      Refusal{"ShortKeySized", true, 63, false, false, "Receiving wrong size key"},
                      Refusal{"LongKeySized", true, 65, false, false, "Receiving wrong size key"},
                      Refusal{"Forged", false, 0, true, false, "key doesn't match value's hash"},
                      // Even of exactly a content chunk's length.
                      Refusal{"ForgedSized", true, 0, true, false, "key doesn't match value's hash"},
                      Refusal{"Invalid", false, 0, false, true, "The value is invalid."},
                      Refusal{"InvalidSized", true, 0, false, true, "The value is invalid."}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

TEST(MerkleBufferTest, AValueOfExactlyAContentLengthIsWrittenWithoutDecrypting)
{
    Rig rig;
    // Ciphertext that does not decrypt, under its own hash.
    const QByteArray opaque(200, 'o');
    Chunk chunk;
    chunk.ciphertext = opaque;
    // The first half is the true hash of the ciphertext, so the key check passes; the second half
    // is a content key that cannot decrypt it.
    chunk.key = ContentAddressed::keyFor(opaque) + QByteArray(32, 'c');
    // The 32 bytes are what encryption adds: 200 bytes of ciphertext stand for 168 of content.
    chunk.size = 200 - 32;
    // The same value gives two results. Without a size the buffer decrypts it and refuses; with
    // the matching size it is written as it is, so its contents are first examined by whoever
    // reads it.
    EXPECT_EQ(rig.deliver(chunk), QStringLiteral("The value is invalid."));
    EXPECT_EQ(rig.deliverSized(chunk), QString());
    EXPECT_TRUE(rig.stored(chunk));
    EXPECT_EQ(rig.buffer->bufferSize(), 0);
}

TEST(MerkleBufferTest, ADuplicateDeliveryIsWrittenOnceAndARepeatedChildAwaitedOnce)
{
    Rig rig;
    const Chunk a = MerkleChunks::content(rig.encoder, 1);
    // Names the same child in two records, so one write of that child has to satisfy both.
    const Chunk root = MerkleChunks::meta(rig.encoder, {a, a});
    ASSERT_EQ(rig.deliver(root), QString());
    ASSERT_EQ(rig.deliver(root), QString());
    ASSERT_EQ(rig.deliverSized(root), QString());
    // Three deliveries of the root, two plain and one with its size, leave a single buffered
    // entry.
    EXPECT_EQ(rig.buffer->bufferSize(), 1);
    EXPECT_EQ(rig.buffer->missingKeys(root.key, root.size).size(), 1);
    ASSERT_EQ(rig.deliver(a), QString());
    EXPECT_TRUE(rig.stored(root));
    EXPECT_EQ(rig.backing->puts(storageKey(root)), 1);
}

TEST(MerkleBufferTest, GetServesBufferedChunksAndAsksForOthers)
{
    Rig rig;
    const Chunk a = MerkleChunks::content(rig.encoder, 1);
    const Chunk b = MerkleChunks::content(rig.encoder, 2);
    const Chunk root = MerkleChunks::meta(rig.encoder, {a, b});
    ASSERT_EQ(rig.deliver(root), QString());
    ASSERT_EQ(rig.deliver(a), QString());

    // A chunk the store does not hold, with no one to ask: the failure names
    // the store and the chunk's storage key (its object name).
    const QString bName = QString::fromLatin1(storageKey(b).toHex());
    // No request function is set yet, so get has nowhere to turn and throws at once.
    EXPECT_EQ(thrownMessage([&] { rig.buffer->get(b.key); }),
              "The content store does not hold the chunk " + bName);
    rig.buffer->setStoreName(QStringLiteral("The Swift container c1"));
    EXPECT_EQ(thrownMessage([&] { rig.buffer->get(b.key); }), "The Swift container c1 does not hold the chunk " + bName);

    std::atomic<int> requests{0};
    rig.buffer->setRequestFunction([&](const QByteArray& key) {
        ++requests;
        // Captures b by value because the lambda runs on a pool thread and must not depend on the
        // test's locals.
        if (key == b.key)
            return QtConcurrent::run([b] { return b.plaintext; });
        return failure<QByteArray>(QStringLiteral("No peer has it"));
    });
    // The root is served from the buffer and a from the store, so the request count must still be
    // 0 after both.
    EXPECT_EQ(rig.buffer->get(root.key), root.plaintext);
    EXPECT_EQ(rig.buffer->get(a.key), a.plaintext);
    EXPECT_EQ(requests.load(), 0);
    EXPECT_EQ(rig.buffer->get(b.key), b.plaintext);
    EXPECT_EQ(requests.load(), 1);
    const Chunk c = MerkleChunks::content(rig.encoder, 3);
    EXPECT_EQ(thrownMessage([&] { rig.buffer->get(c.key); }),
              "The Swift container c1 does not hold the chunk " + QString::fromLatin1(storageKey(c).toHex()) +
                  ", and no peer gave it: No peer has it");

    // The facade sees buffered chunks as present.
    MerkleBuffer::Store view(rig.buffer);
    EXPECT_TRUE(view.has(root.key));
    // The plaintext a peer gave for b went to the caller of get and was not kept. That leaves two
    // keys in view: a in the store and the root in the buffer.
    EXPECT_FALSE(view.has(b.key));
    EXPECT_EQ(view.keyCount(), 2);
    EXPECT_EQ(view.reader()->get(root.key), root.plaintext);
}

TEST(MerkleBufferTest, GetDoesNotWaitOnTheSynchronizationThread)
{
    Rig rig;
    const Chunk a = MerkleChunks::content(rig.encoder, 1);
    std::atomic<int> requests{0};
    // Would answer correctly if asked, so the exception below can come only from the check of the
    // calling thread, and the count of 0 shows that check runs before any request.
    rig.buffer->setRequestFunction([&](const QByteArray&) {
        ++requests;
        return QtConcurrent::run([a] { return a.plaintext; });
    });
    QString message;
    QThread* thread = QThread::create([&] { message = thrownMessage([&] { rig.buffer->get(a.key); }); });
    // The buffer recognises the thread by this name, so it has to be set before the thread starts.
    // The message is read after wait(), when the thread can no longer write it.
    thread->setObjectName(MerkleBuffer::synchronizationThreadName());
    thread->start();
    thread->wait();
    delete thread;
    EXPECT_EQ(message, QStringLiteral("MerkleBuffer::get would wait for its own thread."));
    EXPECT_EQ(requests.load(), 0);
}

TEST(MerkleBufferTest, CheckConsistencyFindsAChildStoredBehindTheBuffer)
{
    Rig rig;
    EXPECT_EQ(rig.buffer->checkConsistency(), std::make_pair(true, QString()));
    const Chunk a = MerkleChunks::content(rig.encoder, 1);
    const Chunk b = MerkleChunks::content(rig.encoder, 2);
    const Chunk root = MerkleChunks::meta(rig.encoder, {a, b});
    ASSERT_EQ(rig.deliver(root), QString());
    EXPECT_EQ(rig.buffer->checkConsistency(), std::make_pair(true, QString()));
    // Writes a straight into the store, so the buffer is not told and still lists it among the
    // children the root waits for. That disagreement is what the check has to report.
    ASSERT_EQ(rig.ecas.put(a.plaintext, false), a.key);
    const std::pair<bool, QString> consistency = rig.buffer->checkConsistency();
    EXPECT_FALSE(consistency.first);
    EXPECT_EQ(consistency.second, QStringLiteral("Dependent children present in ECAS: ") + toBase64Url(a.key).left(8));
    // Walks the tables while they disagree with the store; there is no check of what it prints.
    rig.buffer->printDependencyGraph();
}

// A record may name a chunk's storage key with another content key (a
// hostile peer's meta chunk, or a fuzzed one). The store holds, and has()
// finds, a chunk by its storage key alone: the write of the real chunk
// completes the parents waiting for either key, and the tables still agree.
TEST(MerkleBufferTest, AChildNamedWithAnotherContentKeyIsCompletedByItsStorageKey)
{
    Rig rig;
    const Chunk a = MerkleChunks::content(rig.encoder, 1);
    Chunk alias = a;
    // Keeps the first 32 bytes of a's key and changes the rest, so both keys name one stored
    // object.
    alias.key = storageKey(a) + QByteArray(32, 'z');
    const Chunk b = MerkleChunks::content(rig.encoder, 2);
    const Chunk both = MerkleChunks::meta(rig.encoder, {alias, a, b});
    const Chunk aliasOnly = MerkleChunks::meta(rig.encoder, {alias});
    ASSERT_EQ(rig.deliver(both), QString());
    ASSERT_EQ(rig.deliver(aliasOnly), QString());
    // The list goes by whole keys, so alias and a are separate entries beside b, though one write
    // will settle both.
    EXPECT_EQ(rig.buffer->missingKeys(both.key, both.size).size(), 3);

    // Settles both names at once: aliasOnly has nothing left to wait for and is written, while the
    // other parent now waits for b alone.
    ASSERT_EQ(rig.deliver(a), QString());
    EXPECT_EQ(rig.buffer->checkConsistency(), std::make_pair(true, QString()));
    EXPECT_TRUE(rig.stored(aliasOnly));
    EXPECT_EQ(rig.buffer->missingKeys(both.key, both.size),
              (QList<MerkleBuffer::MissingKey>{MerkleBuffer::MissingKey(b.key, b.size)}));
    ASSERT_EQ(rig.deliver(b), QString());
    EXPECT_TRUE(rig.stored(both));
    EXPECT_LT(rig.position(a), rig.position(both));
    EXPECT_EQ(rig.buffer->bufferSize(), 0);
    EXPECT_EQ(rig.buffer->checkConsistency(), std::make_pair(true, QString()));
    EXPECT_TRUE(rig.writerReleased());
}

// A full buffer holds the download back instead of failing it: a meta chunk
// delivered over the bound is still taken, and while the waiting meta chunks
// fill the bound, missingKeys lists only the leaves below one of them, which
// make room once written. (Delivering the third meta chunk failed the
// download with "MerkleBuffer is full" before.)
TEST(MerkleBufferTest, AFullBufferHoldsTheDownloadBackInsteadOfFailingIt)
{
    Rig rig;
    QList<QList<Chunk>> leaves;
    QList<Chunk> metas;
    for (int m = 0; m < 3; ++m) {
        leaves.append({MerkleChunks::content(rig.encoder, 10 * m), MerkleChunks::content(rig.encoder, 10 * m + 1)});
        metas.append(MerkleChunks::meta(rig.encoder, leaves.last()));
    }
    const Chunk root = MerkleChunks::meta(rig.encoder, metas);
    // Room for the root and one meta chunk.
    rig.buffer->setLimits(root.ciphertext.size() + metas[0].ciphertext.size(), MerkleBuffer::maximumWritingBytes);
    const auto keysOf = [](const QList<Chunk>& chunks) {
        QSet<QByteArray> keys;
        for (const Chunk& chunk : chunks)
            keys.insert(chunk.key);
        return keys;
    };
    // Asks the buffer afresh on each call, so every use sees the state after the deliveries made
    // so far.
    const auto listed = [&]() {
        QSet<QByteArray> keys;
        for (const MerkleBuffer::MissingKey& missing : rig.buffer->missingKeys(root.key, root.size))
            keys.insert(missing.first);
        return keys;
    };

    ASSERT_EQ(rig.deliver(root), QString());
    // The root alone is below the bound. Adding the first meta chunk brings the total exactly to
    // it, and reaching the bound already counts as full.
    EXPECT_FALSE(rig.buffer->isFull());
    EXPECT_EQ(listed(), keysOf(metas));
    ASSERT_EQ(rig.deliver(metas[0]), QString());
    EXPECT_TRUE(rig.buffer->isFull());
    // Only the leaves of the meta chunk held, not its siblings.
    EXPECT_EQ(listed(), keysOf(leaves[0]));
    // Both other meta chunks, asked for before the buffer filled, are taken.
    ASSERT_EQ(rig.deliver(metas[1]), QString());
    ASSERT_EQ(rig.deliver(metas[2]), QString());
    // The bound holds back what is listed, not what is accepted: the buffer now holds two meta
    // chunks more than it has room for. The three have equal sizes, as each has two leaves.
    EXPECT_EQ(rig.buffer->bufferedBytes(), root.ciphertext.size() + 3 * metas[0].ciphertext.size());
    const QSet<QByteArray> next = listed();
    // Which of the waiting meta chunks is picked is left open, but the leaves of two must not be
    // mixed.
    EXPECT_TRUE(next == keysOf(leaves[0]) || next == keysOf(leaves[1]) || next == keysOf(leaves[2]));

    // Leaf by leaf the meta chunks are written and the root last.
    for (int m = 0; m < 3 && !rig.buffer->isComplete(root.key); ++m) {
        const QSet<QByteArray> wave = listed();
        // Each wave finishes one meta chunk. The buffer holds the root and 3 meta chunks, then 2,
        // then 1, which is still exactly the bound, so it is full at the start of each turn and
        // lists just two leaves.
        ASSERT_EQ(wave.size(), 2);
        for (const QList<Chunk>& pair : leaves) {
            for (const Chunk& leaf : pair) {
                if (wave.contains(leaf.key))
                    ASSERT_EQ(rig.deliverSized(leaf), QString());
            }
        }
    }
    EXPECT_TRUE(rig.buffer->isComplete(root.key));
    EXPECT_TRUE(rig.stored(root));
    EXPECT_TRUE(listed().isEmpty());
    EXPECT_EQ(rig.buffer->bufferSize(), 0);
    EXPECT_EQ(rig.buffer->checkConsistency(), std::make_pair(true, QString()));
}

// Across batches, a meta chunk reaches the store only after a commit that
// follows the puts of all its children: what the store may keep of a batch
// never holds a meta chunk without its subtree.
TEST(MerkleBufferTest, AMetaChunkIsWrittenOnlyAfterItsChildrenWereCommitted)
{
    Rig rig;
    ContentAddressed::BatchWriter::Policy policy;
    // Small batches, so that the 16 chunks (12 leaves, 3 meta chunks and the root) cannot all go
    // into a single commit.
    policy.count = 3;
    policy.milliseconds = 2;
    rig.buffer->setBatchPolicy(policy);
    QList<Chunk> metas;
    QList<Chunk> all;
    for (int m = 0; m < 3; ++m) {
        QList<Chunk> leaves;
        for (int i = 0; i < 4; ++i)
            leaves.append(MerkleChunks::content(rig.encoder, 100 * m + i));
        metas.append(MerkleChunks::meta(rig.encoder, leaves));
        all.append(leaves);
        all.append(metas.last());
    }
    const Chunk root = MerkleChunks::meta(rig.encoder, metas);
    all.append(root);
    // Parents first, as a download delivers them, all at once.
    std::reverse(all.begin(), all.end());
    // Starts every put before waiting for any. Waiting one by one would hang nothing, but would
    // put each chunk in a batch of its own and leave the grouping untested.
    QList<QFuture<void>> futures;
    for (const Chunk& chunk : all)
        futures.append(rig.buffer->bufferedPut(chunk.key, chunk.ciphertext, chunk.size));
    for (const QFuture<void>& future : futures)
        ASSERT_EQ(failureOf(future), QString());
    ASSERT_TRUE(rig.buffer->isComplete(root.key));
    // One for each level at least: the leaves, the meta chunks above them, and the root, because a
    // parent may not share a commit with its children.
    EXPECT_GE(rig.buffer->commits(), 3u);

    const std::vector<QByteArray> log = rig.backing->log();
    // Gives the first position of an entry, or the log's length if it is absent, which the
    // assertions below rule out for the parent.
    const auto indexOf = [&](const QByteArray& entry) {
        return int(std::find(log.begin(), log.end(), entry) - log.begin());
    };
    for (const Chunk& parent : all) {
        if (!parent.plaintext.startsWith(MerkleTree::merkleTreeIdentifier()))
            continue;
        const int parentAt = indexOf(storageKey(parent));
        ASSERT_LT(parentAt, int(log.size()));
        for (const MerkleTree::ChunkMetadata& record : MerkleTree::extractMetadata(parent.plaintext)) {
            const int childAt = indexOf(record.hash.left(32));
            // Has to be an assertion that stops the test: the search below runs from the child to
            // the parent and needs the range to be in that order.
            ASSERT_LT(childAt, parentAt);
            // A commit between the child's put and the parent's.
            EXPECT_NE(std::find(log.begin() + childAt, log.begin() + parentAt, QByteArray("commit")),
                      log.begin() + parentAt);
        }
    }
}

TEST(MerkleBufferTest, AFailedWriteIsWrittenAgainOnTheNextDelivery)
{
    Rig rig;
    const Chunk a = MerkleChunks::content(rig.encoder, 1);
    const Chunk b = MerkleChunks::content(rig.encoder, 2);
    const Chunk root = MerkleChunks::meta(rig.encoder, {a, b});
    ASSERT_EQ(rig.deliver(root), QString());
    rig.backing->failOnce(storageKey(a));
    EXPECT_EQ(rig.deliver(a), QStringLiteral("Disk is full"));
    // The chunk left the buffer; its parent still waits for it.
    EXPECT_FALSE(rig.buffer->has(a.key));
    EXPECT_EQ(rig.buffer->bufferSize(), 1);
    EXPECT_EQ(rig.buffer->checkConsistency(), std::make_pair(true, QString()));
    ASSERT_EQ(rig.deliver(b), QString());
    // b was written meanwhile, so the list has shrunk to the chunk whose write failed, with its
    // size taken from the root's record.
    EXPECT_EQ(rig.buffer->missingKeys(root.key, root.size),
              (QList<MerkleBuffer::MissingKey>{MerkleBuffer::MissingKey(a.key, a.size)}));
    ASSERT_EQ(rig.deliver(a), QString());
    // The refused put and the successful one. Completing a also released the root, which had
    // waited in the buffer since the start.
    EXPECT_EQ(rig.backing->puts(storageKey(a)), 2);
    EXPECT_TRUE(rig.stored(root));
    EXPECT_EQ(rig.buffer->bufferSize(), 0);
    EXPECT_TRUE(rig.writerReleased());
}

// A store may go on showing a value whose commit failed (a full disk); the
// buffer does not take that for stored: neither the file's end (isComplete,
// missingKeys) nor a parent's check of its children rests on it, until a
// write of the chunk is committed.
TEST(MerkleBufferTest, AChunkWhoseCommitFailedIsMissingThoughTheStoreStillShowsIt)
{
    Rig rig;
    const Chunk a = MerkleChunks::content(rig.encoder, 1);
    const Chunk b = MerkleChunks::content(rig.encoder, 2);
    const Chunk root = MerkleChunks::meta(rig.encoder, {a, b});
    rig.backing->failCommits(true);
    // The put itself succeeds and the commit after it fails. The future must carry the commit's
    // message, as a chunk is acknowledged only once committed.
    EXPECT_EQ(rig.deliverSized(a), QStringLiteral("database or disk is full"));
    rig.backing->failCommits(false);
    // Establishes the case under test: the store answers yes for a although its commit failed.
    // Without this, the checks below would show no more than an ordinary missing chunk.
    ASSERT_TRUE(rig.stored(a));
    EXPECT_EQ(rig.buffer->writeFailures(), 1u);
    EXPECT_FALSE(rig.buffer->isComplete(a.key));
    EXPECT_EQ(rig.buffer->missingKeys(a.key, a.size),
              (QList<MerkleBuffer::MissingKey>{MerkleBuffer::MissingKey(a.key, a.size)}));

    // The parent waits for the failed child as for a missing one.
    ASSERT_EQ(rig.deliver(root), QString());
    ASSERT_EQ(rig.deliverSized(b), QString());
    EXPECT_FALSE(rig.buffer->isComplete(root.key));
    EXPECT_EQ(rig.buffer->missingKeys(root.key, root.size),
              (QList<MerkleBuffer::MissingKey>{MerkleBuffer::MissingKey(a.key, a.size)}));
    // Not even attempted: a put of the root here would rest on a child that is not committed.
    EXPECT_EQ(rig.backing->puts(storageKey(root)), 0);

    // The buffer must write a again although the store already shows it. This commit succeeds, so
    // a counts as stored and the waiting root follows.
    ASSERT_EQ(rig.deliverSized(a), QString());
    EXPECT_TRUE(rig.buffer->isComplete(a.key));
    EXPECT_TRUE(rig.buffer->isComplete(root.key));
    EXPECT_TRUE(rig.buffer->missingKeys(root.key, root.size).isEmpty());
    EXPECT_EQ(rig.buffer->checkConsistency(), std::make_pair(true, QString()));
}

TEST(MerkleBufferTest, AFailedWriteThatEmptiesTheBufferReleasesTheWriter)
{
    Rig rig;
    const Chunk a = MerkleChunks::content(rig.encoder, 1);
    const Chunk root = MerkleChunks::meta(rig.encoder, {a});
    // Goes in first so that the root is complete on arrival and is written at once, which makes
    // its own put the one that fails.
    ASSERT_EQ(rig.deliver(a), QString());
    rig.backing->failOnce(storageKey(root));
    EXPECT_EQ(rig.deliver(root), QStringLiteral("Disk is full"));
    EXPECT_EQ(rig.buffer->bufferSize(), 0);
    // No later success will come to let the writer go, so the failure path has to do it; otherwise
    // the store could not be cleaned until another delivery.
    EXPECT_TRUE(rig.writerReleased());
    ASSERT_EQ(rig.deliver(root), QString());
    EXPECT_TRUE(rig.stored(root));
}

TEST(MerkleBufferTest, AnUnreadableMetaChunkIsNeitherBufferedNorServed)
{
    Rig rig;
    // Encrypted properly and starting with the tree identifier, so it passes the key check and is
    // taken for a meta chunk; reading its records is what fails.
    const Chunk broken =
        MerkleChunks::encrypt(rig.encoder, MerkleTree::merkleTreeIdentifier() + QByteArray(75, 'r'), 75);
    EXPECT_EQ(failureOf(rig.buffer->bufferedPut(broken.key, broken.ciphertext)),
              QStringLiteral("Meta chunk has wrong size."));
    EXPECT_EQ(rig.buffer->bufferSize(), 0);
    EXPECT_FALSE(rig.buffer->has(broken.key));
    EXPECT_EQ(thrownMessage([&] { rig.buffer->get(broken.key); }),
              "The content store does not hold the chunk " + QString::fromLatin1(storageKey(broken).toHex()));
    // The refusal must not leave the writer held by an empty buffer.
    EXPECT_TRUE(rig.writerReleased());
}

TEST(MerkleBufferTest, AWriteThatOutlivesTheBufferFailsItsFlush)
{
    Rig rig;
    const Chunk a = MerkleChunks::content(rig.encoder, 1);
    // The connector's thread waits until the buffer is gone, so that the
    // write's completion finds it destroyed.
    QSemaphore blocked;
    // Two semaphores, one for each direction: blocked tells the test that the connector's thread
    // is inside hold, and gate lets that thread go on.
    QSemaphore gate;
    const std::function<void()> hold = [&] {
        blocked.release();
        gate.acquire();
    };
    QMetaObject::invokeMethod(FutureConnector::instance(), "execOnOwnThread", Qt::QueuedConnection,
                              Q_ARG(std::function<void()>, hold));
    // Without this wait the put could complete before the connector's thread is held, and the
    // buffer would still exist at its completion.
    blocked.acquire();
    // The order of the next steps is the point of the test: start the write, drop the rig's
    // reference to the buffer, then open the gate so that the completion runs afterwards. The
    // future must end with a failure rather than stay unfinished.
    const QFuture<void> flush = rig.buffer->bufferedPut(a.key, a.ciphertext);
    rig.buffer.reset();
    gate.release();
    EXPECT_EQ(failureOf(flush), QStringLiteral("MerkleBuffer no longer exists"));
    // Whether the value reached the store depends on whether its check on
    // the pool ran before the buffer went; what the store holds is whole
    // either way.
    EXPECT_EQ(rig.buffer, nullptr);
    EXPECT_TRUE(!rig.stored(a) || rig.backing->puts(storageKey(a)) == 1);
}

// Deliveries on a "Synchronization client" thread, two readers and the
// request function replaced meanwhile; completions on the connector's
// thread. Run under ThreadSanitizer.
TEST(MerkleBufferTest, DeliveriesReadersAndRequestFunctionsRunTogether)
{
    Rig rig;
    QList<Chunk> leaves;
    for (int i = 0; i < 60; ++i)
        leaves.append(MerkleChunks::content(rig.encoder, i, 300));
    // Six meta chunks of ten leaves each: mid(i * 10, 10) cuts the 60 leaves into runs without
    // overlap, so each leaf has one parent.
    QList<Chunk> metas;
    for (int i = 0; i < 6; ++i)
        metas.append(MerkleChunks::meta(rig.encoder, leaves.mid(i * 10, 10)));
    const Chunk root = MerkleChunks::meta(rig.encoder, metas);
    QHash<QByteArray, QByteArray> plaintexts;
    for (const QList<Chunk>& list : {leaves, metas, QList<Chunk>{root}})
        for (const Chunk& chunk : list)
            plaintexts.insert(chunk.key, chunk.plaintext);
    // Each task holds its own copy of the table, so a request still running when the function is
    // replaced keeps valid data.
    rig.buffer->setRequestFunction([plaintexts](const QByteArray& key) {
        return QtConcurrent::run([plaintexts, key] { return plaintexts.value(key); });
    });

    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    // Filled by the delivering thread and read here after sync->wait(), so it needs no lock.
    QList<QFuture<void>> futures;
    QThread* sync = QThread::create([&] {
        // Parents before children, so meta chunks are buffered and then released by completions
        // while the readers are running.
        for (const QList<Chunk>& list : {QList<Chunk>{root}, metas, leaves})
            for (const Chunk& chunk : list)
                futures.append(rig.buffer->bufferedPut(chunk.key, chunk.ciphertext, chunk.size));
        for (int i = 0; i < 20; ++i)
            rig.buffer->setRequestFunction([plaintexts](const QByteArray& key) {
                return QtConcurrent::run([plaintexts, key] { return plaintexts.value(key); });
            });
    });
    sync->setObjectName(MerkleBuffer::synchronizationThreadName());
    const auto reader = [&](int offset) {
        int round = 0;
        // At least two rounds even if the deliveries are already over, so each reader also reads
        // after a first full pass.
        while (!done.load() || round < 2) {
            // Steps of 7 from 0 and from 3 give the two readers different leaves: 0, 7, 14 and so
            // on against 3, 10, 17.
            for (int i = offset; i < leaves.size(); i += 7) {
                try {
                    // The leaf may come from the buffer, the store or the request function,
                    // depending on timing; the plaintext has to be the same from each.
                    if (rig.buffer->get(leaves.at(i).key) != leaves.at(i).plaintext)
                        ++wrong;
                } catch (const Exception&) {
                    // Counted here because an exception must not leave the thread's function, and
                    // the test reads the total once both readers have ended.
                    ++wrong;
                }
            }
            ++round;
        }
    };
    QThread* first = QThread::create(reader, 0);
    QThread* second = QThread::create(reader, 3);
    first->start();
    second->start();
    sync->start();
    sync->wait();
    for (const QFuture<void>& future : futures)
        EXPECT_EQ(failureOf(future), QString());
    // Set after every future has finished, so the readers overlap the whole run of writes. It has
    // to come before the waits below, as the readers loop until they see it.
    done = true;
    first->wait();
    second->wait();
    delete sync;
    delete first;
    delete second;
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_TRUE(rig.stored(root));
    EXPECT_EQ(rig.buffer->bufferSize(), 0);
    EXPECT_EQ(rig.buffer->checkConsistency(), std::make_pair(true, QString()));
}

} // namespace

} // namespace MerkleBufferTestLocal
