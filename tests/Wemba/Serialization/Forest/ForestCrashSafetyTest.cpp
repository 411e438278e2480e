// Kills a writer process at random points while it puts, overwrites, removes,
// commits and compacts through a Forest file, then opens the file again:
// every value committed before the kill must read back, and the file must
// hold exactly the writes of some point between the last commit the writer
// reported and the commit it was making.

#include "../Dara/CrashTestSupport.h"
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

using DaraCrashTest::splitmix;
using DaraCrashTest::writeLine;

using Model = std::map<QByteArray, QByteArray>;

// Each run writes its own 48 keys, so that the runs of a file do not mix.
constexpr int keysPerRun = 48;
constexpr std::uint64_t stepsPerMarker = 64;
constexpr std::uint64_t maxSteps = 1000000;

QByteArray runKey(std::uint64_t run, int index)
{
    std::uint64_t state = run * 0x100000001b3ull + std::uint64_t(index) * 0x9e3779b1ull + 7;
    QByteArray bytes(32, '\0');
    for (int word = 0; word < 4; ++word) {
        const std::uint64_t value = splitmix(state);
        std::memcpy(bytes.data() + 8 * word, &value, 8);
    }
    return bytes;
}

// The value written at a step: 1 byte to about two pages.
QByteArray valueAt(std::uint64_t run, std::uint64_t step)
{
    std::uint64_t state = run * 0x632be59bd9b4e019ull + step * 0x85ebca6bull + 3;
    const int length = int(1 + splitmix(state) % 9000);
    QByteArray value(length, '\0');
    for (int i = 0; i < length; i += 8) {
        const std::uint64_t word = splitmix(state);
        std::memcpy(value.data() + i, &word, std::size_t(std::min(8, length - i)));
    }
    return value;
}

struct Op {
    enum Kind { Put, Remove, Commit, CommitAndCompact } kind;
    QByteArray key;
    QByteArray value;
};

// The operation of a step follows from the run, the step and what the run
// has written so far (its model), so that the test can replay it.
Op opAt(std::uint64_t run, std::uint64_t step, const Model& model)
{
    std::uint64_t state = run * 0xff51afd7ed558ccdull + step * 0xc4ceb9fe1a85ec53ull + 11;
    const std::uint64_t choice = splitmix(state) % 100;
    if (choice < 9)
        return {Op::Commit, {}, {}};
    if (choice < 11)
        return {Op::CommitAndCompact, {}, {}};
    if (choice < 30 && !model.empty()) {
        auto it = model.begin();
        std::advance(it, long(splitmix(state) % model.size()));
        return {Op::Remove, it->first, {}};
    }
    // Half of the puts overwrite a key of the model, if there is one.
    if (choice < 60 && !model.empty()) {
        auto it = model.begin();
        std::advance(it, long(splitmix(state) % model.size()));
        return {Op::Put, it->first, valueAt(run, step)};
    }
    return {Op::Put, runKey(run, int(splitmix(state) % keysPerRun)), valueAt(run, step)};
}

void apply(const Op& op, Model& model)
{
    if (op.kind == Op::Put)
        model[op.key] = op.value;
    else if (op.kind == Op::Remove)
        model.erase(op.key);
}

// Runs the steps of one run on the file until it is killed. Each commit that
// succeeded is reported on stdout with its step, every 64th step on stderr
// ("step <n>"), and so is each compaction that rewrote the file
// ("compacted").
TEST_CHILD(forestCrashWriter)
{
    const QString path = args.value(0);
    const std::uint64_t run = args.value(1).toULongLong();
    try {
        ForestDb db(path);
        Model model;
        for (std::uint64_t step = 0; step < maxSteps; ++step) {
            if (step % stepsPerMarker == 0)
                writeLine(STDERR_FILENO, "step " + QByteArray::number(qulonglong(step)));
            const Op op = opAt(run, step, model);
            bool done = true;
            switch (op.kind) {
            case Op::Put:
                done = db.put(op.key, op.value, true);
                break;
            case Op::Remove:
                done = db.remove(op.key);
                break;
            case Op::Commit:
            case Op::CommitAndCompact:
                done = db.commit();
                if (done)
                    writeLine(STDOUT_FILENO, QByteArray::number(qulonglong(step)));
                if (done && op.kind == Op::CommitAndCompact) {
                    const qint64 before = QFileInfo(path).size();
                    done = db.compact();
                    // Reported when the compaction rewrote the file.
                    if (done && QFileInfo(path).size() < before)
                        writeLine(STDERR_FILENO, "compacted");
                }
                break;
            }
            if (!done) {
                writeLine(STDERR_FILENO, "failed at step " + QByteArray::number(qulonglong(step)));
                return 3;
            }
            apply(op, model);
        }
        return 0;
    } catch (const Exception& e) {
        writeLine(STDERR_FILENO, "failed: " + e.message().toUtf8());
        return 2;
    }
}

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

// 200 kill points in all, in eight shards of 25 that run side by side: each
// kill costs a start of this test binary.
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
        TestSupport::ChildProcess child("forestCrashWriter", {path, QString::number(run)});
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

} // namespace

} // namespace ForestCrashSafetyTestLocal
