/*
 * Checks two layers over one key-value store. The Merkle store cuts a value into chunks, saves
 * them as a tree and returns the 64-byte key of its root; the object store on top saves typed
 * records as such values. Reading goes the other way, from the key through the tree to the bytes
 * and then to the record. The helper store underneath also accepts hand-made chunks, which lets a
 * test build a tree with a part missing.
 */
#include "Wemba/Serialization/Merkle/Store.h"
#include "Wemba/Serialization/Object/Store.h"

#include "BixTestRecords.h"
#include "Support/Thrown.h"
#include "Wemba/Serialization/KeyStream.h"
#include "Wemba/Serialization/Support/MerkleTreeStore.h"

#include <gtest/gtest.h>

namespace MerkleStoreTestLocal {

namespace {

using TestSupport::patternBytes;
using TestSupport::thrownMessage;

class MerkleStoreTest : public ::testing::Test {
protected:
    // _store is built from this member, so it has to be declared first.
    TestSupport::MerkleTreeStore _ecas;
    Merkle::Store _store{_ecas.store()};
};

TEST_F(MerkleStoreTest, ValuesRoundTrip)
{
    // The sizes run from a single byte to 300000, and each also serves as the seed of its pattern.
    for (const int size : {1, 1000, 300000}) {
        SCOPED_TRACE(size);
        const QByteArray value = patternBytes(size, quint32(size));
        const QByteArray key = _store.put(value, StreamChunker::smallChunks());
        ASSERT_EQ(key.size(), 64);
        EXPECT_EQ(_store.get(key), value);
        EXPECT_TRUE(_store.reader().has(key));
        EXPECT_EQ(Merkle::Reader(_store).open(key)->size(), quint64(size));
    }
    // A stream opened without a key is empty, whereas get() refuses an empty key. An empty key is
    // therefore no way to read an empty value.
    EXPECT_EQ(Merkle::Reader(_store).open()->size(), 0u);
    EXPECT_EQ(thrownMessage([&] { _store.get(QByteArray()); }),
              QStringLiteral("Can not create KeyStream with empty root key"));
}

TEST_F(MerkleStoreTest, TheSameValueGetsTheSameKeyAndNoNewEntries)
{
    const QByteArray value = patternBytes(200000, 1);
    const QByteArray key = _store.put(value, StreamChunker::smallChunks());
    // Equal content leads to equal chunks and so to equal keys. The unchanged count shows that the
    // second put found all its chunks present.
    const long long entries = _ecas.store().keyCount();
    EXPECT_EQ(_store.put(value, StreamChunker::smallChunks()), key);
    EXPECT_EQ(_ecas.store().keyCount(), entries);
}

TEST_F(MerkleStoreTest, AStoredRootWithMissingChildren)
{
    const MerkleTree::ChunkMetadata present = _ecas.content("here");
    // A well-formed reference that claims 5 bytes under a key that was never stored.
    const MerkleTree::ChunkMetadata missing(5, 5, QByteArray(64, 'm'));
    const QByteArray root = _ecas.meta({present, missing}).hash;
    // has() is satisfied with the root chunk and does not look at the children, so a true answer
    // does not promise that get() will succeed.
    EXPECT_TRUE(_store.reader().has(root));
    EXPECT_EQ(thrownMessage([&] { _store.get(root); }), QStringLiteral("Wrong chunk size"));
    EXPECT_FALSE(_store.reader().has(QByteArray(64, 'x')));
}

TEST_F(MerkleStoreTest, WritersOpenStreamsOverStoredObjects)
{
    const QByteArray key = _store.put("stored content", StreamChunker::smallChunks());
    const std::unique_ptr<KeyStream> stream = _store.writer().open(key, StreamChunker::smallChunks());
    // Writing at the offset of the current size appends. The stored tree is not altered; the
    // longer content gets a root key of its own.
    stream->write(" and more", stream->size());
    EXPECT_EQ(_store.get(stream->getRootKey()), QByteArray("stored content and more"));
    Set<QByteArray> keys = _store.reader().iterator(key).allKeys();
    // The 14 bytes of the first value fit into one chunk, so its tree consists of the root alone.
    EXPECT_EQ(keys.size(), 1);
}

TEST_F(MerkleStoreTest, RecordsRoundTripWithTheirTypeIdentifierFirst)
{
    Object::Store objects(_store);
    const BixPair pair(BixInner(3), BixInner(4));
    const QByteArray key = objects.put(pair);
    ASSERT_EQ(key.size(), 64);
    EXPECT_EQ(Object::Reader(objects).get<BixPair>(key), pair);
    EXPECT_TRUE(objects.reader().has(key));
    // Passing true puts the type identifier in front, and this is exactly what the object store
    // saves. The identifier takes up the first 16 bytes.
    EXPECT_EQ(_store.get(key), ModelToBix::convert(pair, true));
    EXPECT_EQ(_store.get(key).left(16), ModelToBix::convert(pair, true).left(16));
}

TEST_F(MerkleStoreTest, ForeignStreamsAreNoRecords)
{
    Object::Store objects(_store);
    const QByteArray bytes = _store.put("not a record at all", StreamChunker::smallChunks());
    EXPECT_EQ(thrownMessage([&] { objects.reader().get<BixPair>(bytes); }),
              QStringLiteral("Could not deserialize ByteArray"));
    // This is a valid record of another type. It is refused as a BixPair but still reads as a
    // BixInner below, so the type is what decides.
    const QByteArray inner = objects.put(BixInner(7));
    EXPECT_EQ(thrownMessage([&] { objects.reader().get<BixPair>(inner); }),
              QStringLiteral("Could not deserialize ByteArray"));
    EXPECT_EQ(objects.reader().get<BixInner>(inner), BixInner(7));
}

} // namespace

} // namespace MerkleStoreTestLocal
