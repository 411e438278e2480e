// Clean: building "next", swapping generations, and the leftovers of
// interrupted swaps.

#include "StoreTestSupport.h"

#include "Support/LogCapture.h"

#include <QFileInfo>

#include <atomic>
#include <set>
#include <thread>

namespace StoreCleanTestLocal {

namespace {

using namespace DaraTest;
using Dara::Store;
using Dara::ValuesFile;
using TestSupport::KeyListIterator;

// Spreads sizes over 1 to 9000 so that records differ in length. The added 1 keeps key 0 from
// getting an empty value, which the store refuses. For example n = 13 gives 1 + 9529 % 9000 = 530.
int sizeOf(int n)
{
    return 1 + (n * 733) % 9000;
}

class DaraCleanTest : public StoreFixture {
protected:
    // Stores keys 0..count-1 and commits.
    void fill(int count)
    {
        // All puts are queued before the first is waited for, so the worker may take several of
        // them in one batch.
        std::vector<QFuture<void>> puts;
        for (int n = 0; n < count; ++n)
            puts.push_back(_store->put(key(n), value(n, sizeOf(n)), true));
        // A fatal assertion here leaves fill() but not the calling test, which goes on with the
        // failure recorded.
        for (auto& put : puts)
            ASSERT_EQ(failureOf(put), QString());
        ASSERT_EQ(failureOf(_store->commit()), QString());
    }

    // Returns the failure text of the clean, or an empty string when it succeeded. A clean that
    // decides there is too little to drop counts as success too.
    QString clean(const List<QByteArray>& keep)
    {
        return failureOf(_store->clean(std::make_shared<KeyListIterator>(keep)));
    }

    QString generation(const QString& name) const { return QDir(path()).filePath(name); }
    // Hidden entries are included and the list is sorted by name, so tests can compare it whole
    // and notice a leftover "next" or "previous".
    QStringList storeEntries() const
    {
        return QDir(path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
    }
};

// The range is half open: keysFrom(0, 95) ends with key 94. Keys come in the order of their
// numbers, which need not be their byte order.
List<QByteArray> keysFrom(int begin, int end)
{
    List<QByteArray> keys;
    for (int n = begin; n < end; ++n)
        keys.append(key(n));
    return keys;
}

TEST_F(DaraCleanTest, CleansOnlyWhenAtLeastFivePercentOfTheKeysWouldGo)
{
    fill(100);
    const std::uint64_t full = rawStorageUsed();
    struct Case {
        const char* name;
        List<QByteArray> keep;
        bool cleans;
    };
    // Lists 120 keys, but the 20 absent ones must not count: nothing stored would go, so no clean
    // may run.
    List<QByteArray> allAndAbsent = keysFrom(0, 100);
    allAndAbsent.append(keysFrom(1000, 1020));
    // The order matters. The first two cases must leave all 100 keys in place for the third, which
    // drops 5 of 100 and so just reaches the limit.
    const std::vector<Case> cases = {
        {"96 of 100", keysFrom(0, 96), false},
        {"all 100 and 20 absent", allAndAbsent, false},
        {"95 of 100", keysFrom(0, 95), true},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(clean(c.keep).toStdString(), "") << c.name;
        if (!c.cleans) {
            EXPECT_EQ(rawStorageUsed(), full) << c.name;
            EXPECT_EQ(resultOf(_store->keyCount()), 100) << c.name;
            continue;
        }
        // The new generation should hold its two values files of 4096 bytes each, 8192 together,
        // plus the records of keys 0 to 94 and nothing of the five dropped ones.
        std::uint64_t records = 0;
        for (int n = 0; n < 95; ++n)
            records += ValuesFile::recordSize(std::uint64_t(sizeOf(n)));
        EXPECT_EQ(rawStorageUsed(), 8192 + records);
        EXPECT_EQ(resultOf(_store->keyCount()), 95);
        // A dropped key reads as an empty value, not as a failure. Key 94 below is the last one
        // kept and guards the other side of the border.
        EXPECT_EQ(resultOf(_store->get(key(97))), QByteArray());
        EXPECT_EQ(resultOf(_store->get(key(94))), value(94, sizeOf(94)));
    }
    EXPECT_EQ(storeEntries(), QStringList({"config", "current", "store.json"}));
    reload();
    EXPECT_EQ(resultOf(_store->keyCount()), 95);
    for (int n = 0; n < 95; ++n)
        ASSERT_EQ(resultOf(_store->get(key(n))), value(n, sizeOf(n))) << n;
}

TEST_F(DaraCleanTest, AnEmptyStoreGetsAFreshGeneration)
{
    const QByteArray marker = "left in the old generation";
    // Removing a generation leaves files with unknown names alone, so this one keeps the old
    // directory from being deleted after the swap.
    QFile stray(current("stray"));
    ASSERT_TRUE(stray.open(QIODevice::WriteOnly));
    stray.write(marker);
    stray.close();
    TestSupport::LogCapture log;
    // The clean reports success although the old generation stays behind: by then the new one is
    // in use, and the failed removal is only logged.
    EXPECT_EQ(clean({}), QString());
    // The new generation has no stray file; the old one could not go whole.
    EXPECT_FALSE(QFileInfo::exists(current("stray")));
    EXPECT_EQ(QDir(current()).entryList(QDir::Files, QDir::Name), QStringList({"keys", "values.0", "values.1"}));
    EXPECT_TRUE(log.contains(Severity::Error, "Dara: clean(): Could not remove previous inner"));
    EXPECT_EQ(rawStorageUsed(), 8192u);
    // The next clean clears that leftover first.
    EXPECT_EQ(clean({}), QString());
    EXPECT_EQ(storeEntries(), QStringList({"config", "current", "store.json"}));
}

TEST_F(DaraCleanTest, RepeatedAndAbsentKeepKeysAreSkipped)
{
    fill(10);
    List<QByteArray> keep = keysFrom(0, 5);
    // Adds keys 2 and 3 again, three absent keys and key 1 again. Of the 11 entries, five
    // different ones are in the store.
    keep.append(keysFrom(2, 4));
    keep.append(keysFrom(500, 503));
    keep.append(key(1));
    EXPECT_EQ(clean(keep), QString());
    // Counting each record once catches a repeated key whose value was copied twice, which the key
    // count would not show.
    std::uint64_t records = 0;
    for (int n = 0; n < 5; ++n)
        records += ValuesFile::recordSize(std::uint64_t(sizeOf(n)));
    EXPECT_EQ(rawStorageUsed(), 8192 + records);
    // keys() answers in byte order, so the expected list has to be sorted before the two are
    // compared.
    List<QByteArray> sorted = keysFrom(0, 5);
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(resultOf(_store->keys()), sorted);
    for (int n = 500; n < 503; ++n)
        EXPECT_FALSE(resultOf(_store->has(key(n))));
}

TEST_F(DaraCleanTest, LeftoverNextAndPreviousAreClearedWhenACleanStarts)
{
    fill(10);
    ASSERT_TRUE(QDir().mkpath(generation("next")));
    // A complete generation here and a lone keys.new under "next" stand for two different kinds of
    // leftover; both must go before a new build can use the names.
    Store::Inner::initialize(generation("previous"));
    QFile junk(generation("next/keys.new"));
    ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
    junk.close();
    // The first round drops 2 of 10 keys, the second 1 of 8. Both are above five percent, so the
    // second round also shows that the first one left nothing in its way.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(clean(keysFrom(0, 8 - round)), QString()) << round;
        EXPECT_EQ(storeEntries(), QStringList({"config", "current", "store.json"}));
        EXPECT_EQ(resultOf(_store->keyCount()), 8 - round);
        EXPECT_EQ(resultOf(_store->get(key(3))), value(3, sizeOf(3)));
    }
}

TEST_F(DaraCleanTest, AFailedBuildRemovesNextAndKeepsTheStoreWorking)
{
    fill(10);
    // The hook throws while the keep list is being read, so the build stops after "next" has been
    // started.
    auto iterator = std::make_shared<KeyListIterator>(keysFrom(0, 5), [](int call) {
        if (call == 2)
            throw RuntimeException("iterator gave up", {}, HERE);
    });
    EXPECT_EQ(failureOf(_store->clean(iterator)), "iterator gave up");
    EXPECT_EQ(storeEntries(), QStringList({"config", "current", "store.json"}));
    EXPECT_EQ(resultOf(_store->keyCount()), 10);
    // A put and a get after the failure show that the worker still serves requests and writes to
    // the old generation.
    write(key(20), value(20, 30));
    EXPECT_EQ(resultOf(_store->get(key(20))), value(20, 30));

    // Five bytes are refused by the Key constructor, so this failure comes from converting a keep
    // key rather than from the iterator.
    const QString badKey = failureOf(_store->clean(std::make_shared<KeyListIterator>(List<QByteArray>{"short"})));
    EXPECT_EQ(badKey, "Dara::Key must be 32 bytes in size.");
    EXPECT_EQ(storeEntries(), QStringList({"config", "current", "store.json"}));
    // The ten first keys and key 20, written between the two failed cleans.
    EXPECT_EQ(resultOf(_store->keyCount()), 11);
}

TEST_F(DaraCleanTest, AFailedSwapReopensCurrent)
{
    fill(10);
    // "previous" appears, not empty, after the clean has cleared leftovers:
    // the first rename of the swap fails.
    auto iterator = std::make_shared<KeyListIterator>(keysFrom(0, 5), [this](int call) {
        // The directory needs content: a rename may replace an empty directory, and the swap would
        // then go through.
        if (call == 2) {
            QDir().mkpath(generation("previous/in-the-way"));
        }
    });
    EXPECT_EQ(failureOf(_store->clean(iterator)), "Dara::clean: Could not move next to current");
    EXPECT_FALSE(QFileInfo::exists(generation("next")));
    // Key 7, read next, is not in the keep list, so getting it back proves that the old generation
    // is open again and not the new one.
    EXPECT_EQ(resultOf(_store->keyCount()), 10);
    EXPECT_EQ(resultOf(_store->get(key(7))), value(7, sizeOf(7)));
    write(key(20), value(20, 30));
    EXPECT_EQ(failureOf(_store->commit()), QString());
    // The failed swap does not remove what stood in its way, so the test takes it away itself
    // before loading again.
    ASSERT_TRUE(QDir(generation("previous")).removeRecursively());
    reload();
    EXPECT_EQ(resultOf(_store->keyCount()), 11);
}

TEST_F(DaraCleanTest, ASwapWhoseNewGenerationVanishedPutsTheOldOneBack)
{
    fill(10);
    // "next" disappears while it is built: the second rename of the swap
    // fails, and "previous" goes back to being "current".
    auto iterator = std::make_shared<KeyListIterator>(keysFrom(0, 5), [this](int call) {
        if (call == 2)
            QDir(generation("next")).removeRecursively();
    });
    // The message is the same as for a failed first rename, so the checks below tell the cases
    // apart: no "previous" may remain.
    EXPECT_EQ(failureOf(_store->clean(iterator)), "Dara::clean: Could not move next to current");
    EXPECT_EQ(storeEntries(), QStringList({"config", "current", "store.json"}));
    EXPECT_EQ(resultOf(_store->keyCount()), 10);
    // Key 9 would have been dropped, so its value can only come from the generation that was put
    // back.
    EXPECT_EQ(resultOf(_store->get(key(9))), value(9, sizeOf(9)));
    write(key(20), value(20, 30));
    EXPECT_EQ(failureOf(_store->commit()), QString());
    reload();
    EXPECT_EQ(resultOf(_store->keyCount()), 11);
}

TEST_F(DaraCleanTest, AnInterruptedSwapIsRepairedByTheFirstLoadAndOpenedByTheSecond)
{
    fill(10);
    ASSERT_EQ(clean(keysFrom(0, 6)), QString());
    // The store has to let go of its directory before the test moves things about in it.
    _store.reset();
    // As if killed between the renames.
    ASSERT_TRUE(QDir(path()).rename("current", "next"));
    // This stands for the old generation, which the first rename had already moved away. "next"
    // holds the finished new one with six keys.
    ASSERT_TRUE(QDir().mkdir(generation("previous")));

    TestSupport::LogCapture log;
    // The first load repairs the directories but still throws, so a caller has to load a second
    // time to get a store.
    EXPECT_EQ(thrownMessage([&] { load(); }), "Dara::Store: missing current dir");
    EXPECT_TRUE(log.contains(Severity::Verbose, "Missing current dir:"));
    EXPECT_EQ(storeEntries(), QStringList({"config", "current", "store.json"}));
    load();
    EXPECT_EQ(resultOf(_store->keyCount()), 6);
    EXPECT_EQ(resultOf(_store->get(key(5))), value(5, sizeOf(5)));
}

TEST_F(DaraCleanTest, PutsDuringACleanLandInTheNewGeneration)
{
    fill(10);
    HeldWriter held(*_store, keysFrom(0, 4));
    // Queued while the clean is held back. Its key is not in the keep list, which was fixed before
    // the put.
    QFuture<void> during = _store->put(key(50), value(50, 500), true);
    // The value must be readable at once, although the put cannot have been written while the
    // worker is held.
    EXPECT_EQ(resultOf(_store->get(key(50))), value(50, 500));
    EXPECT_EQ(held.release(), QString());
    EXPECT_EQ(failureOf(during), QString());
    // Keys 0 to 3 from the keep list and key 50. A put made during the clean survives without
    // being listed.
    EXPECT_EQ(resultOf(_store->keyCount()), 5);
    EXPECT_EQ(resultOf(_store->get(key(50))), value(50, 500));
    EXPECT_EQ(resultOf(_store->get(key(6))), QByteArray());
}

// Writers, readers and cleans at once. Every clean keeps every key that will
// ever be written, so no put that succeeded may be lost, whether it was
// queued, in a batch or written when a clean began.
TEST_F(DaraCleanTest, ConcurrentPutsGetsAndCleansLoseNothing)
{
    constexpr int writers = 3;
    constexpr int perWriter = 120;
    constexpr int total = writers * perWriter;
    // Four groups of 30 keys that the cleans drop one by one: each is more
    // than 5 % of the store, so that every clean really runs.
    constexpr int groupSize = 30;
    std::vector<QFuture<void>> fillers;
    // The tag 'f' keeps these keys apart from the planned ones with the same numbers.
    for (int n = 0; n < 4 * groupSize; ++n)
        fillers.push_back(_store->put(key(n, 'f'), value(n, 100), true));
    for (auto& put : fillers)
        ASSERT_EQ(failureOf(put), QString());
    const List<QByteArray> planned = keysFrom(0, total);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&, w] {
            // Each writer has its own range of 120 numbers, so no key is put twice. Waiting after
            // every ten puts spreads the writes over the cleans.
            for (int i = 0; i < perWriter; i += 10) {
                std::vector<QFuture<void>> puts;
                for (int j = i; j < i + 10; ++j) {
                    const int n = w * perWriter + j;
                    puts.push_back(_store->put(key(n), value(n, sizeOf(n)), true));
                }
                for (auto& put : puts) {
                    const QString failure = failureOf(put);
                    if (!failure.isEmpty()) {
                        ADD_FAILURE() << failure.toStdString();
                        ++failures;
                    }
                }
            }
        });
    }
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done.load()) {
            for (int n = 0; n < total; n += 5) {
                const QByteArray got = resultOf(_store->get(key(n)));
                // An empty result is fine here, because the key may not have been put yet. Any
                // other value must be complete.
                if (!got.isEmpty() && got != value(n, sizeOf(n)))
                    ++failures;
            }
        }
    });
    std::thread cleaner([&] {
        for (int round = 0; round < 4; ++round) {
            List<QByteArray> kept = planned;
            // Round 0 keeps junk 30 to 119 and so drops the first group; round 3 keeps none. With
            // at most 360 + 120 keys stored, a group of 30 is at least 6.25 percent.
            for (int n = (round + 1) * groupSize; n < 4 * groupSize; ++n)
                kept.append(key(n, 'f'));
            const QString failure = failureOf(_store->clean(std::make_shared<KeyListIterator>(kept)));
            if (!failure.isEmpty()) {
                ADD_FAILURE() << failure.toStdString();
                ++failures;
            }
        }
    });
    // Writers and cleaner end by themselves, but the reader loops until done is set, so it has to
    // be joined last.
    for (auto& thread : threads)
        thread.join();
    cleaner.join();
    done = true;
    reader.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(resultOf(_store->keyCount()), total);
    // The last key of the last junk group can be gone only if the fourth clean ran.
    EXPECT_FALSE(resultOf(_store->has(key(4 * groupSize - 1, 'f'))));
    ASSERT_EQ(failureOf(_store->commit()), QString());
    reload();
    for (int n = 0; n < total; ++n)
        ASSERT_EQ(resultOf(_store->get(key(n))), value(n, sizeOf(n))) << n;
}

// Gets on eight threads while the worker appends several MiB and enough keys
// to double the index (its mapping is replaced) and cleans swap in new
// generations (whose files replace the old ones): a get of a stored key
// always returns its whole value, and one of a key being written returns
// nothing or its whole value.
TEST_F(DaraCleanTest, GetsOnEightThreadsStayWholeWhileAppendsDoublingsAndCleansReplaceFiles)
{
    constexpr int readers = 8;
    constexpr int early = 40;
    constexpr int later = 160;
    // Small values, twenty after each large one: more keys than a new index
    // has slots, so that it doubles in every generation.
    constexpr int small = 20 * later;
    // Each junk group is more than 5 % of the store: every clean runs.
    constexpr int groupSize = 220;
    // At most 200 + 3200 + 660 = 4060 keys are stored, so even the first group of 220 is about 5.4
    // percent. Raising the other counts without groupSize could make cleans skip.
    constexpr int rounds = 3;
    // Gives sizes from 40000 to 99999 bytes, so 160 of these values amount to several MiB.
    const auto laterSize = [](int n) { return 40000 + (n * 7919) % 60000; };
    // Filled before any thread starts and only read afterwards, so the threads can share it
    // without a lock.
    std::vector<QByteArray> expected;
    for (int n = 0; n < early + later; ++n)
        expected.push_back(value(n, n < early ? sizeOf(n) : laterSize(n)));
    fill(early);
    std::vector<QFuture<void>> junk;
    for (int n = 0; n < rounds * groupSize; ++n)
        junk.push_back(_store->put(key(n, 'j'), value(n, 100), true));
    for (auto& put : junk)
        ASSERT_EQ(failureOf(put), QString());

    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    // Counted apart from other failures: the early keys are committed before the readers start and
    // kept by every clean, so an empty answer for one means a lost value.
    std::atomic<long> emptyEarly{0};
    std::vector<std::thread> threads;
    for (int r = 0; r < readers; ++r) {
        threads.emplace_back([&, r] {
            while (!done.load()) {
                // Different starting points with a step of three let readers overlap on some keys
                // and differ on others.
                for (int n = r; n < early + later; n += 3) {
                    QFuture<QByteArray> get = _store->get(key(n));
                    if (!failureOf(get).isEmpty()) {
                        ++failures;
                        continue;
                    }
                    const QByteArray got = get.result();
                    if (got.isEmpty() && n < early)
                        ++emptyEarly;
                    else if (!got.isEmpty() && got != expected[std::size_t(n)])
                        ++failures;
                }
            }
        });
    }
    std::thread writer([&] {
        for (int n = early; n < early + later; n += 10) {
            std::vector<QFuture<void>> puts;
            for (int m = n; m < n + 10; ++m) {
                puts.push_back(_store->put(key(m), expected[std::size_t(m)], true));
                // Twenty small keys follow each large one: m = 40 puts t = 0 to 19, m = 41 puts 20
                // to 39, up to 3199.
                for (int t = (m - early) * 20; t < (m - early + 1) * 20; ++t)
                    puts.push_back(_store->put(key(t, 't'), value(t, 10), true));
            }
            for (auto& put : puts)
                if (!failureOf(put).isEmpty())
                    ++failures;
        }
    });
    List<QByteArray> smallKeys;
    for (int t = 0; t < small; ++t)
        smallKeys.append(key(t, 't'));
    std::thread cleaner([&] {
        for (int round = 0; round < rounds; ++round) {
            // Lists all keys that the writer will ever put, including those not yet stored, so
            // that no clean may drop one of them.
            List<QByteArray> kept = keysFrom(0, early + later) + smallKeys;
            for (int n = (round + 1) * groupSize; n < rounds * groupSize; ++n)
                kept.append(key(n, 'j'));
            if (!failureOf(_store->clean(std::make_shared<KeyListIterator>(kept))).isEmpty())
                ++failures;
        }
    });
    writer.join();
    cleaner.join();
    done = true;
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(emptyEarly.load(), 0);
    EXPECT_FALSE(resultOf(_store->has(key(0, 'j'))));
    EXPECT_GT(rawStorageUsed(), 8u * 1024 * 1024);
    EXPECT_GT(QFileInfo(current("keys")).size(), 135168);
    ASSERT_EQ(failureOf(_store->commit()), QString());
    reload();
    // 40 early, 160 later and 3200 small keys make 3400; all three junk groups must be gone.
    EXPECT_EQ(resultOf(_store->keyCount()), early + later + small);
    for (int n = 0; n < early + later; ++n)
        ASSERT_EQ(resultOf(_store->get(key(n))), expected[std::size_t(n)]) << n;
}

} // namespace

} // namespace StoreCleanTestLocal
