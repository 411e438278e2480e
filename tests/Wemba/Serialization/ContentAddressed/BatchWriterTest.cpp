#include "Wemba/Serialization/ContentAddressed/BatchWriter.h"

#include "Support/Thrown.h"
#include "Wemba/Serialization/ContentAddressed/KeyFor.h"
#include "Wemba/Serialization/ContentAddressed/LockException.h"
#include "Wemba/Serialization/MemoryStore.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Util/Promise.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QThread>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <thread>

#include <mutex>
#include <set>
#include <vector>

namespace BatchWriterTestLocal {

namespace {

using TestSupport::failureOf;

// A memory store that logs puts and commits in order, and can fail the next
// commit or the put of a chosen key.
class LoggingStore : public MemoryStore {
public:
    QFuture<void> put(const QByteArray& key, const QByteArray& value, bool overwrite) override
    {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _events.push_back("put " + key.toHex().left(8));
            if (_failPuts.erase(key) != 0)
                return failure<void>(QStringLiteral("Disk is full"));
        }
        return MemoryStore::put(key, value, overwrite);
    }
    QFuture<void> commit() override
    {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _events.push_back("commit");
            if (_failCommit) {
                _failCommit = false;
                return failure<void>(QStringLiteral("Could not commit"));
            }
        }
        return MemoryStore::commit();
    }
    std::vector<QByteArray> log() const
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _events;
    }
    int commits() const
    {
        int n = 0;
        for (const QByteArray& line : log())
            n += line == "commit";
        return n;
    }
    void failNextCommit()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _failCommit = true;
    }
    void failPut(const QByteArray& key)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _failPuts.insert(key);
    }

private:
    mutable std::mutex _mutex;
    std::vector<QByteArray> _events;
    std::set<QByteArray> _failPuts;
    bool _failCommit = false;
};

// A memory store that answers like a remote one on the thread it names: its
// puts fail ("Service Unavailable") at once, or are never answered until
// answerAll().
class RemoteLikeStore : public MemoryStore {
public:
    RemoteLikeStore(QThread* thread, bool answers) : _thread(thread), _answers(answers) {}

    QThread* runningOn() const override { return _thread; }
    QFuture<void> put(const QByteArray&, const QByteArray&, bool) override
    {
        std::lock_guard<std::mutex> lock(_mutex);
        ++_puts;
        if (_answers)
            return failure<void>(QStringLiteral("Service Unavailable"));
        _unanswered.emplace_back();
        return _unanswered.back().future();
    }
    void answerAll()
    {
        std::vector<Promise<void>> unanswered;
        {
            std::lock_guard<std::mutex> lock(_mutex);
            unanswered.swap(_unanswered);
        }
        for (const Promise<void>& promise : unanswered)
            promise.setException(RuntimeException(QStringLiteral("Service Unavailable"), {}, HERE));
    }
    int puts() const
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _puts;
    }

private:
    QThread* const _thread;
    const bool _answers;
    mutable std::mutex _mutex;
    int _puts = 0;
    std::vector<Promise<void>> _unanswered;
};

QByteArray value(int n, int size = 1000)
{
    return QByteArray(size, char('a' + n % 26)) + QByteArray::number(n);
}

struct Rig {
    explicit Rig(int count, int milliseconds, long long bytes = 1ll << 40)
        : backing(new LoggingStore), cas(std::unique_ptr<AsyncStore, DelayedDestructor<AsyncStore>>(backing))
    {
        policy.count = count;
        policy.milliseconds = milliseconds;
        policy.bytes = bytes;
    }
    QFuture<void> put(int n) { return writer->putChecked(ContentAddressed::keyFor(value(n)), value(n), true); }
    bool stored(int n) const { return backing->MemoryStore::has(ContentAddressed::keyFor(value(n))).result(); }

    LoggingStore* backing;
    ContentAddressed::Store cas;
    ContentAddressed::BatchWriter::Policy policy;
    std::unique_ptr<ContentAddressed::BatchWriter> writer;
};

// Each put is acknowledged only once a commit after it has succeeded, and the
// commits come once per batch of `count` puts rather than once per put.
TEST(BatchWriterTest, PutsAreAcknowledgedAfterTheCommitThatCoversThem)
{
    Rig rig(8, 60000);
    rig.writer = std::make_unique<ContentAddressed::BatchWriter>(rig.cas, rig.policy);
    std::vector<QFuture<void>> futures;
    for (int n = 0; n < 32; ++n)
        futures.push_back(rig.put(n));
    for (const QFuture<void>& future : futures)
        EXPECT_EQ(failureOf(future), QString());
    // Four full batches, with no waiting for the (long) time limit.
    EXPECT_EQ(rig.backing->commits(), 4);
    EXPECT_EQ(rig.writer->commits(), 4u);
    const std::vector<QByteArray> log = rig.backing->log();
    // Every put precedes a commit: the log ends with one.
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), QByteArray("commit"));
    for (int n = 0; n < 32; ++n)
        EXPECT_TRUE(rig.stored(n)) << n;
}

// Table of the three limits: a batch ends with whichever comes first.
TEST(BatchWriterTest, ABatchEndsAtItsCountItsBytesOrItsAge)
{
    struct Case {
        const char* name;
        int count;
        int milliseconds;
        long long bytes;
        int puts;
        int commits;
    };
    const Case cases[] = {
        {"count", 5, 60000, 1ll << 40, 10, 2},
        {"bytes", 1000, 60000, 3 * 1000, 9, 3},
        // One put alone is committed once it has waited its time.
        {"age", 1000, 5, 1ll << 40, 1, 1},
    };
    for (const Case& c : cases) {
        Rig rig(c.count, c.milliseconds, c.bytes);
        rig.writer = std::make_unique<ContentAddressed::BatchWriter>(rig.cas, rig.policy);
        std::vector<QFuture<void>> futures;
        for (int n = 0; n < c.puts; ++n)
            futures.push_back(rig.put(n));
        for (const QFuture<void>& future : futures)
            EXPECT_EQ(failureOf(future), QString()) << c.name;
        EXPECT_EQ(rig.backing->commits(), c.commits) << c.name;
    }
}

// A failed commit fails every put of its batch; a failed put fails only itself
// and is never acknowledged; later batches go on.
TEST(BatchWriterTest, FailuresReachThePutsTheyCover)
{
    Rig rig(4, 60000);
    rig.backing->failNextCommit();
    rig.backing->failPut(ContentAddressed::keyFor(value(5)));
    rig.writer = std::make_unique<ContentAddressed::BatchWriter>(rig.cas, rig.policy);
    std::vector<QFuture<void>> futures;
    for (int n = 0; n < 9; ++n)
        futures.push_back(rig.put(n));
    for (int n = 0; n < 4; ++n)
        EXPECT_EQ(failureOf(futures[n]), QStringLiteral("Could not commit")) << n;
    EXPECT_EQ(failureOf(futures[5]), QStringLiteral("Disk is full"));
    for (int n : {4, 6, 7, 8})
        EXPECT_EQ(failureOf(futures[n]), QString()) << n;
}

// The destructor commits what was handed in; while idle the writer lets a
// cleanup have the store.
TEST(BatchWriterTest, TheEndCommitsTheRestAndAnIdleWriterHoldsNoLock)
{
    Rig rig(1000, 60000);
    rig.writer = std::make_unique<ContentAddressed::BatchWriter>(rig.cas, rig.policy);
    std::vector<QFuture<void>> futures;
    for (int n = 0; n < 3; ++n)
        futures.push_back(rig.put(n));
    rig.writer.reset();
    for (const QFuture<void>& future : futures)
        EXPECT_EQ(failureOf(future), QString());
    EXPECT_EQ(rig.backing->commits(), 1);

    Rig idle(1, 60000);
    idle.writer = std::make_unique<ContentAddressed::BatchWriter>(idle.cas, idle.policy);
    ASSERT_EQ(failureOf(idle.put(1)), QString());
    // The thread lets the writer go right after the commit.
    bool cleanable = false;
    for (int attempt = 0; attempt < 500 && !cleanable; ++attempt) {
        try {
            idle.cas.cleaner();
            cleanable = true;
        } catch (const ContentAddressed::LockException&) {
            QThread::msleep(10);
        }
    }
    EXPECT_TRUE(cleanable);
}

// A store that cannot answer does not hold up the writer's end: the store
// answers on the thread that destroys the writer (which waits there, so it
// never answers), or on another thread that stays silent. Either way the
// destructor returns well before the store's late answer (after 30 s), and
// every write fails; none is reported stored.
TEST(BatchWriterTest, WritesThatAStoreCannotAnswerFailAtTheEnd)
{
    QThread silent;
    silent.start();
    struct Case {
        const char* name;
        QThread* storeThread;
    };
    const Case cases[] = {
        {"the destroying thread", QThread::currentThread()},
        {"a silent thread", &silent},
    };
    for (const Case& c : cases) {
        auto* backing = new RemoteLikeStore(c.storeThread, false);
        ContentAddressed::Store cas{std::unique_ptr<AsyncStore, DelayedDestructor<AsyncStore>>(backing)};
        auto writer = std::make_unique<ContentAddressed::BatchWriter>(cas);
        std::vector<QFuture<void>> futures;
        for (int n = 0; n < 20; ++n)
            futures.push_back(writer->putChecked(ContentAddressed::keyFor(value(n)), value(n), true));
        for (int attempt = 0; attempt < 1000 && backing->puts() == 0; ++attempt)
            QThread::msleep(5);
        ASSERT_EQ(backing->puts(), 1) << c.name;

        // The store's late answers (after 30 s, then to every write at
        // once), so that a writer that waits for them does not wait for ever.
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        std::thread lateAnswer([&] {
            std::unique_lock<std::mutex> lock(mutex);
            done.wait_for(lock, std::chrono::seconds(30), [&] { return finished; });
            while (!finished) {
                backing->answerAll();
                done.wait_for(lock, std::chrono::milliseconds(10), [&] { return finished; });
            }
            backing->answerAll();
        });
        QElapsedTimer ending;
        ending.start();
        writer.reset();
        const qint64 endingMs = ending.elapsed();
        {
            std::lock_guard<std::mutex> lock(mutex);
            finished = true;
        }
        done.notify_all();
        lateAnswer.join();

        EXPECT_LT(endingMs, 15000) << c.name;
        EXPECT_EQ(backing->puts(), 1) << c.name;
        for (const QFuture<void>& future : futures)
            EXPECT_EQ(failureOf(future), QStringLiteral("The batch writer is closing")) << c.name;
    }
    silent.quit();
    silent.wait();
}

// A store whose every write fails is asked again only after a back-off that
// grows with each failure, not once per queued value; at the end the values
// still queued fail at once.
TEST(BatchWriterTest, AFailingStoreIsAskedAgainOnlyAfterABackOff)
{
    auto* backing = new RemoteLikeStore(nullptr, true);
    ContentAddressed::Store cas{std::unique_ptr<AsyncStore, DelayedDestructor<AsyncStore>>(backing)};
    auto writer = std::make_unique<ContentAddressed::BatchWriter>(cas);
    std::vector<QFuture<void>> futures;
    for (int n = 0; n < 40; ++n)
        futures.push_back(writer->putChecked(ContentAddressed::keyFor(value(n)), value(n), true));
    // Asked at 0, 100, 300 and 700 ms at the most.
    QThread::msleep(800);
    const int asked = backing->puts();
    EXPECT_GE(asked, 1);
    EXPECT_LE(asked, 5);
    QElapsedTimer ending;
    ending.start();
    writer.reset();
    EXPECT_LT(ending.elapsed(), 15000);
    EXPECT_EQ(backing->puts(), asked);
    int unavailable = 0;
    for (const QFuture<void>& future : futures) {
        const QString failure = failureOf(future);
        unavailable += failure == QStringLiteral("Service Unavailable");
        if (failure != QStringLiteral("Service Unavailable"))
            EXPECT_EQ(failure, QStringLiteral("The batch writer is closing"));
    }
    EXPECT_EQ(unavailable, asked);
    EXPECT_EQ(ContentAddressed::BatchWriter::failureBackOff(1), std::chrono::milliseconds(100));
    EXPECT_EQ(ContentAddressed::BatchWriter::failureBackOff(3), std::chrono::milliseconds(400));
    EXPECT_EQ(ContentAddressed::BatchWriter::failureBackOff(40), std::chrono::milliseconds(5000));
}

} // namespace

} // namespace BatchWriterTestLocal
