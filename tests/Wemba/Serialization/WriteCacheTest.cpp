/*
 * Checks that a WriteCache keeps written bytes as merged runs keyed by their start offset, with a
 * byte count that matches them. Fixed cases cover merging, truncation, range lookup and the
 * capacity limit; the last test compares random writes and cuts with a plain buffer. Apart from
 * the range lookup, contents are read through entriesOf, which copies them into a map that can be
 * compared in one step.
 */
#include "Wemba/Serialization/WriteCache.h"

#include "Support/Thrown.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace WriteCacheTestLocal {

namespace {

using TestSupport::thrownMessage;

using Entries = std::map<uint64_t, QByteArray>;

Entries entriesOf(const WriteCache& cache)
{
    Entries entries;
    for (auto it = cache.begin(); it != cache.end(); ++it) {
        const std::pair<uint64_t, QByteArray> entry = *it;
        entries.insert(entry);
    }
    return entries;
}

TEST(WriteCacheTest, WritesMergeWhenTheyOverlapOrTouch)
{
    WriteCache cache(1000);
    // Each step builds on the cache left by the one before. In the last, the entry at 8 ends with
    // the e at 14; six bytes written at 14 replace that e and reach up to 20, where q starts, so
    // all join into one entry: 7 + 1 + 6 - 1 = 13 bytes.
    const struct {
        uint64_t offset;
        QByteArray data;
        Entries expected;
        uint64_t count;
    } steps[] = {
        {10, "abc", {{10, "abc"}}, 3},
        {13, "de", {{10, "abcde"}}, 5},
        {8, "XY", {{8, "XYabcde"}}, 7},
        {9, "ZZZ", {{8, "XZZZcde"}}, 7},
        {20, "q", {{8, "XZZZcde"}, {20, "q"}}, 8},
        {14, "pqrstu", {{8, "XZZZcdpqrstuq"}}, 13},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.data.constData());
        cache.insert(step.offset, step.data);
        EXPECT_EQ(entriesOf(cache), step.expected);
        EXPECT_EQ(cache.cachedByteCount(), step.count);
    }
}

TEST(WriteCacheTest, AWriteAcrossSeveralEntriesSwallowsThem)
{
    WriteCache cache(1000);
    cache.insert(0, "aa");
    cache.insert(5, "bb");
    cache.insert(10, "cc");
    EXPECT_EQ(cache.cachedByteCount(), 6u);
    // Covers 1 to 10, so only byte 0 of the first entry and byte 11 of the last survive: 1 + 10 +
    // 1 = 12.
    cache.insert(1, "XXXXXXXXXX");
    EXPECT_EQ(entriesOf(cache), (Entries{{0, "aXXXXXXXXXXc"}}));
    EXPECT_EQ(cache.cachedByteCount(), 12u);

    // A write before every entry that covers them whole.
    WriteCache covering(1000);
    covering.insert(5, "bb");
    covering.insert(9, "cc");
    covering.insert(2, "0123456789");
    EXPECT_EQ(entriesOf(covering), (Entries{{2, "0123456789"}}));
    EXPECT_EQ(covering.cachedByteCount(), 10u);
}

TEST(WriteCacheTest, TruncateCutsAndDrops)
{
    WriteCache cache(1000);
    cache.insert(8, "XZZZcdpqrstuq");
    cache.insert(30, "zz");
    cache.truncate(10);
    EXPECT_EQ(entriesOf(cache), (Entries{{8, "XZ"}}));
    EXPECT_EQ(cache.cachedByteCount(), 2u);
    // The entry starts exactly at the new size, so it goes altogether instead of staying with no
    // bytes.
    cache.truncate(8);
    EXPECT_TRUE(entriesOf(cache).empty());
    EXPECT_EQ(cache.cachedByteCount(), 0u);
}

TEST(WriteCacheTest, RangesIncludeEntriesThatTouchTheirEnds)
{
    WriteCache cache(1000);
    cache.insert(8, "XZZZcde");
    cache.insert(20, "q");
    const auto collect = [&](uint64_t offset, uint64_t length) {
        std::vector<uint64_t> offsets;
        const WriteCache::Range range = cache.getRange(offset, length);
        for (auto it = range.begin(); it != range.end(); it++)
            offsets.push_back((*it).first);
        EXPECT_EQ(range.empty(), offsets.empty());
        return offsets;
    };
    // The entry at 8 has seven bytes and so ends at 15, where this range starts; the range ends at
    // 20, where the other entry starts. The range from 16 to 19 misses both by one.
    EXPECT_EQ(collect(15, 5), (std::vector<uint64_t>{8, 20}));
    EXPECT_EQ(collect(16, 3), (std::vector<uint64_t>{}));
    EXPECT_EQ(collect(0, 8), (std::vector<uint64_t>{8}));
    EXPECT_EQ(collect(21, 100), (std::vector<uint64_t>{20}));
    EXPECT_EQ(collect(22, 100), (std::vector<uint64_t>{}));
    EXPECT_EQ(collect(0, 100), (std::vector<uint64_t>{8, 20}));
}

TEST(WriteCacheTest, AFullCacheRefusesTheNextWrite)
{
    WriteCache cache(4);
    // Six bytes are accepted despite a capacity of 4 because the cache held nothing yet; the next
    // write is refused as 6 are already there.
    cache.insert(0, "abcdef");
    EXPECT_EQ(cache.cachedByteCount(), 6u);
    EXPECT_EQ(thrownMessage([&] { cache.insert(10, "g"); }), QStringLiteral("maximum cache size has been reached"));
    EXPECT_EQ(entriesOf(cache), (Entries{{0, "abcdef"}}));
    EXPECT_EQ(cache.capacity(), 4u);

    // Copies are independent.
    WriteCache copy = cache;
    copy.truncate(2);
    EXPECT_EQ(cache.cachedByteCount(), 6u);
    EXPECT_EQ(copy.cachedByteCount(), 2u);
    copy.insert(2, "x");
}

TEST(WriteCacheTest, RandomWritesMatchAPlainBuffer)
{
    // The cache against a byte buffer with a mask of written positions.
    std::mt19937 random(110);
    for (int round = 0; round < 20; ++round) {
        WriteCache cache(1u << 30);
        QByteArray model(400, '\0');
        std::vector<bool> written(400, false);
        for (int step = 0; step < 60; ++step) {
            if (random() % 8 == 0) {
                const uint64_t size = random() % 400;
                cache.truncate(size);
                // Clearing the mask is enough: old model bytes past the cut are not read, as the
                // expected runs come from written positions.
                for (uint64_t i = size; i < 400; ++i)
                    written[i] = false;
                continue;
            }
            // The highest start is 349 and the longest write 40 bytes, so the last index touched
            // is 388, inside the 400 bytes of the model.
            const uint64_t offset = random() % 350;
            const int length = 1 + int(random() % 40);
            QByteArray data(length, Qt::Uninitialized);
            for (char& c : data)
                c = char('a' + random() % 26);
            cache.insert(offset, data);
            for (int i = 0; i < length; ++i) {
                model[int(offset) + i] = data[i];
                written[size_t(offset) + size_t(i)] = true;
            }
        }
        Entries expected;
        uint64_t count = 0;
        for (int i = 0; i < 400; ++i) {
            if (!written[size_t(i)])
                continue;
            int j = i;
            while (j < 400 && written[size_t(j)])
                ++j;
            expected.emplace(uint64_t(i), model.mid(i, j - i));
            count += uint64_t(j - i);
            // Position j is unwritten or 400, so the loop's own ++i may step past it.
            i = j;
        }
        ASSERT_EQ(entriesOf(cache), expected) << "round " << round;
        ASSERT_EQ(cache.cachedByteCount(), count);
    }
}

} // namespace

} // namespace WriteCacheTestLocal
