// Kills a writer process at random points while it puts, overwrites, removes,
// commits and compacts through a Forest file, then opens the file again:
// every value committed before the kill must read back, and the file must
// hold exactly the writes of some point between the last commit the writer
// reported and the commit it was making.

#include "ForestCrashWorkload.h"
#include "ForestFirstLayout.h"
#include "Support/ChildProcess.h"

#include "Wemba/Logging/Exception.h"
#include "Wemba/Serialization/Forest/ForestDb.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <chrono>
#include <csignal>
#include <cstring>
#include <iterator>
#include <map>
#include <random>
#include <thread>

#include <unistd.h>

namespace ForestCrashSafetyTestLocal {

namespace {

using ForestCrashWorkload::apply;
using ForestCrashWorkload::keysPerRun;
using ForestCrashWorkload::maxSteps;
using ForestCrashWorkload::Model;
using ForestCrashWorkload::Op;
using ForestCrashWorkload::opAt;
using ForestCrashWorkload::runKey;
using ForestCrashWorkload::stepsPerMarker;

// What a file holds of one run's keys.
Model runContent(const ForestDb& db, std::uint64_t run)
{
    Model content;
    for (int i = 0; i < keysPerRun; ++i) {
        const QByteArray key = runKey(run, i);
        const QByteArray value = db.get(key);
        if (!value.isEmpty())
            content[key] = value;
    }
    return content;
}

// The run's model after each step from lastCommitted (-1: before the first)
// to its next commit: the states the file may hold after a kill.
std::vector<Model> possibleStates(std::uint64_t run, std::int64_t lastCommitted)
{
    Model model;
    std::vector<Model> states;
    if (lastCommitted < 0)
        states.push_back(model);
    for (std::uint64_t step = 0; step < maxSteps; ++step) {
        const Op op = opAt(run, step, model);
        apply(op, model);
        if (std::int64_t(step) < lastCommitted)
            continue;
        states.push_back(model);
        if (std::int64_t(step) > lastCommitted && op.kind != Op::Put && op.kind != Op::Remove)
            break;
    }
    return states;
}

// 200 kill points in all, in eight shards of 25. Each kill point is a start
// of the crash writer (tests/Tools/CrashWriter), which runs the steps of one
// run on the file until it is killed: each commit that succeeded is reported
// on stdout with its step, every 64th step on stderr ("step <n>"), and so is
// each compaction that rewrote the file ("compacted").
class ForestCrashSafety : public ::testing::TestWithParam<int> {};

TEST_P(ForestCrashSafety, CommittedValuesSurviveSigkillAtRandomPoints)
{
    constexpr int killsPerShard = 25;
    constexpr int runsPerFile = 5;
    const int shard = GetParam();
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    std::mt19937 random(20261214u + unsigned(shard));
    QString path;
    // The content of the earlier runs of the file, as found after their kills.
    std::map<std::uint64_t, Model> earlierRuns;
    int kills = 0;
    int commitsSeen = 0;
    int compactionsSeen = 0;
    int uncommittedStatesSeen = 0;

    for (int attempt = 0; kills < killsPerShard && attempt < 2 * killsPerShard; ++attempt) {
        if (attempt % runsPerFile == 0) {
            path = root.filePath(QString("file%1/forest").arg(attempt));
            earlierRuns.clear();
        }
        const std::uint64_t run = std::uint64_t(shard) * 1000 + std::uint64_t(attempt);
        TestSupport::ChildProcess child({}, {"forest", path, QString::number(run)});
        child.setProgram(CRASH_WRITER_BINARY);
        child.start();
        // The kill point: a random time after the writer has reached a random
        // step, so that it lands anywhere in puts, removals, commits and
        // compactions however fast the machine is.
        const QByteArray marker = "step " + QByteArray::number(qulonglong(stepsPerMarker * (random() % 6))) + "\n";
        // Generous: on busy cores with a busy disk, the commits' syncs may
        // take many seconds.
        ASSERT_TRUE(child.waitForErr(marker, 120000)) << child.currentErr().constData();
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
        child.kill(SIGKILL);
        const TestSupport::ChildResult result = child.wait();
        ASSERT_FALSE(result.exited) << "exit " << result.exitCode << ": " << result.err.constData();
        if (result.signaled && result.signal == SIGKILL)
            ++kills;
        compactionsSeen += result.err.count("compacted\n");

        std::int64_t lastCommitted = -1;
        for (const QByteArray& line : result.out.split('\n')) {
            if (line.isEmpty())
                continue;
            lastCommitted = line.toLongLong();
            ++commitsSeen;
        }

        ForestDb db(path);
        ASSERT_TRUE(db.isValid());
        for (const auto& [earlierRun, content] : earlierRuns)
            ASSERT_TRUE(runContent(db, earlierRun) == content) << "earlier run " << earlierRun << " changed";
        const Model content = runContent(db, run);
        const std::vector<Model> states = possibleStates(run, lastCommitted);
        int matched = -1;
        for (std::size_t i = 0; i < states.size() && matched < 0; ++i)
            if (states[i] == content)
                matched = int(i);
        ASSERT_GE(matched, 0) << "run " << run << ": after the commit of step " << lastCommitted << " the file holds "
                              << content.size() << " keys of the run, in no state the writes passed through";
        if (matched > 0)
            ++uncommittedStatesSeen;
        std::size_t expectedKeys = content.size();
        for (const auto& entry : earlierRuns)
            expectedKeys += entry.second.size();
        EXPECT_EQ(std::size_t(db.keyCount()), expectedKeys);
        earlierRuns[run] = content;
    }
    EXPECT_EQ(kills, killsPerShard);
    EXPECT_GT(commitsSeen, 0);
    // The writers compacted while they were killed.
    EXPECT_GT(compactionsSeen, 0);
    RecordProperty("statesBeyondTheLastReportedCommit", uncommittedStatesSeen);
}

INSTANTIATE_TEST_SUITE_P(Shards, ForestCrashSafety, ::testing::Range(0, 8));

// The move of a first-layout file, killed at random points: a writer opens
// the file (tests/Tools/CrashWriter, "forest-migrate"), which moves it in
// batches of about 300 kB, and is killed after a random batch and delay; the
// next writer goes on with the same file. After each kill a copy of the file
// and its journal opens with every entry, in key order.
TEST(ForestMigrationKill, MoveKilledAtRandomPointsLosesNothingAndEndsAtALaterOpen)
{
    constexpr int kills = 24;
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    std::mt19937 random(20261215u);
    const ForestFirstLayout::Entries entries = ForestFirstLayout::entries(120, 9);
    List<QByteArray> keys;
    for (const auto& entry : entries)
        keys.append(entry.first);
    QString path;
    bool moved = true;
    int killed = 0;
    int killedMidMove = 0;
    int files = 0;
    for (int attempt = 0; killed < kills && attempt < 4 * kills; ++attempt) {
        if (moved) {
            path = root.filePath(QString("file%1/forest").arg(files++));
            ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
            ASSERT_EQ(ForestFirstLayout::write(path, entries), QString());
        }
        TestSupport::ChildProcess child({}, {"forest-migrate", path, "300000"});
        child.setProgram(CRASH_WRITER_BINARY);
        child.start();
        const QByteArray marker = "batch " + QByteArray::number(int(random() % 4)) + "\n";
        child.waitForErr(marker, 120000);
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 30000));
        child.kill(SIGKILL);
        const TestSupport::ChildResult result = child.wait();
        ASSERT_FALSE(result.exited && result.exitCode != 0) << result.err.constData();
        moved = result.out.contains("moved");
        if (result.signaled && result.signal == SIGKILL && !moved)
            ++killed;

        // The killed state, as the next open finds it: in a copy, so that
        // the next writer takes up the file as the kill left it.
        const QString copy = root.filePath(QString("check%1/forest").arg(attempt));
        ASSERT_TRUE(QDir().mkpath(QFileInfo(copy).absolutePath()));
        ASSERT_TRUE(QFile::copy(path, copy));
        if (QFileInfo::exists(path + "-journal"))
            ASSERT_TRUE(QFile::copy(path + "-journal", copy + "-journal"));
        const ForestFirstLayout::Look look = ForestFirstLayout::look(copy);
        ASSERT_TRUE(look.error.isEmpty()) << look.error.toStdString();
        if (look.tables.contains("kv_old")) {
            ++killedMidMove;
            ASSERT_EQ(look.rows.at("keys") + look.rows.at("kv_old"), int64_t(entries.size()));
        }
        ForestDb db(copy);
        ASSERT_EQ(db.keys(), keys) << "after attempt " << attempt;
        for (const auto& [key, value] : entries)
            ASSERT_TRUE(db.get(key) == value) << "after attempt " << attempt;
        EXPECT_EQ(ForestFirstLayout::look(copy).tables, QStringList({"bodies", "keys"}));
    }
    EXPECT_EQ(killed, kills);
    // Most kills fall between or inside the batches, not before the first.
    EXPECT_GT(killedMidMove, kills / 3);
    RecordProperty("killedInTheMiddleOfTheMove", killedMidMove);
}

} // namespace

} // namespace ForestCrashSafetyTestLocal
