#include "Wemba/Application/ApplicationMutex.h"

#include "Support/ChildProcess.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QFile>
#include <QSharedMemory>
#include <QSystemSemaphore>
#include <QUuid>

#include <csignal>
#include <cstdio>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

namespace ApplicationMutexTestLocal {

namespace {

QString uniqueName()
{
    return "/tmp/pylvan-test-lock-" + QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// Takes the lock named by the first argument, says so and waits to be killed.
TEST_CHILD(lockHolder)
{
    ApplicationMutex mutex(args.value(0));
    if (!mutex.tryLock()) {
        fprintf(stderr, "not locked\n");
        return 1;
    }
    fprintf(stderr, "locked\n");
    for (;;)
        pause();
}

TEST(ApplicationMutex, keysAreBase64UrlOfKeccak256OfTheNameWithSuffix)
{
    // Qt's Keccak_256 uses the Keccak submission's padding, not SHA3's.
    EXPECT_EQ(QCryptographicHash::hash("", QCryptographicHash::Keccak_256).toHex(),
              "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470");

    const QString name = QString::fromUtf8("/home/ünïcode/.local/share/Pylvan");
    const auto expected = [&](const char* suffix) {
        return QString::fromLatin1(
            QCryptographicHash::hash((name + suffix).toUtf8(), QCryptographicHash::Keccak_256)
                .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
    };
    EXPECT_EQ(ApplicationMutex::memoryKey(name), expected("_mem"));
    EXPECT_EQ(ApplicationMutex::semaphoreKey(name), expected("_lock"));
    EXPECT_EQ(ApplicationMutex::memoryKey(name).size(), 43);
    EXPECT_NE(ApplicationMutex::memoryKey(name),
              QString::fromLatin1(QCryptographicHash::hash((name + "_mem").toUtf8(), QCryptographicHash::Sha3_256)
                                      .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)));
    EXPECT_NE(ApplicationMutex::memoryKey(name), ApplicationMutex::memoryKey(name + "x"));
}

TEST(ApplicationMutex, secondHolderInTheSameProcessIsRefusedUntilUnlock)
{
    const QString name = uniqueName();
    ApplicationMutex first(name);
    ApplicationMutex second(name);
    EXPECT_FALSE(first.isLocked());
    EXPECT_FALSE(second.isLocked());

    EXPECT_TRUE(first.tryLock());
    EXPECT_FALSE(first.isLocked()) << "the holder itself does not see a lock";
    EXPECT_TRUE(second.isLocked());
    EXPECT_FALSE(second.tryLock());
    EXPECT_TRUE(second.isLocked()) << "a refused tryLock must not disturb the holder";

    first.unlock();
    first.unlock(); // not held: nothing happens
    EXPECT_FALSE(second.isLocked());
    EXPECT_TRUE(second.tryLock());
    EXPECT_TRUE(first.isLocked());
}

TEST(ApplicationMutex, destroyingTheHolderFreesTheLock)
{
    const QString name = uniqueName();
    {
        ApplicationMutex holder(name);
        ASSERT_TRUE(holder.tryLock());
    }
    ApplicationMutex next(name);
    EXPECT_TRUE(next.tryLock());
}

// As lockHolder, but a child forked after the lock was taken keeps the
// holder's attachment to the segment until 100 ms after the holder has died:
// as the kernel may, taking a killed process's memory apart after it has
// been reaped.
TEST_CHILD(lockHolderWithALingeringAttachment)
{
    ApplicationMutex mutex(args.value(0));
    if (!mutex.tryLock()) {
        fprintf(stderr, "not locked\n");
        return 1;
    }
    const pid_t holder = getpid();
    const pid_t child = fork();
    if (child < 0) {
        fprintf(stderr, "no fork\n");
        return 1;
    }
    if (child == 0) {
        while (getppid() == holder)
            usleep(1000);
        usleep(100000);
        _exit(0);
    }
    fprintf(stderr, "locked\n");
    for (;;)
        pause();
}

TEST(ApplicationMutex, lockHeldByAnotherProcessIsRefusedAndFreedAfterItIsKilled)
{
    const QString name = uniqueName();
    TestSupport::ChildProcess holder("lockHolder", {name});
    holder.start();
    ASSERT_TRUE(holder.waitForErr("locked\n", 20000)) << holder.currentErr().constData();

    {
        ApplicationMutex other(name); // its stale-lock clean-up must leave a live holder alone
        EXPECT_TRUE(other.isLocked());
        EXPECT_FALSE(other.tryLock());
    }

    holder.kill(SIGKILL);
    const TestSupport::ChildResult result = holder.wait();
    ASSERT_TRUE(result.signaled);
    ASSERT_EQ(result.signal, SIGKILL);

    ApplicationMutex after(name);
    EXPECT_FALSE(after.isLocked());
    EXPECT_TRUE(after.tryLock());
}

// A start right after its holder was killed and reaped takes the lock even
// while the holder's attachment lingers on for a moment.
TEST(ApplicationMutex, lockOfAKilledHolderIsTakenWhileItsAttachmentLingers)
{
    const QString name = uniqueName();
    TestSupport::ChildProcess holder("lockHolderWithALingeringAttachment", {name});
    holder.start();
    ASSERT_TRUE(holder.waitForErr("locked\n", 20000)) << holder.currentErr().constData();
    holder.kill(SIGKILL);
    ASSERT_TRUE(holder.wait().signaled);

    ApplicationMutex after(name);
    EXPECT_FALSE(after.isLocked());
    EXPECT_TRUE(after.tryLock());
}

// The system id of Qt's semaphore for the lock's name, or -1.
int semaphoreOf(const QString& name)
{
    const QByteArray file = QFile::encodeName(ApplicationMutex::semaphoreFile(ApplicationMutex::semaphoreKey(name)));
    const key_t key = ftok(file.constData(), 'Q');
    return key == -1 ? -1 : semget(key, 1, 0);
}

TEST(ApplicationMutex, semaphoreFileIsTheOneQtMakes)
{
    const QString key = ApplicationMutex::semaphoreKey(uniqueName());
    EXPECT_FALSE(QFile::exists(ApplicationMutex::semaphoreFile(key)));
    {
        QSystemSemaphore semaphore(key, 1, QSystemSemaphore::Open);
        ASSERT_TRUE(semaphore.acquire());
        semaphore.release();
        EXPECT_TRUE(QFile::exists(ApplicationMutex::semaphoreFile(key)));
    }
    EXPECT_FALSE(QFile::exists(ApplicationMutex::semaphoreFile(key)));
}

TEST(ApplicationMutex, semaphoreOfAKilledHolderIsClearedByTheNextOne)
{
    const QString name = uniqueName();
    const QString semaphoreFile = ApplicationMutex::semaphoreFile(ApplicationMutex::semaphoreKey(name));
    const QString segmentFile = QSharedMemory(ApplicationMutex::memoryKey(name)).nativeKey();
    TestSupport::ChildProcess holder("lockHolder", {name});
    holder.start();
    ASSERT_TRUE(holder.waitForErr("locked\n", 20000)) << holder.currentErr().constData();
    holder.kill(SIGKILL);
    ASSERT_TRUE(holder.wait().signaled);

    // What the killed process left: its semaphore with the file of its key,
    // and its segment with its file.
    const int left = semaphoreOf(name);
    ASSERT_NE(left, -1);
    ASSERT_TRUE(QFile::exists(semaphoreFile));
    ASSERT_TRUE(QFile::exists(segmentFile));

    {
        ApplicationMutex next(name);
        EXPECT_EQ(semctl(left, 0, GETVAL), -1) << "the orphaned semaphore is removed";
        EXPECT_TRUE(next.tryLock());
        EXPECT_NE(semaphoreOf(name), -1);
        EXPECT_NE(semaphoreOf(name), left);
        ApplicationMutex other(name);
        EXPECT_TRUE(other.isLocked());
        EXPECT_FALSE(other.tryLock());
    }
    // The new semaphore was this process's own: nothing is left.
    EXPECT_EQ(semaphoreOf(name), -1);
    EXPECT_FALSE(QFile::exists(semaphoreFile));
    EXPECT_FALSE(QFile::exists(segmentFile));
}

TEST(ApplicationMutex, semaphoreOfALiveHolderStays)
{
    const QString name = uniqueName();
    TestSupport::ChildProcess holder("lockHolder", {name});
    holder.start();
    ASSERT_TRUE(holder.waitForErr("locked\n", 20000)) << holder.currentErr().constData();
    const int semaphore = semaphoreOf(name);
    ASSERT_NE(semaphore, -1);
    {
        ApplicationMutex other(name);
        EXPECT_FALSE(other.tryLock());
    }
    EXPECT_EQ(semaphoreOf(name), semaphore);
    holder.kill(SIGKILL);
    holder.wait();
    {
        // This process used the semaphore last, so it does not count as left
        // behind: cleared here by hand.
        ApplicationMutex after(name);
        EXPECT_TRUE(after.tryLock());
    }
    semctl(semaphoreOf(name), 0, IPC_RMID);
    QFile::remove(ApplicationMutex::semaphoreFile(ApplicationMutex::semaphoreKey(name)));
}

} // namespace

} // namespace ApplicationMutexTestLocal
