// Replays a Forest file workload's recorded system calls, cut at every sync,
// rename and acknowledgement under both disk models (see
// Support/PowerCutReplay.h): the file must open and hold every commit
// acknowledged before the cut.

#include "Support/ChildProcess.h"
#include "Support/PowerCutReplay.h"

#include "Wemba/Logging/Exception.h"
#include "Wemba/Serialization/Forest/ForestDb.h"

#include <gtest/gtest.h>

#include <QDir>

#include <cstdio>
#include <cstring>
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

} // namespace

} // namespace ForestPowerCutTestLocal
