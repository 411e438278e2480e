#include "Pylvan/SingleProcess.h"

#include "Wemba/Application/ApplicationMutex.h"
#include "Wemba/Logging/RuntimeException.h"

#include "Support/ChildApplication.h"
#include "Support/ChildProcess.h"
#include "Support/LogCapture.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QElapsedTimer>
#include <QSharedMemory>
#include <QTemporaryDir>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <cstring>

#include <sys/ipc.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace SingleProcessTestLocal {

// Claims the lock at args[0], reports on stderr, prints each message it
// receives and quits its event loop on "quit".
TEST_CHILD(singleProcessHolder)
{
    TestSupport::ChildApplication app("holder");
    SingleProcess lock(args.value(0));
    if (!lock.claim()) {
        std::fprintf(stderr, "not claimed\n");
        return 2;
    }
    QObject::connect(&lock, &SingleProcess::messageReceived, &app, [&app](const QByteArray& message) {
        std::fprintf(stderr, "message: %s\n", message.constData());
        if (message == SingleProcess::msgQuit)
            app.quit();
    });
    std::fprintf(stderr, "claimed\n");
    const int result = app.exec();
    std::fprintf(stderr, "loop ended\n");
    return result;
}

namespace {

class SingleProcessTest : public ::testing::Test {
protected:
    QString lockPath() const { return _dir.filePath("data/pylvanLock"); }

    QTemporaryDir _dir;
};

} // namespace

TEST_F(SingleProcessTest, SecondClaimFailsAndTheHolderReceivesShowThenQuits)
{
    TestSupport::ChildProcess holder("singleProcessHolder", {lockPath()});
    holder.start();
    ASSERT_TRUE(holder.waitForErr("claimed\n")) << holder.currentErr().toStdString();
    EXPECT_TRUE(QFileInfo::exists(lockPath()));

    {
        SingleProcess second(lockPath());
        EXPECT_FALSE(second.claim());
        EXPECT_FALSE(second.clearedOrphanSocket());
        EXPECT_TRUE(second.sendMessage(SingleProcess::msgShow));
        ASSERT_TRUE(holder.waitForErr("message: show\n")) << holder.currentErr().toStdString();
        // The probe of the second claim emitted nothing.
        EXPECT_EQ(holder.currentErr().count("message:"), 1);
    }
    // The second instance leaves the holder's socket alone.
    EXPECT_TRUE(QFileInfo::exists(lockPath()));

    SingleProcess third(lockPath());
    EXPECT_TRUE(third.sendMessage(SingleProcess::msgQuit));
    const auto result = holder.wait();
    ASSERT_TRUE(result.exited) << result.err.toStdString();
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_TRUE(result.err.contains("message: quit\nloop ended\n")) << result.err.toStdString();
    EXPECT_FALSE(QFileInfo::exists(lockPath()));
    EXPECT_FALSE(QFileInfo::exists(SingleProcess::lockFilePath(lockPath())));
}

TEST_F(SingleProcessTest, StaleSocketOfAKilledHolderIsRemovedAndReported)
{
    TestSupport::ChildProcess holder("singleProcessHolder", {lockPath()});
    holder.start();
    ASSERT_TRUE(holder.waitForErr("claimed\n")) << holder.currentErr().toStdString();
    holder.kill(SIGKILL);
    const auto result = holder.wait();
    ASSERT_TRUE(result.signaled);
    ASSERT_TRUE(QFileInfo::exists(lockPath()));
    ASSERT_TRUE(QFileInfo::exists(SingleProcess::lockFilePath(lockPath())));

    TestSupport::LogCapture capture;
    {
        SingleProcess next(lockPath());
        EXPECT_TRUE(next.claim());
        EXPECT_TRUE(next.clearedOrphanSocket());
        EXPECT_TRUE(capture.contains(Severity::Info, "Removed stale socket."));
        EXPECT_TRUE(next.echo());
    }
    EXPECT_FALSE(QFileInfo::exists(lockPath()));
    EXPECT_TRUE(capture.contains(Severity::Info, QStringLiteral("Removed old socket: ")));
    // The killed holder's lock file was locked again; a clean end removes it.
    EXPECT_FALSE(QFileInfo::exists(SingleProcess::lockFilePath(lockPath())));
}

// The lock decides, not the socket: with the holder's socket gone, so that
// nothing answers, a second claim is still refused and leaves the path
// alone, in another process as in the holder's own.
TEST_F(SingleProcessTest, HeldLockRefusesAClaimWhenNothingAnswers)
{
    TestSupport::ChildProcess holder("singleProcessHolder", {lockPath()});
    holder.start();
    ASSERT_TRUE(holder.waitForErr("claimed\n")) << holder.currentErr().toStdString();
    ASSERT_TRUE(QFile::remove(lockPath()));
    {
        SingleProcess second(lockPath());
        EXPECT_FALSE(second.echo());
        EXPECT_FALSE(second.claim());
        EXPECT_FALSE(QFileInfo::exists(lockPath()));
    }
    EXPECT_TRUE(QFileInfo::exists(SingleProcess::lockFilePath(lockPath())));
    holder.kill(SIGTERM);
    holder.wait();

    SingleProcess first(lockPath());
    ASSERT_TRUE(first.claim());
    ASSERT_TRUE(QFile::remove(lockPath()));
    SingleProcess second(lockPath());
    EXPECT_FALSE(second.claim());
    EXPECT_FALSE(QFileInfo::exists(lockPath()));
}

// Data directories on one machine never share a lock. A lock keyed by a
// System V key, made by ftok() from a file under the shared temporary
// directory as ApplicationMutex does, refused a start when another
// directory's key file gave the same key: ftok() keeps only the low 16 bits
// of the file's inode (and 8 of its device), so on a machine that runs many
// daemons two files of one directory agree in them now and then. Here the
// two directories' segment key files are one file, so their keys are equal;
// each directory still starts while the other one runs.
TEST_F(SingleProcessTest, DirectoriesWhoseSystemVKeysCollideBothStart)
{
    const QString first = _dir.filePath("one/pylvanLock");
    const QString second = _dir.filePath("two/pylvanLock");
    const QString firstKeyFile = QSharedMemory(ApplicationMutex::memoryKey(first)).nativeKey();
    const QString secondKeyFile = QSharedMemory(ApplicationMutex::memoryKey(second)).nativeKey();
    ASSERT_NE(firstKeyFile, secondKeyFile);
    QFile::remove(firstKeyFile);
    QFile::remove(secondKeyFile);
    {
        QFile file(firstKeyFile);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    ASSERT_EQ(::link(QFile::encodeName(firstKeyFile).constData(), QFile::encodeName(secondKeyFile).constData()), 0)
        << std::strerror(errno);
    const key_t firstKey = ::ftok(QFile::encodeName(firstKeyFile).constData(), 'Q');
    ASSERT_NE(firstKey, key_t(-1));
    EXPECT_EQ(::ftok(QFile::encodeName(secondKeyFile).constData(), 'Q'), firstKey);

    TestSupport::ChildProcess holder("singleProcessHolder", {first});
    holder.start();
    EXPECT_TRUE(holder.waitForErr("claimed\n")) << holder.currentErr().toStdString();
    {
        SingleProcess other(second);
        EXPECT_TRUE(other.claim());
        EXPECT_TRUE(other.echo());
        SingleProcess sameAsHolder(first);
        EXPECT_FALSE(sameAsHolder.claim());
        EXPECT_TRUE(sameAsHolder.sendMessage(SingleProcess::msgQuit));
    }
    const auto result = holder.wait();
    EXPECT_TRUE(result.exited) << result.err.toStdString();
    EXPECT_EQ(result.exitCode, 0) << result.err.toStdString();
    QFile::remove(firstKeyFile);
    QFile::remove(secondKeyFile);
}

TEST_F(SingleProcessTest, FreshClaimListensAndReceivesMessagesInOnePiece)
{
    SingleProcess holder(lockPath());
    ASSERT_TRUE(holder.claim());
    EXPECT_FALSE(holder.clearedOrphanSocket());
    EXPECT_TRUE(QFileInfo::exists(lockPath()));
    QList<QByteArray> received;
    QObject::connect(&holder, &SingleProcess::messageReceived,
                     [&received](const QByteArray& message) { received.append(message); });

    SingleProcess other(lockPath());
    EXPECT_FALSE(other.claim());
    const QByteArray message(3000, 'm');
    EXPECT_TRUE(other.sendMessage(message));
    QElapsedTimer timer;
    timer.start();
    while (received.isEmpty() && timer.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    // The probe of the second claim came first and emitted nothing.
    ASSERT_EQ(received.size(), 1);
    EXPECT_EQ(received.at(0), message);
}

TEST_F(SingleProcessTest, NothingListeningMeansNoMessageDelivered)
{
    SingleProcess lonely(lockPath());
    EXPECT_FALSE(lonely.echo());
    EXPECT_FALSE(lonely.sendMessage(SingleProcess::msgShow));
}

TEST_F(SingleProcessTest, FailuresOtherThanARunningInstanceAreErrors)
{
    // The socket's directory cannot be made: a plain file is in its place.
    QFile blocker(_dir.filePath("file"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    {
        TestSupport::LogCapture capture;
        SingleProcess lock(_dir.filePath("file/pylvanLock"));
        EXPECT_THROW(lock.claim(), RuntimeException);
        EXPECT_TRUE(capture.contains(Severity::Error, "Could not create path to lockfile: "));
    }
    // A socket path beyond the 108 bytes of a Unix socket address, and one
    // a byte too long: refused with the reason, before the lock is taken.
    for (const int excess : {1, 30}) {
        const QString prefix = _dir.filePath(QString());
        const int length = SingleProcess::maximumPathBytes() + excess - prefix.size();
        const QString longPath = prefix + QString(length, 'p');
        SingleProcess lock(longPath);
        try {
            lock.claim();
            ADD_FAILURE() << "claimed " << longPath.toStdString();
        } catch (const RuntimeException& e) {
            EXPECT_TRUE(e.message().contains("too long for its lock socket")) << e.message().toStdString();
        }
        EXPECT_FALSE(QFileInfo::exists(longPath));
    }
    // The longest path that fits is taken.
    {
        const QString prefix = _dir.filePath(QStringLiteral("fits/"));
        ASSERT_TRUE(QDir().mkpath(prefix));
        const QString path = prefix + QString(SingleProcess::maximumPathBytes() - prefix.size(), 'f');
        SingleProcess lock(path);
        EXPECT_TRUE(lock.claim());
        EXPECT_TRUE(lock.echo());
    }
    // A directory is in the way of the lock file: an error that names the
    // file, not a running instance.
    {
        const QString path = _dir.filePath("lockFileBlocked/pylvanLock");
        ASSERT_TRUE(QDir().mkpath(SingleProcess::lockFilePath(path)));
        SingleProcess lock(path);
        try {
            lock.claim();
            ADD_FAILURE() << "claimed " << path.toStdString();
        } catch (const RuntimeException& e) {
            EXPECT_EQ(e.message(), QStringLiteral("Could not open the lock file \"%1\": Is a directory")
                                       .arg(SingleProcess::lockFilePath(path)));
        }
        EXPECT_FALSE(QFileInfo::exists(path));
    }
    // A directory is in the way of the socket and cannot be removed as a file.
    {
        ASSERT_TRUE(QDir().mkpath(lockPath() + "/occupied"));
        TestSupport::LogCapture capture;
        SingleProcess lock(lockPath());
        EXPECT_THROW(lock.claim(), RuntimeException);
        EXPECT_TRUE(capture.contains(Severity::Bug, "Could not remove old socket. Try removing \""));
    }
}

TEST_F(SingleProcessTest, AFailedAcceptOnlyPausesListening)
{
    SingleProcess holder(lockPath());
    ASSERT_TRUE(holder.claim());
    QList<QByteArray> received;
    QObject::connect(&holder, &SingleProcess::messageReceived,
                     [&received](const QByteArray& message) { received.append(message); });

    // A client queues its connection and message, then the process runs out
    // of descriptors, so that accepting it fails.
    const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray path = QFile::encodeName(lockPath());
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::write(client, "show", 4), 4);
    ::shutdown(client, SHUT_WR);

    rlimit limits{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limits), 0);
    const int lowest = ::dup(0);
    ASSERT_GE(lowest, 0);
    ::close(lowest);
    rlimit exhausted = limits;
    exhausted.rlim_cur = rlim_t(lowest);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &exhausted), 0);
    {
        TestSupport::LogCapture capture;
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < 500)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limits), 0);
        EXPECT_TRUE(received.isEmpty());
        EXPECT_TRUE(capture.contains(Severity::Warning, "Could not accept a connection on the lock socket"));
    }

    // With descriptors again, the queued connection is taken, and so are
    // later ones.
    QElapsedTimer timer;
    timer.start();
    while (received.isEmpty() && timer.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    ::close(client);
    ASSERT_EQ(received, QList<QByteArray>{SingleProcess::msgShow});
    SingleProcess other(lockPath());
    EXPECT_TRUE(other.sendMessage(SingleProcess::msgQuit));
    timer.restart();
    while (received.size() < 2 && timer.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    EXPECT_EQ(received, (QList<QByteArray>{SingleProcess::msgShow, SingleProcess::msgQuit}));
}

} // namespace SingleProcessTestLocal
