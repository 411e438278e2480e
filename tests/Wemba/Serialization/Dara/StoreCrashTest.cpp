// Kills a process at random points while it puts, reads, commits and cleans
// through a Dara store, then loads the store again: every value whose put
// and commit succeeded must read back, and every key the store lists must
// read back whole.

#include "CrashTestSupport.h"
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

using DaraCrashTest::splitmix;
using DaraCrashTest::writeLine;

using namespace DaraTest;
using Dara::Store;

constexpr int keysPerBatch = 6;
constexpr std::uint64_t maxBatches = 300;

// Key i of batch `batch` of run `run`; the last key of every batch is junk
// that the cleans drop.
QByteArray batchKey(std::uint64_t run, std::uint64_t batch, int i)
{
    std::uint64_t state = run * 0x100000001b3ull + batch * 0x9e3779b1ull + std::uint64_t(i) * 0x632be5ab + 1;
    QByteArray bytes(32, '\0');
    for (int word = 0; word < 4; ++word) {
        const std::uint64_t value = splitmix(state);
        std::memcpy(bytes.data() + 8 * word, &value, 8);
    }
    return bytes;
}

bool isJunk(int i)
{
    return i == keysPerBatch - 1;
}

// The value follows from the key: 1 byte to about 3 pages.
QByteArray valueFor(const QByteArray& key)
{
    std::uint64_t state;
    std::memcpy(&state, key.constData(), 8);
    const int length = int(1 + splitmix(state) % 12000);
    QByteArray value(length, '\0');
    for (int i = 0; i < length; i += 8) {
        const std::uint64_t word = splitmix(state);
        std::memcpy(value.data() + i, &word, std::size_t(std::min(8, length - i)));
    }
    return value;
}

// The keys the cleans keep: every key but junk of the runs of a store.
List<QByteArray> keptKeys(std::uint64_t firstRun, std::uint64_t lastRun)
{
    List<QByteArray> keys;
    for (std::uint64_t run = firstRun; run <= lastRun; ++run)
        for (std::uint64_t batch = 0; batch < maxBatches; ++batch)
            for (int i = 0; i < keysPerBatch; ++i)
                if (!isJunk(i))
                    keys.append(batchKey(run, batch, i));
    return keys;
}

// Puts batches of keys and commits after every second one, reporting each
// commit once it succeeded on stdout ("<run> <last committed batch>") and
// the start of each batch on stderr ("batch <n>"). Meanwhile one thread
// reads and another cleans, keeping every key but junk.
TEST_CHILD(daraStoreCrashWriter)
{
    int argc = 1;
    char name[] = "daraStoreCrashWriter";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    const QString dir = args.value(0);
    const std::uint64_t firstRun = args.value(1).toULongLong();
    const std::uint64_t run = args.value(2).toULongLong();
    try {
        Store store(dir);
        std::atomic<bool> done{false};
        std::atomic<int> problems{0};
        std::thread reader([&] {
            std::mt19937 random{unsigned(run)};
            while (!done.load()) {
                const QByteArray key = batchKey(firstRun + random() % (run - firstRun + 1), random() % 40,
                                                int(random() % keysPerBatch));
                try {
                    const QByteArray got = store.get(key).result();
                    if (!got.isEmpty() && got != valueFor(key))
                        ++problems;
                } catch (const Exception& e) {
                    writeLine(STDERR_FILENO, "read failed: " + e.message().toUtf8());
                    ++problems;
                }
            }
        });
        // Reports "junk cleaned" once a clean has dropped the committed junk
        // key of batch 0.
        std::atomic<bool> firstCommitDone{false};
        std::thread cleaner([&] {
            const List<QByteArray> keep = keptKeys(firstRun, run);
            const QByteArray firstJunk = batchKey(run, 0, keysPerBatch - 1);
            bool reported = false;
            while (!done.load()) {
                try {
                    const bool committedBefore = firstCommitDone.load();
                    store.clean(std::make_shared<TestSupport::KeyListIterator>(keep)).waitForFinished();
                    if (committedBefore && !reported && !store.has(firstJunk).result()) {
                        writeLine(STDERR_FILENO, "junk cleaned");
                        reported = true;
                    }
                } catch (const Exception& e) {
                    writeLine(STDERR_FILENO, "clean failed: " + e.message().toUtf8());
                    ++problems;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        int status = 0;
        for (std::uint64_t batch = 0; batch < maxBatches && status == 0; ++batch) {
            writeLine(STDERR_FILENO, "batch " + QByteArray::number(qulonglong(batch)));
            std::vector<QFuture<void>> puts;
            for (int i = 0; i < keysPerBatch; ++i) {
                const QByteArray key = batchKey(run, batch, i);
                puts.push_back(store.put(key, valueFor(key), true));
            }
            for (auto& put : puts) {
                const QString failure = failureOf(put);
                if (!failure.isEmpty()) {
                    writeLine(STDERR_FILENO, "put failed: " + failure.toUtf8());
                    status = 3;
                }
            }
            if (status == 0 && batch % 2 == 1) {
                const QString failure = failureOf(store.commit());
                if (!failure.isEmpty()) {
                    writeLine(STDERR_FILENO, "commit failed: " + failure.toUtf8());
                    status = 4;
                } else {
                    writeLine(STDOUT_FILENO,
                              QByteArray::number(qulonglong(run)) + ' ' + QByteArray::number(qulonglong(batch)));
                    firstCommitDone = true;
                }
            }
            if (problems.load() != 0)
                status = 5;
        }
        done = true;
        reader.join();
        cleaner.join();
        return status;
    } catch (const Exception& e) {
        writeLine(STDERR_FILENO, "failed: " + e.message().toUtf8());
        return 2;
    }
}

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

// 30 kill points, in six shards of 5 that run side by side: each kill costs a
// start of this test binary.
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
        TestSupport::ChildProcess child("daraStoreCrashWriter",
                                        {dir, QString::number(firstRun), QString::number(run)});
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
