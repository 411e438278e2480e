#include "Support/Files.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Serialization/Dara/Index.h"
#include "Support/LogCapture.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>

namespace IndexTestLocal {

namespace {

using TestSupport::readFile;

using Dara::Index;
using Dara::Key;

constexpr std::uint64_t page = 4096;

void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

QByteArray bigEndian(std::uint64_t value)
{
    QByteArray result(8, '\0');
    for (int i = 7; i >= 0; --i, value >>= 8)
        result[i] = char(value & 0xff);
    return result;
}

// A keys file of the given total size whose header claims headerSize.
QByteArray keysFile(std::uint64_t size, std::uint64_t headerSize, const QByteArray& magic = Index::keysMagic)
{
    QByteArray bytes(int(size), '\0');
    const QByteArray header = magic + bigEndian(headerSize);
    bytes.replace(0, std::min(header.size(), bytes.size()), header.left(bytes.size()));
    return bytes;
}

// Random keys whose first `fixedBits` bits are those of `prefix`.
class KeyMaker {
public:
    explicit KeyMaker(std::uint64_t seed) : _random(seed) {}

    Key make(std::uint64_t prefix = 0, int fixedBits = 0)
    {
        QByteArray bytes(32, '\0');
        for (int i = 0; i < 32; ++i)
            bytes[i] = char(_random() & 0xff);
        std::uint64_t head = 0;
        for (int i = 0; i < 8; ++i)
            head = (head << 8) | static_cast<unsigned char>(bytes[i]);
        if (fixedBits > 0) {
            const std::uint64_t mask = fixedBits == 64 ? ~0ull : ~(~0ull >> fixedBits);
            head = (head & ~mask) | (prefix & mask);
        }
        for (int i = 7; i >= 0; --i, head >>= 8)
            bytes[i] = char(head & 0xff);
        return Key(bytes);
    }

private:
    std::mt19937_64 _random;
};

template <typename F>
QString messageOf(F&& f)
{
    try {
        f();
    } catch (const RuntimeException& e) {
        return e.message();
    } catch (const std::exception& e) {
        return QStringLiteral("non-RuntimeException: ") + e.what();
    }
    return QStringLiteral("no exception");
}

class DaraIndexTest : public ::testing::Test {
protected:
    QString path() const { return _dir.filePath("keys"); }

    std::unique_ptr<Index> create()
    {
        Index::initialize(path());
        return std::make_unique<Index>(path());
    }

    QTemporaryDir _dir;
};

TEST_F(DaraIndexTest, NewFileIsAHeaderAndThirtyTwoZeroPages)
{
    Index::initialize(path());
    const QByteArray bytes = readFile(path());
    ASSERT_EQ(bytes.size(), 135168);
    EXPECT_EQ(bytes.left(20), QByteArray("DaraStore-KeysFile-0"));
    EXPECT_EQ(bytes.mid(20, 8), QByteArray::fromHex("0000000000021000"));
    EXPECT_EQ(bytes.mid(28), QByteArray(135168 - 28, '\0'));

    EXPECT_EQ(messageOf([&] { Index::initialize(path()); }), "Dara::Index: keysfile already exists");
    EXPECT_EQ(readFile(path()), bytes);
}

TEST_F(DaraIndexTest, PageIsChosenByTheTopBitsOfTheKey)
{
    auto index = create();
    QByteArray bytes(32, '\0');
    bytes[0] = 0x07;
    EXPECT_EQ(index->pageFor(Key(bytes)), 0u);
    bytes[0] = 0x08;
    EXPECT_EQ(index->pageFor(Key(bytes)), 1u);
    EXPECT_EQ(index->pageFor(Key()), 0u);
    EXPECT_EQ(index->pageFor(Key(QByteArray(32, char(0xff)))), 31u);
}

TEST_F(DaraIndexTest, HoldsTwoThousandNineHundredSeventySixSlots)
{
    auto index = create();
    KeyMaker keys(1);
    for (std::uint64_t p = 0; p < 32; ++p)
        for (int i = 0; i < 93; ++i)
            index->insert(keys.make(p << 59, 5), page * (p * 93 + i + 1), std::uint8_t(p), 7);
    EXPECT_EQ(index->keyCount(), 2976u);
    for (std::uint64_t p = 0; p < 32; ++p)
        EXPECT_EQ(messageOf([&] { index->insert(keys.make(p << 59, 5), page, 0, 1); }),
                  "Could not insert new Index::Entry into Index::Page");
    EXPECT_EQ(QFileInfo(path()).size(), 135168);
}

TEST_F(DaraIndexTest, StoresFindsMovesAndRemovesEntries)
{
    auto index = create();
    KeyMaker keys(2);
    const Key a = keys.make();
    const Key b = keys.make();

    index->insert(a, 4096, 1, 10);
    EXPECT_TRUE(index->has(a));
    EXPECT_FALSE(index->has(b));
    Index::Entry entry = index->get(a);
    EXPECT_EQ(entry.key(), a);
    EXPECT_EQ(entry.offset(), 4096u);
    EXPECT_EQ(entry.fileId(), 1);
    EXPECT_EQ(entry.length(), 10u);
    EXPECT_TRUE(index->get(b).isEmpty());

    EXPECT_EQ(messageOf([&] { index->insert(a, 8192, 0, 3); }),
              "Could not insert new Index::Entry into Index::Page: Key already present");
    EXPECT_EQ(index->get(a).offset(), 4096u);

    index->moveValue(a, 0x00ABCDEF12345000ull, 255);
    entry = index->get(a);
    EXPECT_EQ(entry.offset(), 0x00ABCDEF12345000ull);
    EXPECT_EQ(entry.fileId(), 255);
    EXPECT_EQ(entry.length(), 10u);
    EXPECT_EQ(messageOf([&] { index->moveValue(b, 4096, 0); }), "Could not move Entry: Entry not found");

    EXPECT_TRUE(index->remove(a));
    EXPECT_FALSE(index->remove(a));
    EXPECT_FALSE(index->has(a));
    EXPECT_EQ(index->keyCount(), 0u);
}

TEST_F(DaraIndexTest, EntryBytesAreLaidOutLittleEndianInTheirPage)
{
    QByteArray keyBytes(32, '\0');
    keyBytes[0] = 0x08; // page 1
    keyBytes[31] = 0x5a;
    {
        auto index = create();
        index->insert(Key(keyBytes), 0x123456789000ull, 0x42, 0x01020304);
        ASSERT_TRUE(index->flush());
    }
    const QByteArray bytes = readFile(path());
    const QByteArray slot = bytes.mid(int(page + page), 44);
    EXPECT_EQ(slot.left(32), keyBytes);
    EXPECT_EQ(slot.mid(32, 8), QByteArray::fromHex("0090785634120042"));
    EXPECT_EQ(slot.mid(40, 4), QByteArray::fromHex("04030201"));
}

TEST_F(DaraIndexTest, RefusesEntriesThatWouldReadAsEmpty)
{
    auto index = create();
    KeyMaker keys(3);
    EXPECT_NE(messageOf([&] { index->insert(Key(), 4096, 0, 5); }), "no exception");
    EXPECT_NE(messageOf([&] { index->insert(keys.make(), 0, 0, 5); }), "no exception");
    EXPECT_NE(messageOf([&] { index->insert(keys.make(), 4096, 0, 0); }), "no exception");
    EXPECT_EQ(index->keyCount(), 0u);
}

TEST_F(DaraIndexTest, BatchThatOverflowsAPageDoublesFirst)
{
    auto index = create();
    KeyMaker keys(4);
    // Entries already stored in page 3, which must survive the doubling.
    std::vector<Key> stored;
    for (int i = 0; i < 40; ++i) {
        stored.push_back(keys.make(3ull << 59, 5));
        index->insert(stored.back(), page * (i + 1), std::uint8_t(i), std::uint32_t(100 + i));
    }
    std::list<Key> batch;
    for (int i = 0; i < 94; ++i)
        batch.push_back(keys.make(5ull << 59, 5));

    index->prepare(batch);
    const QByteArray bytes = readFile(path());
    ASSERT_EQ(bytes.size(), 266240);
    EXPECT_EQ(bytes.mid(20, 8), bigEndian(266240));
    EXPECT_FALSE(QFileInfo::exists(path() + ".new"));
    EXPECT_FALSE(QFileInfo::exists(path() + ".old"));

    // Every stored entry sits in page 6 or 7 of the doubled file, unchanged.
    for (int i = 0; i < 40; ++i) {
        const QByteArray key = stored[i].toQByteArray();
        int found = -1;
        for (int p = 0; p < 64 && found < 0; ++p)
            for (int s = 0; s < 93; ++s)
                if (bytes.mid(int(page * (p + 1)) + s * 44, 32) == key)
                    found = p;
        EXPECT_TRUE(found == 6 || found == 7) << found;
        const Index::Entry entry = index->get(stored[i]);
        EXPECT_EQ(entry.offset(), page * (i + 1));
        EXPECT_EQ(entry.fileId(), i);
        EXPECT_EQ(entry.length(), std::uint32_t(100 + i));
    }
    std::uint64_t offset = page * 1000;
    for (const Key& key : batch)
        index->insert(key, offset += page, 0, 1);
    EXPECT_EQ(index->keyCount(), 134u);
}

TEST_F(DaraIndexTest, BatchOfKeysSharingTheirTopBitsFailsWithoutGrowing)
{
    auto index = create();
    KeyMaker keys(5);
    // 94 keys that share 20 bits would need 2^21 pages, 40 bits can never be
    // spread, and one key listed 94 times cannot be placed either.
    for (int sharedBits : {20, 40, 64}) {
        std::list<Key> batch;
        const Key first = keys.make();
        for (int i = 0; i < 94; ++i)
            batch.push_back(keys.make(first.numeric(), sharedBits));
        if (sharedBits == 64)
            batch.assign(94, first);
        EXPECT_EQ(messageOf([&] { index->prepare(batch); }), "Could not insert new Index::Entry into Index::Page")
            << sharedBits;
        EXPECT_EQ(QFileInfo(path()).size(), 135168);
        EXPECT_FALSE(QFileInfo::exists(path() + ".new"));
    }

    // 93 of them fit; the 94th, alone, is refused all the same.
    std::list<Key> crowd;
    for (int i = 0; i < 94; ++i)
        crowd.push_back(keys.make(0xabcdef0000000000ull, 24));
    for (auto it = crowd.begin(); it != std::prev(crowd.end()); ++it) {
        index->prepare(std::list<Key>{*it});
        index->insert(*it, page, 0, 1);
    }
    EXPECT_EQ(messageOf([&] { index->prepare(std::list<Key>{crowd.back()}); }),
              "Could not insert new Index::Entry into Index::Page");
    EXPECT_EQ(messageOf([&] { index->prepare(crowd.back()); }), "Could not insert new Index::Entry into Index::Page");
    EXPECT_EQ(QFileInfo(path()).size(), 135168);

    // The index still works.
    const Key key = keys.make();
    index->prepare(std::list<Key>{key});
    index->insert(key, page, 0, 1);
    EXPECT_TRUE(index->has(key));
    EXPECT_EQ(index->keyCount(), 94u);
}

TEST_F(DaraIndexTest, SingleKeyPrepareDoublesAFullPage)
{
    auto index = create();
    KeyMaker keys(6);
    for (int i = 0; i < 93; ++i)
        index->insert(keys.make(9ull << 59, 5), page * (i + 1), 0, 1);
    const Key extra = keys.make(9ull << 59, 5);
    const auto [found, free] = index->prepare(extra);
    EXPECT_FALSE(found);
    EXPECT_FALSE(free);
    EXPECT_EQ(QFileInfo(path()).size(), 266240);
    index->insert(extra, page, 0, 1);
    EXPECT_TRUE(index->has(extra));
}

TEST_F(DaraIndexTest, ManyRandomKeysAreListedInOrder)
{
    auto index = create();
    KeyMaker keys(7);
    std::set<QByteArray> expected;
    std::uint64_t offset = page;
    for (int b = 0; b < 20; ++b) {
        std::list<Key> batch;
        for (int i = 0; i < 500; ++i)
            batch.push_back(keys.make());
        index->prepare(batch);
        for (const Key& key : batch) {
            index->insert(key, offset += page, std::uint8_t(b), std::uint32_t(b + 1));
            expected.insert(key.toQByteArray());
        }
    }
    EXPECT_GT(QFileInfo(path()).size(), 135168);
    EXPECT_EQ(index->keyCount(), 10000u);
    const QList<QByteArray> all = index->keys();
    EXPECT_EQ(std::list<QByteArray>(all.begin(), all.end()), std::list<QByteArray>(expected.begin(), expected.end()));

    // Paging through nextKeys gives the same list.
    QList<QByteArray> paged;
    QByteArray after;
    for (;;) {
        const QList<QByteArray> next = index->nextKeys(after, 777);
        if (next.isEmpty())
            break;
        EXPECT_LE(next.size(), 777);
        paged.append(next);
        after = next.last();
    }
    EXPECT_EQ(paged, all);

    // Everything survives a reopen.
    index.reset();
    Index reopened(path());
    EXPECT_EQ(reopened.keys(), all);
}

TEST_F(DaraIndexTest, NextKeysEdges)
{
    auto index = create();
    KeyMaker keys(8);
    std::vector<QByteArray> three;
    for (int i = 0; i < 3; ++i) {
        const Key key = keys.make();
        index->insert(key, page, 0, 1);
        three.push_back(key.toQByteArray());
    }
    std::sort(three.begin(), three.end());
    EXPECT_EQ(index->nextKeys(QByteArray(), 2), (QList<QByteArray>{three[0], three[1]}));
    EXPECT_EQ(index->nextKeys(three[0], 5), (QList<QByteArray>{three[1], three[2]}));
    EXPECT_TRUE(index->nextKeys(three[2], 5).isEmpty());
    EXPECT_TRUE(index->nextKeys(QByteArray(), 0).isEmpty());
    EXPECT_EQ(messageOf([&] { index->nextKeys("short", 1); }), "Dara::Key must be 32 bytes in size.");
}

TEST_F(DaraIndexTest, OpeningRefusesDamagedFiles)
{
    struct Case {
        const char* name;
        QByteArray bytes;
        QString message;
    };
    const std::vector<Case> cases{
        {"too small", QByteArray(4095, '\0'), "Keysfile is too small"},
        {"three pages", keysFile(4 * page, 4 * page), "KeysFile size is not a power of two "},
        {"bad magic", keysFile(33 * page, 33 * page, "DaraStore-KeysFile-1"), "KeysFile header is corrupt"},
        {"wrong size", keysFile(33 * page, 65 * page), "KeysFile header size does not match actual file size"},
        {"no pages", keysFile(page, page), "KeysFile could not be mapped into memory "},
    };
    for (const Case& c : cases) {
        writeFile(path(), c.bytes);
        EXPECT_EQ(messageOf([&] { Index index(path()); }), c.message) << c.name;
        QFile::remove(path());
    }

    // Odd sizes are only logged.
    TestSupport::LogCapture log;
    writeFile(path(), keysFile(4 * page, 4 * page));
    EXPECT_EQ(messageOf([&] { Index index(path()); }), "KeysFile size is not a power of two ");
    EXPECT_TRUE(log.contains(Severity::Warning, "Keysfile index size is not a power of two pages"));
    EXPECT_FALSE(log.contains(Severity::Warning, "Keysfile is not a multiple of 4kb"));
    log.clear();
    writeFile(path(), keysFile(2 * page + 100, 2 * page + 100));
    EXPECT_EQ(messageOf([&] { Index index(path()); }), "no exception");
    EXPECT_TRUE(log.contains(Severity::Warning, "Keysfile index size is not a power of two pages"));
    EXPECT_TRUE(log.contains(Severity::Warning, "Keysfile is not a multiple of 4kb"));
    QFile::remove(path());
    EXPECT_EQ(messageOf([&] { Index index(path()); }), "Keysfile does not exist: " + path());
}

TEST_F(DaraIndexTest, OnePageIndexFailsWithARuntimeException)
{
    writeFile(path(), keysFile(2 * page, 2 * page));
    Index index(path());
    EXPECT_EQ(messageOf([&] { index.has(Key(QByteArray(32, 'k'))); }), "map::at");
    EXPECT_EQ(messageOf([&] { index.prepare(std::list<Key>{Key(QByteArray(32, 'k'))}); }), "map::at");
}

TEST_F(DaraIndexTest, RestoresAnInterruptedDoubling)
{
    KeyMaker keys(9);
    const Key key = keys.make();
    {
        Index::initialize(path() + ".new", 64 * page);
        Index doubled(path() + ".new");
        doubled.insert(key, page, 3, 9);
    }
    writeFile(path() + ".old", keysFile(33 * page, 33 * page));

    TestSupport::LogCapture log;
    Index index(path());
    EXPECT_TRUE(log.contains(Severity::Warning, "Restored .new index from " + path()));
    EXPECT_TRUE(log.contains(Severity::Warning, "Removed .old index from " + path()));
    EXPECT_TRUE(index.has(key));
    EXPECT_EQ(index.get(key).fileId(), 3);
    EXPECT_EQ(QFileInfo(path()).size(), qint64(65 * page));
    EXPECT_FALSE(QFileInfo::exists(path() + ".new"));
    EXPECT_FALSE(QFileInfo::exists(path() + ".old"));
}

TEST_F(DaraIndexTest, DoublingClearsLeftoversOfAnEarlierOne)
{
    auto index = create();
    writeFile(path() + ".new", "half a file");
    writeFile(path() + ".old", "an old file");
    KeyMaker keys(10);
    const Key kept = keys.make();
    index->insert(kept, page, 0, 1);
    index->doubleIndex();
    EXPECT_EQ(QFileInfo(path()).size(), qint64(65 * page));
    EXPECT_TRUE(index->has(kept));
    EXPECT_FALSE(QFileInfo::exists(path() + ".new"));
    EXPECT_FALSE(QFileInfo::exists(path() + ".old"));
}

TEST_F(DaraIndexTest, FlushedEntriesAreInTheFile)
{
    auto index = create();
    KeyMaker keys(11);
    const Key key = keys.make();
    index->insert(key, page * 7, 2, 33);
    ASSERT_TRUE(index->flush());
    // Another index on the same file (another mapping) sees the entry.
    Index other(path());
    EXPECT_EQ(other.get(key).offset(), page * 7);
}

TEST_F(DaraIndexTest, ClearMakesAnEmptyFile)
{
    auto index = create();
    KeyMaker keys(12);
    std::list<Key> batch;
    for (int i = 0; i < 3000; ++i)
        batch.push_back(keys.make());
    index->prepare(batch);
    for (const Key& key : batch)
        index->insert(key, page, 0, 1);
    index->clear();
    EXPECT_EQ(index->keyCount(), 0u);
    EXPECT_EQ(QFileInfo(path()).size(), 135168);
    index->insert(batch.front(), page, 0, 1);
    EXPECT_EQ(index->keyCount(), 1u);
}

TEST_F(DaraIndexTest, BatchInsertStoresWhatOneByOneInsertsStore)
{
    // Two files fed the same entries: one insert at a time, and one batch.
    const QString batchPath = _dir.filePath("batch");
    auto single = create();
    Index::initialize(batchPath);
    Index batched(batchPath);
    KeyMaker keys(21);
    std::vector<Index::Insertion> insertions;
    for (int i = 0; i < 600; ++i)
        insertions.push_back({keys.make(), page * (i + 1), std::uint8_t(i % 3), std::uint32_t(1 + i)});
    // More keys for page 4 than it has slots.
    for (int i = 0; i < 95; ++i)
        insertions.push_back({keys.make(4ull << 59, 5), page * (700 + i), 1, 9});
    // A key already present, and entries that would read as empty.
    insertions.push_back(insertions[10]);
    insertions.push_back({Key(), page, 0, 1});
    insertions.push_back({keys.make(), 0, 0, 1});
    insertions.push_back({keys.make(), page, 0, 0});

    const Index::Outcomes outcomes = batched.insert(insertions);
    ASSERT_EQ(outcomes.size(), insertions.size());
    int refused = 0;
    for (std::size_t i = 0; i < insertions.size(); ++i) {
        const Index::Insertion& in = insertions[i];
        const QString expected = messageOf([&] { single->insert(in.key, in.offset, in.fileId, in.length); });
        EXPECT_EQ(outcomes[i] ? outcomes[i]->message() : QStringLiteral("no exception"), expected) << i;
        refused += expected != "no exception";
    }
    EXPECT_GE(refused, 6);
    EXPECT_EQ(batched.keyCount(), single->keyCount());
    // The file holds the entries at once, before any flush: another mapping
    // of it sees them, and both files are the same bytes.
    EXPECT_EQ(readFile(batchPath), readFile(path()));
    Index other(batchPath);
    EXPECT_EQ(other.keys(), single->keys());
    EXPECT_EQ(other.get(insertions[5].key).offset(), page * 6);
}

TEST_F(DaraIndexTest, DoublingMovesEntriesInPageAndSlotOrder)
{
    auto index = create();
    KeyMaker keys(22);
    std::vector<Key> stored;
    for (int i = 0; i < 1200; ++i) {
        stored.push_back(keys.make());
        index->insert(stored.back(), page * (i + 1), std::uint8_t(i % 5), std::uint32_t(7 + i));
    }
    // Holes that later keys fill: slot order is not insertion order.
    for (int i = 0; i < 1200; i += 9)
        ASSERT_TRUE(index->remove(stored[std::size_t(i)]));
    for (int i = 0; i < 100; ++i)
        index->insert(keys.make(), page * (5000 + i), 3, 11);
    const QByteArray before = readFile(path());

    // What inserting every entry, page by page and slot by slot, into an
    // empty file of twice the pages gives.
    const QString expectedPath = _dir.filePath("expected");
    Index::initialize(expectedPath, 64 * page);
    {
        Index expected(expectedPath);
        for (int p = 0; p < 32; ++p) {
            for (int s = 0; s < 93; ++s) {
                const QByteArray slot = before.mid(int(page * (p + 1)) + s * 44, 44);
                std::uint64_t location = 0;
                std::uint32_t length = 0;
                std::memcpy(&location, slot.constData() + 32, 8);
                std::memcpy(&length, slot.constData() + 40, 4);
                if (length == 0 || location == 0 || slot.left(32) == QByteArray(32, '\0'))
                    continue;
                expected.insert(Key(slot.left(32)), location & Index::maxOffset, std::uint8_t(location >> 56),
                                length);
            }
        }
    }
    index->doubleIndex();
    EXPECT_EQ(readFile(path()), readFile(expectedPath));
    EXPECT_EQ(index->keyCount(), 1200u - 134u + 100u);
}

} // namespace

} // namespace IndexTestLocal
