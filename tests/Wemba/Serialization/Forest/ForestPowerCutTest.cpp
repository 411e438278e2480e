// Replays a Forest file workload's recorded system calls, cut at every sync,
// rename and acknowledgement under both disk models (see
// Support/PowerCutReplay.h): the file must open and hold every commit
// acknowledged before the cut.

#include "ForestFirstLayout.h"
#include "Support/ChildProcess.h"
#include "Support/PowerCutReplay.h"

#include "Wemba/Logging/Exception.h"
#include "Wemba/Serialization/Forest/ForestDb.h"
#include "Wemba/Util/DurableFile.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>

#include <cstdio>
#include <cstring>
#include <iterator>
#include <random>

namespace ForestPowerCutTestLocal {

namespace {

constexpr int commits = 30;
constexpr int putsPerCommit = 3;
// A compaction runs after this commit.
constexpr int compactAfter = 15;

QByteArray forestKey(int n)
{
    QByteArray bytes(32, '\0');
    std::mt19937_64 random(std::uint64_t(n) * 0x9e3779b97f4a7c15ull + 11);
    for (int i = 0; i < 32; i += 8) {
        const std::uint64_t word = random();
        std::memcpy(bytes.data() + i, &word, 8);
    }
    return bytes;
}

QByteArray forestValue(int n)
{
    static const int sizes[] = {1, 4000, 4096, 9000, 16384, 65536};
    QByteArray bytes(sizes[n % 6], '\0');
    std::mt19937 random(std::uint32_t(n) * 31u + 5u);
    for (char& byte : bytes)
        byte = char(random() & 0xff);
    return bytes;
}

QString forestPath(const QString& work)
{
    return QDir(work).filePath(QStringLiteral("forest/db"));
}

TEST_CHILD(forestPowerCutWorkload)
{
    try {
        ForestDb db(forestPath(args.value(0)));
        for (int n = 0; n < commits; ++n) {
            for (int i = 0; i < putsPerCommit; ++i) {
                const int k = n * putsPerCommit + i;
                if (!db.put(forestKey(k), forestValue(k), true))
                    return 1;
            }
            // Overwrites make the compaction below worth its while.
            if (n > 0 && !db.put(forestKey((n - 1) * putsPerCommit), forestValue(n * 1000), true))
                return 1;
            if (!db.commit())
                return 1;
            PowerCutReplay::acknowledge("commit " + QByteArray::number(n + 1));
            if (n + 1 == compactAfter && !db.compact())
                return 1;
        }
    } catch (const Exception& e) {
        std::fprintf(stderr, "workload failed: %s\n", qPrintable(e.message()));
        return 1;
    }
    return 0;
}

QString checkForest(const QString& work, const QStringList& acks)
{
    const int acknowledged = acks.isEmpty() ? 0 : acks.last().mid(7).toInt();
    try {
        ForestDb db(forestPath(work));
        if (!db.isValid())
            return QStringLiteral("the file does not open after %1 commits").arg(acknowledged);
        for (int n = 0; n < acknowledged; ++n) {
            for (int i = 0; i < putsPerCommit; ++i) {
                const int k = n * putsPerCommit + i;
                // The first key of a commit is overwritten by the next commit.
                QByteArray expected = forestValue(k);
                if (i == 0 && n + 1 < acknowledged)
                    expected = forestValue((n + 1) * 1000);
                const QByteArray got = db.get(forestKey(k));
                // The overwrite of an acknowledged key may have reached the disk.
                if (got != expected && !(i == 0 && n + 1 == acknowledged && got == forestValue((n + 1) * 1000)))
                    return QStringLiteral("key %1 of %2 acknowledged commits is %3")
                        .arg(k)
                        .arg(acknowledged)
                        .arg(got.isEmpty() ? QStringLiteral("missing") : QStringLiteral("wrong"));
            }
        }
    } catch (const Exception& e) {
        return QStringLiteral("after %1 acknowledged commits: %2").arg(acknowledged).arg(e.message());
    }
    return QString();
}

TEST(ForestPowerCut, EveryAcknowledgedCommitSurvivesACutAtEverySyncAndRename)
{
    if (!PowerCutReplay::available())
        GTEST_SKIP() << "the power-cut recorder is not built";
    PowerCutReplay replay;
    ASSERT_EQ(replay.record(QStringLiteral("forestPowerCutWorkload")), QString());
    const PowerCutReplay::Result result = replay.check(checkForest);
    EXPECT_EQ(result.acknowledged, commits);
    EXPECT_GT(result.cuts, commits);
    EXPECT_TRUE(result.failures.empty()) << result.summary().toStdString();
    std::printf("%d trees checked\n", result.cuts);
}

// The move of a first-layout file: the workload writes one, opens it (which
// moves it in batches of about 200 kB, a dozen commits), acknowledges the
// move, then changes two keys and commits.
const ForestFirstLayout::Entries& firstLayoutEntries()
{
    static const ForestFirstLayout::Entries entries = ForestFirstLayout::entries(40, 7);
    return entries;
}

ForestFirstLayout::Entries changedEntries()
{
    ForestFirstLayout::Entries entries = firstLayoutEntries();
    entries[entries.begin()->first] = "overwritten";
    entries.erase(std::prev(entries.end()));
    return entries;
}

TEST_CHILD(forestMigrationPowerCutWorkload)
{
    const QString path = forestPath(args.value(0));
    const QString directory = QFileInfo(path).absolutePath();
    if (!DurableFile::makeDirectories(directory).isEmpty())
        return 1;
    const QString written = ForestFirstLayout::write(path, firstLayoutEntries());
    if (!written.isEmpty() || !DurableFile::syncDirectory(directory).isEmpty()) {
        std::fprintf(stderr, "first layout: %s\n", qPrintable(written));
        return 1;
    }
    PowerCutReplay::acknowledge("written");
    ForestEngine::setMigrationBatchBytes(200000);
    try {
        ForestDb db(path);
        PowerCutReplay::acknowledge("moved");
        const ForestFirstLayout::Entries& entries = firstLayoutEntries();
        if (!db.put(entries.begin()->first, "overwritten", true) || !db.remove(std::prev(entries.end())->first) ||
            !db.commit())
            return 1;
        PowerCutReplay::acknowledge("changed");
    } catch (const Exception& e) {
        std::fprintf(stderr, "workload failed: %s\n", qPrintable(e.message()));
        return 1;
    }
    return 0;
}

// The entries the file holds, read through every kind of read.
QString compareForest(const ForestDb& db, const ForestFirstLayout::Entries& expected)
{
    List<QByteArray> keys;
    for (const auto& [key, value] : expected) {
        keys.append(key);
        if (db.get(key) != value)
            return QStringLiteral("a value of %1 bytes reads %2 bytes").arg(value.size()).arg(db.get(key).size());
    }
    if (db.keys() != keys)
        return QStringLiteral("%1 keys listed, %2 expected").arg(db.keys().size()).arg(keys.size());
    if (db.keyCount() != qint64(keys.size()))
        return QStringLiteral("a count of %1, %2 expected").arg(db.keyCount()).arg(keys.size());
    return QString();
}

TEST(ForestPowerCut, MoveFromTheFirstLayoutLosesNothingAtACutAtEverySyncAndRename)
{
    if (!PowerCutReplay::available())
        GTEST_SKIP() << "the power-cut recorder is not built";
    PowerCutReplay replay;
    ASSERT_EQ(replay.record(QStringLiteral("forestMigrationPowerCutWorkload")), QString());
    int midMove = 0;
    const PowerCutReplay::Result result = replay.check([&midMove](const QString& work, const QStringList& acks) {
        const QString path = forestPath(work);
        const ForestFirstLayout::Look look = ForestFirstLayout::look(path);
        if (look.tables.contains(QStringLiteral("kv_old")))
            ++midMove;
        try {
            ForestDb db(path);
            if (ForestFirstLayout::look(path).layout != 1)
                return QStringLiteral("not moved after an open");
            // The change may be on disk before its acknowledgement.
            const QString unchanged = compareForest(db, firstLayoutEntries());
            const QString changed = compareForest(db, changedEntries());
            if (acks.contains(QStringLiteral("changed")) && !changed.isEmpty())
                return QStringLiteral("after the change: ") + changed;
            if (!unchanged.isEmpty() && !changed.isEmpty())
                return QStringLiteral("after %1: %2").arg(acks.last(), unchanged);
        } catch (const Exception& e) {
            return QStringLiteral("after %1: %2").arg(acks.last(), e.message());
        }
        return QString();
    });
    EXPECT_EQ(result.acknowledged, 3);
    // Cuts between the batches of the move, not only before and after it.
    EXPECT_GT(midMove, 4);
    EXPECT_TRUE(result.failures.empty()) << result.summary().toStdString();
    std::printf("%d trees checked, %d in the middle of the move\n", result.cuts, midMove);
}

} // namespace

} // namespace ForestPowerCutTestLocal
