/*
 * Checks how a sequence of chunk references becomes a Merkle tree and which key names the result.
 * References go in through appendChunk or appendCloneChunks, a level that fills up is flushed as a
 * meta chunk, finalize stores what is left up to a single root, and topLevelHash returns its key.
 * A recording writer sits between the tree writer and the store, so tests can inspect the meta
 * chunks in the order they were put. Expected trees come from decoding those values, from reading
 * the stream back, or from a second writer fed one reference at a time. After a failed put the
 * writer stays failed, even when the store works again.
 */
#include "Wemba/Serialization/MerkleTreeWriter.h"

#include "Support/LogCapture.h"
#include "Support/Thrown.h"
#include "Wemba/Serialization/MerkleTreeReader.h"
#include "Wemba/Serialization/Support/MerkleTreeStore.h"

#include <gtest/gtest.h>

#include <QSet>

#include <random>

namespace MerkleTreeWriterTestLocal {

namespace {

using MerkleTree::ChunkMetadata;
using TestSupport::patternBytes;
using TestSupport::thrownMessage;

// Thrown by calls made after a put has failed; the call during which it fails reports another
// message.
const QString failedWriter = QStringLiteral("Merkle tree writer failed: the tree is incomplete.");

// Distinct 64-byte keys; the writer never reads what they name.
QByteArray fakeKey(int i)
{
    // The sum is unsigned and wraps, so negative numbers work too: -1 gives seed 999 and -2 gives
    // 998, below the seeds from 1000 up that the other keys use.
    return patternBytes(64, quint32(i) + 1000);
}

// A meta chunk has 16 bytes ahead of its references, and each reference takes 76: a chunk of 168
// bytes gives (168 - 16) / 76 = 2.
int referenceCount(const QByteArray& metaChunk)
{
    return (metaChunk.size() - 16) / 76;
}

class MerkleTreeWriterTest : public ::testing::Test {
protected:
    // The recorder hands puts on to the store behind _store, so meta chunks recorded in _ecas can
    // also be read through _store.reader().
    MerkleTreeWriterTest() : _ecas(_store.store().writer()) {}

    // Stores content chunks of 1 to 200 bytes and appends them; returns the
    // stream.
    QByteArray appendContent(MerkleTreeWriter& writer, int chunks, quint32 seed)
    {
        std::mt19937 random(seed);
        QByteArray stream;
        for (int i = 0; i < chunks; ++i) {
            const QByteArray bytes = patternBytes(1 + int(random() % 200), random());
            const ChunkMetadata reference = _store.content(bytes);
            // The writer gets the reference only. The content went straight into _store, so _ecas
            // records nothing but meta chunks.
            writer.appendChunk(reference.hash, reference.contentSize, reference.chunkSize);
            stream += bytes;
        }
        return stream;
    }

    // Declared before _ecas, whose constructor argument comes from it, as members are built in
    // order of declaration.
    TestSupport::MerkleTreeStore _store;
    TestSupport::RecordingWriter _ecas;
};

TEST_F(MerkleTreeWriterTest, OneChunkIsItsOwnRoot)
{
    MerkleTreeWriter writer(_ecas);
    const ChunkMetadata a = _store.content("hello");
    writer.appendChunk(a.hash, 5, 5);
    EXPECT_EQ(writer.contentSize(), 5u);
    writer.finalize();
    EXPECT_EQ(writer.topLevelHash(), a.hash);
    // A single reference needs no meta chunk above it: its own key becomes the root, and nothing
    // is stored.
    EXPECT_TRUE(_ecas.values.isEmpty());
    writer.finalize();
    EXPECT_EQ(writer.topLevelHash(), a.hash);
}

TEST_F(MerkleTreeWriterTest, TwoChunksMakeOneMetaChunk)
{
    MerkleTreeWriter writer(_ecas);
    writer.appendChunk(fakeKey(1), 10, 10);
    writer.appendChunk(fakeKey(2), 20, 20);
    writer.finalize();
    ASSERT_EQ(_ecas.values.size(), 1);
    // 16 + 2 * 76 = 168.
    EXPECT_EQ(_ecas.values.first().size(), 168);
    EXPECT_EQ(writer.topLevelHash(), _ecas.keys.first());
    EXPECT_EQ(MerkleTree::extractMetadata(_ecas.values.first()),
              (QList<ChunkMetadata>{ChunkMetadata(10, 10, fakeKey(1)), ChunkMetadata(20, 20, fakeKey(2))}));
    // The size is summed from the references, 10 + 20; the content chunks behind the fake keys do
    // not exist.
    EXPECT_EQ(MerkleTree::merkleSize(_store.reader(), writer.topLevelHash()), 30u);
    EXPECT_EQ(writer.contentSize(), 30u);
    // Finalizing again gives the same root and stores nothing new.
    writer.finalize();
    EXPECT_EQ(writer.topLevelHash(), _ecas.keys.first());
    EXPECT_EQ(_ecas.values.size(), 1);
}

TEST_F(MerkleTreeWriterTest, MetaChunkReferencesCarryTheirStoredLength)
{
    // Two meta chunks of two references each under one root: the root's
    // references give each child's chunk size as 2 * 76.
    MerkleTreeWriter writer(_ecas);
    writer.appendChunk(fakeKey(1), 10, 10);
    writer.appendChunk(fakeKey(2), 20, 20);
    // Turns the two pending references into a meta chunk at once, long before the level is full,
    // and returns its key.
    const QByteArray first = writer.flushMetadataChunks(2);
    writer.appendChunk(fakeKey(3), 30, 30);
    writer.appendChunk(fakeKey(4), 40, 40);
    writer.finalize();
    // Children are stored before their parent, so the root is the last value. Content sizes add
    // up, 10 + 20 = 30 and 30 + 40 = 70, while the chunk size of 152 leaves out the 16 bytes ahead
    // of the references.
    ASSERT_EQ(_ecas.values.size(), 3);
    EXPECT_EQ(writer.topLevelHash(), _ecas.keys.last());
    EXPECT_EQ(MerkleTree::extractMetadata(_ecas.values.last()),
              (QList<ChunkMetadata>{ChunkMetadata(30, 152, first), ChunkMetadata(70, 152, _ecas.keys.at(1))}));
}

TEST_F(MerkleTreeWriterTest, RefusalsBeforeAndAfterFinalize)
{
    MerkleTreeWriter writer(_ecas);
    EXPECT_EQ(thrownMessage([&] { writer.topLevelHash(); }), QStringLiteral("Top level hash is empty."));
    // The number in the message is the count of references at the top, none so far.
    EXPECT_EQ(thrownMessage([&] { writer.finalize(); }), QStringLiteral("Top-level chunkmetadata size is not one: 0"));
    EXPECT_EQ(thrownMessage([&] { writer.appendChunk(QByteArray(), 0, 0); }),
              QStringLiteral("Can not append chunk with empty key"));
    // This key is too short as well, but the sizes are checked before the key length, so the
    // message is about the empty chunk. With sizes of 1 the length check is reached.
    EXPECT_EQ(thrownMessage([&] { writer.appendChunk(QByteArray(63, 'h'), 0, 0); }),
              QStringLiteral("Can not append empty chunk"));
    EXPECT_EQ(thrownMessage([&] { writer.appendChunk(QByteArray(63, 'h'), 1, 1); }),
              QStringLiteral("Chunk hash is not the correct length (64 bytes)."));
    EXPECT_EQ(thrownMessage([&] { writer.appendCloneChunks(QByteArray(63, 'h'), 1, 1, 1000); }),
              QStringLiteral("Chunk hash is not the correct length (64 bytes)."));
    writer.appendChunk(fakeKey(1), 1, 1);
    EXPECT_EQ(thrownMessage([&] { writer.flushMetadataChunks(-1); }), QStringLiteral("chunkCount is invalid: -1"));
    // One reference is pending, so a count of 2 is too many for flushMetadataChunks and
    // totalContentSize alike.
    EXPECT_EQ(thrownMessage([&] { writer.flushMetadataChunks(2); }), QStringLiteral("chunkCount is invalid: 2"));
    EXPECT_EQ(thrownMessage([&] { writer.totalContentSize(2); }), QStringLiteral("chunkCount is invalid: 2"));
    // Refused before anything is stored: a meta chunk needs a reference.
    EXPECT_EQ(thrownMessage([&] { writer.flushMetadataChunks(0); }), QStringLiteral("chunkCount is invalid: 0"));
    EXPECT_TRUE(_ecas.values.isEmpty());
    // None of these broke the writer.
    writer.finalize();
    EXPECT_EQ(writer.topLevelHash(), fakeKey(1));
}

TEST_F(MerkleTreeWriterTest, TheLevelFlushesAtTheChunkersMaximum)
{
    MerkleTreeWriter writer(_ecas);
    // A level holds up to 431 pending references without storing anything; the 432nd append causes
    // the flush.
    for (int i = 0; i < 431; ++i)
        writer.appendChunk(fakeKey(i), 1, 1);
    EXPECT_TRUE(_ecas.values.isEmpty());
    writer.appendChunk(fakeKey(431), 1, 1);
    ASSERT_EQ(_ecas.values.size(), 1);
    // The cut can fall anywhere from 54 to 431 references, so the test reads k back from the
    // stored chunk and derives the rest. With k = 400, 32 references stay pending, and asking for
    // the total of 33 is refused.
    const int k = referenceCount(_ecas.values.first());
    EXPECT_GE(k, 54);
    EXPECT_LE(k, 431);
    // The flushed references are the first k, in order.
    const QList<ChunkMetadata> flushed = MerkleTree::extractMetadata(_ecas.values.first());
    EXPECT_EQ(flushed.first().hash, fakeKey(0));
    EXPECT_EQ(flushed.last().hash, fakeKey(k - 1));
    EXPECT_EQ(writer.totalContentSize(432 - k), uint64_t(432 - k));
    EXPECT_EQ(thrownMessage([&] { writer.totalContentSize(433 - k); }),
              QStringLiteral("chunkCount is invalid: %1").arg(433 - k));
    // Unlike totalContentSize, this includes what was already flushed: k + (432 - k).
    EXPECT_EQ(writer.contentSize(), 432u);

    // Finalizing makes a meta chunk of the rest and a root over both.
    writer.finalize();
    ASSERT_EQ(_ecas.values.size(), 3);
    const QList<ChunkMetadata> top = MerkleTree::extractMetadata(_ecas.values.last());
    ASSERT_EQ(top.size(), 2);
    // Each reference stands for one content byte, so k of them give a content size of k and a
    // chunk size of 76 * k.
    EXPECT_EQ(top.at(0), ChunkMetadata(uint64_t(k), uint32_t(76 * k), _ecas.keys.first()));
    EXPECT_EQ(top.at(1), ChunkMetadata(uint64_t(432 - k), uint32_t(76 * (432 - k)), _ecas.keys.at(1)));
    EXPECT_EQ(writer.topLevelHash(), _ecas.keys.last());
}

TEST_F(MerkleTreeWriterTest, ReadBeforeAndAfterFinalizeReturnsTheStream)
{
    MerkleTreeWriter writer(_ecas);
    // Enough chunks for two flushed levels below the pending ones.
    const QByteArray stream = appendContent(writer, 1500, 11);
    // At most 431 of the 1500 references are still pending, so at least 1069 were flushed, which
    // takes three or more meta chunks.
    ASSERT_GE(_ecas.values.size(), 3);
    ASSERT_EQ(writer.contentSize(), uint64_t(stream.size()));

    QByteArray all(stream.size(), '\0');
    // The length comes before the offset here, while MerkleTreeReader::retrieve takes the offset
    // first. Before finalize, the read has to join content below stored meta chunks with content
    // of references still pending.
    EXPECT_EQ(writer.read(all.data(), uint64_t(all.size()), 0), uint64_t(stream.size()));
    EXPECT_EQ(all, stream);
    std::mt19937 random(5);
    for (int i = 0; i < 100; ++i) {
        const uint64_t offset = random() % uint64_t(stream.size());
        // Capped at the bytes left after the offset, so each read must return its full length.
        const uint64_t length = 1 + random() % std::min<uint64_t>(5000, uint64_t(stream.size()) - offset);
        QByteArray part(int(length), '\0');
        ASSERT_EQ(writer.read(part.data(), length, offset), length);
        EXPECT_EQ(part, stream.mid(int(offset), int(length)));
    }
    char nothing = 'x';
    EXPECT_EQ(writer.read(&nothing, 0, 3), 0u);
    EXPECT_EQ(nothing, 'x');

    TestSupport::LogCapture log;
    QByteArray tail(100, '\0');
    // Only 40 of the 100 bytes exist: the read fills those, returns 40 and logs an error rather
    // than throwing.
    EXPECT_EQ(writer.read(tail.data(), 100, uint64_t(stream.size()) - 40), 40u);
    EXPECT_EQ(tail.left(40), stream.right(40));
    EXPECT_TRUE(log.contains(Severity::Error, QStringLiteral("Could not read past end of stream.")));

    writer.finalize();
    EXPECT_EQ(MerkleTreeReader(_store.reader(), writer.topLevelHash()).retrieve(0, uint64_t(stream.size())),
              stream);
    // The content chunks were really stored in this test, unlike those named by fakeKey, so the
    // tree can be complete.
    EXPECT_TRUE(MerkleTree::isComplete(_store.reader(), writer.topLevelHash(), true));
}

TEST_F(MerkleTreeWriterTest, CloneChunksGiveTheSameTreeWithFarFewerPuts)
{
    const QByteArray hash = fakeKey(7);
    MerkleTreeWriter single(_ecas);
    for (int i = 0; i < 100000; ++i)
        single.appendChunk(hash, 1, 1);
    single.finalize();

    // A store and a recorder of its own keep the puts of the two writers apart, so that they can
    // be counted and compared.
    TestSupport::MerkleTreeStore otherStore;
    TestSupport::RecordingWriter other(otherStore.store().writer());
    MerkleTreeWriter cloned(other);
    cloned.appendCloneChunks(hash, 1, 1, 100000);
    EXPECT_EQ(cloned.contentSize(), 100000u);
    cloned.finalize();

    EXPECT_EQ(cloned.topLevelHash(), single.topLevelHash());
    // Compared as sets, because a run of equal references gives equal meta chunks, which the two
    // writers store a different number of times. The distinct keys have to agree.
    EXPECT_EQ(QSet<QByteArray>(other.keys.begin(), other.keys.end()),
              QSet<QByteArray>(_ecas.keys.begin(), _ecas.keys.end()));
    // Fewer than one put for every 20 made by single appends.
    EXPECT_LT(other.values.size() * 20, _ecas.values.size());
    EXPECT_EQ(MerkleTree::merkleSize(otherStore.reader(), cloned.topLevelHash()), 100000u);
}

TEST_F(MerkleTreeWriterTest, CloneChunksAfterOtherReferencesKeepThemApart)
{
    // 431 is the most a level keeps pending, so the run then starts with a flush due. The counts
    // lie on both sides of that limit and go on to runs that span many meta chunks.
    for (const int before : {1, 300, 431}) {
        for (const unsigned long long count : {1ULL, 431ULL, 432ULL, 5000ULL, 60000ULL}) {
            SCOPED_TRACE(testing::Message() << before << " then " << count);
            // Fresh stores and recorders for each case, or the key sets would mix keys of several
            // trees.
            TestSupport::MerkleTreeStore oneStore;
            TestSupport::RecordingWriter oneWriter(oneStore.store().writer());
            MerkleTreeWriter oneByOne(oneWriter);
            TestSupport::MerkleTreeStore cloneStore;
            TestSupport::RecordingWriter cloneWriter(cloneStore.store().writer());
            MerkleTreeWriter cloned(cloneWriter);
            for (int i = 0; i < before; ++i) {
                oneByOne.appendChunk(fakeKey(i), 3, 3);
                cloned.appendChunk(fakeKey(i), 3, 3);
            }
            for (unsigned long long i = 0; i < count; ++i)
                oneByOne.appendChunk(fakeKey(-1), 2, 2);
            cloned.appendCloneChunks(fakeKey(-1), 2, 2, count);
            // And something after the run.
            oneByOne.appendChunk(fakeKey(-2), 5, 5);
            cloned.appendChunk(fakeKey(-2), 5, 5);
            oneByOne.finalize();
            cloned.finalize();
            // If the run left other references pending than single appends do, the meta chunks
            // after it would differ, and with them the root.
            EXPECT_EQ(cloned.topLevelHash(), oneByOne.topLevelHash());
            EXPECT_EQ(QSet<QByteArray>(cloneWriter.keys.begin(), cloneWriter.keys.end()),
                      QSet<QByteArray>(oneWriter.keys.begin(), oneWriter.keys.end()));
        }
    }
}

TEST_F(MerkleTreeWriterTest, AFailedFlushLeavesNoRootKey)
{
    MerkleTreeWriter writer(_ecas);
    // Fills the level without a put, so the next append is the one that must flush.
    for (int i = 0; i < 431; ++i)
        writer.appendChunk(fakeKey(i), 1, 1);
    // The store refuses the meta chunk: its references are lost.
    _store.backing()._failPuts = true;
    // The key passed in is valid. The message is about the empty key that the refused put gave for
    // the flushed meta chunk, which then could not be appended one level up.
    EXPECT_EQ(thrownMessage([&] { writer.appendChunk(fakeKey(431), 1, 1); }),
              QStringLiteral("Can not append chunk with empty key"));
    // The store accepts puts again, so the errors below come from the state the writer remembers.
    // Otherwise finalize could name a tree that lacks the lost references.
    _store.backing()._failPuts = false;
    EXPECT_EQ(thrownMessage([&] { writer.finalize(); }), failedWriter);
    EXPECT_EQ(thrownMessage([&] { writer.topLevelHash(); }), failedWriter);
    EXPECT_EQ(thrownMessage([&] { writer.appendChunk(fakeKey(500), 1, 1); }), failedWriter);
    EXPECT_EQ(thrownMessage([&] { writer.appendCloneChunks(fakeKey(500), 1, 1, 1000); }), failedWriter);
    char buffer[4];
    EXPECT_EQ(thrownMessage([&] { writer.read(buffer, 4, 0); }), failedWriter);
}

TEST_F(MerkleTreeWriterTest, AFailedFinalizeLeavesNoRootKey)
{
    MerkleTreeWriter writer(_ecas);
    // Two references are needed, because a single one would be finalized without a put and could
    // not fail.
    writer.appendChunk(fakeKey(1), 1, 1);
    writer.appendChunk(fakeKey(2), 1, 1);
    _store.backing()._failPuts = true;
    EXPECT_EQ(thrownMessage([&] { writer.finalize(); }), QStringLiteral("Can not append chunk with empty key"));
    _store.backing()._failPuts = false;
    EXPECT_EQ(thrownMessage([&] { writer.finalize(); }), failedWriter);
    EXPECT_EQ(thrownMessage([&] { writer.topLevelHash(); }), failedWriter);
}

TEST_F(MerkleTreeWriterTest, AFailureOneLevelUpFailsTheWholeWriter)
{
    // Meta chunks over meta chunks are refused; those over content chunks are
    // stored.
    _ecas.refuse = [](const QByteArray& value) {
        // The content references in this test have a chunk size of 1, while a reference to a meta
        // chunk has a multiple of 76, so the first reference tells which level a value belongs to.
        return MerkleTree::extractMetadata(value).first().chunkSize > 1;
    };
    MerkleTreeWriter writer(_ecas);
    writer.appendChunk(fakeKey(1), 1, 1);
    // A million references make over 2300 meta chunks, far more than the 431 the next level can
    // keep pending. That level has to flush during the run, which is where the refusal strikes.
    EXPECT_EQ(thrownMessage([&] { writer.appendCloneChunks(fakeKey(2), 1, 1, 1000000); }),
              QStringLiteral("Can not append chunk with empty key"));
    // Lifted before finalize, so the failure has to be remembered by the writer, although it
    // happened above the level that the references were appended to.
    _ecas.refuse = nullptr;
    EXPECT_EQ(thrownMessage([&] { writer.finalize(); }), failedWriter);
    EXPECT_EQ(thrownMessage([&] { writer.topLevelHash(); }), failedWriter);
}

} // namespace

} // namespace MerkleTreeWriterTestLocal
