/*
 * Checks random access to the content stream below a Merkle tree root. A reader is built from a
 * chunk reader and the root's key, and retrieve turns a stream offset and a length into bytes of
 * the content chunks. One form of retrieve fills the caller's buffer and returns a count, the
 * other returns a QByteArray; they differ on zero lengths and on a missing root. Bad chunks show
 * up at the read, with the message of the check that refused them. The last two tests count
 * fetches to pin down what is kept between reads.
 */
#include "Wemba/Serialization/MerkleTreeReader.h"

#include "Support/LogCapture.h"
#include "Support/Thrown.h"
#include "Wemba/Serialization/Support/MerkleTreeStore.h"

#include <gtest/gtest.h>

#include <random>

namespace MerkleTreeReaderTestLocal {

namespace {

using MerkleTree::ChunkMetadata;
using TestSupport::contentChunk;
using TestSupport::metaChunk;
using TestSupport::patternBytes;
using TestSupport::thrownMessage;

class MerkleTreeReaderTest : public ::testing::Test {
protected:
    // A tree of three levels over content chunks of 1 to 300 bytes: the root
    // over 4 meta chunks of 2 to 9 content chunks each. Fills _source.
    QByteArray threeLevelTree()
    {
        // A fixed seed repeats the same tree on every run, so a failing range can be reproduced.
        std::mt19937 random(29);
        QList<ChunkMetadata> middle;
        for (int m = 0; m < 4; ++m) {
            QList<ChunkMetadata> leaves;
            const int count = 2 + int(random() % 8);
            for (int c = 0; c < count; ++c) {
                // Both arguments draw from random, and C++ leaves their order open, so another
                // compiler may build other chunks. The comparison still holds, because _source
                // takes the very same bytes.
                const QByteArray bytes = patternBytes(1 + int(random() % 300), random());
                // Appended in the order of the references, so an offset in _source is the same
                // offset in the stream.
                _source += bytes;
                leaves.append(_store.content(bytes));
            }
            middle.append(_store.meta(leaves));
        }
        return _store.meta(middle).hash;
    }

    TestSupport::MerkleTreeStore _store;
    QByteArray _source;
};

TEST_F(MerkleTreeReaderTest, RandomRangesOfAThreeLevelTreeEqualTheSource)
{
    const QByteArray root = threeLevelTree();
    const MerkleTreeReader reader(_store.reader(), root);
    const uint64_t size = uint64_t(_source.size());
    EXPECT_EQ(reader.size(), size);

    std::mt19937 random(7);
    for (int i = 0; i < 300; ++i) {
        // Offsets go up to size + 19, so a range can start past the end as well as cross it.
        const uint64_t offset = random() % (size + 20);
        // At least 1, because the QByteArray form used below refuses a zero length.
        const uint64_t length = 1 + random() % (size / 2);
        SCOPED_TRACE(testing::Message() << offset << "+" << length);
        // Reads are cut at the end of the stream: with a size of 1000, offset 900 and length 300
        // give 100 bytes, and offset 1000 gives 0. Testing the offset first keeps the unsigned
        // subtraction from wrapping.
        const uint64_t expected = offset >= size ? 0 : std::min(length, size - offset);
        QByteArray buffer(int(length), '\0');
        ASSERT_EQ(reader.retrieve(buffer.data(), offset, length), expected);
        EXPECT_EQ(buffer.left(int(expected)), _source.mid(int(offset), int(expected)));
        const QByteArray bytes = reader.retrieve(offset, length);
        EXPECT_EQ(bytes, _source.mid(int(offset), int(expected)));
    }
    // The whole stream at once, and the pointer form with length 0.
    EXPECT_EQ(reader.retrieve(0, size), _source);
    char byte = 'x';
    EXPECT_EQ(reader.retrieve(&byte, 0, 0), 0u);
}

TEST_F(MerkleTreeReaderTest, SingleContentChunkRoot)
{
    const QByteArray bytes = patternBytes(500, 3);
    const MerkleTreeReader reader(_store.reader(), _store.content(bytes).hash);
    EXPECT_EQ(reader.size(), 500u);
    EXPECT_EQ(reader.retrieve(100, 50), bytes.mid(100, 50));
    // Only 10 of the 50 bytes lie before the end at 500; a read that starts at 500 finds nothing
    // and does not throw.
    EXPECT_EQ(reader.retrieve(490, 50), bytes.mid(490));
    EXPECT_TRUE(reader.retrieve(500, 1).isEmpty());

    // An empty content chunk is a valid root: its size is 0 and both forms read nothing from it.
    const MerkleTreeReader empty(_store.reader(), _store.content(QByteArray()).hash);
    EXPECT_EQ(empty.size(), 0u);
    char buffer[8];
    EXPECT_EQ(empty.retrieve(buffer, 0, 8), 0u);
    EXPECT_TRUE(empty.retrieve(0, 8).isEmpty());
}

TEST_F(MerkleTreeReaderTest, ZeroLengthByteArrayReadIsRefused)
{
    const MerkleTreeReader reader(_store.reader(), _store.content("abc").hash);
    // Only the QByteArray form refuses a length of 0; the buffer form returns 0 for it.
    EXPECT_EQ(thrownMessage([&] { reader.retrieve(0, 0); }),
              QStringLiteral("MerkleTreeReader could not perform zero-length read()"));
}

TEST_F(MerkleTreeReaderTest, MissingRoot)
{
    const MerkleTreeReader reader(_store.reader(), QByteArray(64, 'm'));
    // The size does not reveal a missing root, since an empty content chunk also has size 0. The
    // QByteArray form returns nothing here, and only the buffer form throws.
    EXPECT_EQ(reader.size(), 0u);
    EXPECT_TRUE(reader.retrieve(0, 10).isEmpty());
    char buffer[10];
    EXPECT_EQ(thrownMessage([&] { reader.retrieve(buffer, 0, 10); }), QStringLiteral("Chunk missing"));
}

TEST_F(MerkleTreeReaderTest, WrongChunkSizeFailsOnEveryRetry)
{
    const ChunkMetadata good = _store.content("good");
    ChunkMetadata lying = _store.content("longer than said");
    // The reference now claims 3 bytes for a chunk that holds 16. Its content size is left alone,
    // so the stream still counts 4 + 16 = 20 bytes and the read below covers both chunks.
    lying.chunkSize = 3;
    const MerkleTreeReader reader(_store.reader(), _store.meta({good, lying}).hash);
    char buffer[64];
    // A chunk that failed the size test must not pass on a later read just because it was fetched
    // before.
    for (int attempt = 0; attempt < 3; ++attempt)
        EXPECT_EQ(thrownMessage([&] { reader.retrieve(buffer, 0, 20); }), QStringLiteral("Wrong chunk size"));
    // The part before it is still readable.
    EXPECT_EQ(reader.retrieve(0, 4), QByteArray("good"));

    // A missing child fails the size test first.
    const MerkleTreeReader missing(_store.reader(), _store.meta({good, ChunkMetadata(4, 4, QByteArray(64, 'm'))}).hash);
    // Bytes 2 to 5 take two from good and two from the absent chunk.
    EXPECT_EQ(thrownMessage([&] { missing.retrieve(buffer, 2, 4); }), QStringLiteral("Wrong chunk size"));
}

TEST_F(MerkleTreeReaderTest, MalformedChunksAreRefused)
{
    char buffer[16];
    const ChunkMetadata a = _store.content("abc");
    // Each root breaks one rule, and the message tells which check refused it. In the overflow row
    // ~0ULL is the largest 64-bit value, so adding the 3 content bytes of a would wrap round to 2.
    const struct {
        const char* name;
        QByteArray root;
        QString message;
    } cases[] = {
        {"neither identifier", _store.put("just some bytes"), "Chunk doesn't start with MerkleTreeIdentifier."},
        {"identifier alone", _store.put(MerkleTree::merkleTreeIdentifier()), "Meta chunk is empty."},
        {"reference over nothing", _store.meta({ChunkMetadata(0, 3, a.hash), a}).hash,
         "Merkle tree reference covers no content."},
        {"sizes overflow", _store.meta({ChunkMetadata(~0ULL, 3, a.hash), a}).hash,
         "Merkle tree content size overflows."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built outside the checked call, so the exception has to come from retrieve and not from
        // the constructor.
        const MerkleTreeReader reader(_store.reader(), c.root);
        EXPECT_EQ(thrownMessage([&] { reader.retrieve(buffer, 0, 16); }), c.message);
    }
}

TEST_F(MerkleTreeReaderTest, DeepTreesAreRefused)
{
    ChunkMetadata top = _store.content("z");
    // Starts at 1 because the content chunk is the first level. The loop adds maximumDepth - 1
    // meta chunks, which makes the deepest tree that can be read; the one added afterwards is too
    // many.
    for (int level = 1; level < MerkleTree::maximumDepth; ++level)
        top = _store.meta({top});
    EXPECT_EQ(MerkleTreeReader(_store.reader(), top.hash).retrieve(0, 10), QByteArray("z"));
    top = _store.meta({top});
    char buffer[4];
    EXPECT_EQ(thrownMessage([&] { MerkleTreeReader(_store.reader(), top.hash).retrieve(buffer, 0, 1); }),
              QStringLiteral("Merkle tree is deeper than the maximum depth"));
}

TEST_F(MerkleTreeReaderTest, SizesBeyondAByteArrayAreRefusedAndReadsStayInTheirBuffer)
{
    // The root promises 2^31 bytes over a chunk that holds 10.
    ChunkMetadata huge = _store.content(patternBytes(10, 1));
    // Only the reference is changed. Its chunk size stays true, so the chunk passes the size test
    // and the shortage shows when bytes are copied.
    huge.contentSize = uint64_t(1) << 31;
    const MerkleTreeReader reader(_store.reader(), _store.meta({huge}).hash);
    EXPECT_EQ(reader.size(), uint64_t(1) << 31);
    EXPECT_EQ(thrownMessage([&] { reader.retrieve(0, uint64_t(1) << 31); }),
              QStringLiteral("MerkleTreeReader can not read more than %1 bytes at once.")
                  .arg(MerkleTree::maximumByteArraySize));
    // 5 + ~0ULL wraps round to 4 in 64 bits, so a limit applied to the sum of offset and length
    // would let this request through.
    EXPECT_EQ(thrownMessage([&] { reader.retrieve(5, ~0ULL); }),
              QStringLiteral("MerkleTreeReader can not read more than %1 bytes at once.")
                  .arg(MerkleTree::maximumByteArraySize));

    TestSupport::LogCapture log;
    // The root promises enough for 1000 bytes, but the chunk has 8 left after offset 2. The read
    // returns those 8 and logs an error instead of throwing.
    EXPECT_EQ(reader.retrieve(2, 1000), patternBytes(10, 1).mid(2));
    EXPECT_TRUE(log.contains(Severity::Error, QStringLiteral("Read incorrect number of bytes out of stream.")));
}

TEST_F(MerkleTreeReaderTest, RepeatedReadsOfOneChunkFetchItOnce)
{
    const ChunkMetadata a = _store.content(patternBytes(100, 1));
    const ChunkMetadata b = _store.content(patternBytes(100, 2));
    const ChunkMetadata root = _store.meta({a, b});
    TestSupport::CountingReader counting(_store.reader());
    const MerkleTreeReader reader(counting, root.hash);
    char buffer[10];
    reader.retrieve(buffer, 0, 10);
    reader.retrieve(buffer, 10, 10);
    reader.retrieve(buffer, 20, 10);
    // All three reads lie within the first 100 bytes, so one fetch of the root and one of a serve
    // them.
    EXPECT_EQ(counting.gets(root.hash), 1);
    EXPECT_EQ(counting.gets(a.hash), 1);
    // Offset 150 lies in b, which takes the place of a in the buffer. Going back to offset 30
    // therefore fetches a a second time, while the root stays at one fetch.
    reader.retrieve(buffer, 150, 10);
    reader.retrieve(buffer, 30, 10);
    EXPECT_EQ(counting.gets(b.hash), 1);
    EXPECT_EQ(counting.gets(a.hash), 2);
    EXPECT_EQ(counting.gets(root.hash), 1);
}

TEST_F(MerkleTreeReaderTest, BufferServesTheLastChunkButNeverAnEmptyOne)
{
    const ChunkMetadata a = _store.content("abc");
    TestSupport::CountingReader counting(_store.reader());
    const MerkleTreeReader::ReaderBuffer buffer(counting);
    // An empty key is answered without asking the underlying reader.
    EXPECT_TRUE(buffer.get(QByteArray()).isEmpty());
    EXPECT_EQ(counting.total(), 0);
    EXPECT_EQ(buffer.get(a.hash), contentChunk("abc"));
    EXPECT_EQ(buffer.get(a.hash), contentChunk("abc"));
    EXPECT_EQ(counting.gets(a.hash), 1);
    const QByteArray missing(64, 'm');
    // An empty result is not kept, so each get of a missing chunk asks the reader again and would
    // find the chunk if it were stored in between.
    EXPECT_TRUE(buffer.get(missing).isEmpty());
    EXPECT_TRUE(buffer.get(missing).isEmpty());
    EXPECT_EQ(counting.gets(missing), 2);
    EXPECT_TRUE(buffer.has(a.hash));
}

} // namespace

} // namespace MerkleTreeReaderTestLocal
