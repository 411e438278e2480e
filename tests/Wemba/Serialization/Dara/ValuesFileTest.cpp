/*
 * Checks the file that holds the store's values, down to its bytes on disk: a 4096-byte header
 * page with a marker for clean or dirty, then records padded to whole pages. Most tests create a
 * file in a temporary directory, append to it with single or batched puts, and compare the
 * returned offsets and the size with the raw file. Others damage or resize a closed file and load
 * it again, to see what is refused and what is only logged. The clone tests add an index, whose
 * entries tell where a record lies in the source file.
 */
#include "Support/Files.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Serialization/Dara/Index.h"
#include "Wemba/Serialization/Dara/ValuesFile.h"
#include "Support/LogCapture.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <atomic>
#include <cstring>
#include <random>
#include <thread>

namespace ValuesFileTestLocal {

namespace {

using TestSupport::readFile;

using Dara::Index;
using Dara::Key;
using Dara::PutQueueEntry;
using Dara::ValuesFile;

// Overwrites bytes in place. ReadWrite keeps the rest of the file, which WriteOnly would truncate.
// A failed ASSERT leaves this helper only, and the calling test goes on.
void patchFile(const QString& path, qint64 offset, const QByteArray& bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    ASSERT_TRUE(file.seek(offset));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

void resizeFile(const QString& path, qint64 size)
{
    ASSERT_TRUE(QFile::resize(path, size));
}

// Turns the outcome of a call into text that can be compared. Another exception type or none at
// all gives a text of its own, so a test that expects a message shows what happened instead.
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

Key keyOf(char fill)
{
    return Key(QByteArray(32, fill));
}

// The same size and seed give the same bytes, so a test can make the expected value again and need
// not keep it.
QByteArray pattern(int size, int seed)
{
    QByteArray bytes(size, '\0');
    std::mt19937 random(seed);
    for (char& byte : bytes)
        byte = char(random() & 0xff);
    return bytes;
}

// The entries keep the order of the pairs, so the n-th offset returned by put belongs to the n-th
// pair.
std::list<std::shared_ptr<PutQueueEntry>> batch(const std::vector<std::pair<Key, QByteArray>>& pairs)
{
    std::list<std::shared_ptr<PutQueueEntry>> result;
    for (const auto& pair : pairs)
        result.push_back(std::make_shared<PutQueueEntry>(PutQueueEntry{pair.first, pair.second}));
    return result;
}

// The marker follows the 22 bytes of header text: 'C' for clean, 'D' for dirty. It is read from
// disk, so it shows what an open ValuesFile has already written.
char dirtyByte(const QString& path)
{
    return readFile(path).at(22);
}

class DaraValuesFileTest : public ::testing::Test {
protected:
    QString path(const QString& name = "values.0") const { return _dir.filePath(name); }

    // A name can be used once in a test, because initialize refuses a file that exists.
    std::unique_ptr<ValuesFile> create(const QString& name = "values.0")
    {
        ValuesFile::initialize(path(name));
        return std::make_unique<ValuesFile>(path(name));
    }

    QTemporaryDir _dir;
};

TEST_F(DaraValuesFileTest, NewFileIsOneCleanHeaderPage)
{
    ValuesFile::initialize(path());
    const QByteArray bytes = readFile(path());
    ASSERT_EQ(bytes.size(), 4096);
    EXPECT_EQ(bytes.left(23), QByteArray("DaraStore-ValuesFile-0C"));
    EXPECT_EQ(bytes.mid(23), QByteArray(4096 - 23, '\0'));
    // A second initialize must fail and not empty a file that may hold values.
    EXPECT_EQ(messageOf([&] { ValuesFile::initialize(path()); }),
              "Dara::Store: Could not create values file: File already exists");
    ValuesFile file(path());
    EXPECT_EQ(file.size(), 4096u);
}

TEST_F(DaraValuesFileTest, OneByteValueFillsOneRecordPage)
{
    auto file = create();
    // All 32 bytes differ, so a key stored in another byte order would be noticed.
    const Key key(QByteArray::fromHex("0102030405060708091011121314151617181920212223242526272829303132"));
    EXPECT_EQ(file->put(key, "x"), 4096u);
    EXPECT_EQ(file->size(), 8192u);
    EXPECT_EQ(dirtyByte(path()), 'D');

    const QByteArray bytes = readFile(path());
    ASSERT_EQ(bytes.size(), 8192);
    const QByteArray record = bytes.mid(4096);
    // A record starts with the magic "1234", then the 32-byte key and the size as four bytes,
    // highest first. The value begins at 40.
    EXPECT_EQ(record.left(4), QByteArray::fromHex("31323334"));
    EXPECT_EQ(record.mid(4, 32), key.toQByteArray());
    EXPECT_EQ(record.mid(36, 4), QByteArray::fromHex("00000001"));
    EXPECT_EQ(record.mid(40, 1), QByteArray("x"));
    // The rest of the page is zero: 4096 - 41 = 4055 bytes.
    EXPECT_EQ(record.mid(41), QByteArray(4055, '\0'));
    EXPECT_EQ(file->read(4096, 41), record.left(41));

    // A flush sets the marker back to 'C', the next put sets 'D' again, and closing the file sets
    // 'C' without a flush by the caller.
    EXPECT_TRUE(file->flush());
    EXPECT_EQ(dirtyByte(path()), 'C');
    file->put(key, "y");
    EXPECT_EQ(dirtyByte(path()), 'D');
    file.reset();
    EXPECT_EQ(dirtyByte(path()), 'C');
}

TEST_F(DaraValuesFileTest, RecordsArePaddedToWholePages)
{
    struct Case {
        int valueSize;
        std::uint64_t nextOffset;
    };
    // The sizes lie on both sides of a page edge: 4056 + 40 = 4096 fits one page, 4057 needs two,
    // 8152 + 40 = 8192 fits two, and 8153 needs three.
    for (const Case& c : {Case{1, 8192}, Case{4056, 8192}, Case{4057, 12288}, Case{8152, 12288},
                          Case{8153, 16384}}) {
        auto file = create(QString("values.%1").arg(c.valueSize));
        EXPECT_EQ(file->put(keyOf('k'), pattern(c.valueSize, c.valueSize)), 4096u);
        // The offset of a second record shows where the first one ends. The same key is accepted
        // twice, since the values file does not look for duplicates; the index does that.
        EXPECT_EQ(file->put(keyOf('k'), "second"), c.nextOffset) << c.valueSize;
        EXPECT_EQ(ValuesFile::recordSize(std::uint64_t(c.valueSize)), c.nextOffset - 4096);
    }
}

TEST_F(DaraValuesFileTest, BatchIsWrittenAtPageBoundaries)
{
    auto file = create();
    const QByteArray big = pattern(5000, 1);
    const auto offsets = file->put(batch({{keyOf('a'), pattern(10, 2)}, {keyOf('b'), big}, {keyOf('c'), "0123456789"}}));
    // The records take one, two and one pages: 5000 + 40 = 5040 bytes go beyond 4096, so the third
    // record starts at 8192 + 8192 = 16384 and the file ends at 20480.
    EXPECT_EQ(offsets, (std::list<std::uint64_t>{4096, 8192, 16384}));
    EXPECT_EQ(file->size(), 20480u);
    EXPECT_EQ(QFileInfo(path()).size(), 20480);
    const QByteArray record = file->read(8192, 5040);
    EXPECT_EQ(record.left(4), QByteArray("1234"));
    EXPECT_EQ(record.mid(4, 32), keyOf('b').toQByteArray());
    EXPECT_EQ(record.mid(36, 4), QByteArray::fromHex("00001388"));
    EXPECT_EQ(record.mid(40), big);
    EXPECT_EQ(file->read(16384 + 40, 10), QByteArray("0123456789"));
}

TEST_F(DaraValuesFileTest, RefusedBatchWritesNothing)
{
    auto file = create();
    const QByteArray before = readFile(path());
    // The bad entry comes second, so this passes only if the whole batch is checked before its
    // first record is written.
    EXPECT_EQ(messageOf([&] { file->put(batch({{keyOf('a'), "v"}, {keyOf('b'), QByteArray()}})); }),
              "Dara::Store: Could not put empty value.");
    EXPECT_EQ(messageOf([&] { file->put(keyOf('a'), QByteArray()); }), "Dara::Store: Could not put empty value.");
    // The all-zero key marks empty index slots: a value under it could never be read back.
    EXPECT_EQ(messageOf([&] { file->put(batch({{keyOf('a'), "v"}, {Key(), "w"}})); }),
              "Dara::Store: Could not put the all-zero key.");
    EXPECT_EQ(messageOf([&] { file->put(Key(), "w"); }), "Dara::Store: Could not put the all-zero key.");
    // The comparison takes in the marker as well: a refused put does not even turn the file dirty.
    EXPECT_EQ(readFile(path()), before);
}

// The marker is set even though there is nothing to append, in contrast to a refused batch, which
// leaves it alone.
TEST_F(DaraValuesFileTest, EmptyBatchOnlyMarksTheFileDirty)
{
    auto file = create();
    EXPECT_TRUE(file->put(std::list<std::shared_ptr<PutQueueEntry>>{}).empty());
    EXPECT_EQ(file->size(), 4096u);
    EXPECT_EQ(dirtyByte(path()), 'D');
}

TEST_F(DaraValuesFileTest, TornFileIsExtendedBeforeTheNextAppend)
{
    create().reset();
    // The file now ends 100 bytes into a page, as after an append that was cut short.
    resizeFile(path(), 4096 + 100);
    {
        TestSupport::LogCapture log;
        ValuesFile file(path());
        EXPECT_TRUE(log.contains(Severity::Warning, "Valuesfile is not a multiple of pagesize"));
        // Loading only reports the odd size. The second warning comes with the put, which moves
        // from 4196 up to the next page boundary at 8192 and writes there.
        EXPECT_FALSE(log.contains(Severity::Warning, "Values filesize is not a multiple of the pagesize"));
        EXPECT_EQ(file.put(keyOf('a'), "v"), 8192u);
        EXPECT_EQ(file.size(), 12288u);
        EXPECT_TRUE(log.contains(Severity::Warning, "Values filesize is not a multiple of the pagesize"));
    }
    // The same again for a batch: 12293 is rounded up to 16384, and the record written before, at
    // 8192, is still readable.
    resizeFile(path(), 12288 + 5);
    ValuesFile file(path());
    EXPECT_EQ(file.put(batch({{keyOf('b'), "w"}, {keyOf('c'), "x"}})), (std::list<std::uint64_t>{16384, 20480}));
    EXPECT_EQ(file.read(8192 + 40, 1), QByteArray("v"));
}

TEST_F(DaraValuesFileTest, FileLoadedDirtyStaysDirty)
{
    create().reset();
    patchFile(path(), 22, "D");
    {
        TestSupport::LogCapture log;
        ValuesFile file(path());
        EXPECT_TRUE(log.contains(Severity::Warning, "Store was loaded with dirty byte set."));
        file.put(keyOf('a'), "v");
        // The flush succeeds but does not set 'C', and neither does closing the file: a file found
        // dirty keeps its marker through later good writes.
        EXPECT_TRUE(file.flush());
        EXPECT_EQ(dirtyByte(path()), 'D');
    }
    EXPECT_EQ(dirtyByte(path()), 'D');
    ValuesFile again(path());
    // Clearing drops the doubtful contents, so the new file may start with 'C' even though it was
    // loaded dirty.
    again.clear();
    EXPECT_EQ(readFile(path()).size(), 4096);
    EXPECT_EQ(dirtyByte(path()), 'C');
}

TEST_F(DaraValuesFileTest, LoadingRefusesBadHeaders)
{
    struct Case {
        const char* name;
        qint64 offset;
        QByteArray bytes;
        QString message;
    };
    const std::vector<Case> cases{
        {"dirty byte X", 22, "X", "Unsupported dirty byte value in values header."},
        {"dirty byte zero", 22, QByteArray(1, '\0'), "Unsupported dirty byte value in values header."},
        {"magic", 0, "Bara", "ValuesFile header is corrupt"},
    };
    // Each case damages a new file of its own, in which everything but the patched bytes is valid.
    for (const Case& c : cases) {
        const QString name = QString("values.%1").arg(c.name);
        ValuesFile::initialize(path(name));
        patchFile(path(name), c.offset, c.bytes);
        EXPECT_EQ(messageOf([&] { ValuesFile file(path(name)); }), c.message) << c.name;
    }
    ValuesFile::initialize(path("short"));
    // The 100 bytes still contain the header text and the marker, but loading needs the whole
    // header page.
    resizeFile(path("short"), 100);
    EXPECT_EQ(messageOf([&] { ValuesFile file(path("short")); }), "Could not read from ValuesFile");
    EXPECT_EQ(messageOf([&] { ValuesFile file(path("missing")); }), "Could not open ValuesFile");
}

TEST_F(DaraValuesFileTest, ReadsAreBoundedByTheFile)
{
    auto file = create();
    file->put(keyOf('a'), "value");
    // The file ends at 8192. A read that starts inside it and runs past the end fails as a read,
    // while one that starts beyond the end, as further down, fails as a seek.
    EXPECT_EQ(messageOf([&] { file->read(4096, 8193); }), "Dara::Store: Could not read() from values file.");
    // A length from a damaged keys file is refused before anything is allocated.
    EXPECT_EQ(messageOf([&] { file->read(4096, 0xffffffffull + 40); }),
              "Dara::Store: Could not read() from values file.");
    EXPECT_EQ(messageOf([&] { file->read(1ull << 50, 10); }), "Dara::Store: Could not seek() in values file.");
    // A read may end exactly at the end of the file; these ten bytes are padding of the last
    // record.
    EXPECT_EQ(file->read(8192 - 10, 10), QByteArray(10, '\0'));
}

TEST_F(DaraValuesFileTest, RemoveZeroesOnlyTheFirstPage)
{
    auto file = create();
    const QByteArray value = pattern(6000, 3);
    const std::uint64_t offset = file->put(keyOf('a'), value);
    const std::uint64_t next = file->put(keyOf('b'), "after");
    // The first page holds the magic, key and size, so zeroing it is enough to make the record
    // invalid. The record takes 6040 bytes, and its other 1944 stay in the second page.
    file->remove(offset);
    EXPECT_EQ(file->read(offset, 4096), QByteArray(4096, '\0'));
    EXPECT_EQ(file->read(offset + 4096, 6040 - 4096), value.mid(4096 - 40));
    EXPECT_EQ(file->read(next + 40, 5), QByteArray("after"));
    EXPECT_EQ(file->size(), 16384u);
    // Offset 0 is the header page of the file and 16384 is its end, so neither is the start of a
    // record.
    EXPECT_EQ(messageOf([&] { file->remove(0); }), "Could not seek to removal position in ValuesFile");
    EXPECT_EQ(messageOf([&] { file->remove(16384); }), "Could not seek to removal position in ValuesFile");
    EXPECT_EQ(readFile(path()).left(22), QByteArray("DaraStore-ValuesFile-0"));
}

// Provides a source file with one record, an index entry that points to it, and a destination that
// is not empty.
class DaraCloneTest : public DaraValuesFileTest {
protected:
    void SetUp() override
    {
        Index::initialize(path("keys"));
        _index = std::make_unique<Index>(path("keys"));
        _source = create("source");
        _destination = create("destination");
        // This record makes the offsets differ: the value lies at 4096 in the source, and its copy
        // must go to 8192 in the destination.
        _destination->put(keyOf('z'), "already here");
        _value = pattern(5000, 4);
        const std::uint64_t offset = _source->put(keyOf('a'), _value);
        _index->insert(keyOf('a'), offset, 0, 5000);
    }

    std::unique_ptr<Index> _index;
    std::unique_ptr<ValuesFile> _source;
    std::unique_ptr<ValuesFile> _destination;
    QByteArray _value;
};

TEST_F(DaraCloneTest, CopiesTheWholeRecord)
{
    const Index::Entry entry = _index->get(keyOf('a'));
    EXPECT_EQ(_destination->cloneValue(*_source, entry), 8192u);
    EXPECT_EQ(_destination->size(), 8192u + 8192u);
    // Both pages are compared, so the header and the padding must be copied along with the value.
    EXPECT_EQ(_destination->read(8192, 8192), _source->read(entry.offset(), 8192));
    EXPECT_EQ(_destination->read(8192 + 40, 5000), _value);
}

TEST_F(DaraCloneTest, RefusesEntriesThatDoNotMatchTheSource)
{
    const Index::Entry good = _index->get(keyOf('a'));
    // Builds an entry from its 44 stored bytes: 32 of key, then 8 of offset and 4 of length, both
    // lowest byte first. This allows entries that match no record.
    auto entryWith = [&](const Key& key, std::uint64_t offset, std::uint32_t length) {
        QByteArray raw = key.toQByteArray();
        for (int i = 0; i < 8; ++i)
            raw.append(char((offset >> (8 * i)) & 0xff));
        for (int i = 0; i < 4; ++i)
            raw.append(char((length >> (8 * i)) & 0xff));
        Index::Entry entry;
        std::memcpy(static_cast<void*>(&entry), raw.constData(), 44);
        return entry;
    };
    // Checks the assumed byte layout first. If it were wrong, the entries below would be refused
    // for another reason than the one they are meant to test.
    ASSERT_EQ(entryWith(keyOf('a'), good.offset(), 5000).offset(), good.offset());
    const std::vector<Index::Entry> bad{
        entryWith(keyOf('a'), 1ull << 40, 5000),     // beyond the file
        entryWith(keyOf('a'), 4096, 0xfffffff0u),    // huge length
        entryWith(keyOf('a'), 4096, 4999),           // length differs from the record
        entryWith(keyOf('b'), 4096, 5000),           // another key
        entryWith(keyOf('a'), 4097, 5000),           // not a page boundary
        Index::Entry(),                              // empty
    };
    for (const Index::Entry& entry : bad)
        EXPECT_NE(messageOf([&] { _destination->cloneValue(*_source, entry); }), "no exception");
    // Each refusal must come before anything is appended: the destination still ends after its
    // first record.
    EXPECT_EQ(_destination->size(), 8192u);
}

TEST_F(DaraValuesFileTest, ClearMakesANewEmptyFile)
{
    auto file = create();
    file->put(keyOf('a'), pattern(9000, 5));
    file->clear();
    EXPECT_EQ(readFile(path()), QByteArray("DaraStore-ValuesFile-0C") + QByteArray(4096 - 23, '\0'));
    // The same object stays usable after clear, and the next record goes right behind the new
    // header page, where the three pages of the old one began.
    EXPECT_EQ(file->put(keyOf('b'), "v"), 4096u);
}

TEST_F(DaraValuesFileTest, ReadsRunBesideAppends)
{
    auto file = create();
    std::vector<std::uint64_t> offsets;
    // These 50 records are complete before the writer starts, so the reads below must find them
    // unchanged however far the file has grown.
    for (int i = 0; i < 50; ++i)
        offsets.push_back(file->put(keyOf(char('a' + i % 26)), pattern(100 + i, i)));

    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 100; ++i)
            file->put(batch({{keyOf('w'), pattern(3000, 1000 + i)}, {keyOf('x'), pattern(70000, 2000 + i)}}));
        file->flush();
        done = true;
    });
    int rounds = 0;
    // At least five rounds are read, even if the writer is done before the first one ends.
    while (!done || rounds < 5) {
        for (int i = 0; i < 50; ++i)
            ASSERT_EQ(file->read(offsets[i] + 40, std::uint64_t(100 + i)), pattern(100 + i, i));
        ++rounds;
    }
    writer.join();
    // Each batch adds one page for 3040 bytes and 18 pages, or 73728 bytes, for 70040. With the
    // header page and the first 50 records the file has 7991296 bytes.
    EXPECT_EQ(file->size(), 4096u + 50 * 4096 + 100 * (4096 + 73728));
}

TEST_F(DaraValuesFileTest, RecordsReadAsHeaderAndValueWithinTheFile)
{
    auto file = create();
    const std::uint64_t first = file->put(keyOf('a'), pattern(5000, 1));
    const std::uint64_t second = file->put(batch({{keyOf('b'), pattern(70000, 2)}})).front();
    char header[ValuesFile::recordHeaderSize];
    // The 40 header bytes go into the caller's buffer and the value is returned without them, so
    // the caller can check the key and size itself. The size 70000 is 0x11170.
    EXPECT_EQ(file->readRecord(second, 70000, header), pattern(70000, 2));
    EXPECT_EQ(QByteArray(header, 4), QByteArray("1234"));
    EXPECT_EQ(QByteArray(header + 4, 32), keyOf('b').toQByteArray());
    EXPECT_EQ(QByteArray(header + 36, 4), QByteArray::fromHex("00011170"));
    EXPECT_EQ(file->readRecord(first, 5000, header), pattern(5000, 1));
    // The size kept in memory is the file's, and bounds the reads.
    EXPECT_EQ(file->size(), std::uint64_t(QFileInfo(path()).size()));
    // The second record starts at 12288 and the file ends at 86016. A length of 78192 with its
    // header would reach 90520, beyond the end.
    EXPECT_EQ(messageOf([&] { file->readRecord(second, 70000 + 4096 * 2, header); }),
              "Dara::Store: Could not read() from values file.");
    EXPECT_EQ(messageOf([&] { file->readRecord(file->size() + 4096, 1, header); }),
              "Dara::Store: Could not seek() in values file.");
}

} // namespace

} // namespace ValuesFileTestLocal
