// Files written in the engine's first layout (values inside the key's
// record) open with every key, value and the key order as before, moved to
// the layout with keys apart from their values; a move stopped between any
// two of its batches goes on at the next open; a file in no layout this code
// knows is refused and left as it is.

#include "ForestFirstLayout.h"
#include "Support/LogCapture.h"

#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Serialization/Forest/ForestDb.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <functional>
#include <iterator>

namespace ForestMigrationTestLocal {

namespace {

using ForestFirstLayout::Entries;

const QStringList currentTables = {"bodies", "keys"};
const QStringList movingTables = {"bodies", "keys", "kv_old"};

QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Everything a reader can see of the file equals the entries: each value,
// each absent key, the count, the listing and its pages in key order.
void expectHolds(const ForestDb& db, const Entries& entries)
{
    EXPECT_EQ(db.keyCount(), qint64(entries.size()));
    List<QByteArray> ordered;
    for (const auto& [key, value] : entries) {
        ordered.append(key);
        EXPECT_TRUE(db.has(key));
        const QByteArray got = db.get(key);
        EXPECT_TRUE(got == value) << "value of " << key.toHex().constData() << ": " << got.size() << " bytes, "
                                  << value.size() << " stored";
    }
    const QByteArray absent(32, '\x42');
    ASSERT_EQ(entries.count(absent), 0u);
    EXPECT_FALSE(db.has(absent));
    EXPECT_TRUE(db.get(absent).isEmpty());
    EXPECT_EQ(db.keys(), ordered);
    // Pages of 7, each after the last key of the one before.
    List<QByteArray> paged;
    for (QByteArray last;;) {
        const List<QByteArray> page = db.nextKeys(last, 7);
        if (page.isEmpty())
            break;
        paged.append(page);
        last = page.last();
    }
    EXPECT_EQ(paged, ordered);
    // From a key that is not stored: the keys past it.
    List<QByteArray> past;
    for (const QByteArray& key : ordered)
        if (absent < key)
            past.append(key);
    EXPECT_EQ(db.nextKeys(absent, int(entries.size())), past);
    EXPECT_TRUE(db.verifyConsistency().isEmpty());
}

class ForestMigration : public ::testing::Test {
protected:
    void TearDown() override
    {
        ForestEngine::clearFaults();
        ForestEngine::setMigrationBatchBytes(0);
        ForestEngine::setMigrationObserver(nullptr);
    }

    QString path() const { return _dir.filePath(QStringLiteral("forest")); }

    QTemporaryDir _dir;
    TestSupport::LogCapture _log;
};

// Batch sizes: the default (the whole file in one transaction here), one key
// per batch, and batches of a few keys.
class ForestMigrationBatches : public ForestMigration, public ::testing::WithParamInterface<uint64_t> {};

TEST_P(ForestMigrationBatches, FirstLayoutOpensWithEveryKeyValueAndTheKeyOrder)
{
    const Entries entries = ForestFirstLayout::entries(60, 1);
    ASSERT_EQ(ForestFirstLayout::write(path(), entries), QString());
    ForestEngine::setMigrationBatchBytes(GetParam());
    std::vector<uint64_t> moved;
    ForestEngine::setMigrationObserver([&moved](uint64_t keys) { moved.push_back(keys); });
    Entries changed = entries;
    {
        ForestDb db(path());
        expectHolds(db, entries);
        ASSERT_FALSE(moved.empty());
        EXPECT_EQ(moved.back(), entries.size());
        if (GetParam() == 1) {
            EXPECT_EQ(moved.size(), entries.size());
        } else if (GetParam() == 0) {
            EXPECT_EQ(moved.size(), 1u);
        }
        // Writes after the move: an overwrite, a removal, a new key.
        const QByteArray first = entries.begin()->first;
        const QByteArray second = std::next(entries.begin())->first;
        const QByteArray added(32, '\x33');
        ASSERT_TRUE(db.put(first, QByteArray(70000, 'o'), true));
        ASSERT_TRUE(db.remove(second));
        ASSERT_TRUE(db.put(added, "added", true));
        ASSERT_TRUE(db.commit());
        changed[first] = QByteArray(70000, 'o');
        changed.erase(second);
        changed[added] = "added";
        expectHolds(db, changed);
    }
    const ForestFirstLayout::Look after = ForestFirstLayout::look(path());
    EXPECT_EQ(after.layout, 1);
    EXPECT_EQ(after.tables, currentTables);
    // The next open finds nothing to move.
    moved.clear();
    ForestDb again(path());
    expectHolds(again, changed);
    EXPECT_TRUE(moved.empty());
}

INSTANTIATE_TEST_SUITE_P(BatchBytes, ForestMigrationBatches, ::testing::Values(0u, 1u, 300000u));

TEST_F(ForestMigration, EmptyFirstLayoutFileOpensEmpty)
{
    ASSERT_EQ(ForestFirstLayout::write(path(), {}), QString());
    {
        ForestDb db(path());
        expectHolds(db, {});
        ASSERT_TRUE(db.put(QByteArray(32, 'k'), "v", true));
    }
    EXPECT_EQ(ForestFirstLayout::look(path()).tables, currentTables);
    ForestDb again(path());
    EXPECT_EQ(again.get(QByteArray(32, 'k')), QByteArray("v"));
}

// A journal as a process killed in the making of a file leaves it: its
// header says that the file had no pages before, so the open that rolls it
// back empties the file.
QByteArray journalOfAnUnfinishedMaking()
{
    QByteArray header(512, '\0');
    const unsigned char magic[] = {0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};
    for (int i = 0; i < 8; ++i)
        header[i] = char(magic[i]);
    const auto put = [&header](int at, quint32 value) {
        for (int i = 0; i < 4; ++i)
            header[at + i] = char(value >> (24 - 8 * i));
    };
    // No page records, a checksum seed, no pages before, sectors of 512
    // bytes, pages of 4096.
    put(8, 0);
    put(12, 0x5eed);
    put(16, 0);
    put(20, 512);
    put(24, 4096);
    return header;
}

// A file that is made or moved at its open takes the file lock for good only
// after that work: SQLite deletes the journal at the end of a transaction
// only outside the exclusive mode, so none is left beside the open file.
// Each case also holds its keys and ends in the current layout.
TEST_F(ForestMigration, AFileMadeOrMovedAtItsOpenLeavesNoJournal)
{
    const Entries entries = ForestFirstLayout::entries(6, 3);
    struct Case {
        const char* name;
        std::function<void(const QString&)> prepare;
        Entries holds;
    };
    const Case cases[] = {
        {"new file", [](const QString&) {}, {}},
        {"empty file", [](const QString& file) { ASSERT_TRUE(QFile(file).open(QIODevice::WriteOnly)); }, {}},
        {"first layout", [&](const QString& file) { ASSERT_EQ(ForestFirstLayout::write(file, entries), QString()); },
         entries},
        {"making cut short",
         [](const QString& file) {
             {
                 ForestDb made(file);
                 ASSERT_TRUE(made.put(QByteArray(32, 'm'), "made", true));
             }
             ASSERT_FALSE(QFileInfo::exists(file + "-journal"));
             QFile journal(file + "-journal");
             ASSERT_TRUE(journal.open(QIODevice::WriteOnly));
             ASSERT_EQ(journal.write(journalOfAnUnfinishedMaking()), 512);
         },
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString file = _dir.filePath(QStringLiteral("%1/forest").arg(c.name));
        ASSERT_TRUE(QDir().mkpath(QFileInfo(file).absolutePath()));
        c.prepare(file);
        {
            ForestDb db(file);
            ASSERT_TRUE(db.isValid());
            EXPECT_FALSE(QFileInfo::exists(file + "-journal"));
            expectHolds(db, c.holds);
            ASSERT_TRUE(db.put(QByteArray(32, 'n'), "next", true));
        }
        const ForestFirstLayout::Look after = ForestFirstLayout::look(file);
        EXPECT_EQ(after.layout, 1);
        EXPECT_EQ(after.tables, currentTables);
        EXPECT_EQ(after.rows.at("keys"), int64_t(c.holds.size() + 1));
    }
}

// A move that stops before its nth batch (an error, as a kill or a power cut
// between two commits would stop it) leaves each key in one of the layouts,
// refuses the open, and the next open moves the rest.
TEST_F(ForestMigration, StoppedMoveGoesOnAtTheNextOpen)
{
    const Entries entries = ForestFirstLayout::entries(24, 2);
    for (const int stopBefore : {1, 2, 13, 24}) {
        SCOPED_TRACE(stopBefore);
        const QString file = _dir.filePath(QString("stop%1/forest").arg(stopBefore));
        ASSERT_TRUE(QDir().mkpath(QFileInfo(file).absolutePath()));
        ASSERT_EQ(ForestFirstLayout::write(file, entries), QString());
        ForestEngine::setMigrationBatchBytes(1);
        ForestEngine::injectFault(ForestEngine::Call::Migrate, stopBefore);
        EXPECT_THROW(ForestDb db(file), RuntimeException);
        const ForestFirstLayout::Look stopped = ForestFirstLayout::look(file);
        EXPECT_EQ(stopped.layout, 0);
        if (stopBefore == 1) {
            EXPECT_EQ(stopped.tables, QStringList{"kv"});
        } else {
            EXPECT_EQ(stopped.tables, movingTables);
            EXPECT_EQ(stopped.rows.at("keys"), stopBefore - 1);
            EXPECT_EQ(stopped.rows.at("bodies"), stopBefore - 1);
            EXPECT_EQ(stopped.rows.at("kv_old"), int64_t(entries.size()) - (stopBefore - 1));
        }
        ForestEngine::clearFaults();
        {
            ForestDb db(file);
            expectHolds(db, entries);
        }
        EXPECT_EQ(ForestFirstLayout::look(file).tables, currentTables);
    }
}

// Files of ours (by their application id) in a state no release wrote: a
// later layout, a first-layout file with tables of the current one beside
// it, a current one without its values. None opens, and none is written.
TEST_F(ForestMigration, FileInNoKnownLayoutIsRefusedAndLeftAsItIs)
{
    const struct {
        const char* name;
        const char* sql;
    } cases[] = {
        {"later layout", "PRAGMA user_version=2;CREATE TABLE keys(k BLOB PRIMARY KEY, n INTEGER NOT NULL, id INTEGER NOT "
                         "NULL) WITHOUT ROWID;CREATE TABLE bodies(id INTEGER PRIMARY KEY, v BLOB NOT NULL);"},
        {"both layouts", "CREATE TABLE keys(k BLOB PRIMARY KEY, n INTEGER NOT NULL, id INTEGER NOT NULL) WITHOUT ROWID;"
                         "CREATE TABLE bodies(id INTEGER PRIMARY KEY, v BLOB NOT NULL);"},
        {"no values", "PRAGMA user_version=1;CREATE TABLE keys(k BLOB PRIMARY KEY, n INTEGER NOT NULL, id INTEGER NOT "
                      "NULL) WITHOUT ROWID;DROP TABLE kv;"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString file = _dir.filePath(QString::fromLatin1(c.name).replace(' ', '-'));
        ASSERT_EQ(ForestFirstLayout::write(file, ForestFirstLayout::entries(3, 3)), QString());
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(file.toUtf8().constData(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, c.sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        sqlite3_close(db);
        const QByteArray before = readAll(file);
        EXPECT_THROW(ForestDb forest(file), RuntimeException);
        EXPECT_EQ(readAll(file), before);
    }
}

} // namespace

} // namespace ForestMigrationTestLocal
