#pragma once

// Files in the Forest engine's first layout (one table kv(k, v) whose records
// hold the values), written directly with SQLite as the engine wrote them
// before keys and values moved apart, and a look at which layout a file is
// in. Shared by the tests of the move (ForestMigrationTest.cpp, the power-cut
// and the kill tests).

#include "../Dara/CrashTestSupport.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <vector>

namespace ForestFirstLayout {

using Entries = std::map<QByteArray, QByteArray>;

// count entries: random 32-byte keys with a few made to test the bytewise
// order at its edges (all zero, all 0xff, keys apart only in their last
// byte, bytes above 0x7f), and values of sizes around the page and overflow
// limits up to a few hundred kilobytes.
inline Entries entries(int count, std::uint64_t seed)
{
    static const int sizes[] = {1, 31, 4000, 4061, 4096, 9000, 100000, 250000, 512, 65536};
    Entries result;
    std::uint64_t state = seed * 0x9e3779b97f4a7c15ull + 1;
    for (int i = 0; result.size() < std::size_t(count); ++i) {
        QByteArray key = DaraCrashTest::splitmixBytes(state, 32);
        if (i == 0)
            key.fill('\0');
        else if (i == 1)
            key.fill('\xff');
        else if (i == 2 || i == 3)
            key = QByteArray(31, '\x80') + char(i == 2 ? 0x7f : 0x81);
        result[key] = DaraCrashTest::splitmixBytes(state, sizes[i % 10]);
    }
    return result;
}

// Writes the entries into a new file at path as the first layout's engine
// did (same page size, application id and table), in a shuffled order and
// one synced transaction. Returns why it failed, or an empty string.
inline QString write(const QString& path, const Entries& entries)
{
    sqlite3* db = nullptr;
    const auto fail = [&db](const char* what) {
        const QString reason = QStringLiteral("%1: %2").arg(what, db ? sqlite3_errmsg(db) : "no connection");
        sqlite3_close_v2(db);
        return reason;
    };
    if (sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
        return fail("open");
    if (sqlite3_exec(db,
                     "PRAGMA page_size=4096;PRAGMA application_id=1181897588;"
                     "CREATE TABLE IF NOT EXISTS kv(k BLOB PRIMARY KEY, v BLOB NOT NULL) WITHOUT ROWID;"
                     "PRAGMA synchronous=FULL;BEGIN IMMEDIATE",
                     nullptr, nullptr, nullptr) != SQLITE_OK)
        return fail("setup");
    std::vector<const Entries::value_type*> order;
    for (const auto& entry : entries)
        order.push_back(&entry);
    std::shuffle(order.begin(), order.end(), std::mt19937(unsigned(entries.size())));
    sqlite3_stmt* insert = nullptr;
    if (sqlite3_prepare_v2(db, "INSERT INTO kv(k, v) VALUES(?, ?)", -1, &insert, nullptr) != SQLITE_OK)
        return fail("prepare");
    for (const auto* entry : order) {
        sqlite3_bind_blob(insert, 1, entry->first.constData(), entry->first.size(), SQLITE_STATIC);
        sqlite3_bind_blob(insert, 2, entry->second.constData(), entry->second.size(), SQLITE_STATIC);
        const int rc = sqlite3_step(insert);
        sqlite3_reset(insert);
        if (rc != SQLITE_DONE) {
            sqlite3_finalize(insert);
            return fail("insert");
        }
    }
    sqlite3_finalize(insert);
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
        return fail("commit");
    sqlite3_close_v2(db);
    return QString();
}

// What a file holds: its layout (user version) and its tables, sorted, or
// an error text in `error`. Opening it rolls back an unfinished transaction,
// as any open does.
struct Look {
    std::int64_t layout = -1;
    QStringList tables;
    // Rows per table.
    std::map<QString, std::int64_t> rows;
    QString error;
};

inline Look look(const QString& path)
{
    Look result;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        result.error = db ? QString::fromUtf8(sqlite3_errmsg(db)) : QStringLiteral("no connection");
        sqlite3_close_v2(db);
        return result;
    }
    const auto integer = [db](const QByteArray& sql) {
        sqlite3_stmt* statement = nullptr;
        std::int64_t value = -1;
        if (sqlite3_prepare_v2(db, sql.constData(), -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW)
            value = sqlite3_column_int64(statement, 0);
        sqlite3_finalize(statement);
        return value;
    };
    result.layout = integer("PRAGMA user_version");
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name", -1, &statement,
                           nullptr) == SQLITE_OK) {
        while (sqlite3_step(statement) == SQLITE_ROW)
            result.tables << QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
    } else {
        result.error = QString::fromUtf8(sqlite3_errmsg(db));
    }
    sqlite3_finalize(statement);
    for (const QString& table : result.tables)
        result.rows[table] = integer("SELECT COUNT(*) FROM " + table.toUtf8());
    sqlite3_close_v2(db);
    return result;
}

} // namespace ForestFirstLayout
