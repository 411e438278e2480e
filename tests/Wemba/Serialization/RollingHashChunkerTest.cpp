/*
 * Checks where the chunker cuts a byte stream and which size tables and JSON objects it accepts.
 * The window hash is first compared with its plain weighted sum; a slow search built on that hash
 * then serves as the reference for the fast single-threaded search, which in turn is the measure
 * for the parallel one. Input bytes come from a seeded generator, so a failure can be repeated
 * exactly. The last test pins the boundaries of a fixed buffer, since stored data depends on them.
 * The table tests cover the constructor's checks and the JSON form, whose reader adds checks of
 * its own before the constructor's.
 */
#include "Wemba/Serialization/RollingHashChunker.h"

#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Serialization/Constants.h"
#include "Wemba/Serialization/RollingHash.h"

#include "Support/Thrown.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <set>
#include <vector>

namespace RollingHashChunkerTestLocal {

using TestSupport::thrownMessage;

namespace {

using Serialization::Constants::rollingHashMultiplier;
using Serialization::Constants::rollingHashTable;

// Reproducible bytes: splitmix64 outputs, each as 8 little-endian bytes.
QByteArray seededBytes(uint64_t seed, int size)
{
    // The buffer may start uninitialized because the loops write each byte. The inner bound cuts
    // the last word short: for size 700, 87 words fill 696 bytes and the 88th gives the remaining
    // 4. The bytes depend on seed and position alone, so a shorter buffer is a prefix of a longer
    // one with the same seed.
    QByteArray bytes(size, Qt::Uninitialized);
    uint64_t state = seed;
    for (int i = 0; i < size; i += 8) {
        state += 0x9e3779b97f4a7c15ULL;
        uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        z ^= z >> 31;
        for (int k = 0; k < 8 && i + k < size; ++k)
            bytes[i + k] = char(z >> (8 * k));
    }
    return bytes;
}

// The pointer is good only while the array lives unchanged. Unsigned bytes matter, as they index a
// table of 256 entries.
const unsigned char* bytesOf(const QByteArray& data)
{
    return reinterpret_cast<const unsigned char*>(data.constData());
}

// One entry at offset 0 applies to the whole stream, so the offset of a chunk makes no difference
// with these chunkers.
RollingHashChunker chunker(uint64_t minimum, uint64_t maximum, uint64_t unit)
{
    return RollingHashChunker({{0, {minimum, maximum}}}, unit);
}

// The boundary rule step by step, one RollingHash update per byte: the
// candidates are the minimum and the multiples of the unit below the search
// limit; the greatest window hash wins, the first of equal ones.
uint64_t referenceChunkEnd(const RollingHashChunker& c, uint64_t offset, const unsigned char* data, uint64_t length)
{
    // The data pointer is the start of the chunk; the offset serves only to pick the table entry.
    const auto [minimum, maximum] = c.minmaxChunkSize(offset);
    if (length <= minimum)
        return length;
    uint64_t end = maximum;
    // Data shorter than the maximum is searched only from the halfway length on. With 4096 and
    // 32768 that is 18432: 18431 bytes stay whole, while 20000 bytes have candidates from 4096 to
    // 19999.
    if (length < maximum) {
        if (length < minimum + (maximum - minimum) / 2)
            return length;
        end = length;
    }
    RollingHash hash(256);
    // Fills the window with the 256 bytes ending at data[minimum], so the hash of a cut includes
    // the first byte of the next chunk. The constructor refuses a minimum below 256, so the
    // subtraction cannot wrap, and length > minimum keeps data[minimum] readable.
    for (uint64_t i = minimum - 255; i <= minimum; ++i)
        hash.update(data[i]);
    uint64_t best = hash.hash();
    uint64_t position = minimum;
    // Each byte has to enter the window, even where p is no candidate. The multiples of the unit
    // count from the chunk's start. A strict comparison keeps the earlier of two equal hashes, and
    // p < end means that a searched chunk ends before the limit, never on it.
    for (uint64_t p = minimum + 1; p < end; ++p) {
        hash.update(data[p]);
        if (p % c.unitSize() == 0 && hash.hash() > best) {
            best = hash.hash();
            position = p;
        }
    }
    return position;
}

// The chunk lengths of a whole buffer, cut one after the other.
std::vector<uint64_t> chunkLengths(const RollingHashChunker& c, const QByteArray& data)
{
    std::vector<uint64_t> lengths;
    uint64_t offset = 0;
    const uint64_t size = uint64_t(data.size());
    while (offset < size) {
        const uint64_t n = c.chunkEnd(offset, bytesOf(data) + offset, size - offset);
        // A zero length would leave the offset where it is and loop forever.
        if (n == 0)
            break;
        lengths.push_back(n);
        offset += n;
    }
    return lengths;
}

// QJsonObject writes its keys in sorted order, so the text can be compared literally.
QString compact(const QJsonObject& object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

QJsonObject parse(const char* text)
{
    return QJsonDocument::fromJson(QByteArray(text)).object();
}

TEST(RollingHash, TableHasTheFixedEntriesAndNoDuplicate)
{
    // 256 distinct values rule out a repeated entry, and the pinned entries at both ends would
    // show a shifted table.
    EXPECT_EQ(std::set<uint32_t>(std::begin(rollingHashTable), std::end(rollingHashTable)).size(), 256u);
    const std::vector<std::pair<int, uint32_t>> fixed = {
        {0, 0x13f194cc}, {1, 0x847f011c}, {2, 0x1aec4d33}, {3, 0x4fbc406c},
        {252, 0x25875080}, {253, 0x05734a34}, {254, 0x1163f15c}, {255, 0x0c525d0f}};
    for (const auto& [index, value] : fixed)
        EXPECT_EQ(rollingHashTable[index], value) << index;
    EXPECT_EQ(rollingHashMultiplier, 4855290218478392717ULL);
}

TEST(RollingHash, HashIsTheWeightedSumOfTheWindow)
{
    const QByteArray data = seededBytes(11, 700);
    for (unsigned int windowSize : {1u, 3u, 256u}) {
        RollingHash hash(windowSize);
        // Unsigned arithmetic wraps, so the power and the sums below are all taken modulo 2^64.
        uint64_t power = 1;
        for (unsigned int i = 0; i < windowSize; ++i)
            power *= rollingHashMultiplier;
        EXPECT_EQ(hash.power(), power);
        // After n bytes the hash covers the last windowSize of them, or all n while the window is
        // filling. With a window of 3 and n = 5 the bytes 4, 3 and 2 weigh m, m^2 and m^3, m being
        // the multiplier. The sum is built anew for each n, so an error carried along by the
        // incremental update would show.
        for (int n = 1; n <= data.size(); ++n) {
            hash.update(uchar(data[n - 1]));
            EXPECT_EQ(hash.hasHash(), n >= int(windowSize));
            // The newest byte weighs multiplier^1, the oldest in the window
            // multiplier^windowSize.
            uint64_t expected = 0;
            uint64_t weight = rollingHashMultiplier;
            for (int i = n - 1; i >= 0 && i >= n - int(windowSize); --i) {
                expected += uint64_t(rollingHashTable[uchar(data[i])]) * weight;
                weight *= rollingHashMultiplier;
            }
            ASSERT_EQ(hash.hash(), expected) << windowSize << " " << n;
        }
    }
}

TEST(RollingHash, ResetStartsOverAndAnEmptyWindowTakesNoByte)
{
    const QByteArray data = seededBytes(12, 300);
    RollingHash fresh(256);
    RollingHash used(256);
    for (char c : data)
        used.update(uchar(c));
    // 300 bytes have already pushed some out of the 256-byte window, so the reset has to clear a
    // window that has wrapped around.
    used.reset();
    EXPECT_FALSE(used.hasHash());
    EXPECT_EQ(used.hash(), 0u);
    for (char c : data.left(256)) {
        fresh.update(uchar(c));
        used.update(uchar(c));
    }
    EXPECT_EQ(used.hash(), fresh.hash());

    // An empty window can be constructed, with the empty product 1 as its power; the refusal comes
    // with the first byte.
    RollingHash empty(0);
    EXPECT_EQ(empty.power(), 1u);
    EXPECT_EQ(thrownMessage([&] { empty.update(1); }), "RollingHash: the window must hold at least one byte");
}

TEST(RollingHashChunker, ShortDataIsOneChunk)
{
    // Worthy length 4096 + (32768 - 4096) / 2 = 18432.
    const RollingHashChunker c = chunker(4096, 32768, 1);
    const QByteArray data = seededBytes(1, 40000);
    // Covers no data at all, exactly the minimum, and lengths past the minimum but below the
    // worthy length. The single, parallel and combined searches must agree on each.
    for (uint64_t length : {0ull, 1ull, 4000ull, 4096ull, 4097ull, 10000ull, 18431ull}) {
        EXPECT_EQ(c.chunkEndSingle(0, bytesOf(data), length), length) << length;
        EXPECT_EQ(c.chunkEndParallel(0, bytesOf(data), length), length) << length;
        EXPECT_EQ(c.chunkEnd(0, bytesOf(data), length), length) << length;
    }
    // From the worthy length on the search runs: the chunk ends before the
    // data does.
    for (uint64_t length : {18432ull, 20000ull, 32767ull, 32768ull, 40000ull}) {
        const uint64_t end = c.chunkEnd(0, bytesOf(data), length);
        EXPECT_GE(end, 4096u) << length;
        EXPECT_LT(end, std::min<uint64_t>(length, 32768)) << length;
    }
}

TEST(RollingHashChunker, IdenticalBytesCutAtTheMinimum)
{
    // Equal bytes give each full window the same hash, so no later candidate is greater and the
    // minimum stays the best.
    const QByteArray zeros(4 << 20, '\0');
    EXPECT_EQ(chunker(4096, 32768, 1).chunkEnd(0, bytesOf(zeros), 32768), 4096u);
    EXPECT_EQ(chunker(4104, 32832, 76).chunkEnd(0, bytesOf(zeros), 32832), 4104u);
    const QByteArray ones(40000, '\x01');
    EXPECT_EQ(chunker(4096, 32768, 1).chunkEndSingle(0, bytesOf(ones), 40000), 4096u);

    // A long zero-filled stream under the large preset is cut at every
    // minimum, until the rest falls below the worthy length (1179648).
    std::vector<uint64_t> expected(12, 262144);
    // Twelve cuts take 12 * 262144 = 3145728 of the 4194304 bytes. Before the twelfth 1310720 are
    // left, still enough to search; after it 1048576 are left and form one chunk.
    expected.push_back(1048576);
    EXPECT_EQ(chunkLengths(chunker(262144, 2097152, 1), zeros), expected);
}

// The fast search against the rule applied byte by byte.
TEST(RollingHashChunker, SearchFollowsTheRuleByteByByte)
{
    struct Case {
        uint64_t minimum, maximum, unit;
    };
    // The pairs include the smallest allowed minimum, 256, and units that are not powers of two,
    // 76 and 3.
    const std::vector<Case> cases = {
        {4096, 32768, 1}, {4104, 32832, 76}, {256, 512, 1}, {512, 20480, 256}, {300, 99999, 3}};
    for (const Case& k : cases) {
        const RollingHashChunker c = chunker(k.minimum, k.maximum, k.unit);
        for (uint64_t seed = 0; seed < 6; ++seed) {
            const QByteArray data = seededBytes(100 + seed, int(k.maximum + 100));
            // Data beyond the maximum, exactly the maximum, one byte less, so that the length
            // becomes the limit, and 7 bytes past the worthy length.
            for (uint64_t length : {k.maximum + 100, k.maximum, k.maximum - 1, (k.minimum + k.maximum) / 2 + 7}) {
                const uint64_t expected = referenceChunkEnd(c, 0, bytesOf(data), length);
                ASSERT_EQ(c.chunkEndSingle(0, bytesOf(data), length), expected)
                    << k.minimum << "/" << k.maximum << "/" << k.unit << " seed " << seed << " length " << length;
                ASSERT_EQ(c.chunkEnd(0, bytesOf(data), length), expected);
                // Below the maximum the upper bound would be length - 1 instead, so these limits
                // are checked only for the longer inputs.
                if (length >= k.maximum) {
                    EXPECT_GE(expected, k.minimum);
                    EXPECT_LE(expected, k.maximum - 1);
                }
            }
        }
    }
}

TEST(RollingHashChunker, MetadataUnitCutsBetweenWholeRecords)
{
    const RollingHashChunker c = chunker(4104, 32832, 76);
    for (uint64_t seed = 0; seed < 40; ++seed) {
        const QByteArray data = seededBytes(200 + seed, 32832);
        const uint64_t end = c.chunkEnd(0, bytesOf(data), 32832);
        EXPECT_EQ(end % 76, 0u);
        EXPECT_GE(end, 4104u);
        // 32832 is 432 records and itself excluded, so the last candidate is 431 * 76 = 32756.
        EXPECT_LE(end, 32756u);
    }
    // The unit size is refused before the data is looked at, which is why a null pointer will do
    // here.
    EXPECT_EQ(thrownMessage([&] { c.chunkEndParallel(0, nullptr, 0); }),
              "Parallel chunk end() cannot handle larger unit sizes.");
}

TEST(RollingHashChunker, ParallelSearchMatchesSingleForEveryThreadCount)
{
    const RollingHashChunker large = chunker(262144, 2097152, 1);
    const QByteArray random = seededBytes(7, 2097152 + 1000);
    // A repeating pattern puts the greatest hash in every segment: the first
    // segment's must win.
    QByteArray periodic;
    // The pattern has to be much shorter than a segment. 32 equal shares of the 1835008 candidates
    // are 57344 bytes each, so each share sees the pattern's greatest hash many times.
    const QByteArray pattern = seededBytes(8, 1000);
    while (periodic.size() < random.size())
        periodic += pattern;
    const QByteArray zeros(random.size(), '\0');

    const QByteArray* const datasets[] = {&random, &periodic, &zeros};
    for (const QByteArray* data : datasets) {
        // Lengths above and at the maximum, an odd one that does not divide evenly among the
        // threads, and the worthy length, the shortest that is searched.
        for (uint64_t length : std::vector<uint64_t>{uint64_t(data->size()), 2097152, 1500001, 1179648}) {
            const uint64_t single = large.chunkEndSingle(0, bytesOf(*data), length);
            for (unsigned int threads = 1; threads <= 32; ++threads)
                ASSERT_EQ(large.chunkEndParallel(0, bytesOf(*data), length, threads), single)
                    << "length " << length << " threads " << threads;
        }
    }
    // Compared with the byte-by-byte rule as well, since the two fast searches could agree on a
    // wrong tie.
    EXPECT_EQ(large.chunkEndParallel(0, bytesOf(periodic), 2097152, 32),
              referenceChunkEnd(large, 0, bytesOf(periodic), 2097152));

    // A search range shorter than the segment count leaves segments without
    // candidates.
    const RollingHashChunker narrow = chunker(1048575, 1048577, 1);
    // The only candidates are 1048575 and 1048576. A thread count of 200, far above the 32 that
    // threadCount() may return, must not change the result either.
    for (unsigned int threads : {1u, 2u, 31u, 32u, 200u})
        EXPECT_EQ(narrow.chunkEndParallel(0, bytesOf(random), 1048577, threads),
                  narrow.chunkEndSingle(0, bytesOf(random), 1048577));
    EXPECT_GE(RollingHashChunker::threadCount(), 1u);
    EXPECT_LE(RollingHashChunker::threadCount(), 32u);
}

// Searches started from every pool thread at once: their segments wait on
// tasks that no free pool thread can take, so the waiting threads run them.
TEST(RollingHashChunker, ParallelSearchesFromBusyPoolThreadsFinish)
{
    const RollingHashChunker large = chunker(262144, 2097152, 1);
    const QByteArray data = seededBytes(9, 2097152);
    const uint64_t expected = large.chunkEndSingle(0, bytesOf(data), 2097152);
    QVector<QFuture<uint64_t>> searches;
    // Twice as many searches as pool threads, so that searches can occupy the whole pool while
    // more of them are still queued.
    const int count = QThreadPool::globalInstance()->maxThreadCount() * 2;
    for (int i = 0; i < count; ++i)
        searches.append(QtConcurrent::run([&] { return large.chunkEndParallel(0, bytesOf(data), 2097152, 32); }));
    // The tasks hold references to the locals above, so each result must be waited for before the
    // test returns. EXPECT lets the loop go on after a mismatch, where ASSERT would leave with
    // tasks still running.
    for (QFuture<uint64_t>& search : searches)
        EXPECT_EQ(search.result(), expected);
}

TEST(RollingHashChunker, EntryAppliesFromItsOffset)
{
    // An entry holds from its own offset up to the next one, and the last has no end, as the
    // lookup at the greatest offset shows.
    const RollingHashChunker c({{0, {4096, 32768}}, {1048576, {8192, 65536}}}, 1);
    EXPECT_EQ(c.minmaxChunkSize(0), std::make_pair(uint64_t(4096), uint64_t(32768)));
    EXPECT_EQ(c.minmaxChunkSize(1048575), std::make_pair(uint64_t(4096), uint64_t(32768)));
    EXPECT_EQ(c.minmaxChunkSize(1048576), std::make_pair(uint64_t(8192), uint64_t(65536)));
    EXPECT_EQ(c.maximumChunkSize(~uint64_t(0)), 65536u);

    // 20000 bytes are past the first entry's worthy length (18432) but below
    // the second's (36864).
    const QByteArray data = seededBytes(3, 20000);
    // The offset of the chunk's first byte decides. This chunk starts one byte before the second
    // entry and keeps the first entry's sizes, although its data reaches past 1048576.
    EXPECT_LT(c.chunkEnd(1048575, bytesOf(data), 20000), 20000u);
    EXPECT_EQ(c.chunkEnd(1048576, bytesOf(data), 20000), 20000u);
    EXPECT_EQ(c.humanReadableString(), "RollingHash Dynamic chunk sizes");
    EXPECT_EQ(chunker(262144, 2097152, 1).humanReadableString(), "RollingHash (min 262144, max 2097152)");
    EXPECT_EQ(chunker(4096, 32768, 1).humanReadableString(), "RollingHash (min 4096, max 32768)");
}

TEST(RollingHashChunker, ConstructorRefusesInvalidTables)
{
    using Sizes = RollingHashChunker::ChunkSizes;
    // Several pairs sit right at a limit: 255 is one below the smallest minimum, and equal sizes
    // are refused like reversed ones. The table with offset 100 shows that later entries are
    // checked too. For the unit 76, 4104 is 54 * 76 and 32832 is 432 * 76, so 4100 and 32800 each
    // break one rule alone.
    const std::vector<std::tuple<Sizes, uint64_t, QString>> cases = {
        {Sizes{}, 1, "RollingHashChunker: Must have non-empty chunksizes"},
        {Sizes{{1, {4096, 32768}}}, 1, "RollingHashChunker: First chunksizes must be at zero offset"},
        {Sizes{{0, {4096, 32768}}}, 0, "RollingHashChunker: unitsize must be positive"},
        {Sizes{{0, {255, 32768}}}, 1, "RollingHashChunker: minimum chunking size is too small"},
        {Sizes{{0, {4096, 32768}}, {100, {200, 300}}}, 1, "RollingHashChunker: minimum chunking size is too small"},
        {Sizes{{0, {300, 32768}}}, 512, "RollingHashChunker: minimum < unitsize"},
        {Sizes{{0, {4096, 4096}}}, 1, "RollingHashChunker: minimum >= maximum"},
        {Sizes{{0, {5000, 4096}}}, 1, "RollingHashChunker: minimum >= maximum"},
        {Sizes{{0, {4100, 32832}}}, 76, "RollingHashChunker: minimum chunk size is not a multiple of the unitsize"},
        {Sizes{{0, {4104, 32800}}}, 76, "RollingHashChunker: maximum chunk size is not a multiple of the unitsize"},
    };
    for (const auto& [sizes, unit, message] : cases)
        EXPECT_EQ(thrownMessage([&] { RollingHashChunker(sizes, unit); }), message);
    // The narrowest range leaves a single candidate, 256, and is accepted.
    EXPECT_EQ(thrownMessage([] { RollingHashChunker({{0, {256, 257}}}, 1); }), "<nothing thrown>");
}

TEST(RollingHashChunker, JsonFormAndRoundTrip)
{
    // Sizes and offsets are written as decimal strings, which fromJson also demands: it refuses
    // plain numbers.
    EXPECT_EQ(compact(chunker(4096, 32768, 1).toJson()),
              R"({"chunksizes":[{"maximumChunksize":"32768","minimumChunksize":"4096","offset":"0"}],)"
              R"("type":"RollingHashChunker","unitsize":"1"})");

    const std::vector<RollingHashChunker> chunkers = {
        chunker(4096, 32768, 1),
        chunker(262144, 2097152, 1),
        chunker(4104, 32832, 76),
        RollingHashChunker({{0, {4096, 32768}}, {1048576, {262144, 2097152}}, {4294967295, {1024, 67108864}}}, 1),
    };
    for (const RollingHashChunker& c : chunkers) {
        // Once from the object in memory and once through its text, so that the parsed form has to
        // give an equal chunker too.
        EXPECT_EQ(RollingHashChunker::fromJson(c.toJson()), c) << compact(c.toJson()).toStdString();
        EXPECT_EQ(RollingHashChunker::fromJson(parse(compact(c.toJson()).toUtf8().constData())), c);
    }
    EXPECT_NE(chunkers[0], chunkers[1]);
    // Both units divide 4104 and 32832, so only the unit differs and equality has to take it into
    // account.
    EXPECT_NE(chunker(4104, 32832, 76), chunker(4104, 32832, 4));

    // Entries may come in any order.
    const RollingHashChunker reordered = RollingHashChunker::fromJson(parse(
        R"({"type":"RollingHashChunker","unitsize":"1","chunksizes":[)"
        R"({"offset":"1048576","minimumChunksize":"262144","maximumChunksize":"2097152"},)"
        R"({"offset":"0","minimumChunksize":"4096","maximumChunksize":"32768"}]})"));
    EXPECT_EQ(reordered, RollingHashChunker({{0, {4096, 32768}}, {1048576, {262144, 2097152}}}, 1));
}

TEST(RollingHashChunker, FromJsonRefusesBadObjects)
{
    // The arguments go in unquoted, so a caller adds quotes for a string and leaves them out to
    // pass a number or null.
    const auto entry = [](const char* offset, const char* minimum, const char* maximum) {
        return QString(R"({"offset":%1,"minimumChunksize":%2,"maximumChunksize":%3})").arg(offset, minimum, maximum);
    };
    const auto object = [](const QString& unit, const QString& entries) {
        return QString(R"({"type":"RollingHashChunker","unitsize":%1,"chunksizes":[%2]})").arg(unit, entries);
    };
    const QString good = entry("\"0\"", "\"4096\"", "\"32768\"");
    // A value that is not a string is quoted as "" in the message, so the number 1 and a missing
    // unitsize look alike. 4294967296 no longer fits 32 bits and is invalid, while 4294967295 is
    // read and then fails the limit of 67108864. A repeated offset counts as an invalid offset.
    // Messages that begin with "RollingHashChunker:" are the constructor's and come through
    // unchanged.
    const std::vector<std::pair<QString, QString>> cases = {
        {"{}", "JSON object is of invalid type"},
        {R"({"type":"rollinghashchunker","unitsize":"1","chunksizes":[]})", "JSON object is of invalid type"},
        {R"({"type":1})", "JSON object is of invalid type"},
        {R"({"type":"RollingHashChunker","version":"1","unitsize":"1","chunksizes":[]})",
         "JSON object is of unsupported version"},
        {object("1", good), R"(JSON unitsize is invalid: "")"},
        {R"({"type":"RollingHashChunker","chunksizes":[]})", R"(JSON unitsize is invalid: "")"},
        {object("\"0\"", good), R"(JSON unitsize is invalid: "0")"},
        {object("\"-1\"", good), R"(JSON unitsize is invalid: "-1")"},
        {object("\" 1\"", good), R"(JSON unitsize is invalid: " 1")"},
        {object("\"1x\"", good), R"(JSON unitsize is invalid: "1x")"},
        {object("\"4294967296\"", good), R"(JSON unitsize is invalid: "4294967296")"},
        {object("\"99999999999999999999999\"", good), R"(JSON unitsize is invalid: "99999999999999999999999")"},
        {R"({"type":"RollingHashChunker","unitsize":"1","chunksizes":{}})", "JSON invalid chunksizes"},
        {R"({"type":"RollingHashChunker","unitsize":"1"})", "JSON invalid chunksizes"},
        {object("\"1\"", "[]"), "JSON invalid chunksize object"},
        {object("\"1\"", good + ",\"0\""), "JSON invalid chunksize object"},
        {object("\"1\"", good + "," + good), R"(JSON offset is invalid: "0")"},
        {object("\"1\"", entry("0", "\"4096\"", "\"32768\"")), R"(JSON offset is invalid: "")"},
        {object("\"1\"", entry("\"x\"", "\"4096\"", "\"32768\"")), R"(JSON offset is invalid: "x")"},
        {object("\"1\"", entry("\"0\"", "\"\"", "\"32768\"")), R"(JSON minimum is invalid: "")"},
        {object("\"1\"", entry("\"0\"", "4096", "\"32768\"")), R"(JSON minimum is invalid: "")"},
        {object("\"1\"", entry("\"0\"", "\"4096\"", "null")), R"(JSON maximum is invalid: "")"},
        {object("\"1\"", entry("\"0\"", "\"4096\"", "\"4294967296\"")), R"(JSON maximum is invalid: "4294967296")"},
        {object("\"1\"", entry("\"0\"", "\"4096\"", "\"67108865\"")),
         R"(JSON maximum is above the limit of 67108864: "67108865")"},
        {object("\"1\"", entry("\"0\"", "\"4096\"", "\"4294967295\"")),
         R"(JSON maximum is above the limit of 67108864: "4294967295")"},
        {object("\"1\"", entry("\"0\"", "\"4096\"", "\"4096\"")), "JSON min-max is invalid"},
        {object("\"1\"", ""), "RollingHashChunker: Must have non-empty chunksizes"},
        {object("\"1\"", entry("\"5\"", "\"4096\"", "\"32768\"")),
         "RollingHashChunker: First chunksizes must be at zero offset"},
        {object("\"1\"", entry("\"0\"", "\"255\"", "\"32768\"")),
         "RollingHashChunker: minimum chunking size is too small"},
        {object("\"76\"", entry("\"0\"", "\"4096\"", "\"32832\"")),
         "RollingHashChunker: minimum chunk size is not a multiple of the unitsize"},
    };
    for (const auto& [text, message] : cases) {
        const QJsonObject json = QJsonDocument::fromJson(text.toUtf8()).object();
        // A typing error in a case would parse to an empty object and be refused for its type,
        // hiding what the case is for. Only "{}" is meant to be empty.
        ASSERT_FALSE(json.isEmpty() && text != "{}") << text.toStdString();
        EXPECT_EQ(thrownMessage([&] { RollingHashChunker::fromJson(json); }), message) << text.toStdString();
    }
    // The largest accepted maximum.
    EXPECT_EQ(RollingHashChunker::fromJson(QJsonDocument::fromJson(
                                               object("\"1\"", entry("\"0\"", "\"4096\"", "\"67108864\"")).toUtf8())
                                               .object())
                  .maximumChunkSize(0),
              67108864u);
    // Failures are RuntimeExceptions.
    EXPECT_THROW(RollingHashChunker::fromJson(QJsonObject()), RuntimeException);
}

// The boundaries of a fixed 8 MiB buffer, worked out apart from this code
// from the weighted-sum definition of the window hash. They depend on the
// rolling-hash table and multiplier only: a change here changes every stored
// chunk.
TEST(RollingHashChunker, BoundariesOfASeededBufferArePinned)
{
    const QByteArray data = seededBytes(0x6368756e6b, 8 << 20);
    // Each length goes in as 8 bytes, the highest first: 14465 is 0x3881, six zero bytes and then
    // 38 81. The fixed width keeps neighbouring lengths from running together.
    const auto digest = [](const std::vector<uint64_t>& lengths) {
        QByteArray bytes;
        for (uint64_t length : lengths)
            for (int shift = 56; shift >= 0; shift -= 8)
                bytes.append(char(length >> shift));
        return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
    };

    // The lengths add up to the full 8388608 bytes. The last, 280983, is above the minimum but
    // below the worthy length 1179648, so it is the uncut rest.
    const std::vector<uint64_t> large = chunkLengths(chunker(262144, 2097152, 1), data);
    EXPECT_EQ(large, (std::vector<uint64_t>{1199178, 1879791, 900701, 1920439, 986358, 1221158, 280983}));

    // 424 lengths are too many to list, so the digest covers them all and the first eight show how
    // early a change sets in.
    const std::vector<uint64_t> small = chunkLengths(chunker(4096, 32768, 1), data);
    EXPECT_EQ(small.size(), 424u);
    EXPECT_EQ(std::vector<uint64_t>(small.begin(), small.begin() + 8), (std::vector<uint64_t>{14465, 24670, 31297, 26673, 13205, 14240, 26800, 12627}));
    EXPECT_EQ(digest(small), "8ead3349af553f628f405aa71fb7807847199b107d5a4f308aeffe5bd71d327f");

    // Each listed length is a multiple of 76, such as 13984 = 184 * 76. The buffer is not: 32
    // bytes are left over after 110376 records, and they end up in the last chunk.
    const std::vector<uint64_t> meta = chunkLengths(chunker(4104, 32832, 76), data);
    EXPECT_EQ(meta.size(), 424u);
    EXPECT_EQ(std::vector<uint64_t>(meta.begin(), meta.begin() + 8), (std::vector<uint64_t>{13984, 26676, 5928, 31920, 5624, 24548, 22800, 6992}));
    EXPECT_EQ(digest(meta), "0e121e31fde9cc8cc338f194a3f8de3bbac7e3e27d83bbe4dfa1b9a821f1416e");
}

} // namespace

} // namespace RollingHashChunkerTestLocal
