// Kills a writer process at random points while it appends and commits, then
// reopens its files: every committed value must read back intact, and every
// value the index shows must be whole.

#include "DaraFilesWorkload.h"
#include "Support/ChildProcess.h"

#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Serialization/Dara/Index.h"
#include "Wemba/Serialization/Dara/ValuesFile.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <csignal>
#include <map>
#include <random>
#include <thread>

#include <unistd.h>

namespace CrashSafetyTestLocal {

namespace {

using DaraFilesWorkload::batchKeys;
using DaraFilesWorkload::valueFor;
using DaraFilesWorkload::writeBatch;

using Dara::Index;
using Dara::Key;
using Dara::ValuesFile;

// Reads a value as the store does: the record's magic, key and length must
// match its entry, and the value must be the key's.
QString checkRecord(ValuesFile& values, const Index::Entry& entry)
{
    const QByteArray record = values.read(entry.offset(), entry.length() + 40ull);
    const Key key = entry.key();
    if (!record.startsWith("1234"))
        return "bad magic";
    if (record.mid(4, 32) != key.toQByteArray())
        return "key differs";
    const auto byte = [&](int i) { return std::uint32_t(std::uint8_t(record[i])); };
    if (((byte(36) << 24) | (byte(37) << 16) | (byte(38) << 8) | byte(39)) != entry.length())
        return "length differs";
    if (record.mid(40) != valueFor(key))
        return "value differs";
    return {};
}

// The files of one generation and what is known about them.
struct Generation {
    QString dir;
    // Last committed batch of each run.
    std::map<std::uint64_t, std::uint64_t> committed;
    // Entries already read back whole: (offset, length) by key.
    std::map<QByteArray, std::pair<std::uint64_t, std::uint32_t>> checked;

    // Reopens the files (repairing what a kill left) and checks that every
    // committed key is there and every value the index shows, committed or
    // not, reads back whole. Values read back before must not have moved.
    void verify()
    {
        Index index(QDir(dir).filePath("keys"));
        ValuesFile values(QDir(dir).filePath("values.0"));
        for (const auto& [run, lastBatch] : committed)
            for (std::uint64_t batch = 0; batch <= lastBatch; ++batch)
                for (const Key& key : batchKeys(run, batch))
                    EXPECT_TRUE(index.has(key)) << "committed key lost: run " << run << " batch " << batch;
        for (const QByteArray& bytes : index.keys()) {
            const Index::Entry entry = index.get(Key(bytes));
            const std::pair<std::uint64_t, std::uint32_t> location{entry.offset(), entry.length()};
            const auto known = checked.find(bytes);
            if (known != checked.end()) {
                EXPECT_EQ(known->second, location);
                continue;
            }
            const QString problem = checkRecord(values, entry);
            EXPECT_EQ(problem, QString());
            if (problem.isEmpty())
                checked.emplace(bytes, location);
        }
    }
};

// 200 kill points in all, in eight shards of 25. Each kill point is a start
// of the crash writer (tests/Tools/CrashWriter), which appends batches to the
// files and commits after every third one, reporting each commit on stdout
// once it is complete ("<run> <last committed batch>") and the start of each
// batch on stderr ("batch <n>").
class DaraCrashSafety : public ::testing::TestWithParam<int> {};

TEST_P(DaraCrashSafety, CommittedValuesSurviveSigkillAtRandomPoints)
{
    constexpr int killsPerShard = 25;
    constexpr int runsPerGeneration = 25;
    // Close to the first doubling of a new index (2976 slots), so that the
    // writers double it while they are killed.
    constexpr std::uint64_t seedKeys = 2200;
    const int shard = GetParam();
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    std::mt19937 random(20261212u + unsigned(shard));
    Generation generation;
    int kills = 0;
    int commitsSeen = 0;
    std::uint64_t largestIndex = 0;

    for (int attempt = 0; kills < killsPerShard && attempt < 2 * killsPerShard; ++attempt) {
        if (attempt % runsPerGeneration == 0) {
            generation = Generation{root.filePath(QString("generation%1").arg(attempt)), {}, {}};
            ASSERT_TRUE(QDir().mkpath(generation.dir));
            Index::initialize(QDir(generation.dir).filePath("keys"));
            ValuesFile::initialize(QDir(generation.dir).filePath("values.0"));
            Index index(QDir(generation.dir).filePath("keys"));
            ValuesFile values(QDir(generation.dir).filePath("values.0"));
            const std::uint64_t seedRun = 1000000 + std::uint64_t(shard) * 1000 + std::uint64_t(attempt);
            std::uint64_t batch = 0;
            for (; index.keyCount() < seedKeys; ++batch)
                writeBatch(index, values, seedRun, batch);
            ASSERT_TRUE(values.flush());
            ASSERT_TRUE(index.flush());
            generation.committed[seedRun] = batch - 1;
        }
        const std::uint64_t run = std::uint64_t(shard) * 1000 + std::uint64_t(attempt);
        TestSupport::ChildProcess child({}, {"dara-files", generation.dir, QString::number(run)});
        child.setProgram(CRASH_WRITER_BINARY);
        child.start();
        // The kill point: a random time after the writer has started a random
        // batch, so that it lands anywhere in appends, inserts, commits and
        // doublings however fast the machine is.
        const QByteArray startedBatch = "batch " + QByteArray::number(uint(random() % 10)) + "\n";
        // Generous: on busy cores with a busy disk, the commits' syncs before
        // batch 9 have taken over 20 seconds.
        ASSERT_TRUE(child.waitForErr(startedBatch, 120000)) << child.currentErr().constData();
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 30000));
        child.kill(SIGKILL);
        const TestSupport::ChildResult result = child.wait();
        ASSERT_FALSE(result.exited && result.exitCode != 0) << result.err.constData();
        if (result.signaled && result.signal == SIGKILL)
            ++kills;

        for (const QByteArray& line : result.out.split('\n')) {
            const QList<QByteArray> fields = line.split(' ');
            if (fields.size() != 2)
                continue;
            generation.committed[fields[0].toULongLong()] = fields[1].toULongLong();
            ++commitsSeen;
        }
        largestIndex =
            std::max<std::uint64_t>(largestIndex, QFileInfo(QDir(generation.dir).filePath("keys")).size());
        generation.verify();
        if (::testing::Test::HasFailure())
            FAIL() << "after kill " << kills << " (run " << run << ")";
    }
    EXPECT_EQ(kills, killsPerShard);
    EXPECT_GT(commitsSeen, 0);
    // The writers doubled the index.
    EXPECT_GT(largestIndex, 135168u);
}

INSTANTIATE_TEST_SUITE_P(Shards, DaraCrashSafety, ::testing::Range(0, 8));

} // namespace

} // namespace CrashSafetyTestLocal
