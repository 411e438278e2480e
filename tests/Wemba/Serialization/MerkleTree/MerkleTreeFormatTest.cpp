/*
 * Fixes the byte format of Merkle tree chunks and checks the functions that walk them. A chunk
 * starts with a 16-byte identifier that marks it as content or as a meta chunk, and a meta chunk
 * continues with 76-byte references to its children. The first tests cover parsing and its
 * refusals. Later ones store small trees through a helper store and ask for their size, depth,
 * completeness and printed outline. The last tests cover the map from start offsets to references
 * that serves reading by position.
 */
#include "Wemba/Serialization/MerkleTree/ChunkMetadata.h"
#include "Wemba/Serialization/MerkleTree/Chunks.h"
#include "Wemba/Serialization/MerkleTree/MerkleTree.h"

#include "Support/LogCapture.h"
#include "Support/Thrown.h"
#include "Wemba/Serialization/Support/MerkleTreeStore.h"
#include "Wemba/Util/Utilities.h"

#include <gtest/gtest.h>

namespace MerkleTreeFormatTestLocal {

namespace {

using MerkleTree::ChunkMetadata;
using TestSupport::contentChunk;
using TestSupport::metaChunk;
using TestSupport::patternBytes;
using TestSupport::thrownMessage;

// Gives a key of the required 64 bytes without storing a chunk under it, so a lookup finds
// nothing.
QByteArray hash(char fill)
{
    return QByteArray(64, fill);
}

TEST(MerkleTreeFormatTest, ReferenceRecordIsBigEndianSizesThenHash)
{
    const QByteArray h = patternBytes(64, 7);
    const QByteArray record = ChunkMetadata(5, 5, h).toByteArray();
    // The content size takes 8 bytes and the chunk size 4, each with its highest byte first. With
    // the 64 hash bytes this makes the 76 of chunkMetadataSize().
    EXPECT_EQ(record, QByteArray::fromHex("0000000000000005" "00000005") + h);
    EXPECT_EQ(record.size(), int(MerkleTree::chunkMetadataSize()));

    const ChunkMetadata parsed(record);
    EXPECT_EQ(parsed.contentSize, 5u);
    EXPECT_EQ(parsed.chunkSize, 5u);
    EXPECT_EQ(parsed.hash, h);

    // All twelve size bytes differ, so swapped fields or a reversed byte order would show.
    const ChunkMetadata large(0x0102030405060708ULL, 0x090a0b0cU, h);
    EXPECT_EQ(large.toByteArray().left(12), QByteArray::fromHex("0102030405060708090a0b0c"));
    EXPECT_EQ(ChunkMetadata(large.toByteArray()), large);
}

TEST(MerkleTreeFormatTest, MalformedRecordsAreRefused)
{
    const QString tooSmall = QStringLiteral("QByteArray is too small for this type of integer");
    const QString wrongHash = QStringLiteral("Chunk hash is not the correct length (64 bytes).");
    const QByteArray record = ChunkMetadata(5, 5, hash('h')).toByteArray();
    // The sizes are read before the hash is judged. Up to 11 bytes an integer cannot be completed;
    // from 12 on both sizes are read and the rest must be a hash of 64 bytes, but here it has 0,
    // 63 or 65.
    const struct {
        int length;
        QString message;
    } cases[] = {{0, tooSmall}, {7, tooSmall}, {11, tooSmall}, {12, wrongHash}, {75, wrongHash}, {77, wrongHash}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        // The extra byte makes 77 available, so one expression gives both the shortened and the
        // overlong records.
        const QByteArray bytes = (record + "x").left(c.length);
        EXPECT_EQ(thrownMessage([&] { ChunkMetadata{bytes}; }), c.message);
    }
    EXPECT_EQ(thrownMessage([&] { ChunkMetadata(1, 1, QByteArray(63, 'h')); }), wrongHash);
    ChunkMetadata emptied(1, 1, hash('h'));
    // The constructor has checked the hash, but the field can be changed afterwards, so
    // toByteArray() checks again before writing.
    emptied.hash.clear();
    EXPECT_EQ(thrownMessage([&] { emptied.toByteArray(); }), QStringLiteral("Chunk hash may not be empty."));
}

TEST(MerkleTreeFormatTest, IdentifiersAreFixed)
{
    // Both identifiers are part of the stored data. Chunks already saved under other values would
    // no longer be recognized.
    EXPECT_EQ(MerkleTree::contentIdentifier(), QByteArray::fromHex("4f68fcc91958f1ff386fa8f39a221287"));
    EXPECT_EQ(MerkleTree::merkleTreeIdentifier(), QByteArray::fromHex("2b8b62eadee5dc6b6aa91a5bc22bdc28"));
}

TEST(MerkleTreeFormatTest, ExtractMetadataReadsEveryReferenceInOrder)
{
    // The sizes and hashes all differ, so a reference that is skipped or out of place breaks the
    // comparison.
    const QList<ChunkMetadata> references{ChunkMetadata(1, 1, hash('a')), ChunkMetadata(20, 2, hash('b')),
                                          ChunkMetadata(300, 3, hash('c'))};
    EXPECT_EQ(MerkleTree::extractMetadata(metaChunk(references)), references);
}

TEST(MerkleTreeFormatTest, ExtractMetadataRefusesMalformedChunks)
{
    const QByteArray one = metaChunk({ChunkMetadata(1, 1, hash('a'))});
    // The identifier is checked first, then that something follows it, then that the rest is a
    // whole number of 76-byte records. One record and a byte more leave 77, one byte less leaves
    // 75, and the last case has 10.
    const struct {
        const char* name;
        QByteArray chunk;
        QString message;
    } cases[] = {
        {"content chunk", contentChunk("abc"), "chunk provided is not a metachunk"},
        {"nothing", QByteArray(), "chunk provided is not a metachunk"},
        {"identifier alone", MerkleTree::merkleTreeIdentifier(), "Meta chunk is empty."},
        {"a byte over", one + "x", "Meta chunk has wrong size."},
        {"a byte short", one.chopped(1), "Meta chunk has wrong size."},
        {"a short record", MerkleTree::merkleTreeIdentifier() + "0123456789", "Meta chunk has wrong size."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(thrownMessage([&] { MerkleTree::extractMetadata(c.chunk); }), c.message);
    }
}

class MerkleTreeStoreTest : public ::testing::Test {
protected:
    // content() and meta() save a chunk and return a reference to it, while put() saves raw bytes
    // and returns their key, which also allows malformed chunks.
    TestSupport::MerkleTreeStore _store;
};

TEST_F(MerkleTreeStoreTest, SizeOfContentAndMetaChunks)
{
    const ChunkMetadata a = _store.content("hello");
    const ChunkMetadata b = _store.content(patternBytes(1000, 1));
    const ChunkMetadata root = _store.meta({a, b});
    const auto& reader = _store.reader();
    EXPECT_EQ(MerkleTree::merkleSize(reader, a.hash), 5u);
    // The 5 and 1000 bytes of the two children add up to 1005.
    EXPECT_EQ(MerkleTree::merkleSize(reader, root.hash), 1005u);
    // Only the top chunk is read: the sizes are those its references state.
    const ChunkMetadata claimed(1u << 20, 3, hash('z'));
    EXPECT_EQ(MerkleTree::merkleSize(reader, _store.put(metaChunk({claimed, a}))), (1u << 20) + 5u);
    EXPECT_EQ(MerkleTree::merkleSize(reader, _store.put(contentChunk(QByteArray()))), 0u);
    // A missing chunk has size 0, just like an empty content chunk above. A size of 0 therefore
    // does not prove that the tree exists.
    EXPECT_EQ(MerkleTree::merkleSize(reader, hash('m')), 0u);
}

TEST_F(MerkleTreeStoreTest, SizeOfMalformedChunks)
{
    const auto& reader = _store.reader();
    // The identifier alone has no references: size 0, although it is no valid
    // meta chunk.
    EXPECT_EQ(MerkleTree::merkleSize(reader, _store.put(MerkleTree::merkleTreeIdentifier())), 0u);
    // The identifier, one record and one extra byte are 16 + 76 + 1 = 93. The message names 92,
    // the size with whole records only.
    const QByteArray long93 = metaChunk({ChunkMetadata(1, 1, hash('a'))}) + "x";
    ASSERT_EQ(long93.size(), 93);
    EXPECT_EQ(thrownMessage([&] { MerkleTree::merkleSize(reader, _store.put(long93)); }),
              QStringLiteral("Metadata chunk size is invalid of 93. Expected 92."));
    EXPECT_EQ(thrownMessage([&] { MerkleTree::merkleSize(reader, _store.put("plain text, no identifier")); }),
              QStringLiteral("Unknown chunk identifier"));
    // The largest 64-bit number plus 1 would wrap around to 0, so the sum is refused instead of
    // reporting an empty tree.
    const QByteArray overflowing = metaChunk({ChunkMetadata(~0ULL, 1, hash('a')), ChunkMetadata(1, 1, hash('b'))});
    EXPECT_EQ(thrownMessage([&] { MerkleTree::merkleSize(reader, _store.put(overflowing)); }),
              QStringLiteral("Metadata chunk content size overflows."));
}

TEST_F(MerkleTreeStoreTest, DepthFollowsFirstReferences)
{
    const ChunkMetadata a = _store.content("a");
    const ChunkMetadata b = _store.content("b");
    const ChunkMetadata level2 = _store.meta({a, b});
    const ChunkMetadata level3 = _store.meta({level2, a});
    const auto& reader = _store.reader();
    // Depth counts chunks on the way down, including the content chunk, so a lone content chunk
    // has depth 1 and not 0.
    EXPECT_EQ(MerkleTree::merkleTreeDepth(reader, a.hash), 1);
    EXPECT_EQ(MerkleTree::merkleTreeDepth(reader, _store.put(contentChunk(QByteArray()))), 1);
    EXPECT_EQ(MerkleTree::merkleTreeDepth(reader, level2.hash), 2);
    EXPECT_EQ(MerkleTree::merkleTreeDepth(reader, level3.hash), 3);
    // The first child decides, whatever the others are.
    EXPECT_EQ(MerkleTree::merkleTreeDepth(reader, _store.meta({a, level3}).hash), 2);
}

TEST_F(MerkleTreeStoreTest, DepthRefusesIncompleteAndUnknownChunks)
{
    const auto& reader = _store.reader();
    const QByteArray missing = hash('m');
    // An empty key is an error here, and so is a missing chunk, whereas merkleSize answers 0 for a
    // missing chunk.
    EXPECT_EQ(thrownMessage([&] { MerkleTree::merkleTreeDepth(reader, QByteArray()); }),
              QStringLiteral("Merkle tree depth is undefined for empty keys."));
    EXPECT_EQ(thrownMessage([&] { MerkleTree::merkleTreeDepth(reader, missing); }),
              QStringLiteral("Merkle tree depth undefined for incomplete trees"));

    const QByteArray root = _store.put(metaChunk({ChunkMetadata(1, 1, missing)}));
    // Caught by hand because the values attached to the error are checked as well as its message.
    try {
        MerkleTree::merkleTreeDepth(reader, root);
        FAIL() << "nothing thrown";
    } catch (const RuntimeException& e) {
        EXPECT_EQ(e.message(), QStringLiteral("Merkle tree depth undefined for incomplete trees"));
        const std::map<QString, QString> values = e.event().frames().front().parameters();
        // The error names the key that was asked for and the chunk where the walk stopped. The
        // root was read at depth 1, so the missing child is at depth 2.
        EXPECT_EQ(values.at(QStringLiteral("key")), toBase64Url(root));
        EXPECT_EQ(values.at(QStringLiteral("currentKey")), toBase64Url(missing));
        EXPECT_EQ(values.at(QStringLiteral("depth")), QStringLiteral("2"));
    }
    const QByteArray unknown = _store.put("neither identifier");
    EXPECT_EQ(thrownMessage([&] { MerkleTree::merkleTreeDepth(reader, unknown); }),
              QStringLiteral("Merkle tree contains chunk with unknown identifier"));
}

TEST_F(MerkleTreeStoreTest, DepthRefusesShortMetaChunks)
{
    // The first reference is only parsed from a well-formed meta chunk.
    const auto& reader = _store.reader();
    // The last case holds a complete first record, which could be parsed by itself. The size of
    // the whole chunk is checked before that.
    const struct {
        const char* name;
        QByteArray chunk;
        QString message;
    } cases[] = {
        {"identifier alone", MerkleTree::merkleTreeIdentifier(), "Meta chunk is empty."},
        {"part of a record", MerkleTree::merkleTreeIdentifier() + QByteArray(40, 'r'), "Meta chunk has wrong size."},
        {"a record and a byte", metaChunk({_store.content("x")}) + "y", "Meta chunk has wrong size."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray key = _store.put(c.chunk);
        EXPECT_EQ(thrownMessage([&] { MerkleTree::merkleTreeDepth(reader, key); }), c.message);
    }
}

// A chain of single-reference meta chunks over one content chunk; the tree
// has the given depth.
QByteArray chain(TestSupport::MerkleTreeStore& store, int depth)
{
    // A depth of 1 is the content chunk alone. For a depth of 3 the loop runs for levels 1 and 2
    // and wraps it twice.
    ChunkMetadata top = store.content("z");
    for (int level = 1; level < depth; ++level)
        top = store.meta({top});
    return top.hash;
}

TEST_F(MerkleTreeStoreTest, TreesDeeperThanTheMaximumAreRefused)
{
    const auto& reader = _store.reader();
    // The maximum itself is still allowed; one level more is refused.
    const QByteArray deepest = chain(_store, MerkleTree::maximumDepth);
    EXPECT_EQ(MerkleTree::merkleTreeDepth(reader, deepest), MerkleTree::maximumDepth);
    EXPECT_TRUE(MerkleTree::isComplete(reader, deepest, true));

    const QByteArray tooDeep = chain(_store, MerkleTree::maximumDepth + 1);
    EXPECT_EQ(thrownMessage([&] { MerkleTree::merkleTreeDepth(reader, tooDeep); }),
              QStringLiteral("Merkle tree is deeper than the maximum depth"));
    TestSupport::LogCapture log;
    // The same tree makes merkleTreeDepth throw, while isComplete logs the reason and returns
    // false.
    EXPECT_FALSE(MerkleTree::isComplete(reader, tooDeep, true));
    EXPECT_TRUE(log.contains(Severity::Error, QStringLiteral("Merkle tree is deeper than the maximum depth")));
    // Nothing is compared here: printing a tree that is too deep has to return without throwing.
    MerkleTree::printTree(reader, tooDeep);
}

TEST_F(MerkleTreeStoreTest, CompletenessWalksEveryChunk)
{
    const ChunkMetadata a = _store.content("a");
    const ChunkMetadata b = _store.content("b");
    const ChunkMetadata missing(1, 1, hash('m'));
    const auto& reader = _store.reader();
    // The content chunk "a" occurs at two levels, which is allowed.
    EXPECT_TRUE(MerkleTree::isComplete(reader, _store.meta({_store.meta({a, b}), a}).hash, true));

    TestSupport::LogCapture log;
    // The last argument decides whether a missing root is logged. The result is false either way.
    EXPECT_FALSE(MerkleTree::isComplete(reader, missing.hash, false));
    EXPECT_EQ(log.count(Severity::Error), 0);
    EXPECT_FALSE(MerkleTree::isComplete(reader, missing.hash, true));
    ASSERT_EQ(log.count(Severity::Error), 1);
    const LogEvent event = log.events().last();
    // The message ends after the space because the key is attached as a variable and is not part
    // of the text.
    EXPECT_EQ(event.message(), QStringLiteral("Missing key "));

    // Deeper missing chunks are always logged.
    log.clear();
    EXPECT_FALSE(MerkleTree::isComplete(reader, _store.meta({a, missing}).hash, false));
    EXPECT_TRUE(log.contains(Severity::Error, QStringLiteral("Missing key ")));

    log.clear();
    // The referenced chunk exists but starts with neither identifier. This is logged as corrupt
    // and gives false.
    const ChunkMetadata corrupt(3, 3, _store.put("bad"));
    EXPECT_FALSE(MerkleTree::isComplete(reader, _store.meta({a, corrupt}).hash, true));
    EXPECT_TRUE(log.contains(Severity::Error, QStringLiteral("Corrupt key ")));

    // A chunk that has the meta identifier but no references is treated differently: the error is
    // thrown, even though logging is requested.
    const QByteArray malformed = _store.put(MerkleTree::merkleTreeIdentifier());
    EXPECT_EQ(thrownMessage([&] { MerkleTree::isComplete(reader, malformed, true); }),
              QStringLiteral("Meta chunk is empty."));
}

TEST_F(MerkleTreeStoreTest, CompletenessReadsSharedChunksOnce)
{
    // Every level repeats its one child 100 times: 100^31 paths, 32 chunks.
    ChunkMetadata top = _store.content("z");
    // The tree gets as deep as allowed, with the content chunk at the bottom and one distinct meta
    // chunk for each further level.
    for (int level = 1; level < MerkleTree::maximumDepth; ++level) {
        QList<ChunkMetadata> repeated;
        for (int i = 0; i < 100; ++i)
            repeated.append(top);
        top = _store.meta(repeated);
    }
    TestSupport::CountingReader counting(_store.reader());
    EXPECT_TRUE(MerkleTree::isComplete(counting, top.hash, true));
    // Each distinct chunk is read once. Without remembering the chunks already visited, the walk
    // would follow every path and not finish in any reasonable time.
    EXPECT_EQ(counting.total(), MerkleTree::maximumDepth);
}

TEST_F(MerkleTreeStoreTest, MissingKeyLogNamesTheKeyTag)
{
    const QByteArray key = hash('m');
    TestSupport::LogCapture log;
    MerkleTree::isComplete(_store.reader(), key, true);
    ASSERT_EQ(log.events().size(), 1);
    const QMap<QString, QVariant> values = log.events().first().variables;
    // The variable is named after the text of the logged expression, so rewriting that expression,
    // even just its spacing, changes the name looked up here.
    EXPECT_EQ(values.value(QStringLiteral("toBase64Url(key).mid(0,8)")).toString(), toBase64Url(key).left(8));
}

TEST_F(MerkleTreeStoreTest, PrintTreeOutlinesTheTree)
{
    const ChunkMetadata a = _store.content("a");
    const ChunkMetadata b = _store.content("b");
    const ChunkMetadata root = _store.meta({a, b});
    TestSupport::LogCapture log;
    MerkleTree::printTree(_store.reader(), root.hash);
    // The whole outline is one log event, held in a single variable, so lines from other events
    // cannot be mixed into it.
    ASSERT_EQ(log.events().size(), 1);
    const QString outline = log.events().first().variables.value(QStringLiteral("result")).toString();
    const auto tag = [](const QByteArray& key) { return toBase64Url(key).left(8); };
    // A line is indented by four spaces for each level below the root. The outline starts with a
    // line break, so the root has a line to itself.
    EXPECT_EQ(outline, "\n" + tag(root.hash) + "\n    " + tag(a.hash) + "\n    " + tag(b.hash) + "\n");
}

TEST(MerkleTreeChunksTest, MakeChunksKeysByStartOffset)
{
    // The first chunk starts at the given 100, the second at 100 + 10 = 110 and the third at 110 +
    // 20 = 130.
    MerkleTree::Chunks chunks = MerkleTree::Chunks::makeChunks(
        {ChunkMetadata(10, 10, hash('a')), ChunkMetadata(20, 20, hash('b')), ChunkMetadata(30, 30, hash('c'))}, 100);
    std::vector<long long> offsets;
    for (const auto& entry : chunks.chunks)
        offsets.push_back(entry.first);
    EXPECT_EQ(offsets, (std::vector<long long>{100, 110, 130}));
    EXPECT_EQ(chunks.chunks.at(110).hash, hash('b'));
    EXPECT_EQ(chunks.startOffset(), 100);

    // Works on a copy, so the next removal starts again from all three entries.
    MerkleTree::Chunks once = chunks;
    // An entry that starts exactly at the given offset stays.
    once.removeBefore(110);
    EXPECT_EQ(once.chunks.size(), 2u);
    EXPECT_EQ(once.startOffset(), 110);
    // The chunk at 110 covers the bytes up to 129, yet it is dropped for 111: the start decides,
    // not the range. To keep the chunk that contains a position, callers have to pass that chunk's
    // start.
    chunks.removeBefore(111);
    ASSERT_EQ(chunks.chunks.size(), 1u);
    EXPECT_EQ(chunks.startOffset(), 130);
    chunks.removeBefore(1000);
    EXPECT_TRUE(chunks.empty());
    // An emptied map has no start offset, so callers must ask empty() first.
    EXPECT_EQ(thrownMessage([&] { chunks.startOffset(); }), QStringLiteral("no chunks are present"));
}

TEST(MerkleTreeChunksTest, AnEmptyReferenceKeepsTheFirstEntryAtItsOffset)
{
    // The first reference has no content, so the second also starts at 0. An offset holds one
    // entry, and the one already there stays, which leaves the second reference out.
    const MerkleTree::Chunks chunks = MerkleTree::Chunks::makeChunks(
        {ChunkMetadata(0, 0, hash('a')), ChunkMetadata(5, 5, hash('b'))}, 0);
    ASSERT_EQ(chunks.chunks.size(), 1u);
    EXPECT_EQ(chunks.chunks.at(0).hash, hash('a'));
}

TEST_F(MerkleTreeStoreTest, StartsWithComparesTheOldContent)
{
    const ChunkMetadata a = _store.content("hello ");
    const ChunkMetadata b = _store.content("world");
    const MerkleTree::Chunks chunks = MerkleTree::Chunks::makeChunks({a, b}, 0);
    const auto& reader = _store.reader();
    EXPECT_TRUE(chunks.startsWith("", reader));
    // The empty text matches even without chunks; any other text does not.
    EXPECT_TRUE(MerkleTree::Chunks({}).startsWith("", reader));
    EXPECT_FALSE(MerkleTree::Chunks({}).startsWith("h", reader));
    EXPECT_TRUE(chunks.startsWith("hel", reader));
    // The first chunk ends after 6 bytes, so the last two are compared with the start of the
    // second.
    EXPECT_TRUE(chunks.startsWith("hello wo", reader));
    EXPECT_TRUE(chunks.startsWith("hello world", reader));
    // The text has 12 bytes and the content 11. Running out of content gives false, not an error.
    EXPECT_FALSE(chunks.startsWith("hello world!", reader));
    EXPECT_FALSE(chunks.startsWith("hello there", reader));

    // Only the chunks up to the compared bytes are read.
    TestSupport::CountingReader counting(reader);
    // The second reference starts at 6 and its chunk is not stored. "hello" ends inside the first
    // chunk, so the gap goes unnoticed and one read is counted.
    const MerkleTree::Chunks withMissing = MerkleTree::Chunks::makeChunks({a, ChunkMetadata(5, 5, hash('m'))}, 0);
    EXPECT_TRUE(withMissing.startsWith("hello", counting));
    EXPECT_EQ(counting.total(), 1);
    // These 8 bytes reach into the second chunk. Its absence is an error and not false, so it
    // cannot be mistaken for different content.
    EXPECT_EQ(thrownMessage([&] { withMissing.startsWith("hello wo", counting); }),
              QStringLiteral("Chunk does not start with content identifier."));
}

} // namespace

} // namespace MerkleTreeFormatTestLocal
