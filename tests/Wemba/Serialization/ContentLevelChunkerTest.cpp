/*
 * Feeds byte streams to a ContentLevelChunker and checks that appends, overwrites, truncations and
 * adopted chunks give the same bytes as a plain QByteArray. Chunks leave the chunker through a
 * recording writer into a Merkle tree store, so a test can see both what was written and when.
 * Content is compared on two paths: read() on the live chunker, which includes buffered and
 * pending data, and a MerkleTreeReader that starts from the root hash. The second path needs
 * finalize() first, because only then does topLevelHash() stand for the current content.
 */
#include "Wemba/Serialization/ContentLevelChunker.h"

#include "Support/LogCapture.h"
#include "Support/Thrown.h"
#include "Wemba/Serialization/MerkleTreeReader.h"
#include "Wemba/Serialization/Support/MerkleTreeStore.h"

#include <gtest/gtest.h>

#include <random>

namespace ContentLevelChunkerTestLocal {

namespace {

using MerkleTree::ChunkMetadata;
using TestSupport::contentChunk;
using TestSupport::patternBytes;
using TestSupport::thrownMessage;

class ContentLevelChunkerTest : public ::testing::Test {
protected:
    ContentLevelChunkerTest() : _ecas(_store.store().writer()) {}

    // Reads the whole stream from the live chunker, without finalizing it. An empty stream is not
    // read, since read() throws on length zero. The buffer starts as 'x' so that zeros in the
    // result must have come from read().
    QByteArray readAll(const ContentLevelChunker& chunker)
    {
        QByteArray bytes(int(chunker.size()), 'x');
        if (!bytes.isEmpty()) {
            EXPECT_EQ(chunker.read(bytes.data(), uint64_t(bytes.size()), 0), uint64_t(bytes.size()));
        }
        return bytes;
    }

    // Reads the content back from the store by its root key, independently of the chunker's own
    // state. The key must come from a finalized chunker.
    QByteArray stored(const QByteArray& rootKey)
    {
        const MerkleTreeReader reader(_store.reader(), rootKey);
        return reader.size() == 0 ? QByteArray() : reader.retrieve(0, reader.size());
    }

    // The content chunks put so far: their lengths without the identifier.
    QList<int> contentPuts() const
    {
        QList<int> lengths;
        for (const QByteArray& value : _ecas.values) {
            // Recorded values without the identifier, such as tree nodes, are skipped. The
            // identifier takes 16 bytes, so the 23-byte chunk of "and new" counts as 7.
            if (value.startsWith(MerkleTree::contentIdentifier()))
                lengths.append(value.size() - 16);
        }
        return lengths;
    }

    // Must be declared before _ecas, whose constructor takes this store's writer.
    TestSupport::MerkleTreeStore _store;
    TestSupport::RecordingWriter _ecas;
};

TEST_F(ContentLevelChunkerTest, AnEmptyStreamIsTheBareIdentifierChunk)
{
    ContentLevelChunker chunker(_ecas, StreamChunker::smallChunks());
    EXPECT_EQ(chunker.size(), 0u);
    chunker.finalize();
    EXPECT_EQ(chunker.topLevelHash(), _store.put(MerkleTree::contentIdentifier()));
    EXPECT_EQ(MerkleTree::merkleSize(_store.reader(), chunker.topLevelHash()), 0u);
}

TEST_F(ContentLevelChunkerTest, TenBytesAreOneChunk)
{
    ContentLevelChunker chunker(_ecas, StreamChunker::smallChunks());
    EXPECT_EQ(chunker.addContent("0123456789", 10), 10u);
    // Ten bytes are far below the smallest cut of 4096, so they wait in the buffer and the read
    // below is served from there.
    EXPECT_TRUE(_ecas.values.isEmpty());
    char buffer[4];
    EXPECT_EQ(chunker.read(buffer, 4, 3), 4u);
    EXPECT_EQ(QByteArray(buffer, 4), QByteArray("3456"));
    chunker.finalize();
    ASSERT_EQ(_ecas.values.size(), 1);
    EXPECT_EQ(_ecas.values.first(), contentChunk("0123456789"));
    EXPECT_EQ(chunker.topLevelHash(), _ecas.keys.first());
}

TEST_F(ContentLevelChunkerTest, StreamedContentIsCutWithinTheChunkersLimits)
{
    ContentLevelChunker chunker(_ecas, StreamChunker::smallChunks());
    const QByteArray content = patternBytes(100000, 4);
    EXPECT_EQ(chunker.addContent(content.constData(), 100000), 100000u);
    // These are the cuts made while streaming. The tail still sits in the content buffer, so the
    // limits are checked before finalize(), which stores that tail at whatever length it has.
    const QList<int> cut = contentPuts();
    ASSERT_FALSE(cut.isEmpty());
    int total = 0;
    for (const int length : cut) {
        EXPECT_GE(length, 4096);
        EXPECT_LE(length, 32767);
        total += length;
    }
    EXPECT_GE(chunker.contentBuffer().size(), 0);
    EXPECT_EQ(total + chunker.contentBuffer().size(), 100000);
    // This read has to join the stored chunks and the buffered tail.
    EXPECT_EQ(readAll(chunker), content);
    chunker.finalize();
    EXPECT_EQ(stored(chunker.topLevelHash()), content);
}

TEST_F(ContentLevelChunkerTest, LengtheningIsVirtualUntilNeeded)
{
    ContentLevelChunker chunker(_ecas, StreamChunker::smallChunks());
    chunker.addContent("0123456789", 10);
    // Truncating beyond the end lengthens the stream with zeros that exist only as a size; no
    // chunk is put for them.
    chunker.truncate(1000000);
    EXPECT_EQ(chunker.size(), 1000000u);
    EXPECT_TRUE(_ecas.values.isEmpty());
    QByteArray expected = QByteArray("0123456789") + QByteArray(1000000 - 10, '\0');
    EXPECT_EQ(readAll(chunker), expected);
    char buffer[6];
    // Only 2 of the 6 bytes asked for lie before the end at 1000000, so the read is shortened
    // rather than refused.
    EXPECT_EQ(chunker.read(buffer, 6, 999998), 2u);
    EXPECT_TRUE(_ecas.values.isEmpty());

    // Appending writes the zeros first.
    ContentLevelChunker appended(_ecas, StreamChunker::smallChunks());
    appended.addContent("0123456789", 10);
    appended.truncate(100000);
    // The tail belongs at offset 100000, so the 99990 zeros after the ten digits have to become
    // real content before it. Nothing had been put up to here, so the recorded values come from
    // this call.
    appended.addContent("tail", 4);
    EXPECT_FALSE(_ecas.values.isEmpty());
    EXPECT_EQ(appended.size(), 100004u);

    chunker.finalize();
    EXPECT_EQ(stored(chunker.topLevelHash()), expected);
}

TEST_F(ContentLevelChunkerTest, ShorteningAdoptsTheChunksBelowTheNewEnd)
{
    ContentLevelChunker chunker(_ecas, StreamChunker::smallChunks());
    const QByteArray content = patternBytes(300000, 5);
    chunker.addContent(content.constData(), uint64_t(content.size()));
    chunker.finalize();
    // contentPuts() counts all puts since the start of the test, so this number is the base for
    // the comparison at the end.
    const int contentChunks = contentPuts().size();
    chunker.truncate(200000);
    // Truncating drops the old root at once, unlike an overwrite, which keeps it until finalize().
    EXPECT_TRUE(chunker.topLevelHash().isEmpty());
    EXPECT_EQ(chunker.size(), 200000u);
    EXPECT_EQ(readAll(chunker), content.left(200000));
    chunker.finalize();
    EXPECT_EQ(stored(chunker.topLevelHash()), content.left(200000));
    // Only the prefix of the chunk at the new end was stored again (cut in
    // one or two chunks).
    EXPECT_LE(contentPuts().size(), contentChunks + 2);
}

TEST_F(ContentLevelChunkerTest, AnOverwriteIsVisibleAtOnceAndAppliedAtFinalize)
{
    ContentLevelChunker chunker(_ecas, StreamChunker::smallChunks());
    const QByteArray content = patternBytes(100, 6);
    chunker.addContent(content.constData(), 100);
    chunker.finalize();
    const QByteArray oldRoot = chunker.topLevelHash();
    EXPECT_EQ(chunker.insertContent(10, "ABCDE", 5), 5u);
    EXPECT_EQ(chunker.size(), 100u);
    QByteArray expected = content;
    expected.replace(10, 5, "ABCDE");
    EXPECT_EQ(readAll(chunker), expected);
    // The root still names the old content while reads already show the new bytes; a caller that
    // needs a matching root must finalize first.
    EXPECT_EQ(chunker.topLevelHash(), oldRoot);
    chunker.finalize();
    EXPECT_NE(chunker.topLevelHash(), oldRoot);
    EXPECT_EQ(stored(chunker.topLevelHash()), expected);
}

TEST_F(ContentLevelChunkerTest, AnOverwriteLargerThanTheCacheIsAppliedInPieces)
{
    ContentLevelChunker chunker(_ecas, StreamChunker::smallChunks());
    const QByteArray content = patternBytes(4 << 20, 8);
    chunker.addContent(content.constData(), uint64_t(content.size()));
    const QByteArray overwrite = patternBytes(3 << 20, 9);
    // The overwrite covers bytes 1000 to 3146727 and so ends inside the 4194304-byte stream. The
    // read below comes before finalize() and must combine pieces already applied with those still
    // pending.
    EXPECT_EQ(chunker.insertContent(1000, overwrite.constData(), uint64_t(overwrite.size())),
              uint64_t(overwrite.size()));
    QByteArray expected = content;
    expected.replace(1000, overwrite.size(), overwrite);
    EXPECT_EQ(readAll(chunker), expected);
    chunker.finalize();
    EXPECT_EQ(stored(chunker.topLevelHash()), expected);
}

TEST_F(ContentLevelChunkerTest, AnEditInALargeStreamStoresFewNewChunks)
{
    ContentLevelChunker chunker(_ecas, StreamChunker::smallChunks());
    const QByteArray content = patternBytes(10 << 20, 7);
    chunker.addContent(content.constData(), uint64_t(content.size()));
    chunker.finalize();
    // Counts the keys of content chunks and tree nodes alike. A chunk that is put again unchanged
    // has the same key and adds nothing.
    const long long before = _store.store().keyCount();
    chunker.insertContent(5 << 20, "EDIT!", 5);
    chunker.finalize();
    const long long added = _store.store().keyCount() - before;
    // At least the changed content chunk and a node above it are new. The upper bound fails if an
    // edit makes the chunker cut the rest of the stream differently.
    EXPECT_GE(added, 2);
    EXPECT_LE(added, 8);
    QByteArray expected = content;
    expected.replace(5 << 20, 5, "EDIT!");
    EXPECT_EQ(stored(chunker.topLevelHash()), expected);
}

TEST_F(ContentLevelChunkerTest, Refusals)
{
    ContentLevelChunker chunker(_ecas, StreamChunker::smallChunks());
    char buffer[4];
    EXPECT_EQ(thrownMessage([&] { chunker.read(buffer, 0, 0); }), QStringLiteral("Read length should not be zero."));
    // An empty stream is no error: a read with a valid length returns 0.
    EXPECT_EQ(chunker.read(buffer, 4, 0), 0u);
    // The buffer holds only 4 bytes, so the length must be refused before anything is copied.
    EXPECT_EQ(thrownMessage([&] { chunker.read(buffer, 1000000000000001ULL, 0); }),
              QStringLiteral("Read length is too large: 1000000000000001"));
    EXPECT_EQ(thrownMessage([&] { chunker.read(buffer, 4, 1000000000000001ULL); }),
              QStringLiteral("Offset is too large: 1000000000000001"));
    EXPECT_EQ(thrownMessage([&] { chunker.addContent("x", 0); }),
              QStringLiteral("Could not add content with zero length"));
    EXPECT_EQ(thrownMessage([&] { chunker.addContent("x", 1000000000000001ULL); }),
              QStringLiteral("Could not add content of this length: 1000000000000001"));
    EXPECT_EQ(thrownMessage([&] { chunker.copyTree(0); }), QStringLiteral("top level hash is empty !!!"));
    // Leaves three bytes in the content buffer for the appendChunk() cases below. Lengths 0 and
    // 40000 are still refused with their own messages, so the length is checked before the buffer.
    chunker.addContent("abc", 3);
    const ChunkMetadata other = _store.content("other");
    EXPECT_EQ(thrownMessage([&] { chunker.appendChunk(other.hash, 5); }),
              QStringLiteral("May not add chunks when content buffer is non-empty"));
    EXPECT_EQ(thrownMessage([&] { chunker.appendChunk(other.hash, 0); }),
              QStringLiteral("Could not append chunk with zero length"));
    EXPECT_EQ(thrownMessage([&] { chunker.appendChunk(other.hash, 40000); }),
              QStringLiteral("Could not append chunk larger than maximum chunk size"));
}

TEST_F(ContentLevelChunkerTest, AdoptedChunksAreNotReadOrStoredAgain)
{
    const ChunkMetadata a = _store.content("adopted ");
    ContentLevelChunker chunker(_ecas, StreamChunker::smallChunks());
    // Adoption comes first because appendChunk() refuses to work while the content buffer holds
    // bytes. The 8-byte chunk stays a chunk of its own although it is shorter than any the chunker
    // cuts from a stream.
    chunker.appendChunk(a.hash, a.contentSize);
    chunker.addContent("and new", 7);
    chunker.finalize();
    EXPECT_EQ(stored(chunker.topLevelHash()), QByteArray("adopted and new"));
    EXPECT_EQ(contentPuts(), QList<int>{7});
}

TEST_F(ContentLevelChunkerTest, MoveToAdoptsWholeChunksAndFeedsThePartialOne)
{
    const ChunkMetadata c100 = _store.content(patternBytes(10, 100));
    const ChunkMetadata c110 = _store.content(patternBytes(20, 110));
    const ChunkMetadata c130 = _store.content(patternBytes(30, 130));
    TestSupport::CountingReader counting(_store.reader());
    {
        // The chunks cover the offsets 100 to 110, 110 to 130 and 130 to 160, each end exclusive.
        MerkleTree::Chunks chunks = MerkleTree::Chunks::makeChunks({c100, c110, c130}, 100);
        ContentLevelChunker chunker(_ecas, StreamChunker::smallChunks());
        // The end at 130 is a chunk boundary, so the first two chunks are adopted by hash and
        // nothing has to be read. The list is empty afterwards, including the chunk that starts at
        // 130.
        chunks.moveTo(chunker, counting, 130);
        EXPECT_EQ(counting.total(), 0);
        EXPECT_TRUE(chunks.empty());
        EXPECT_EQ(chunker.size(), 30u);
        EXPECT_TRUE(chunker.contentBuffer().isEmpty());
        EXPECT_TRUE(_ecas.values.isEmpty());
    }
    {
        MerkleTree::Chunks chunks = MerkleTree::Chunks::makeChunks({c100, c110, c130}, 100);
        ContentLevelChunker chunker(_ecas, StreamChunker::smallChunks());
        chunker.addContent("dropped", 7);
        // The end at 115 falls inside the second chunk: the first is adopted, the second is
        // fetched once and its first 5 bytes go into the content buffer. The 7 bytes added before
        // are discarded, so the size is 15 and not 22. Here the list keeps its three chunks.
        chunks.moveTo(chunker, counting, 115);
        EXPECT_EQ(counting.gets(c110.hash), 1);
        EXPECT_EQ(counting.gets(c130.hash), 0);
        EXPECT_EQ(chunks.chunks.size(), 3u);
        EXPECT_EQ(chunker.size(), 15u);
        EXPECT_EQ(chunker.contentBuffer(), patternBytes(20, 110).left(5));
        chunker.finalize();
        EXPECT_EQ(stored(chunker.topLevelHash()), patternBytes(10, 100) + patternBytes(20, 110).left(5));
    }
}

TEST_F(ContentLevelChunkerTest, RandomEditsMatchAPlainByteArray)
{
    // The fixed seed makes a failing step come back at the same place when the same build runs
    // again.
    std::mt19937 random(107);
    TestSupport::LogCapture log;
    ContentLevelChunker chunker(_ecas, StreamChunker::smallChunks());
    QByteArray model;
    for (int step = 0; step < 120; ++step) {
        // Of 20 kinds, 0 to 4 append, 5 to 13 overwrite, 14 truncates, 15 to 18 read and 19
        // finalizes. While the model is too short to overwrite, kinds 5 to 13 read instead, or do
        // nothing if it is empty.
        const int kind = int(random() % 20);
        if (kind < 5) {
            const QByteArray bytes = patternBytes(1 + int(random() % 200000), random());
            ASSERT_EQ(chunker.addContent(bytes.constData(), uint64_t(bytes.size())), uint64_t(bytes.size()));
            model += bytes;
        } else if (kind < 14 && model.size() > 2) {
            // Overwrites strictly inside; the stream grows past the cache's capacity,
            // so that they fill it.
            const int offset = int(random() % uint32_t(model.size() - 1));
            // The last byte is never overwritten: with a model of 3 bytes and offset 1, the length
            // can only be 1, which leaves byte 2 alone.
            const int length = 1 + int(random() % uint32_t(std::min(model.size() - offset - 1, 200000)));
            const QByteArray bytes = patternBytes(length, random());
            chunker.insertContent(uint64_t(offset), bytes.constData(), uint64_t(length));
            model.replace(offset, length, bytes);
        } else if (kind == 14) {
            // Ranges from half the size to almost 70000 beyond it, so the step both shortens and
            // lengthens: 100000 bytes become 50000 to 169999. The added 70000 also keeps the
            // divisor above zero when the model is empty.
            const int size = model.size() / 2 + int(random() % uint32_t(model.size() / 2 + 70000));
            chunker.truncate(uint64_t(size));
            if (size > model.size())
                model += QByteArray(size - model.size(), '\0');
            else
                model.truncate(size);
        } else if (kind < 19 && !model.isEmpty()) {
            const int offset = int(random() % uint32_t(model.size()));
            const int length = 1 + int(random() % 100000);
            QByteArray buffer(length, 'x');
            const uint64_t count = chunker.read(buffer.data(), uint64_t(length), uint64_t(offset));
            // The length may reach past the end, in which case exactly the bytes up to the end
            // must be returned.
            ASSERT_EQ(count, uint64_t(std::min(length, model.size() - offset)));
            ASSERT_EQ(buffer.left(int(count)), model.mid(offset, int(count)));
        } else if (kind == 19) {
            // Later steps go on editing the same chunker, so finalize() must leave it usable.
            chunker.finalize();
            ASSERT_EQ(stored(chunker.topLevelHash()), model) << "step " << step;
        }
        ASSERT_EQ(chunker.size(), uint64_t(model.size())) << "step " << step;
    }
    chunker.finalize();
    EXPECT_EQ(stored(chunker.topLevelHash()), model);
    // The overwrites filled the write cache at least once.
    EXPECT_TRUE(log.contains(Severity::Verbose, QStringLiteral("flushing write cache to the stream.")));
}

} // namespace

} // namespace ContentLevelChunkerTestLocal
