// Kills a process at random points while it puts, reads, commits and cleans
// through a Dara store, then loads the store again: every value whose put
// and commit succeeded must read back, and every key the store lists must
// read back whole.

#include "DaraStoreWorkload.h"
#include "Support/ChildProcess.h"
#include "StoreTestSupport.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <atomic>
#include <chrono>
#include <csignal>
#include <map>
#include <random>
#include <thread>

#include <unistd.h>

namespace StoreCrashTestLocal {

namespace {

using DaraStoreWorkload::batchKey;
using DaraStoreWorkload::isJunk;
using DaraStoreWorkload::keysPerBatch;
using DaraStoreWorkload::valueFor;

using namespace DaraTest;
using Dara::Store;

// Loads the store as a restart would: a first load may only repair an
// interrupted swap.
std::unique_ptr<Store> restart(const QString& dir)
{
    try {
        return std::make_unique<Store>(dir);
    } catch (const RuntimeException& e) {
        EXPECT_EQ(e.message(), "Dara::Store: missing current dir");
    }
    return std::make_unique<Store>(dir);
}

// 30 kill points, in six shards of 5. Each kill point is a start of the crash
// writer (tests/Tools/CrashWriter), which puts batches of keys and commits
// after every second one, reporting each commit once it succeeded on stdout
// ("<run> <last committed batch>") and the start of each batch on stderr
// ("batch <n>"); meanwhile one of its threads reads and another cleans,
// keeping every key but junk, and it reports "junk cleaned" on stderr once a
// clean has dropped the committed junk key of batch 0.
class DaraStoreCrashSafety : public ::testing::TestWithParam<int> {};

TEST_P(DaraStoreCrashSafety, CommittedValuesSurviveSigkillDuringPutsReadsAndCleans)
{
    constexpr int killsPerShard = 5;
    constexpr int runsPerStore = 3;
    const int shard = GetParam();
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    std::mt19937 random(20261213u + unsigned(shard));
    QString dir;
    std::uint64_t firstRun = 0;
    std::map<std::uint64_t, std::uint64_t> committed;
    int kills = 0;
    int commitsSeen = 0;
    int junkCleaned = 0;

    for (int attempt = 0; kills < killsPerShard && attempt < 2 * killsPerShard; ++attempt) {
        const std::uint64_t run = std::uint64_t(shard) * 1000 + std::uint64_t(attempt);
        if (attempt % runsPerStore == 0) {
            dir = root.filePath(QString("store%1").arg(attempt));
            Store::initialize(dir);
            firstRun = run;
            committed.clear();
        }
        TestSupport::ChildProcess child({}, {"dara-store", dir, QString::number(firstRun), QString::number(run)});
        child.setProgram(CRASH_WRITER_BINARY);
        child.start();
        // Every other kill waits until a clean has dropped committed junk, so
        // that kills also land in later cleans however slow the machine is.
        const QByteArray awaited = attempt % 2 == 1 ? QByteArray("junk cleaned\n")
                                                    : "batch " + QByteArray::number(uint(1 + random() % 8)) + "\n";
        ASSERT_TRUE(child.waitForErr(awaited, 30000)) << child.currentErr().constData();
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
        child.kill(SIGKILL);
        const TestSupport::ChildResult result = child.wait();
        ASSERT_FALSE(result.exited) << "exit " << result.exitCode << ": " << result.err.constData();
        if (result.signaled && result.signal == SIGKILL)
            ++kills;
        for (const QByteArray& line : result.out.split('\n')) {
            const QList<QByteArray> fields = line.split(' ');
            if (fields.size() != 2)
                continue;
            committed[fields[0].toULongLong()] = fields[1].toULongLong();
            ++commitsSeen;
        }

        std::unique_ptr<Store> store = restart(dir);
        ASSERT_TRUE(store);
        for (const auto& [committedRun, lastBatch] : committed)
            for (std::uint64_t batch = 0; batch <= lastBatch; ++batch)
                for (int i = 0; i < keysPerBatch; ++i) {
                    const QByteArray key = batchKey(committedRun, batch, i);
                    const QByteArray got = resultOf(store->get(key));
                    // Junk may have been cleaned away; kept keys never.
                    if (isJunk(i) && got.isEmpty()) {
                        ++junkCleaned;
                        continue;
                    }
                    ASSERT_EQ(got, valueFor(key)) << "run " << committedRun << " batch " << batch << " key " << i;
                }
        for (const QByteArray& key : resultOf(store->keys()))
            ASSERT_EQ(resultOf(store->get(key)), valueFor(key));
    }
    EXPECT_EQ(kills, killsPerShard);
    EXPECT_GT(commitsSeen, 0);
    // The cleans really ran.
    EXPECT_GT(junkCleaned, 0);
}

INSTANTIATE_TEST_SUITE_P(Shards, DaraStoreCrashSafety, ::testing::Range(0, 6));

} // namespace

} // namespace StoreCrashTestLocal
