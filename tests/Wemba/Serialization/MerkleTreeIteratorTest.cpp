/*
 * Checks how an iterator walks a stored Merkle tree, starting from nothing but a reader and the
 * root's key. Each test puts chunks into the fixture's store and then compares keys, references or
 * exception messages. Pulling keys takes them from the iterator, so a test that wants a second
 * look at the same tree builds a new one. Key order and content order are separate results: the
 * key walk sorts siblings by hash and drops repeats, while the level one listing keeps the order
 * and the repeats of the stream.
 */
#include "Wemba/Serialization/MerkleTreeIterator.h"

#include "Support/LogCapture.h"
#include "Support/Thrown.h"
#include "Wemba/Serialization/MerkleTreeWriter.h"
#include "Wemba/Serialization/Support/MerkleTreeStore.h"

#include <gtest/gtest.h>

#include <QThread>

#include <algorithm>

namespace MerkleTreeIteratorTestLocal {

namespace {

using MerkleTree::ChunkMetadata;
using TestSupport::patternBytes;
using TestSupport::thrownMessage;

// Keeps the given order and the full hashes, as nextEcasKeys returns them; results of nextKeys are
// compared with the first 32 bytes instead.
List<QByteArray> keysOf(std::initializer_list<ChunkMetadata> references)
{
    List<QByteArray> keys;
    for (const ChunkMetadata& reference : references)
        keys.append(reference.hash);
    return keys;
}

class MerkleTreeIteratorTest : public ::testing::Test {
protected:
    // Three content chunks named so that their keys sort B < C < A.
    void makeABC()
    {
        QList<ChunkMetadata> chunks{_store.content("first"), _store.content("second"), _store.content("third")};
        // The hashes decide the names: the smallest becomes _b, the middle one _c and the largest
        // _a. As the root lists _a first, key order and content order differ whatever the hashes
        // are, and a test can tell them apart.
        std::sort(chunks.begin(), chunks.end(),
                  [](const ChunkMetadata& x, const ChunkMetadata& y) { return x.hash < y.hash; });
        _b = chunks.at(0);
        _c = chunks.at(1);
        _a = chunks.at(2);
        _root = _store.meta({_a, _b, _c});
    }

    TestSupport::MerkleTreeStore _store;
    // Fillers that makeABC replaces; before that call they name chunks the store was not given.
    ChunkMetadata _a{1, 1, QByteArray(64, 'a')};
    ChunkMetadata _b{1, 1, QByteArray(64, 'b')};
    ChunkMetadata _c{1, 1, QByteArray(64, 'c')};
    ChunkMetadata _root{1, 1, QByteArray(64, 'r')};
};

TEST_F(MerkleTreeIteratorTest, ChildrenComeOutInKeyOrderAfterTheirParent)
{
    makeABC();
    MerkleTreeIterator iterator(_store.reader(), _root.hash);
    // Content chunks count as a level of their own: the root is one, its leaves are the second.
    EXPECT_EQ(iterator.depth(), 2);
    // A limit above the number of pending keys gives a shorter batch, here 4 keys for 10, and a
    // drained iterator gives an empty one.
    EXPECT_EQ(iterator.nextEcasKeys(10), keysOf({_root, _b, _c, _a}));
    EXPECT_TRUE(iterator.nextEcasKeys(10).isEmpty());
}

TEST_F(MerkleTreeIteratorTest, BatchesResumeWhereTheyStopped)
{
    makeABC();
    MerkleTreeIterator iterator(_store.reader(), _root.hash);
    // The limit of 2 falls between the root's children, so _c and _a have to stay pending until
    // the next call.
    EXPECT_EQ(iterator.nextEcasKeys(2), keysOf({_root, _b}));
    EXPECT_EQ(iterator.nextEcasKeys(2), keysOf({_c, _a}));
    EXPECT_TRUE(iterator.nextEcasKeys(2).isEmpty());

    // Needs a new iterator, as the first one is drained. nextKeys walks in the same order but
    // returns the first 32 bytes of each hash.
    MerkleTreeIterator storage(_store.reader(), _root.hash);
    List<QByteArray> expected;
    for (const ChunkMetadata& reference : {_root, _b, _c})
        expected.append(reference.hash.left(32));
    EXPECT_EQ(storage.nextKeys(3), expected);
}

TEST_F(MerkleTreeIteratorTest, LevelOneListsContentChunksInContentOrder)
{
    makeABC();
    MerkleTreeIterator iterator(_store.reader(), _root.hash);
    EXPECT_EQ(iterator.levelOneMetaDataChunks(), (QList<ChunkMetadata>{_a, _b, _c}));
    // The root was taken: nothing more comes out.
    EXPECT_TRUE(iterator.nextEcasKeys(10).isEmpty());
    // With nothing pending the listing throws, unlike nextEcasKeys, which returns an empty list.
    EXPECT_EQ(thrownMessage([&] { iterator.levelOneMetaDataChunks(); }),
              QStringLiteral("Merkle tree iterator: no key is pending"));
}

TEST_F(MerkleTreeIteratorTest, SingleContentChunkTree)
{
    const ChunkMetadata only = _store.content(patternBytes(77, 1));
    MerkleTreeIterator iterator(_store.reader(), only.hash);
    // A content chunk can be a root itself: the walk then yields its key alone, and the listing
    // holds one reference to it.
    EXPECT_EQ(iterator.depth(), 1);
    EXPECT_EQ(iterator.nextKeys(10), List<QByteArray>{only.hash.left(32)});
    EXPECT_TRUE(iterator.nextKeys(10).isEmpty());
    EXPECT_EQ(MerkleTreeIterator(_store.reader(), only.hash).levelOneMetaDataChunks(),
              QList<ChunkMetadata>{only});
}

TEST_F(MerkleTreeIteratorTest, ARepeatedReferenceComesOutOnceButIsListedTwice)
{
    const ChunkMetadata a = _store.content("a");
    const ChunkMetadata b = _store.content("b");
    const ChunkMetadata root = _store.meta({a, b, a});
    MerkleTreeIterator iterator(_store.reader(), root.hash);
    const List<QByteArray> keys = iterator.nextEcasKeys(10);
    // The root, a and b make three keys, as the second reference to a adds none. The listing has
    // to keep that reference, since the stream is a, b, a.
    EXPECT_EQ(keys.size(), 3);
    EXPECT_EQ(keys.count(a.hash), 1);
    EXPECT_EQ(MerkleTreeIterator(_store.reader(), root.hash).levelOneMetaDataChunks(),
              (QList<ChunkMetadata>{a, b, a}));
}

TEST_F(MerkleTreeIteratorTest, DepthFirstOverThreeLevels)
{
    QList<ChunkMetadata> middles;
    QHash<QByteArray, QList<ChunkMetadata>> leavesOf;
    QList<ChunkMetadata> allLeaves;
    for (int m = 0; m < 3; ++m) {
        QList<ChunkMetadata> leaves;
        // m * 10 + c gives nine different seeds (0 to 2, 10 to 12 and 20 to 22), so that the
        // leaves differ and the walk has no repeats to drop.
        for (int c = 0; c < 3; ++c)
            leaves.append(_store.content(patternBytes(10 + c, quint32(m * 10 + c))));
        const ChunkMetadata middle = _store.meta(leaves);
        middles.append(middle);
        // Looked up by hash later, because the middles get sorted and their positions change.
        leavesOf.insert(middle.hash, leaves);
        allLeaves += leaves;
    }
    const ChunkMetadata root = _store.meta(middles);

    List<QByteArray> expected{root.hash};
    QList<ChunkMetadata> sortedMiddles = middles;
    const auto byKey = [](const ChunkMetadata& x, const ChunkMetadata& y) { return x.hash < y.hash; };
    std::sort(sortedMiddles.begin(), sortedMiddles.end(), byKey);
    // Each middle is followed by its own leaves before the next middle comes, with siblings sorted
    // by key on both levels.
    for (const ChunkMetadata& middle : sortedMiddles) {
        expected.append(middle.hash);
        QList<ChunkMetadata> leaves = leavesOf.value(middle.hash);
        std::sort(leaves.begin(), leaves.end(), byKey);
        for (const ChunkMetadata& leaf : leaves)
            expected.append(leaf.hash);
    }
    MerkleTreeIterator iterator(_store.reader(), root.hash);
    EXPECT_EQ(iterator.depth(), 3);
    List<QByteArray> keys;
    // An empty batch marks the end. With 13 keys and a limit of 4, a full first batch holds the
    // root, one middle and two of its three leaves, so the walk has to resume inside a middle.
    for (List<QByteArray> batch = iterator.nextEcasKeys(4); !batch.isEmpty(); batch = iterator.nextEcasKeys(4)) {
        EXPECT_LE(batch.size(), 4);
        keys += batch;
    }
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(MerkleTreeIterator(_store.reader(), root.hash).levelOneMetaDataChunks(), allLeaves);
    // 1 root + 3 middles + 9 leaves = 13.
    EXPECT_EQ(MerkleTreeIterator(_store.reader(), root.hash).allEcasKeys().size(), 13);
}

TEST_F(MerkleTreeIteratorTest, MissingChunks)
{
    const ChunkMetadata a = _store.content("a");
    const ChunkMetadata missingContent(1, 1, QByteArray(64, 'm'));
    const ChunkMetadata withMissingLeaf = _store.meta({a, missingContent});
    // Content chunks are listed, never fetched.
    EXPECT_EQ(MerkleTreeIterator(_store.reader(), withMissingLeaf.hash).nextEcasKeys(10).size(), 3);

    const ChunkMetadata middle = _store.meta({a});
    // One reference takes 76 bytes, so this entry looks like a meta chunk with a single child;
    // only its body is absent.
    const ChunkMetadata missingMeta(1, 76, QByteArray(64, 'n'));
    const ChunkMetadata root = _store.meta({middle, missingMeta});
    MerkleTreeIterator iterator(_store.reader(), root.hash);
    // Both walks must open the missing meta chunk to go on, and each fails with a message of its
    // own.
    EXPECT_EQ(thrownMessage([&] { iterator.allEcasKeys(); }), QStringLiteral("Merkle tree iterator: Chunk missing"));
    EXPECT_EQ(thrownMessage([&] { MerkleTreeIterator(_store.reader(), root.hash).levelOneMetaDataChunks(); }),
              QStringLiteral("Could not get chunk"));
    // Here the constructor itself throws, because it needs the root to work out the depth.
    EXPECT_EQ(thrownMessage([&] { MerkleTreeIterator(_store.reader(), QByteArray(64, 'x')); }),
              QStringLiteral("Merkle tree depth undefined for incomplete trees"));
}

TEST_F(MerkleTreeIteratorTest, MalformedTrees)
{
    const ChunkMetadata a = _store.content("a");
    // A content chunk where a meta chunk was due.
    const ChunkMetadata middle = _store.meta({a});
    // The content chunk a lies at two different levels of this tree: below middle and directly
    // below the root.
    const ChunkMetadata unbalanced = _store.meta({middle, a});
    EXPECT_EQ(thrownMessage([&] { MerkleTreeIterator(_store.reader(), unbalanced.hash).allKeys(); }),
              QStringLiteral("chunk provided is not a metachunk"));
    // Has to exist before the listing runs in order to catch its message. Unlike the key walk, the
    // listing accepts the stray chunk and returns a once from middle and once from the root.
    TestSupport::LogCapture log;
    EXPECT_EQ(MerkleTreeIterator(_store.reader(), unbalanced.hash).levelOneMetaDataChunks(),
              (QList<ChunkMetadata>{a, a}));
    EXPECT_TRUE(log.contains(Severity::Bug, QStringLiteral("Unexpected content block found.")));

    // The sizes agree with the 3 bytes of "bad", so it is the identifier that gets this chunk
    // refused.
    const ChunkMetadata corrupt(3, 3, _store.put("bad"));
    const ChunkMetadata withCorrupt = _store.meta({middle, corrupt});
    EXPECT_EQ(thrownMessage([&] { MerkleTreeIterator(_store.reader(), withCorrupt.hash).levelOneMetaDataChunks(); }),
              QStringLiteral("Chunk should start with merkle tree identifier"));
}

TEST_F(MerkleTreeIteratorTest, ZeroKeysAreRefusedWithoutChangingTheIterator)
{
    makeABC();
    MerkleTreeIterator iterator(_store.reader(), _root.hash);
    // The count is checked before a key is taken, as the four keys from the next call show.
    EXPECT_EQ(thrownMessage([&] { iterator.nextEcasKeys(0); }), QStringLiteral("Maximum key count should be > 0"));
    EXPECT_EQ(iterator.nextEcasKeys(10).size(), 4);
}

TEST_F(MerkleTreeIteratorTest, AddKeysCollectsAWrittenTree)
{
    // The recorder passes meta chunks on to the fixture's store, where _store.reader() finds them,
    // and keeps their keys for the expected set.
    TestSupport::RecordingWriter ecas(_store.store().writer());
    MerkleTreeWriter writer(ecas);
    QSet<QByteArray> expected;
    // More than the 431 references that one meta chunk takes, so the root stands over further meta
    // chunks.
    for (int i = 0; i < 600; ++i) {
        const ChunkMetadata chunk = _store.content(patternBytes(20, quint32(i)));
        writer.appendChunk(chunk.hash, chunk.contentSize, chunk.chunkSize);
        expected.insert(chunk.hash.left(32));
    }
    writer.finalize();
    // These are the keys of the meta chunks, the root among them; the content chunks went straight
    // into _store and were added above.
    for (const QByteArray& key : ecas.keys)
        expected.insert(key.left(32));
    MerkleTreeIterator iterator(_store.reader(), writer.topLevelHash());
    Set<QByteArray> keys;
    iterator.addKeys(keys);
    EXPECT_EQ(QSet<QByteArray>(keys), expected);
    EXPECT_TRUE(iterator.nextKeys(1).isEmpty());
}

TEST_F(MerkleTreeIteratorTest, LevelOneListingStopsWhenTheThreadIsAskedTo)
{
    makeABC();
    QString message;
    QThread* thread = QThread::create([&] {
        // Requested from inside the thread, since Qt ignores the request while a thread is not
        // running. The flag is therefore set before the listing starts.
        QThread::currentThread()->requestInterruption();
        message = thrownMessage([&] { MerkleTreeIterator(_store.reader(), _root.hash).levelOneMetaDataChunks(); });
    });
    thread->start();
    // The lambda refers to locals of this test, and a QThread must not be deleted while it runs,
    // so the thread has to end before message is read and the object goes.
    thread->wait();
    delete thread;
    EXPECT_EQ(message, QStringLiteral("Thread is interrupted"));
}

} // namespace

} // namespace MerkleTreeIteratorTestLocal
