// The merkle-tree download job over a real project descriptor: the waves of
// keys it hands out, how values go into the project's buffer, shared chunks,
// progress and refusals; and the whole download through the content
// downloader from a hub double that answers every request.
#include "Pylvan/Download/MerkleSync.h"

#include "Support/DownloadTesting.h"

#include "Pylvan/Download/ContentDownloader.h"
#include "Pylvan/Download/MerkleBuffer.h"
#include "Pylvan/Download/Support/HeldConnector.h"
#include "Pylvan/Download/Support/MerkleChunks.h"
#include "Pylvan/Project/DescriptorFixture.h"
#include "Pylvan/Project/ProjectStore.h"
#include "Support/Thrown.h"
#include "Wemba/Cryptography/PrivateKey.h"
#include "Wemba/Networking/Support/EventLoop.h"

#include <gtest/gtest.h>

#include <QHash>
#include <QRandomGenerator>

#include <memory>

namespace MerkleSyncTestLocal {

using MerkleChunks::Chunk;
using TestSupport::failureOf;
using TestSupport::thrownMessage;

namespace {

class MerkleSyncTest : public DescriptorFixture::DescriptorTest {
public:
    void SetUp() override
    {
        DescriptorTest::SetUp();
        descriptor = create();
        ASSERT_TRUE(descriptor->store());
        buffer = &descriptor->store()->merkleBuffer();
    }
    void TearDown() override
    {
        drainEvents();
        descriptor.reset();
    }

    ProjectStoreType content() { return ProjectStoreType(descriptor.get(), ProjectStoreType::Content); }
    EncryptedContentAddressed::Encoder encoder() const { return buffer->encoder(); }

    std::unique_ptr<MerkleSync> job(const QList<Chunk>& roots, unsigned long total)
    {
        List<std::pair<QByteArray, unsigned long long>> list;
        for (const Chunk& root : roots)
            list.append({root.key, root.size});
        return std::make_unique<MerkleSync>(content(), list, total, List<PeerKey>{peer}, QStringLiteral("file"));
    }

    // What the downloader does with a fetched value of the job's key.
    QString fetch(MerkleSync& sync, const QByteArray& storageKey, const Chunk& chunk,
                  ContentSync::SyncRelation relation = ContentSync::Self)
    {
        const QString message = failureOf(sync.storeValue(storageKey, chunk.ciphertext, peer));
        if (message.isEmpty())
            sync.valueStored(storageKey, chunk.ciphertext, relation, peer);
        return message;
    }

    bool storedInBuffer(const Chunk& chunk) { return buffer->has(chunk.key) && buffer->bufferSize() == 0; }

    PeerKey peer{PrivateKey::random().publicKey()};
    std::unique_ptr<ProjectDescriptor> descriptor;
    MerkleBuffer* buffer = nullptr;
};

TEST_F(MerkleSyncTest, AStoredRootFinishesAtTheFirstTakeNext)
{
    const Chunk root = MerkleChunks::content(encoder(), 1);
    ASSERT_EQ(failureOf(buffer->bufferedPut(root.key, root.ciphertext)), QString());
    const std::unique_ptr<MerkleSync> sync = job({root}, (unsigned long)root.size);
    EXPECT_FALSE(sync->future().isStarted());
    EXPECT_EQ(sync->takeNext(), QByteArray());
    EXPECT_TRUE(sync->isFinished());
    EXPECT_EQ(failureOf(sync->future()), QString());
    EXPECT_EQ(sync->takeNext(), QByteArray());
}

TEST_F(MerkleSyncTest, AJobWithoutRootsFinishesAtTheFirstTakeNext)
{
    const std::unique_ptr<MerkleSync> sync = job({}, 0);
    EXPECT_EQ(sync->takeNext(), QByteArray());
    EXPECT_EQ(failureOf(sync->future()), QString());
}

TEST_F(MerkleSyncTest, ATreeIsFetchedInWaves)
{
    const Chunk a = MerkleChunks::content(encoder(), 1, 100);
    const Chunk b = MerkleChunks::content(encoder(), 2, 200);
    const Chunk c = MerkleChunks::content(encoder(), 3, 300);
    const Chunk root = MerkleChunks::meta(encoder(), {a, b, c});
    const std::unique_ptr<MerkleSync> sync = job({root}, 600);
    EXPECT_EQ(sync->size(), 600u);

    // Nothing known: the root's storage key alone, then blocked.
    EXPECT_EQ(sync->takeNext(), root.key.left(32));
    EXPECT_TRUE(sync->future().isStarted());
    EXPECT_EQ(sync->takeNext(), QByteArray());
    EXPECT_EQ(sync->takeNext(), QByteArray());
    ASSERT_EQ(fetch(*sync, root.key.left(32), root), QString());
    EXPECT_EQ(sync->future().progressValue(), 0);

    QHash<QByteArray, Chunk> wave;
    for (int i = 0; i < 3; ++i) {
        const QByteArray next = sync->takeNext();
        ASSERT_EQ(next.size(), 32);
        wave.insert(next, a.key.startsWith(next) ? a : b.key.startsWith(next) ? b : c);
    }
    EXPECT_EQ(wave.size(), 3);
    EXPECT_EQ(sync->takeNext(), QByteArray());
    const QList<QByteArray> keys = wave.keys();
    ASSERT_EQ(fetch(*sync, keys[0], wave.value(keys[0])), QString());
    ASSERT_EQ(fetch(*sync, keys[1], wave.value(keys[1])), QString());
    // The next wave waits for the last key of this one.
    EXPECT_EQ(sync->takeNext(), QByteArray());
    EXPECT_FALSE(sync->isFinished());
    EXPECT_EQ(sync->future().progressValue(),
              int(double(wave.value(keys[0]).size + wave.value(keys[1]).size) / 600.0 * 100.0));
    ASSERT_EQ(fetch(*sync, keys[2], wave.value(keys[2])), QString());
    EXPECT_TRUE(sync->isFinished());
    EXPECT_EQ(failureOf(sync->future()), QString());
    EXPECT_EQ(sync->future().progressValue(), 100);
    EXPECT_TRUE(storedInBuffer(root));
    EXPECT_EQ(sync->remotes(true), List<PeerKey>{peer});
}

TEST_F(MerkleSyncTest, AChunkSharedByTwoRootsIsOneOutstandingEntry)
{
    const Chunk x = MerkleChunks::content(encoder(), 1);
    const Chunk y = MerkleChunks::content(encoder(), 2);
    const Chunk z = MerkleChunks::content(encoder(), 3);
    const Chunk left = MerkleChunks::meta(encoder(), {x, y});
    const Chunk right = MerkleChunks::meta(encoder(), {x, z});
    const std::unique_ptr<MerkleSync> sync = job({left, right}, (unsigned long)(left.size + right.size));
    EXPECT_EQ(sync->takeNext(), left.key.left(32));
    EXPECT_EQ(sync->takeNext(), right.key.left(32));
    EXPECT_EQ(sync->takeNext(), QByteArray());
    ASSERT_EQ(fetch(*sync, left.key.left(32), left), QString());
    ASSERT_EQ(fetch(*sync, right.key.left(32), right), QString());

    QList<QByteArray> handed;
    for (QByteArray next = sync->takeNext(); !next.isEmpty(); next = sync->takeNext())
        handed.append(next);
    ASSERT_EQ(handed.size(), 4);
    EXPECT_EQ(handed.count(x.key.left(32)), 2);
    // One value of the shared chunk returns it to both trees.
    ASSERT_EQ(fetch(*sync, x.key.left(32), x), QString());
    EXPECT_EQ(fetch(*sync, x.key.left(32), x), QStringLiteral("Could not find key"));
    ASSERT_EQ(fetch(*sync, y.key.left(32), y), QString());
    EXPECT_FALSE(sync->isFinished());
    ASSERT_EQ(fetch(*sync, z.key.left(32), z), QString());
    EXPECT_TRUE(sync->isFinished());
    EXPECT_EQ(failureOf(sync->future()), QString());
    EXPECT_TRUE(buffer->has(left.key));
    EXPECT_TRUE(buffer->has(right.key));
}

// A record that names a chunk's storage key with another content key: both
// keys go out as the same storage key, and its one value returns both, so
// the tree is not left waiting for a key that can never come back.
TEST_F(MerkleSyncTest, TwoKeysOfOneStorageKeyComeBackWithOneValue)
{
    const Chunk a = MerkleChunks::content(encoder(), 1);
    Chunk alias = a;
    alias.key = a.key.left(32) + QByteArray(32, 'z');
    const Chunk b = MerkleChunks::content(encoder(), 2);
    const Chunk root = MerkleChunks::meta(encoder(), {a, alias, b});
    const std::unique_ptr<MerkleSync> sync = job({root}, (unsigned long)root.size);
    ASSERT_EQ(sync->takeNext(), root.key.left(32));
    ASSERT_EQ(fetch(*sync, root.key.left(32), root), QString());

    QList<QByteArray> handed;
    for (QByteArray next = sync->takeNext(); !next.isEmpty(); next = sync->takeNext())
        handed.append(next);
    ASSERT_EQ(handed.size(), 3);
    EXPECT_EQ(handed.count(a.key.left(32)), 2);
    ASSERT_EQ(fetch(*sync, a.key.left(32), a), QString());
    ASSERT_EQ(fetch(*sync, b.key.left(32), b), QString());
    EXPECT_EQ(sync->takeNext(), QByteArray());
    EXPECT_TRUE(sync->isFinished());
    EXPECT_EQ(failureOf(sync->future()), QString());
    EXPECT_TRUE(storedInBuffer(root));
    EXPECT_EQ(buffer->checkConsistency(), std::make_pair(true, QString()));
}

// While the chunks being written hold more bytes than the buffer's bound, no
// key is handed out; once the writes have drained, the wave goes on.
TEST_F(MerkleSyncTest, WritesInFlightOverTheBoundHoldBackTakeNext)
{
    QList<Chunk> leaves;
    for (int i = 0; i < 3; ++i)
        leaves.append(MerkleChunks::content(encoder(), i, 100));
    const Chunk root = MerkleChunks::meta(encoder(), leaves);
    const std::unique_ptr<MerkleSync> sync = job({root}, (unsigned long)root.size);
    ASSERT_EQ(sync->takeNext(), root.key.left(32));
    ASSERT_EQ(fetch(*sync, root.key.left(32), root), QString());
    QHash<QByteArray, Chunk> byStorageKey;
    for (const Chunk& leaf : leaves)
        byStorageKey.insert(leaf.key.left(32), leaf);
    // One leaf in flight is at the bound, two are over it.
    buffer->setLimits(MerkleBuffer::maximumWaitingBytes, leaves[0].ciphertext.size());

    HeldConnector held;
    QList<QByteArray> handed;
    QList<QFuture<void>> writes;
    for (int i = 0; i < 2; ++i) {
        handed.append(sync->takeNext());
        ASSERT_TRUE(byStorageKey.contains(handed.last()));
        writes.append(sync->storeValue(handed.last(), byStorageKey.value(handed.last()).ciphertext, peer));
    }
    EXPECT_EQ(buffer->writingBytes(), 2 * leaves[0].ciphertext.size());
    EXPECT_EQ(sync->takeNext(), QByteArray());
    EXPECT_EQ(sync->takeNext(), QByteArray());

    held.release();
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(failureOf(writes[i]), QString());
        sync->valueStored(handed[i], byStorageKey.value(handed[i]).ciphertext, ContentSync::Self, peer);
    }
    const QByteArray last = sync->takeNext();
    ASSERT_TRUE(byStorageKey.contains(last));
    EXPECT_FALSE(handed.contains(last));
    ASSERT_EQ(fetch(*sync, last, byStorageKey.value(last)), QString());
    EXPECT_TRUE(sync->isFinished());
    EXPECT_EQ(failureOf(sync->future()), QString());
    EXPECT_TRUE(storedInBuffer(root));
}

// A tree whose meta chunks do not fit the buffer's bound is downloaded whole:
// the job is held back to the leaves that make room, and never fails. (It
// failed with "MerkleBuffer is full" before.)
TEST_F(MerkleSyncTest, ATreeLargerThanTheBufferIsHeldBackAndCompletes)
{
    QHash<QByteArray, Chunk> byStorageKey;
    QList<Chunk> metas;
    for (int m = 0; m < 4; ++m) {
        QList<Chunk> leaves;
        for (int i = 0; i < 3; ++i) {
            leaves.append(MerkleChunks::content(encoder(), 10 * m + i, 100));
            byStorageKey.insert(leaves.last().key.left(32), leaves.last());
        }
        metas.append(MerkleChunks::meta(encoder(), leaves));
        byStorageKey.insert(metas.last().key.left(32), metas.last());
    }
    const Chunk root = MerkleChunks::meta(encoder(), metas);
    byStorageKey.insert(root.key.left(32), root);
    // Room for the root and one meta chunk.
    buffer->setLimits(root.ciphertext.size() + metas[0].ciphertext.size(), MerkleBuffer::maximumWritingBytes);
    const std::unique_ptr<MerkleSync> sync = job({root}, (unsigned long)root.size);

    // One request at a time, as a downloader with a single slot.
    long long mostWaiting = 0;
    for (int round = 0; round < 200 && !sync->isFinished(); ++round) {
        const QByteArray key = sync->takeNext();
        if (key.isEmpty())
            continue;
        ASSERT_EQ(fetch(*sync, key, byStorageKey.value(key)), QString());
        mostWaiting = std::max(mostWaiting, buffer->bufferedBytes());
    }
    ASSERT_TRUE(sync->isFinished());
    EXPECT_EQ(failureOf(sync->future()), QString());
    EXPECT_TRUE(buffer->isComplete(root.key));
    // Held back: never more than the bound.
    EXPECT_LE(mostWaiting, root.ciphertext.size() + metas[0].ciphertext.size());
    EXPECT_EQ(buffer->checkConsistency(), std::make_pair(true, QString()));
}

TEST_F(MerkleSyncTest, RefusalsAndUnrelatedValues)
{
    const Chunk a = MerkleChunks::content(encoder(), 1);
    const Chunk root = MerkleChunks::meta(encoder(), {a});
    const std::unique_ptr<MerkleSync> sync = job({root}, 100);
    const QByteArray rootKey = sync->takeNext();
    ASSERT_EQ(rootKey, root.key.left(32));

    EXPECT_EQ(failureOf(sync->storeValue(a.key.left(32), a.ciphertext, peer)), QStringLiteral("Could not find key"));
    EXPECT_EQ(thrownMessage([&] { sync->storeValue(QByteArray(), a.ciphertext, peer); }),
              QStringLiteral("Received key is empty."));
    EXPECT_EQ(thrownMessage([&] { sync->valueStored(QByteArray(), a.ciphertext, ContentSync::Self, peer); }),
              QStringLiteral("Received key is empty."));
    // A value for another job, or of a key not handed out, changes nothing.
    sync->valueStored(rootKey, root.ciphertext, ContentSync::Unrelated, peer);
    sync->valueStored(a.key.left(32), a.ciphertext, ContentSync::Self, peer);
    EXPECT_TRUE(sync->remotes(true).isEmpty());
    EXPECT_EQ(sync->takeNext(), QByteArray());
    // A value that is not the key's fails the store.
    EXPECT_EQ(failureOf(sync->storeValue(rootKey, a.ciphertext, peer)),
              QStringLiteral("key doesn't match value's hash"));

    sync->processFailure(rootKey, QStringLiteral("No peer has it"));
    EXPECT_EQ(failureOf(sync->future()), QStringLiteral("No peer has it"));
    EXPECT_EQ(sync->takeNext(), QByteArray());
    EXPECT_EQ(thrownMessage([&] { sync->storeValue(rootKey, root.ciphertext, peer); }),
              QStringLiteral("Merkle sync is already finshed."));
    EXPECT_EQ(thrownMessage([&] { sync->valueStored(rootKey, root.ciphertext, ContentSync::Self, peer); }),
              QStringLiteral("Merkle sync is already finshed."));
}

TEST_F(MerkleSyncTest, AProjectWithoutAStoreFailsTheJob)
{
    const Chunk root = MerkleChunks::content(encoder(), 1);
    MerkleSync sync(ProjectStoreType(nullptr, ProjectStoreType::Content), {{root.key, root.size}}, 100, {peer},
                    QStringLiteral("file"));
    EXPECT_EQ(sync.takeNext(), QByteArray());
    EXPECT_EQ(failureOf(sync.future()), QStringLiteral("Failed to get a pointer to the ProjectStore"));
}

// A tree of three levels, fetched through the content downloader from a hub
// double that answers every request with the chunk's ciphertext.
TEST_F(MerkleSyncTest, TheDownloaderFetchesAWholeTree)
{
    QHash<QByteArray, QByteArray> ciphertexts;
    QList<Chunk> metas;
    unsigned long long total = 0;
    for (int m = 0; m < 5; ++m) {
        QList<Chunk> leaves;
        for (int i = 0; i < 30; ++i) {
            leaves.append(MerkleChunks::content(encoder(), m * 100 + i, 50 + i));
            ciphertexts.insert(leaves.last().key.left(32), leaves.last().ciphertext);
            total += leaves.last().size;
        }
        metas.append(MerkleChunks::meta(encoder(), leaves));
        ciphertexts.insert(metas.last().key.left(32), metas.last().ciphertext);
    }
    const Chunk root = MerkleChunks::meta(encoder(), metas);
    ciphertexts.insert(root.key.left(32), root.ciphertext);

    DownloadTesting::ScriptedHub hub;
    hub.serve(peer);
    hub.autoAnswer = [ciphertexts](const QByteArray& key) { return ciphertexts.value(key); };
    ContentDownloader downloader(hub);
    const QFuture<void> done = downloader.handIn(job({root}, (unsigned long)total));
    ASSERT_TRUE(pumpUntil([&] { return done.isFinished(); }));
    EXPECT_EQ(failureOf(done), QString());
    EXPECT_EQ(hub.answered(), ciphertexts.size());
    EXPECT_EQ(buffer->bufferSize(), 0);
    ProjectStore::Domain domain = descriptor->store()->content(false);
    EXPECT_TRUE(MerkleTree::isComplete(*domain.plaintext()->reader(), root.key, true));
    drainEvents();
}

} // namespace

} // namespace MerkleSyncTestLocal
