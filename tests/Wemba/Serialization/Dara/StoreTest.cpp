// The running store: queued puts, the worker, reads, commit and reload.

#include "StoreTestSupport.h"

#include "Support/LogCapture.h"

#include <QFileInfo>

#include <atomic>
#include <chrono>
#include <thread>

namespace StoreTestLocal {

namespace {

using namespace DaraTest;
using Dara::Store;
using Dara::ValuesFile;

// Failure text of a future whose promise was dropped without a result: a queued put that a later
// put replaced, or one still queued when the store is deleted.
const QString abandoned = QStringLiteral("The promise was destroyed before it finished.");
// Failure text of a put that brings different bytes for a key the index already holds.
const QString keyPresent = QStringLiteral("Could not insert new Index::Entry into Index::Page: Key already present");

using DaraStoreTest = StoreFixture;

// The store is closed and opened again before the checks, so the values read back come from the
// files and not from the queue.
TEST_F(DaraStoreTest, ValuesSurviveCommitAndReload)
{
    // The sizes step over the edge of a record page: with the 40-byte record header, 4096 - 40 =
    // 4056 bytes fill one page exactly, and 4057 bytes need a second one.
    const std::vector<int> sizes = {1, 100, 4096 - 40, 4096 - 39, 4096, 100 * 1024, 600 * 1024};
    std::vector<QFuture<void>> puts;
    for (int i = 0; i < int(sizes.size()); ++i)
        puts.push_back(_store->put(key(i), value(i, sizes[i]), true));
    for (auto& put : puts)
        EXPECT_EQ(failureOf(put), QString());
    EXPECT_EQ(failureOf(_store->commit()), QString());
    reload();

    EXPECT_EQ(resultOf(_store->keyCount()), (long long)sizes.size());
    std::uint64_t records = 0;
    for (int i = 0; i < int(sizes.size()); ++i) {
        EXPECT_EQ(resultOf(_store->get(key(i))), value(i, sizes[i])) << "size " << sizes[i];
        EXPECT_TRUE(resultOf(_store->has(key(i))));
        records += ValuesFile::recordSize(std::uint64_t(sizes[i]));
    }
    // The 8192 bytes are the header pages of the two values files. The seven records take 1 + 1 +
    // 1 + 2 + 2 + 26 + 151 = 184 pages, which makes 186 pages or 761856 bytes in all.
    EXPECT_EQ(rawStorageUsed(), 8192 + records);
    EXPECT_FALSE(resultOf(_store->has(key(99))));
    // An absent key reads as an empty value and not as a failure. That is unambiguous because
    // empty values are refused by put.
    EXPECT_EQ(resultOf(_store->get(key(99))), QByteArray());

    // Listings are ascending and page by the last key.
    List<QByteArray> all = resultOf(_store->keys());
    ASSERT_EQ(all.size(), int(sizes.size()));
    EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
    EXPECT_EQ(resultOf(_store->nextKeys(QByteArray(), 3)), all.mid(0, 3));
    // The start key is left out of the result, so passing the last key of one page gives the next
    // page without a duplicate. An empty start key, as above, begins at the first key.
    EXPECT_EQ(resultOf(_store->nextKeys(all[2], 100)), all.mid(3));
    EXPECT_EQ(resultOf(_store->nextKeys(all.last(), 100)), List<QByteArray>());
}

// Reads by key look into the queue as well as the index, while the count and the listings know
// only what the worker has written.
TEST_F(DaraStoreTest, QueuedValuesAreReadAtOnceAndListedOnceWritten)
{
    // The held clean keeps the worker from writing, so the put is sure to be in the queue during
    // the checks that follow.
    HeldWriter held(*_store, {});
    QFuture<void> put = _store->put(key(1), value(1, 300), true);
    EXPECT_FALSE(put.isFinished());
    EXPECT_TRUE(resultOf(_store->has(key(1))));
    EXPECT_EQ(resultOf(_store->get(key(1))), value(1, 300));
    EXPECT_EQ(resultOf(_store->keyCount()), 0);
    EXPECT_EQ(resultOf(_store->keys()), List<QByteArray>());
    EXPECT_EQ(resultOf(_store->nextKeys(QByteArray(), 10)), List<QByteArray>());
    // commit does not wait for the queue.
    EXPECT_EQ(failureOf(_store->commit()), QString());
    EXPECT_FALSE(put.isFinished());

    EXPECT_EQ(held.release(), QString());
    EXPECT_EQ(failureOf(put), QString());
    EXPECT_EQ(resultOf(_store->keyCount()), 1);
    EXPECT_EQ(resultOf(_store->keys()), List<QByteArray>({key(1)}));
    EXPECT_EQ(resultOf(_store->get(key(1))), value(1, 300));
}

// Each of these puts is settled when it is called, without the worker: the writer is held, so a
// put that went through the queue could not be finished yet.
TEST_F(DaraStoreTest, PutsThatChangeNothingFinishAtOnce)
{
    write(key(1), value(1, 50));
    const std::uint64_t used = rawStorageUsed();
    // The clean drops what its iterator does not list, so key(1) must be kept for the cases that
    // need a stored key.
    HeldWriter held(*_store, {key(1)});
    QFuture<void> queued = _store->put(key(2), value(2, 70), true);
    ASSERT_FALSE(queued.isFinished());

    struct Case {
        const char* name;
        QByteArray key;
        QByteArray value;
        bool overwrite;
    };
    // With overwrite false the presence of the key decides, so the differing 10-byte value is
    // dropped without an error. With overwrite true the bytes are compared, and equal ones need no
    // write.
    const std::vector<Case> cases = {
        {"stored key, overwrite false", key(1), value(9, 10), false},
        {"queued key, overwrite false", key(2), value(9, 10), false},
        {"the stored bytes again", key(1), value(1, 50), true},
        {"empty value for an absent key", key(3), QByteArray(), true},
    };
    for (const Case& c : cases) {
        QFuture<void> put = _store->put(c.key, c.value, c.overwrite);
        EXPECT_TRUE(put.isFinished()) << c.name;
        EXPECT_EQ(failureOf(put), QString()) << c.name;
    }
    // The queued bytes again give the queued entry's own future.
    EXPECT_TRUE(_store->put(key(2), value(2, 70), true) == queued);

    EXPECT_EQ(held.release(), QString());
    EXPECT_EQ(failureOf(queued), QString());
    EXPECT_EQ(resultOf(_store->get(key(1))), value(1, 50));
    EXPECT_EQ(resultOf(_store->get(key(2))), value(2, 70));
    EXPECT_EQ(resultOf(_store->get(key(3))), QByteArray());
    EXPECT_FALSE(resultOf(_store->has(key(3))));
    // Only key(2) added a record: 70 + 40 = 110 bytes, padded to one page. The four puts above
    // left nothing in the files.
    EXPECT_EQ(rawStorageUsed(), used + 4096);
}

// Overwrite does not replace a value once it is written: the put fails at the index. Both an equal
// length and a different length are tried, so a comparison of sizes alone would not pass.
TEST_F(DaraStoreTest, NewBytesForAWrittenKeyFailAndTheFirstValueStays)
{
    write(key(1), value(1, 50));
    EXPECT_EQ(failureOf(_store->put(key(1), value(2, 50), true)), keyPresent);
    EXPECT_EQ(failureOf(_store->put(key(1), value(2, 80), true)), keyPresent);
    EXPECT_EQ(resultOf(_store->get(key(1))), value(1, 50));
    EXPECT_EQ(resultOf(_store->keyCount()), 1);
}

TEST_F(DaraStoreTest, ASecondQuickPutReplacesTheFirst)
{
    // Without the held writer the worker might write the first value before the second put
    // arrives, and the second would then fail with the key present.
    HeldWriter held(*_store, {});
    QFuture<void> first = _store->put(key(1), value(1, 40), true);
    QFuture<void> second = _store->put(key(1), value(2, 40), true);
    EXPECT_EQ(failureOf(first), abandoned);
    EXPECT_EQ(resultOf(_store->get(key(1))), value(2, 40));
    EXPECT_EQ(held.release(), QString());
    EXPECT_EQ(failureOf(second), QString());
    EXPECT_EQ(resultOf(_store->get(key(1))), value(2, 40));
    // Two header pages and one record page: the replaced value was taken out of the queue before
    // it used space.
    EXPECT_EQ(rawStorageUsed(), 8192u + 4096u);
}

// A refused value must not spoil the batch around it. The two empty puts are settled while the
// writer is held, and the puts queued before and after them are still written.
TEST_F(DaraStoreTest, AnEmptyValueForAStoredOrQueuedKeyFailsThatPutAlone)
{
    const QString empty = QStringLiteral("Dara::Store: Could not put empty value.");
    write(key(1), value(1, 50));
    HeldWriter held(*_store, {key(1)});
    QFuture<void> queued = _store->put(key(2), value(2, 60), true);

    QFuture<void> emptyStored = _store->put(key(1), QByteArray(), true);
    QFuture<void> emptyQueued = _store->put(key(2), QByteArray(), true);
    QFuture<void> other = _store->put(key(3), value(3, 70), true);
    EXPECT_TRUE(emptyStored.isFinished());
    EXPECT_TRUE(emptyQueued.isFinished());
    EXPECT_EQ(failureOf(emptyStored), empty);
    EXPECT_EQ(failureOf(emptyQueued), empty);
    // The queued entry stays queued and is written with its neighbours.
    EXPECT_EQ(resultOf(_store->get(key(2))), value(2, 60));

    EXPECT_EQ(held.release(), QString());
    EXPECT_EQ(failureOf(queued), QString());
    EXPECT_EQ(failureOf(other), QString());
    EXPECT_EQ(resultOf(_store->get(key(1))), value(1, 50));
    EXPECT_EQ(resultOf(_store->get(key(2))), value(2, 60));
    EXPECT_EQ(resultOf(_store->get(key(3))), value(3, 70));
}

// A key of the wrong size is reported in two ways: has returns a failed future, while get and put
// throw from the call itself. The all-zero key has the right size, so put refuses it through the
// future.
TEST_F(DaraStoreTest, KeysOfTheWrongSizeAreRefused)
{
    const QString wrongSize = QStringLiteral("Dara::Key must be 32 bytes in size.");
    for (const QByteArray& bad : {QByteArray(), QByteArray(31, 'a'), QByteArray(33, 'a')}) {
        EXPECT_EQ(failureOf(_store->has(bad)), wrongSize);
        EXPECT_EQ(thrownMessage([&] { _store->get(bad); }), wrongSize);
        EXPECT_EQ(thrownMessage([&] { _store->put(bad, "v", true); }), wrongSize);
    }
    EXPECT_EQ(failureOf(_store->put(QByteArray(32, '\0'), "v", true)),
              "Dara::Store: Could not put the all-zero key.");
    EXPECT_EQ(resultOf(_store->keyCount()), 0);
}

// The store still loads with a damaged record, since the damage is found when the record is read
// and checked against its index entry.
TEST_F(DaraStoreTest, DamagedRecordsFailTheirRead)
{
    write(key(1), value(1, 100));
    ASSERT_EQ(failureOf(_store->commit()), QString());
    _store.reset();

    struct Case {
        int offset;
        QByteArray bytes;
        QString message;
    };
    // Offsets count from the start of the record: 4 bytes of magic, 32 of key, then the size with
    // its highest byte first. Offset 39 is the lowest size byte, so 100 becomes 99.
    const std::vector<Case> cases = {
        {0, "4321", "Dara::Store corrupted: Could not get value: Magic header corrupt"},
        {4, key(2).left(32), "Dara::Store corrupted: Could not get value: on-disk key does not match"},
        {39, QByteArray(1, char(99)), "Dara::Store corrupted: Could not get value: encoded size does not match"},
    };
    // Each case damages a new copy of these bytes, so the damage of one case does not carry over
    // into the next.
    const QByteArray original = readFile(current("values.0"));
    for (const Case& c : cases) {
        QFile file(current("values.0"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        QByteArray damaged = original;
        // The first record begins at 4096, right after the header page of the file.
        damaged.replace(4096 + c.offset, c.bytes.size(), c.bytes);
        ASSERT_EQ(file.write(damaged), damaged.size());
        file.close();
        load();
        EXPECT_EQ(failureOf(_store->get(key(1))), c.message);
        // The store must be closed before the next case truncates and rewrites its file.
        _store.reset();
    }
}

TEST_F(DaraStoreTest, BatchesGoToTheSmallerValuesFileOnce128MiBAhead)
{
    struct Case {
        qint64 size0;
        const char* receiver;
    };
    for (const Case& c : {Case{200ll << 20, "values.1"}, Case{100ll << 20, "values.0"}}) {
        // The files are resized while the store is closed, so that the next load starts from the
        // new sizes.
        _store.reset();
        // Sparse: the size counts, not the blocks.
        ASSERT_TRUE(QFile::resize(current("values.0"), c.size0));
        ASSERT_TRUE(QFile::resize(current("values.1"), 4096));
        load();
        // The key is 200 in the first round and 100 in the second. The index outlives the round,
        // so using one key twice would make the second put finish without writing a record.
        write(key(int(c.size0 >> 20)), value(1, 5000));
        const qint64 size0 = QFileInfo(current("values.0")).size();
        const qint64 size1 = QFileInfo(current("values.1")).size();
        if (QString(c.receiver) == "values.1") {
            EXPECT_EQ(size0, c.size0);
            EXPECT_EQ(size1, 4096 + 8192);
        } else {
            // The 5000 bytes and their 40-byte header take two pages. At 100 MiB the lead is below
            // 128 MiB, so the batch still goes to the larger file.
            EXPECT_EQ(size0, c.size0 + 8192);
            EXPECT_EQ(size1, 4096);
        }
        EXPECT_EQ(resultOf(_store->get(key(int(c.size0 >> 20)))), value(1, 5000));
    }
}

TEST_F(DaraStoreTest, AnIdleWorkerEndsAndTheNextPutStartsAnother)
{
    // The short limit lets the worker end within the test. No worker runs before the first put,
    // which is checked next.
    _store->setWorkerIdleLimit(std::chrono::milliseconds(20));
    EXPECT_FALSE(_store->isWorkerRunning());
    write(key(1), value(1, 10));
    // The end of the worker is polled with a deadline, so a worker that stays alive fails the
    // check below and does not hang the test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (_store->isWorkerRunning() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(_store->isWorkerRunning());
    write(key(2), value(2, 10));
    EXPECT_EQ(resultOf(_store->keyCount()), 2);
}

TEST_F(DaraStoreTest, AFullQueueMakesPutWaitForTheWorker)
{
    HeldWriter held(*_store, {});
    // Four values of 1 MiB bring the queue to its limit. The fifth put has only 10 bytes and must
    // wait all the same.
    const int mib = 1024 * 1024;
    std::vector<QFuture<void>> puts;
    for (int i = 0; i < 4; ++i)
        puts.push_back(_store->put(key(i), value(i, mib), true));
    // 4 MiB are queued: the next put waits until the worker takes some.
    std::atomic<bool> returned{false};
    QFuture<void> blocked;
    std::thread putter([&] {
        blocked = _store->put(key(4), value(4, 10), true);
        returned = true;
    });
    // The pause gives the put time to return if it does not block. The flag is atomic because both
    // threads use it at once.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(returned.load());
    EXPECT_EQ(held.release(), QString());
    // The future is written by the other thread, so it may be read only after this join.
    putter.join();
    EXPECT_TRUE(returned.load());
    puts.push_back(blocked);
    for (auto& put : puts)
        EXPECT_EQ(failureOf(put), QString());
    EXPECT_EQ(resultOf(_store->keyCount()), 5);
    EXPECT_EQ(resultOf(_store->get(key(3))), value(3, mib));
}

TEST_F(DaraStoreTest, DeletingTheStoreFailsQueuedPutsAndEndsARunningClean)
{
    write(key(1), value(1, 10));
    HeldWriter held(*_store, {key(1)});
    QFuture<void> queued = _store->put(key(2), value(2, 10), true);
    // The destructor waits for the clean, which goes on once let go.
    std::thread letGo([&] {
        // The pause lets the destructor begin first, so that the clean finds the store shutting
        // down when it goes on.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        held.letGo();
    });
    // This blocks until the clean has ended, so letting go has to come from the other thread; from
    // this one it would never be reached.
    _store.reset();
    letGo.join();
    EXPECT_EQ(held.release(), "Dara::Store is shutting down");
    EXPECT_EQ(failureOf(queued), abandoned);

    // The generation the clean was building is removed, and the current one stays in use with
    // key(1) in it.
    EXPECT_FALSE(QFileInfo::exists(QDir(path()).filePath("next")));
    load();
    EXPECT_EQ(resultOf(_store->get(key(1))), value(1, 10));
    EXPECT_FALSE(resultOf(_store->has(key(2))));
}

// A commit lets the batch being written finish and holds the next one back
// while it flushes; a writer without idle time must still write every value
// queued behind the commit.
TEST_F(DaraStoreTest, ACommitAmidQueuedBatchesStrandsNoValue)
{
    // With no idle time the worker may end as soon as it has nothing to write, which is when a
    // batch held back by the commit could be forgotten.
    _store->setWorkerIdleLimit(std::chrono::milliseconds(0));
    constexpr int count = 6;
    constexpr int size = 600 * 1024; // one batch each
    // The values are made beforehand, so the puts follow each other closely. Together they are
    // 3600 KiB, below the 4 MiB at which put would wait.
    std::vector<QByteArray> values;
    for (int n = 0; n < count; ++n)
        values.push_back(value(n, size));
    std::vector<QFuture<void>> puts;
    for (int n = 0; n < count; ++n)
        puts.push_back(_store->put(key(n), values[n], true));
    ASSERT_EQ(failureOf(_store->commit()), QString());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (auto& put : puts) {
        while (!put.isFinished() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_TRUE(put.isFinished()) << "a queued put was never written";
        EXPECT_EQ(failureOf(put), QString());
    }
    // The first commit did not wait for the queue, so a second one is needed to cover the batches
    // written after it.
    ASSERT_EQ(failureOf(_store->commit()), QString());
    reload();
    EXPECT_EQ(resultOf(_store->keyCount()), count);
    for (int n = 0; n < count; ++n)
        EXPECT_EQ(resultOf(_store->get(key(n))), values[n]) << n;
}

TEST_F(DaraStoreTest, ConcurrentPutsAndGetsReadBackWhole)
{
    // Each writer has its own range of keys, so no put meets a key written by another thread.
    // Sizes run from 1 to 20000 bytes and follow from n: n = 21 gives 1 + 20937 % 20000 = 938.
    constexpr int writers = 3;
    constexpr int perWriter = 150;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&, w] {
            std::vector<QFuture<void>> puts;
            for (int i = 0; i < perWriter; ++i) {
                const int n = w * perWriter + i;
                puts.push_back(_store->put(key(n), value(n, 1 + (n * 997) % 20000), true));
            }
            for (auto& put : puts) {
                const QString failure = failureOf(put);
                if (!failure.isEmpty()) {
                    ADD_FAILURE() << failure.toStdString();
                    ++failures;
                }
            }
        });
    }
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done.load()) {
            for (int n = 0; n < writers * perWriter; n += 7) {
                const QByteArray got = resultOf(_store->get(key(n)));
                // An empty result means that the key has not been put yet. Anything else must be
                // the whole value, which the reader makes again from n.
                if (!got.isEmpty() && got != value(n, 1 + (n * 997) % 20000))
                    ++failures;
            }
            _store->commit().waitForFinished();
            _store->rawStorageUsed().waitForFinished();
        }
    });
    for (auto& thread : threads)
        thread.join();
    // The flag is set after the writers have ended, so the reader goes on with its gets and
    // commits for as long as they write.
    done = true;
    reader.join();
    EXPECT_EQ(failures.load(), 0);
    ASSERT_EQ(failureOf(_store->commit()), QString());
    reload();
    EXPECT_EQ(resultOf(_store->keyCount()), writers * perWriter);
    for (int n = 0; n < writers * perWriter; ++n)
        ASSERT_EQ(resultOf(_store->get(key(n))), value(n, 1 + (n * 997) % 20000)) << n;
}

} // namespace

} // namespace StoreTestLocal
