/*
 * Exercises a key-value store kept in one file, from the choice of that file through reads,
 * writes, cloning and cleaning to closing and destruction. Most operations return a future, and
 * the tests turn it into a message with failureOf, where an empty string means success; calls that
 * throw directly go through thrownMessage. Failures of the file are produced by faults armed in
 * the engine, which are shared by the process and cleared after each test. The clean tests start
 * from a store of 300 keys and steer the copying pool thread with iterators and gates, so that the
 * overlap of operations does not depend on timing.
 */
#include "Support/Thrown.h"
#include "Wemba/Serialization/Forest/ForestStore.h"

#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Serialization/Support/KeyListIterator.h"
#include "Support/LogCapture.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThreadPool>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace ForestStoreTestLocal {

namespace {

using TestSupport::thrownMessage;
using TestSupport::failureOf;

// A key of 32 bytes, the one size the store accepts. The index lies big-endian in the last four
// bytes, so for indexes from zero up the byte order of keys is their numeric order: key(258) ends
// in 00 00 01 02 and follows key(257). Comparing keys() with lists built in ascending order, and
// the paging test, depend on this.
QByteArray key(int i)
{
    QByteArray k(32, '\0');
    k[0] = char(0x20);
    k[28] = char(i >> 24);
    k[29] = char(i >> 16);
    k[30] = char(i >> 8);
    k[31] = char(i);
    return k;
}

QByteArray value(int i)
{
    return "value-" + QByteArray::number(i);
}

// The message a finished or running future fails with; empty on success.
// Yields the same batch of keys for ever: the clean it feeds ends only when
// it is stopped. Counts its calls so a test knows the clean is copying.
class EndlessIterator : public AsyncStore::IteratorInterface {
public:
    explicit EndlessIterator(List<QByteArray> batch) : _batch(std::move(batch)) {}

    List<QByteArray> nextKeys(int) override
    {
        {
            // The lock ends before the notification, so a woken waiter does not run straight into
            // a mutex that is still held.
            std::lock_guard<std::mutex> lock(_mutex);
            ++_calls;
        }
        _called.notify_all();
        return _batch;
    }
    // There is no position to rewind, since nextKeys gives the same batch whatever came before.
    void reset() override {}

    // Blocks until nextKeys has been entered at least this many times. The count is tested under
    // the mutex before sleeping, so calls made before the wait began are not missed.
    void waitForCalls(int calls)
    {
        std::unique_lock<std::mutex> lock(_mutex);
        _called.wait(lock, [&] { return _calls >= calls; });
    }

private:
    List<QByteArray> _batch;
    std::mutex _mutex;
    std::condition_variable _called;
    int _calls = 0;
};

// A gate that a thread waits at until it is opened.
class Gate {
public:
    // A gate stays open once opened: a thread that arrives later passes without waiting.
    void open()
    {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _open = true;
        }
        _opened.notify_all();
    }
    void wait()
    {
        std::unique_lock<std::mutex> lock(_mutex);
        _opened.wait(lock, [&] { return _open; });
    }

private:
    std::mutex _mutex;
    std::condition_variable _opened;
    bool _open = false;
};

class ForestStoreTest : public ::testing::Test {
protected:
    // Faults are set through static calls, so one that was armed but not used up would strike the
    // next test.
    void TearDown() override { ForestEngine::clearFaults(); }

    QString path(const QString& name) const { return _dir.filePath(name); }

    // A store directory with a "store.json" (the store does not read it).
    QString storeDirectory(const QString& name = "store")
    {
        // mkpath also succeeds for a directory that exists, so a test may prepare the same store
        // twice. The result is the path of the configuration file, which is what the store is
        // opened with, not the directory.
        EXPECT_TRUE(QDir().mkpath(path(name)));
        QFile config(path(name + "/store.json"));
        EXPECT_TRUE(config.open(QIODevice::WriteOnly));
        config.write("{\"type\":\"Forest\"}");
        return path(name + "/store.json");
    }

    // Stores key(0) to key(count - 1) and commits them. It returns void because ASSERT macros need
    // that; a failed ASSERT leaves only this function, and the calling test runs on.
    static void fill(ForestStore& store, int count)
    {
        for (int i = 0; i < count; ++i)
            ASSERT_EQ(failureOf(store.put(key(i), value(i), true)), QString());
        ASSERT_EQ(failureOf(store.commit()), QString());
    }

    QTemporaryDir _dir;
};

TEST_F(ForestStoreTest, ThePathChoosesTheFile)
{
    struct Case {
        QString given;
        QString file;
        bool hasConfig;
    };
    ASSERT_TRUE(QDir().mkpath(path("a")));
    // A name ending in lower-case ".json" stands for a store directory, whatever comes before the
    // ending, and the data goes to "forest" beside it. Other names are the data file itself, and
    // "upper.JSON" shows that the ending is matched by case. The first two cases open the same
    // file, one after the other, as each store ends with its loop pass.
    const Case cases[] = {
        {path("a/store.json"), path("a/forest"), true},
        {path("a/other.json"), path("a/forest"), true},
        {path("a/upper.JSON"), path("a/upper.JSON"), false},
        {path("a/bare"), path("a/bare"), false},
    };
    for (const Case& c : cases) {
        ForestStore store(c.given, nullptr);
        EXPECT_EQ(store.hasConfig(), c.hasConfig) << c.given.toStdString();
        EXPECT_EQ(QFileInfo(store.info().value("filename")).absoluteFilePath(), c.file) << c.given.toStdString();
        EXPECT_TRUE(QFileInfo::exists(c.file));
    }

    // A relative path to a "store.json" is taken from the working directory.
    const QString before = QDir::currentPath();
    // The working directory belongs to the whole process, so it is put back below for the tests
    // that follow.
    ASSERT_TRUE(QDir::setCurrent(path("a")));
    {
        ForestStore relative("store.json", nullptr);
        EXPECT_TRUE(QFileInfo(relative.info().value("filename")).isAbsolute());
    }
    QDir::setCurrent(before);
}

TEST_F(ForestStoreTest, DataOperationsAnswerAtOnce)
{
    ForestStore store(path("file"), nullptr);
    EXPECT_EQ(store.runningOn(), nullptr);
    QFuture<void> put = store.put(key(1), "one", true);
    EXPECT_TRUE(put.isFinished());
    EXPECT_TRUE(store.has(key(1)).result());
    EXPECT_FALSE(store.has(key(2)).result());
    EXPECT_EQ(store.get(key(1)).result(), QByteArray("one"));
    EXPECT_TRUE(store.get(key(2)).result().isEmpty());

    // Without overwrite a present key keeps its value, and that is a success.
    EXPECT_EQ(failureOf(store.put(key(1), "other", false)), QString());
    EXPECT_EQ(store.get(key(1)).result(), QByteArray("one"));
    // An empty value removes the key.
    EXPECT_EQ(failureOf(store.put(key(1), QByteArray(), true)), QString());
    EXPECT_FALSE(store.has(key(1)).result());

    // The store is empty again at this point, so the counts below are exactly the 50 keys 0 to 49.
    fill(store, 50);
    EXPECT_EQ(store.keyCount().result(), 50);
    EXPECT_EQ(store.keys().result().size(), 50);
    EXPECT_GT(store.rawStorageUsed().result(), 0ul);

    struct Paging {
        QByteArray start;
        unsigned long count;
        int expected;
    };
    // The start key itself is not part of the page: after key(45) come 46, 47, 48 and 49, so a
    // page of 10 holds 4, and after key(49) nothing is left. An empty start begins at the first
    // key. The last two counts do not fit an int; narrowed to one they would turn negative instead
    // of meaning "as many as there are".
    const Paging pages[] = {
        {QByteArray(), 10, 10},
        {key(45), 10, 4},
        {key(49), 10, 0},
        {key(0), 0, 0},
        // The facade asks for everything with -1 as its unsigned count.
        {QByteArray(), (unsigned long)-1, 50},
        {QByteArray(), (unsigned long)INT_MAX + 5, 50},
    };
    for (const Paging& p : pages) {
        const List<QByteArray> page = store.nextKeys(p.start, p.count).result();
        EXPECT_EQ(page.size(), p.expected) << p.count;
        if (!page.isEmpty()) {
            EXPECT_GT(page.first(), p.start);
        }
    }
}

TEST_F(ForestStoreTest, ErrorsOfTheFileLeaveTheCallAndTheStoreStaysUsable)
{
    ForestStore store(path("file"), nullptr);
    // A key of the wrong size makes put itself throw, before there is a future; the injected
    // failures further down arrive through the future.
    for (int size : {31, 33})
        EXPECT_EQ(thrownMessage([&] { store.put(QByteArray(size, 'k'), "v", true); }), "Only fixed keysize of 32 allowed.");
    // The mutex was released on the way out.
    EXPECT_EQ(failureOf(store.put(key(1), "v", true)), QString());

    // A failure names the file's own cause.
    ForestEngine::injectFault(ForestEngine::Call::Set, 1);
    EXPECT_EQ(failureOf(store.put(key(2), "v", true)), "Could not put: injected fault");
    ForestEngine::injectFault(ForestEngine::Call::Commit, 1);
    EXPECT_EQ(failureOf(store.commit()), "Could not commit: injected fault");
    EXPECT_EQ(failureOf(store.commit()), QString());
    // Only key(1) is counted, so the put that failed left nothing behind.
    EXPECT_EQ(store.keyCount().result(), 1);
}

TEST_F(ForestStoreTest, AClosedStoreRefusesEverything)
{
    const QString config = storeDirectory();
    ForestStore store(config, nullptr);
    fill(store, 3);
    // Closing twice is allowed; the second call must neither throw nor change the answers below.
    store.close();
    store.close();

    const QString closed = "ForestStore is closed";
    EXPECT_EQ(failureOf(store.has(key(1))), closed);
    EXPECT_EQ(failureOf(store.get(key(1))), closed);
    EXPECT_EQ(failureOf(store.put(key(1), "v", true)), closed);
    EXPECT_EQ(failureOf(store.keyCount()), closed);
    EXPECT_EQ(failureOf(store.nextKeys(QByteArray(), 5)), closed);
    EXPECT_EQ(failureOf(store.keys()), closed);
    EXPECT_EQ(failureOf(store.commit()), closed);
    EXPECT_EQ(failureOf(store.rawStorageUsed()), closed);
    EXPECT_EQ(failureOf(store.clean(std::make_shared<TestSupport::KeyListIterator>(List<QByteArray>()))), closed);
    EXPECT_EQ(failureOf(store.markForDestruction()), closed);
    // These calls give plain values and have no future to carry the failure, so they throw. The
    // delete is there for a clone that would be returned against expectation.
    EXPECT_EQ(thrownMessage([&] { store.isValid(); }), closed);
    EXPECT_EQ(thrownMessage([&] { store.info(); }), closed);
    EXPECT_EQ(thrownMessage([&] { store.verifyConsistency(); }), closed);
    EXPECT_EQ(thrownMessage([&] { delete store.clone(nullptr); }), closed);
    EXPECT_TRUE(store.hasConfig());

    // Closing an unmarked store leaves every file, and its data.
    EXPECT_TRUE(QFileInfo::exists(path("store/forest")));
    EXPECT_TRUE(QFileInfo::exists(config));
    ForestStore again(config, nullptr);
    EXPECT_EQ(again.keyCount().result(), 3);
}

TEST_F(ForestStoreTest, DestructionRemovesWhatTheStoreOwns)
{
    // A store directory: the file, the marker, "store.json", the directory.
    {
        ForestStore store(storeDirectory(), nullptr);
        fill(store, 5);
        // Marking destroys nothing yet. A second mark gives the same future, the store keeps
        // answering, and only close does the removal and finishes the future; an empty result list
        // means that no step failed.
        QFuture<Store::DestructionResult> destroyed = store.markForDestruction();
        EXPECT_EQ(store.markForDestruction(), destroyed);
        EXPECT_EQ(store.keyCount().result(), 5);
        EXPECT_FALSE(destroyed.isFinished());
        store.close();
        ASSERT_TRUE(destroyed.isFinished());
        EXPECT_TRUE(destroyed.result().isEmpty());
        EXPECT_FALSE(QFileInfo::exists(path("store")));
        store.close();
    }
    // A bare file: only the file goes; no marker is written beside it.
    {
        ASSERT_TRUE(QDir().mkpath(path("bare")));
        ForestStore store(path("bare/data"), nullptr);
        fill(store, 5);
        QFuture<Store::DestructionResult> destroyed = store.markForDestruction();
        store.close();
        EXPECT_TRUE(destroyed.result().isEmpty());
        // Hidden entries are listed as well, so a marker under any name would show up here.
        EXPECT_EQ(QDir(path("bare")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
    }
    // Deleting a marked store destroys it as close would.
    QFuture<Store::DestructionResult> destroyed;
    {
        // The future outlives the store: the destructor does the removal and supplies the result
        // that is read after the block.
        auto store = std::make_unique<ForestStore>(storeDirectory("deleted"), nullptr);
        destroyed = store->markForDestruction();
    }
    EXPECT_TRUE(destroyed.result().isEmpty());
    EXPECT_FALSE(QFileInfo::exists(path("deleted")));
}

TEST_F(ForestStoreTest, AFailedDestructionIsReportedThroughItsFuture)
{
    // prepare runs after the store is filled and before it is marked. cause is the start of the
    // second frame's text, and left names what remains in the directory, in the name order that
    // entryList gives.
    struct Case {
        QString name;
        std::function<void(const QString& directory)> prepare;
        QString cause;
        QStringList left;
        bool answersAfterClose;
    };
    // The cases stop the destruction at different steps. A foreign file lets the store's own files
    // go, but the directory is not empty and stays. A directory called "destroy" takes the
    // marker's place, so the marker cannot be written, nothing is removed and the store still
    // answers after close. A refusing engine fails after the marker was written, so marker, data
    // and configuration all stay, yet the store is closed.
    const Case cases[] = {
        {"other-file", [](const QString& d) { QFile(QDir(d).filePath("other")).open(QIODevice::WriteOnly); },
         "Failed to remove directory", {"other"}, false},
        {"no-marker", [](const QString& d) { QDir(d).mkdir("destroy"); }, "Failed to create destroy file: ",
         {"destroy", "forest", "store.json"}, true},
        {"engine-refuses", [](const QString&) { ForestEngine::injectFault(ForestEngine::Call::Destroy, 1); },
         "Failed to destroy forest db files", {"destroy", "forest", "store.json"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        ForestStore store(storeDirectory(c.name), nullptr);
        fill(store, 2);
        c.prepare(path(c.name));
        QFuture<Store::DestructionResult> destroyed = store.markForDestruction();
        store.close();
        const Store::DestructionResult result = destroyed.result();
        ASSERT_EQ(result.size(), 1);
        ASSERT_GE(result.first().frames().size(), 2);
        EXPECT_EQ(result.first().frames().at(0).description(), "Could not destroy all resources");
        EXPECT_TRUE(result.first().frames().at(1).description().startsWith(c.cause))
            << result.first().frames().at(1).description().toStdString();
        QStringList left = QDir(path(c.name)).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
        // The journal may or may not be there, so it is taken out before the exact comparison.
        left.removeAll("forest-journal");
        EXPECT_EQ(left, c.left);
        EXPECT_EQ(failureOf(store.keyCount()), c.answersAfterClose ? QString() : QString("ForestStore is closed"));
        // TearDown runs once, after the last case, so a fault must not be left for the next pass.
        ForestEngine::clearFaults();
    }
}

TEST_F(ForestStoreTest, CloneIsASecondStoreOnTheSameFile)
{
    const QString config = storeDirectory();
    ForestStore store(config, nullptr);
    fill(store, 4);
    std::unique_ptr<ForestStore> copy(store.clone(nullptr));
    EXPECT_TRUE(copy->hasConfig());
    EXPECT_EQ(copy->keyCount().result(), 4);
    // There is no commit here: the write made through one store is visible through the other at
    // once. key(10) is new beside keys 0 to 3, which gives the 5 counted below, after the clone is
    // closed.
    copy->put(key(10), "from the clone", true);
    EXPECT_EQ(store.get(key(10)).result(), QByteArray("from the clone"));
    copy->close();
    EXPECT_EQ(store.keyCount().result(), 5);
    EXPECT_TRUE(store.isValid());
    EXPECT_TRUE(store.verifyConsistency().isEmpty());

    ForestStore bare(path("bare"), nullptr);
    std::unique_ptr<ForestStore> bareCopy(bare.clone(nullptr));
    EXPECT_FALSE(bareCopy->hasConfig());
    EXPECT_EQ(bareCopy->info().value("filename"), bare.info().value("filename"));
}

class ForestStoreCleanTest : public ForestStoreTest {
protected:
    // The store has its configuration file and so owns the whole directory, with keys 0 to 299
    // committed before a test begins.
    void SetUp() override
    {
        _store = std::make_unique<ForestStore>(storeDirectory(), nullptr);
        fill(*_store, 300);
    }

    // Held by pointer so that a test can end the store and open the same files again. As a member
    // of the derived fixture it is destroyed before the temporary directory of the base.
    std::unique_ptr<ForestStore> _store;
};

TEST_F(ForestStoreCleanTest, KeepsTheYieldedKeysOnAPoolThread)
{
    List<QByteArray> keep;
    // Keeps 0, 3, 6 and so on up to 297, which is 100 of the 300 keys.
    for (int i = 0; i < 300; i += 3)
        keep.append(key(i));
    std::atomic<bool> onCallerThread{false};
    const std::thread::id caller = std::this_thread::get_id();
    // The callback runs inside the iterator, so it sees the thread on which the clean asks for its
    // keys. The flag is atomic because that thread is not the one that reads it.
    auto iterator = std::make_shared<TestSupport::KeyListIterator>(keep, [&](int) {
        if (std::this_thread::get_id() == caller)
            onCallerThread = true;
    });
    EXPECT_EQ(failureOf(_store->clean(iterator)), QString());
    EXPECT_FALSE(onCallerThread);
    EXPECT_EQ(_store->keys().result(), keep);
    EXPECT_EQ(_store->get(key(3)).result(), value(3));
    EXPECT_FALSE(QFileInfo::exists(path("store/forest.cleanup")));

    // A failed clean hands the flag back: the next one starts.
    const QString missing = failureOf(_store->clean(std::make_shared<TestSupport::KeyListIterator>(List<QByteArray>{key(1)})));
    EXPECT_TRUE(missing.startsWith("Key does not exist in current kvs: ")) << missing.toStdString();
    EXPECT_EQ(failureOf(_store->clean(std::make_shared<TestSupport::KeyListIterator>(List<QByteArray>{key(3)}))), QString());
    EXPECT_EQ(_store->keyCount().result(), 1);
}

TEST_F(ForestStoreCleanTest, AFailedReopeningAfterTheExchangeLeavesTheStoreWithoutAFile)
{
    // The first open of the clean is its ".cleanup" file; the second, after
    // the exchange, fails.
    ForestEngine::injectFault(ForestEngine::Call::Open, 2);
    const QString failed = failureOf(_store->clean(std::make_shared<TestSupport::KeyListIterator>(List<QByteArray>{key(4)})));
    EXPECT_TRUE(failed.startsWith("Can't open kvs file: ")) << failed.toStdString();
    // Without a file the reads answer as if nothing were stored, the count is -1, and writes and
    // commits fail. None of these calls throws.
    EXPECT_FALSE(_store->isValid());
    EXPECT_FALSE(_store->has(key(4)).result());
    EXPECT_TRUE(_store->get(key(4)).result().isEmpty());
    EXPECT_EQ(_store->keyCount().result(), -1);
    EXPECT_EQ(failureOf(_store->put(key(5), "v", true)), "Could not put: the file is not open");
    EXPECT_EQ(failureOf(_store->commit()), "Could not commit: the file is not open");
    // The exchange itself is complete on disk.
    _store.reset();
    ForestStore reopened(path("store/store.json"), nullptr);
    EXPECT_EQ(reopened.keys().result(), (List<QByteArray>{key(4)}));
}

TEST_F(ForestStoreCleanTest, OneCleanAtATimeWhileOtherOperationsGoOn)
{
    Gate gate;
    std::atomic<bool> waiting{false};
    auto iterator = std::make_shared<TestSupport::KeyListIterator>(List<QByteArray>{key(7), key(8)}, [&](int call) {
        // Only the call numbered 1 waits; later requests for keys pass straight through.
        if (call == 1) {
            waiting = true;
            gate.wait();
        }
    });
    QFuture<void> first = _store->clean(iterator);
    // Nothing here waits for the pool thread to start, so the refusal can be relied on only
    // because clean() claims the cleaning flag before it returns.
    EXPECT_EQ(failureOf(_store->clean(std::make_shared<TestSupport::KeyListIterator>(List<QByteArray>()))),
              "ForestStore is already cleaning");
    // The clean holds no store lock while it waits for its keys.
    EXPECT_EQ(_store->get(key(7)).result(), value(7));
    EXPECT_EQ(_store->keyCount().result(), 300);
    EXPECT_EQ(_store->nextKeys(QByteArray(), 2).result().size(), 2);
    // This has to come before failureOf(first), which waits for a clean that itself waits at the
    // gate.
    gate.open();
    EXPECT_EQ(failureOf(first), QString());
    EXPECT_EQ(_store->keys().result(), (List<QByteArray>{key(7), key(8)}));
}

TEST_F(ForestStoreCleanTest, CloseStopsARunningCleanAndWaitsForIt)
{
    // The first pass closes a plain store, the second a store marked for destruction.
    for (bool marked : {false, true}) {
        SCOPED_TRACE(marked);
        // The first pass ended the store of SetUp but left its files, so the second opens them
        // again and writes the same 300 keys over the old ones.
        if (!_store) {
            _store = std::make_unique<ForestStore>(storeDirectory(), nullptr);
            fill(*_store, 300);
        }
        auto iterator = std::make_shared<EndlessIterator>(List<QByteArray>{key(1), key(2)});
        QFuture<Store::DestructionResult> destroyed;
        if (marked)
            destroyed = _store->markForDestruction();
        QFuture<void> cleaning = _store->clean(iterator);
        // After three requests the clean has taken batches and come back for more, so close meets
        // it in the middle of its work.
        iterator->waitForCalls(3);
        // The clean never ends by itself: only close can stop it.
        _store->close();
        // The interrupted clean fails with "closing", while calls made after close fail with
        // "closed".
        EXPECT_EQ(failureOf(cleaning), "ForestStore is closing");
        EXPECT_EQ(failureOf(_store->keyCount()), "ForestStore is closed");
        _store.reset();
        if (marked) {
            EXPECT_TRUE(destroyed.result().isEmpty());
            EXPECT_FALSE(QFileInfo::exists(path("store")));
        } else {
            // The stopped clean removes its partial copy and never exchanges the files, so the
            // original 300 keys are still there.
            EXPECT_FALSE(QFileInfo::exists(path("store/forest.cleanup")));
            ForestStore reopened(path("store/store.json"), nullptr);
            EXPECT_EQ(reopened.keyCount().result(), 300);
        }
    }
}

TEST_F(ForestStoreCleanTest, ACancelledCleanStillLetsCloseReturn)
{
    // Every thread of the pool is busy, so the clean's task waits in the queue
    // while its future is cancelled.
    QThreadPool* pool = QThreadPool::globalInstance();
    const int threads = pool->maxThreadCount();
    pool->setMaxThreadCount(1);
    Gate started;
    Gate release;
    pool->start([&] {
        started.open();
        release.wait();
    });
    // Without this wait the clean could be queued before the blocking task is known to hold the
    // thread.
    started.wait();

    QFuture<void> cleaning = _store->clean(std::make_shared<TestSupport::KeyListIterator>(List<QByteArray>{key(1)}));
    cleaning.cancel();
    EXPECT_TRUE(cleaning.isCanceled());
    // The thread must be free before close is called: close waits for the clean's task, and that
    // task cannot end while the only thread is blocked.
    release.open();
    _store->close();
    // The blocking task refers to the two gates on this stack, so it has to be finished before
    // they go.
    pool->waitForDone();
    pool->setMaxThreadCount(threads);

    // The cancelled clean removed nothing.
    _store.reset();
    ForestStore reopened(path("store/store.json"), nullptr);
    EXPECT_EQ(reopened.keyCount().result(), 300);
}

TEST_F(ForestStoreCleanTest, ThreadsShareTheStoreWhileItCleans)
{
    // Readers of kept keys and writers of their own keys on real threads,
    // from the moment the clean starts copying; the clean either keeps the
    // chosen keys or refuses because of the writes.
    List<QByteArray> keep;
    // The clean is told to keep all the original keys, so whether it succeeds or refuses, those
    // 300 survive.
    for (int i = 0; i < 300; ++i)
        keep.append(key(i));
    Gate copying;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            copying.wait();
            for (int i = 0; i < 100; ++i) {
                // Each thread has a range of its own: thread 2 writes 1200 to 1299. Together the
                // four cover 1000 to 1399 without a clash.
                const int own = 1000 + t * 100 + i;
                if (_store->get(key(i)).result() != value(i))
                    ++wrong;
                _store->put(key(own), value(own), true).waitForFinished();
                if (_store->get(key(own)).result() != value(own))
                    ++wrong;
                _store->has(key(i)).waitForFinished();
                _store->keyCount().waitForFinished();
            }
        });
    }
    // The first request for keys opens the gate, so no thread touches the store before the clean
    // is at work.
    QFuture<void> cleaning = _store->clean(std::make_shared<TestSupport::KeyListIterator>(keep, [&](int call) {
        if (call == 1)
            copying.open();
    }));
    // The threads are joined first, so that the counter and the final contents are read when
    // nobody writes any more.
    for (std::thread& thread : threads)
        thread.join();
    const QString outcome = failureOf(cleaning);
    EXPECT_TRUE(outcome.isEmpty() || outcome == "The store was written during the cleanup, not cleaning")
        << outcome.toStdString();
    EXPECT_EQ(wrong, 0);
    // Nothing that was written and reported as written is lost.
    for (int own = 1000; own < 1400; ++own)
        ASSERT_EQ(_store->get(key(own)).result(), value(own)) << own;
    // The 300 original keys and 4 times 100 written ones, whichever way the clean ended.
    EXPECT_EQ(_store->keyCount().result(), 700);
}

} // namespace

} // namespace ForestStoreTestLocal
