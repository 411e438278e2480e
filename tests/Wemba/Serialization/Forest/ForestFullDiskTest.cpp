// A Forest file on a disk that fills up: SQLite rolls the transaction back
// on its own when a statement or the COMMIT meets the full disk. Every write
// that the rollback covered fails (the batch writer's futures included), the
// store keeps its last commit, and once there is room the next writes and
// commit work on the same open store.

#include "Support/ChildProcess.h"
#include "Support/SmallDisk.h"
#include "Support/Thrown.h"

#include "Wemba/Serialization/ContentAddressed/BatchWriter.h"
#include "Wemba/Serialization/ContentAddressed/KeyFor.h"
#include "Wemba/Serialization/ContentAddressed/Store.h"
#include "Wemba/Serialization/Forest/ForestStore.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEvent>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ForestFullDiskTestLocal {

namespace {

using TestSupport::failureOf;

const QString fullDisk = QStringLiteral("database or disk is full");

// A value of 8 KiB that no other n shares.
QByteArray value(int n)
{
    QByteArray bytes(8192, char('a' + n % 26));
    const QByteArray tag = QByteArray::number(n) + "-";
    bytes.replace(0, tag.size(), tag);
    return bytes;
}

// The value's own key (32 bytes, spread over the key space).
QByteArray key(int n)
{
    return ContentAddressed::keyFor(value(n));
}

// A value of 100 bytes, and its key: many of them fill many pages of keys,
// so that new keys change pages all over the file.
QByteArray smallValue(int n)
{
    return value(n).left(100);
}

QByteArray smallKey(int n)
{
    return ContentAddressed::keyFor(smallValue(n));
}

// Fills the disk, then frees room bytes of it again.
bool fillLeaving(const QString& filler, qint64 room)
{
    if (!TestSupport::fillDisk(filler))
        return false;
    struct stat status;
    if (::stat(QFile::encodeName(filler).constData(), &status) != 0 || status.st_size < room)
        return false;
    return ::truncate(QFile::encodeName(filler).constData(), status.st_size - room) == 0;
}

// The child's failures, with what went wrong, on its standard error.
#define FULL_DISK_CHECK(condition, code, ...)                                                                             \
    do {                                                                                                              \
        if (!(condition)) {                                                                                           \
            std::fprintf(stderr, "check failed: %s; ", #condition);                                                  \
            std::fprintf(stderr, __VA_ARGS__);                                                                        \
            std::fprintf(stderr, "\n");                                                                               \
            return code;                                                                                              \
        }                                                                                                             \
    } while (0)

// The batch writer over a Forest file: a commit that fails on the full disk
// fails every put of its batch, with SQLite's cause; none of them is in the
// store afterwards. Once there is room the same writer commits the same
// values.
TEST_CHILD(forestBatchCommitOnAFullDisk)
{
    const QString disk = args.value(0);
    if (!TestSupport::mountSmallDisk(disk, 1024))
        return TestSupport::smallDiskUnavailable;
    const QString filler = disk + "/filler";
    auto* forest = new ForestStore(disk + "/forest", nullptr);
    {
        ContentAddressed::Store cas{std::unique_ptr<AsyncStore, DelayedDestructor<AsyncStore>>(forest)};
        ContentAddressed::BatchWriter::Policy policy;
        policy.count = 16;
        policy.milliseconds = 60000;
        ContentAddressed::BatchWriter writer(cas, policy);
        // A commit before the disk fills.
        FULL_DISK_CHECK(failureOf(forest->put(key(1000), value(1000), false)).isEmpty(), 2, "first put");
        FULL_DISK_CHECK(failureOf(forest->commit()).isEmpty(), 2, "first commit");

        // Room for the journal of a few pages, none for 128 KiB of new pages:
        // the puts go into the transaction, its COMMIT fails.
        FULL_DISK_CHECK(fillLeaving(filler, 40 * 1024), 3, "could not fill the disk");
        std::vector<QFuture<void>> futures;
        for (int n = 0; n < 16; ++n)
            futures.push_back(writer.putChecked(key(n), value(n), false));
        for (int n = 0; n < 16; ++n) {
            const QString failed = failureOf(futures[std::size_t(n)]);
            FULL_DISK_CHECK(failed.contains(fullDisk), 4, "put %d: '%s'", n, qPrintable(failed));
        }
        for (int n = 0; n < 16; ++n)
            FULL_DISK_CHECK(!forest->has(key(n)).result(), 5, "value %d is in the store after the rollback", n);
        FULL_DISK_CHECK(forest->has(key(1000)).result(), 5, "the committed value is gone");

        // Room again: the same writer, on the same open file.
        FULL_DISK_CHECK(::unlink(QFile::encodeName(filler).constData()) == 0, 6, "could not remove the filler");
        futures.clear();
        for (int n = 0; n < 16; ++n)
            futures.push_back(writer.putChecked(key(n), value(n), false));
        for (int n = 0; n < 16; ++n) {
            const QString failed = failureOf(futures[std::size_t(n)]);
            FULL_DISK_CHECK(failed.isEmpty(), 7, "put %d once there is room: '%s'", n, qPrintable(failed));
        }
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // Everything acknowledged is in the file.
    ForestStore reopened(disk + "/forest", nullptr);
    for (int n = 0; n < 16; ++n)
        FULL_DISK_CHECK(reopened.get(key(n)).result() == value(n), 8, "value %d after a reopen", n);
    FULL_DISK_CHECK(reopened.get(key(1000)).result() == value(1000), 8, "the first value after a reopen");
    return 0;
}

TEST(ForestFullDisk, AFailedCommitFailsEveryPutOfItsBatchAndTheNextBatchCommitsOnceThereIsRoom)
{
    QTemporaryDir dir;
    const auto result = TestSupport::runOnSmallDisk("forestBatchCommitOnAFullDisk", {dir.path()});
    if (TestSupport::smallDiskSkipped(result))
        GTEST_SKIP() << "mounting a tmpfs is not permitted here";
    ASSERT_TRUE(result.exited) << result.err.toStdString();
    EXPECT_EQ(result.exitCode, 0) << result.err.toStdString();
}

// Writes that went into the transaction before a statement met the full
// disk are lost with SQLite's rollback: the next commit fails with the cause
// rather than acknowledging them, the store holds its last commit, and the
// writes and the commit after it work once there is room.
TEST_CHILD(forestStatementOnAFullDisk)
{
    const QString disk = args.value(0);
    if (!TestSupport::mountSmallDisk(disk, 1024))
        return TestSupport::smallDiskUnavailable;
    const QString filler = disk + "/filler";
    const QString path = disk + "/forest";
    const int committed = 2000;
    {
        ForestStore store(path, nullptr);
        for (int n = 0; n < committed; ++n)
            FULL_DISK_CHECK(failureOf(store.put(smallKey(n), smallValue(n), false)).isEmpty(), 2, "put %d", n);
        FULL_DISK_CHECK(failureOf(store.commit()).isEmpty(), 2, "first commit");
    }
    // The room the journal has: each write saves the pages it changes first
    // there (new keys land on pages all over the file), until a write needs
    // more than is left. The smallest room that lets a write succeed before
    // one fails is taken.
    for (qint64 room = 4096; room <= 64 * 1024; room += 1024) {
        ForestStore store(path, nullptr);
        FULL_DISK_CHECK(fillLeaving(filler, room), 3, "could not fill the disk");
        int written = 0;
        QString failed;
        for (int n = committed; n < committed + 200; ++n) {
            failed = failureOf(store.put(smallKey(n), smallValue(n), false));
            if (!failed.isEmpty())
                break;
            ++written;
        }
        FULL_DISK_CHECK(failed.contains(fullDisk), 4, "room %lld: put after %d: '%s'", room, written, qPrintable(failed));
        // A write that fails alone leaves nothing lost: more room.
        if (written == 0) {
            FULL_DISK_CHECK(::unlink(QFile::encodeName(filler).constData()) == 0, 6, "could not remove the filler");
            continue;
        }
        // The writes before the failing one are gone, and the commit says so.
        const QString commit = failureOf(store.commit());
        FULL_DISK_CHECK(commit.contains(fullDisk), 5, "commit after %d lost writes: '%s'", written, qPrintable(commit));
        for (int n = committed; n < committed + written; ++n)
            FULL_DISK_CHECK(!store.has(smallKey(n)).result(), 5, "lost value %d is still seen", n);
        FULL_DISK_CHECK(store.keyCount().result() == committed, 5, "key count %lld", store.keyCount().result());

        // Room again: the same open store writes and commits.
        FULL_DISK_CHECK(::unlink(QFile::encodeName(filler).constData()) == 0, 6, "could not remove the filler");
        for (int n = committed; n < committed + written + 1; ++n)
            FULL_DISK_CHECK(failureOf(store.put(smallKey(n), smallValue(n), false)).isEmpty(), 7, "put %d once there is room", n);
        const QString again = failureOf(store.commit());
        FULL_DISK_CHECK(again.isEmpty(), 7, "commit once there is room: '%s'", qPrintable(again));
        FULL_DISK_CHECK(store.keyCount().result() == committed + written + 1, 7, "key count %lld",
                    store.keyCount().result());
        std::fprintf(stderr, "room %lld: %d writes before the failing one\n", room, written);
        store.close();
        ForestStore reopened(path, nullptr);
        for (int n = 0; n < committed + written + 1; ++n)
            FULL_DISK_CHECK(reopened.get(smallKey(n)).result() == smallValue(n), 8, "value %d after a reopen", n);
        return 0;
    }
    std::fprintf(stderr, "no room made a write succeed before one failed\n");
    return 9;
}

TEST(ForestFullDisk, WritesBeforeAStatementMetTheFullDiskFailAtTheCommitAndTheStoreGoesOnOnceThereIsRoom)
{
    QTemporaryDir dir;
    const auto result = TestSupport::runOnSmallDisk("forestStatementOnAFullDisk", {dir.path()});
    if (TestSupport::smallDiskSkipped(result))
        GTEST_SKIP() << "mounting a tmpfs is not permitted here";
    ASSERT_TRUE(result.exited) << result.err.toStdString();
    EXPECT_EQ(result.exitCode, 0) << result.err.toStdString();
}

#undef FULL_DISK_CHECK

} // namespace

} // namespace ForestFullDiskTestLocal
