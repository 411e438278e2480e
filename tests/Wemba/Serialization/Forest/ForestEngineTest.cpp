// Opens of Forest files from many threads and from another process: one
// connection per file in a process, one process per file.

#include "Support/ChildProcess.h"
#include "Support/Watchdog.h"

#include "Wemba/Serialization/Forest/ForestEngine.h"

#include <gtest/gtest.h>

#include <malloc.h>
#include <sqlite3.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace ForestEngineTestLocal {

namespace {

// Threads wait at it until all of them have arrived, again and again.
class Barrier {
public:
    explicit Barrier(int count) : _count(count) {}

    void arriveAndWait()
    {
        std::unique_lock<std::mutex> lock(_mutex);
        const uint64_t generation = _generation;
        if (++_arrived == _count) {
            _arrived = 0;
            ++_generation;
            _changed.notify_all();
            return;
        }
        _changed.wait(lock, [&] { return _generation != generation; });
    }

private:
    std::mutex _mutex;
    std::condition_variable _changed;
    const int _count;
    int _arrived = 0;
    uint64_t _generation = 0;
};

// A file and its table, opened and closed with the object.
struct Handle {
    explicit Handle(const QString& path) { status = ForestEngine::open(&file, path, ForestEngine::defaultConfig()); }
    ~Handle()
    {
        if (kvs)
            ForestEngine::kvsClose(kvs);
        if (file) {
            EXPECT_EQ(ForestEngine::close(file), ForestEngine::Success);
        }
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    bool table()
    {
        return status == ForestEngine::Success && ForestEngine::kvsOpenDefault(file, &kvs) == ForestEngine::Success;
    }

    ForestEngine::File* file = nullptr;
    ForestEngine::Kvs* kvs = nullptr;
    int status = ForestEngine::OpenFail;
};

QByteArray value(int round, int thread)
{
    return QByteArray("round ") + QByteArray::number(round) + " thread " + QByteArray::number(thread);
}

QByteArray key(int round, int thread)
{
    return QByteArray("key ") + QByteArray::number(round) + "/" + QByteArray::number(thread);
}

class ForestEngineOpen : public ::testing::Test {
protected:
    void TearDown() override { ForestEngine::clearFaults(); }
    QString path(const QString& name) const { return QDir(_dir.path()).filePath(name); }

    QTemporaryDir _dir;
};

// SQLite's count of the process's allocations is off from the start: it
// would take one mutex of the process at every allocation of every file.
TEST_F(ForestEngineOpen, SqliteKeepsNoCountOfItsAllocations)
{
    Handle handle(path("counted"));
    ASSERT_TRUE(handle.table());
    ASSERT_EQ(ForestEngine::set(handle.kvs, "k", QByteArray(10000, 'v')), ForestEngine::Success);
    EXPECT_EQ(sqlite3_memory_used(), 0);
    EXPECT_EQ(sqlite3_memory_highwater(false), 0);
}

// SQLite makes no room for pages in advance: a file opened to read one small
// key holds the few pages it read, not a block for twenty of them written
// through at the first read (about 90 KB a file, touched for the first time).
TEST_F(ForestEngineOpen, AnOpenFileHoldsOnlyThePagesItRead)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' allocators are not counted by mallinfo2";
#endif
    {
        Handle made(path("small"));
        ASSERT_TRUE(made.table());
        ASSERT_EQ(ForestEngine::set(made.kvs, "k", "v"), ForestEngine::Success);
        ASSERT_EQ(ForestEngine::commit(made.file, ForestEngine::CommitNormal), ForestEngine::Success);
    }
    const size_t before = mallinfo2().uordblks;
    Handle handle(path("small"));
    ASSERT_TRUE(handle.table());
    QByteArray read;
    ASSERT_EQ(ForestEngine::get(handle.kvs, "k", &read), ForestEngine::Success);
    ASSERT_EQ(read, "v");
    const size_t held = mallinfo2().uordblks - before;
    EXPECT_LT(held, size_t(64 * 1024)) << held << " bytes held";
}

// In each round every thread opens one of three files at the same moment,
// writes a key of its own through its handle, and reads every other key of
// the round through it: all handles on a file share one connection, new for
// the round (it counts exactly the round's writes) and gone when the last
// handle closes (the uncommitted writes with it).
TEST_F(ForestEngineOpen, ThreadsOpeningOneFileAtOnceShareOneConnection)
{
    constexpr int threads = 8;
    constexpr int files = 3;
    constexpr int rounds = 40;
    Barrier barrier(threads);
    TestSupport::Watchdog watchdog(std::chrono::seconds(180), "The threads did not finish: deadlocked,");
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int round = 0; round < rounds; ++round) {
                const int file = (t + round) % files;
                std::vector<int> sharing;
                for (int other = 0; other < threads; ++other) {
                    if ((other + round) % files == file)
                        sharing.push_back(other);
                }
                barrier.arriveAndWait();
                {
                    Handle handle(path(QStringLiteral("shared-%1").arg(file)));
                    EXPECT_EQ(handle.status, ForestEngine::Success) << "round " << round << " thread " << t;
                    EXPECT_TRUE(handle.table());
                    uint64_t count = ~uint64_t(0);
                    EXPECT_EQ(ForestEngine::docCount(handle.kvs, &count), ForestEngine::Success);
                    EXPECT_EQ(count, 0u) << "round " << round << ": a write of an earlier round stayed";
                    barrier.arriveAndWait();
                    EXPECT_EQ(ForestEngine::set(handle.kvs, key(round, t), value(round, t)), ForestEngine::Success);
                    barrier.arriveAndWait();
                    for (int other : sharing) {
                        QByteArray read;
                        EXPECT_EQ(ForestEngine::get(handle.kvs, key(round, other), &read), ForestEngine::Success)
                            << "round " << round << ": thread " << t << " misses the write of " << other;
                        EXPECT_EQ(read, value(round, other));
                    }
                    uint64_t writes = 0;
                    EXPECT_EQ(ForestEngine::writeCount(handle.kvs, &writes), ForestEngine::Success);
                    EXPECT_EQ(writes, sharing.size()) << "round " << round << " thread " << t;
                    // Nothing removes a file while a handle holds it.
                    EXPECT_EQ(ForestEngine::destroy(path(QStringLiteral("shared-%1").arg(file)),
                                                    ForestEngine::defaultConfig()),
                              ForestEngine::FileIsBusy);
                    barrier.arriveAndWait();
                }
            }
        });
    }
    for (std::thread& worker : workers)
        worker.join();
    // Every handle was counted out: no file is held any more.
    for (int file = 0; file < files; ++file)
        EXPECT_EQ(ForestEngine::destroy(path(QStringLiteral("shared-%1").arg(file)), ForestEngine::defaultConfig()),
                  ForestEngine::Success);
}

// Threads open, write, commit, close and destroy a few shared files and files
// of their own, in no order: every open succeeds and reads its own write,
// a destroy either removes a file nobody holds or finds it busy, and nothing
// waits for ever.
TEST_F(ForestEngineOpen, OpensClosesAndDestroysOfManyFilesFromManyThreads)
{
    constexpr int threads = 8;
    constexpr int steps = 300;
    TestSupport::Watchdog watchdog(std::chrono::seconds(180), "The threads did not finish: deadlocked,");
    std::atomic<int> destroyed{0};
    std::atomic<int> busy{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            std::mt19937 random(uint32_t(t) * 7919u + 1u);
            for (int step = 0; step < steps; ++step) {
                const int choice = int(random() % 8);
                QString name;
                if (choice < 4)
                    name = QStringLiteral("shared-%1").arg(choice);
                else if (choice < 7)
                    name = QStringLiteral("own-%1").arg(t);
                else
                    name = QStringLiteral("new-%1-%2").arg(t).arg(step);
                if (random() % 6 == 0) {
                    const int status = ForestEngine::destroy(path(name), ForestEngine::defaultConfig());
                    EXPECT_TRUE(status == ForestEngine::Success || status == ForestEngine::FileIsBusy ||
                                status == ForestEngine::NoSuchFile)
                        << ForestEngine::errorMessage(status);
                    if (status == ForestEngine::Success)
                        ++destroyed;
                    else if (status == ForestEngine::FileIsBusy)
                        ++busy;
                    continue;
                }
                Handle handle(path(name));
                ASSERT_EQ(handle.status, ForestEngine::Success) << name.toStdString() << " step " << step;
                ASSERT_TRUE(handle.table());
                EXPECT_EQ(ForestEngine::set(handle.kvs, key(step, t), value(step, t)), ForestEngine::Success);
                QByteArray read;
                EXPECT_EQ(ForestEngine::get(handle.kvs, key(step, t), &read), ForestEngine::Success);
                EXPECT_EQ(read, value(step, t));
                if (random() % 3 == 0) {
                    EXPECT_EQ(ForestEngine::commit(handle.file, ForestEngine::CommitNormal), ForestEngine::Success);
                }
            }
        });
    }
    for (std::thread& worker : workers)
        worker.join();
    // The mix did happen.
    EXPECT_GT(destroyed.load(), 0);
    EXPECT_GT(busy.load(), 0);
    for (int file = 0; file < 4; ++file) {
        const int status = ForestEngine::destroy(path(QStringLiteral("shared-%1").arg(file)), ForestEngine::defaultConfig());
        EXPECT_TRUE(status == ForestEngine::Success || status == ForestEngine::NoSuchFile)
            << ForestEngine::errorMessage(status);
    }
}

// Opens the file given, says "opening" on stderr first; on success prints the
// value of "k" on stdout. Exit code 0: opened; 3: busy; 4: another failure.
TEST_CHILD(forestEngineOpenFile)
{
    std::fputs("opening\n", stderr);
    std::fflush(stderr);
    ForestEngine::File* file = nullptr;
    const int status = ForestEngine::open(&file, args.value(0), ForestEngine::defaultConfig());
    if (status != ForestEngine::Success) {
        std::fprintf(stderr, "open: %s\n", ForestEngine::errorMessage(status));
        return status == ForestEngine::FileIsBusy ? 3 : 4;
    }
    ForestEngine::Kvs* kvs = nullptr;
    QByteArray read;
    if (ForestEngine::kvsOpenDefault(file, &kvs) == ForestEngine::Success &&
        ForestEngine::get(kvs, "k", &read) == ForestEngine::Success)
        std::fputs(read.constData(), stdout);
    ForestEngine::kvsClose(kvs);
    ForestEngine::close(file);
    return 0;
}

// A file held open here is refused to another process (after it waited for
// it a while), whether this one has just made it or only read it since it
// opened it; once closed here, the other process opens it, and one that was
// waiting when it was closed gets it then.
TEST_F(ForestEngineOpen, AnotherProcessCannotOpenAFileHeldHere)
{
    const QString file = path("held");
    {
        Handle handle(file);
        ASSERT_EQ(handle.status, ForestEngine::Success);
        // Just made, nothing read or written since.
        const TestSupport::ChildResult result = TestSupport::runChild("forestEngineOpenFile", {file}, 60000);
        ASSERT_TRUE(result.exited) << result.err.constData();
        EXPECT_EQ(result.exitCode, 3) << result.err.constData();
        ASSERT_TRUE(handle.table());
        ASSERT_EQ(ForestEngine::set(handle.kvs, "k", "committed here"), ForestEngine::Success);
        ASSERT_EQ(ForestEngine::commit(handle.file, ForestEngine::CommitNormal), ForestEngine::Success);
    }
    {
        // Opened again here after a close, read only.
        Handle handle(file);
        ASSERT_EQ(handle.status, ForestEngine::Success);
        ASSERT_TRUE(handle.table());
        QByteArray read;
        ASSERT_EQ(ForestEngine::get(handle.kvs, "k", &read), ForestEngine::Success);
        const TestSupport::ChildResult result = TestSupport::runChild("forestEngineOpenFile", {file}, 60000);
        ASSERT_TRUE(result.exited) << result.err.constData();
        EXPECT_EQ(result.exitCode, 3) << result.err.constData();
    }
    TestSupport::ChildResult result = TestSupport::runChild("forestEngineOpenFile", {file}, 60000);
    ASSERT_TRUE(result.exited) << result.err.constData();
    EXPECT_EQ(result.exitCode, 0) << result.err.constData();
    EXPECT_EQ(result.out, "committed here");

    auto handle = std::make_unique<Handle>(file);
    ASSERT_EQ(handle->status, ForestEngine::Success);
    TestSupport::ChildProcess waiting("forestEngineOpenFile", {file});
    waiting.start();
    ASSERT_TRUE(waiting.waitForErr("opening"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    handle.reset();
    result = waiting.wait(60000);
    ASSERT_TRUE(result.exited) << result.err.constData();
    EXPECT_EQ(result.exitCode, 0) << result.err.constData();
    EXPECT_EQ(result.out, "committed here");
}

// Another name of the file in this process is another connection, kept out
// like another process.
TEST_F(ForestEngineOpen, AnotherNameOfAFileHeldHereIsRefused)
{
    ASSERT_TRUE(QDir().mkpath(path("real")));
    ASSERT_TRUE(QFile::link(path("real"), path("alias")));
    Handle handle(path("real/file"));
    ASSERT_EQ(handle.status, ForestEngine::Success);
    Handle other(path("alias/file"));
    EXPECT_EQ(other.status, ForestEngine::FileIsBusy);
}

} // namespace

} // namespace ForestEngineTestLocal
