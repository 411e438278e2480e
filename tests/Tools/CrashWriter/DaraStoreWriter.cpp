/*
 * Drives a key-value store from three sides until the process is killed or the batch limit is
 * reached: the calling thread puts and commits batches, one thread reads random keys back, another
 * cleans the store. The threads share a stop flag, a problem counter and a flag for the first
 * commit, and the writer turns a nonzero counter into its exit status. Standard output carries
 * just the completed commits, so a line there means that the batch and those before it in the run
 * were committed.
 */
#include "CrashWriters.h"

#include "Wemba/Serialization/Dara/DaraStoreWorkload.h"

#include "Support/ChildApplication.h"
#include "Support/Thrown.h"
#include "Wemba/Logging/Exception.h"
#include "Wemba/Serialization/Dara/Store.h"
#include "Wemba/Serialization/Support/KeyListIterator.h"

#include <QCoreApplication>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include <unistd.h>

namespace CrashWriters {

// Puts batches of keys into the store in the directory and commits after
// every second one, reporting each commit once it succeeded on stdout
// ("<run> <last committed batch>") and the start of each batch on stderr
// ("batch <n>"). Meanwhile one thread reads and another cleans, keeping every
// key but junk.
int daraStore(const QStringList& args)
{
    using namespace DaraStoreWorkload;
    using DaraCrashTest::writeLine;
    using TestSupport::failureOf;
    TestSupport::ChildApplication app("crash_writer");
    const QString dir = args.value(0);
    const std::uint64_t firstRun = args.value(1).toULongLong();
    const std::uint64_t run = args.value(2).toULongLong();
    try {
        Dara::Store store(dir);
        std::atomic<bool> done{false};
        std::atomic<int> problems{0};
        std::thread reader([&] {
            std::mt19937 random{unsigned(run)};
            while (!done.load()) {
                // The run is drawn from firstRun to run inclusive: with 2 and 4 the remainder is
                // taken by 3, giving 2, 3 or 4. The key may not be written yet, or may have been
                // cleaned, so an empty result is accepted below and a wrong value is not.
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
                    // Read before the clean starts: a commit that lands while the clean is running
                    // proves nothing about what that clean had to drop, so such a round reports
                    // nothing.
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
            // Waits for every put of the batch, even after one has failed, so that no put is still
            // pending when the commit starts.
            for (auto& put : puts) {
                const QString failure = failureOf(put);
                if (!failure.isEmpty()) {
                    writeLine(STDERR_FILENO, "put failed: " + failure.toUtf8());
                    status = 3;
                }
            }
            // Odd batches commit, so batches 0 and 1 go together and are reported as batch 1, then
            // 2 and 3 as batch 3.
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
            // A problem in the reader or cleaner ends the loop and replaces a status of 3 or 4.
            if (problems.load() != 0)
                status = 5;
        }
        // Both threads use locals of this block by reference, so they are told to stop and joined
        // before the block is left here.
        done = true;
        reader.join();
        cleaner.join();
        return status;
    } catch (const Exception& e) {
        writeLine(STDERR_FILENO, "failed: " + e.message().toUtf8());
        return 2;
    }
}

} // namespace CrashWriters
