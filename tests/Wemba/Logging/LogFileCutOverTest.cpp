/*
 * Exercises a TextLogger that moves to another file once enough bytes are written, together with
 * the naming and pruning of LogDir. The logger hands its current path to the callback given to
 * setCutOver and goes on in the file the callback names, or stays where it is when that file can't
 * be opened. The tests cover the number of files kept, the choice of free names, a failing
 * cut-over and writes from several threads. The files are read while the logger is still alive, so
 * the lines must have reached them without a close.
 */
#include "Wemba/Logging/LogDir.h"
#include "Wemba/Logging/TextLogger.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QTemporaryDir>

#include <atomic>
#include <thread>
#include <vector>

namespace LogFileCutOverTestLocal {

namespace {

// The number is passed as a string and so printed in quotes: line(99) reads Line "99" of the log.
// The tests search for this exact text and count its ending, so both must change together.
LogEvent line(int number)
{
    return LogEvent(Severity::Notice, QStringLiteral("Line {number} of the log"), QStringLiteral("f"), 1,
                    {{QStringLiteral("number"), QString::number(number)}});
}

QFileInfoList logFiles(const QDir& dir)
{
    return dir.entryInfoList({QCoreApplication::applicationName() + QStringLiteral("-*-*.log")}, QDir::Files);
}

// An old log file of the application, minutesAgo old.
void makeOldFile(const QDir& dir, int index, int minutesAgo)
{
    // Index 3 gives a name ending in "-00-03-1.log". The first test spells the same pattern again
    // to look for these files.
    QFile file(dir.filePath(QStringLiteral("%1-2020-01-01-00-00-%2-1.log")
                                .arg(QCoreApplication::applicationName())
                                .arg(index, 2, 10, QLatin1Char('0'))));
    // ASSERT_TRUE returns from the function it stands in, which is why this helper returns void; a
    // failure here does not stop the calling test.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("old\n");
    // Data still buffered would be written after the time is set and make the file look new again.
    file.flush();
    ASSERT_TRUE(file.setFileTime(QDateTime::currentDateTime().addSecs(-60 * minutesAgo),
                                 QFileDevice::FileModificationTime));
}

// The daemon's cut-over: a free name in the directory, pruning to keep.
TextLogger::NextFile daemonCutOver(const QDir& dir, size_t keep)
{
    // Both values are captured by copy, because the logger calls this long after daemonCutOver has
    // returned.
    return [dir, keep](const QString&) {
        const QString next = LogDir::freeFile(dir);
        // The name is chosen first, as prune needs it to leave room. It does not exist yet, so
        // with keep at 5 four files remain and the logger's new one makes five.
        LogDir::prune(dir, keep, next);
        return next;
    };
}

} // namespace

TEST(LogFileCutOverTest, APastItsSizeGoesOnInANewFileCountedAmongThoseKept)
{
    QTemporaryDir temporary;
    const QDir dir(temporary.path());
    for (int i = 0; i < 7; ++i)
        makeOldFile(dir, i, 10 + i);
    const QString first = LogDir::freeFile(dir);
    // Leaves four of the seven old files, beside the one the logger is about to create. Each
    // cut-over then removes one more, so it takes four of them until the last old file is gone.
    LogDir::prune(dir, 5, first);

    const qint64 limit = 2000;
    TextLogger logger(first, true, static_cast<LogTextFormatter::Option>(0), Severity::Notice);
    // Counted here: the names cycle within a second (the oldest file, the
    // first among them, is pruned and its name is free again), so the last
    // name may be the first one.
    int cutOvers = 0;
    const TextLogger::NextFile next = daemonCutOver(dir, 5);
    logger.setCutOver(limit, [&cutOvers, next](const QString& current) {
        ++cutOvers;
        return next(current);
    });
    // The texts alone come to 21890 bytes, which at 2000 bytes a file is enough for the four
    // cut-overs the old files need.
    const int lines = 1000;
    for (int i = 0; i < lines; ++i)
        logger.write(line(i));

    const QFileInfoList files = logFiles(dir);
    EXPECT_EQ(files.size(), 5);
    QSet<QString> names;
    qint64 longest = 0;
    for (const QFileInfo& file : files) {
        names.insert(file.fileName());
        longest = std::max(longest, file.size());
    }
    EXPECT_EQ(names.size(), 5);
    EXPECT_GT(cutOvers, 0) << "the logger cut over";
    // path() follows the cut-overs, so this is the file in use now and not necessarily the first.
    EXPECT_TRUE(QFile::exists(logger.path()));
    EXPECT_LT(longest, limit + 200) << "no file grows past its size by more than a line";

    QFile current(logger.path());
    ASSERT_TRUE(current.open(QIODevice::ReadOnly));
    EXPECT_TRUE(current.readAll().contains("Line \"999\" of the log")) << "the newest line is in the current file";
    for (int i = 0; i < 7; ++i)
        EXPECT_FALSE(QFile::exists(dir.filePath(QStringLiteral("%1-2020-01-01-00-00-%2-1.log")
                                                    .arg(QCoreApplication::applicationName())
                                                    .arg(i, 2, 10, QLatin1Char('0')))))
            << "every old file went before the new ones " << i;
}

TEST(LogFileCutOverTest, FreeFileNamesALaterSecondWhenTheNameIsTaken)
{
    QTemporaryDir temporary;
    const QDir dir(temporary.path());
    QSet<QString> names;
    for (int i = 0; i < 5; ++i) {
        const QString path = LogDir::freeFile(dir);
        ASSERT_FALSE(names.contains(path));
        names.insert(path);
        QFile file(path);
        // Opening for writing creates the file, which makes its name taken for the next round.
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        EXPECT_TRUE(QFileInfo(path).fileName().startsWith(QCoreApplication::applicationName() + "-"));
        // The process id is the same in all five names, so the difference has to come from the
        // part before it.
        EXPECT_TRUE(path.endsWith("-" + QString::number(QCoreApplication::applicationPid()) + ".log"));
    }
}

TEST(LogFileCutOverTest, AnUnusableNextFileKeepsTheLinesInTheCurrentOne)
{
    QTemporaryDir temporary;
    const QString path = temporary.filePath(QStringLiteral("current.log"));
    std::atomic<int> asked{0};
    TextLogger logger(path, true, static_cast<LogTextFormatter::Option>(0), Severity::Notice);
    logger.setCutOver(500, [&](const QString& current) {
        ++asked;
        EXPECT_EQ(current, path);
        // QFile does not create missing directories, so opening this path fails.
        return temporary.filePath(QStringLiteral("missing/directory/next.log"));
    });
    // The texts are at least 2090 bytes, so a new try after each 500 bytes gives about four or
    // more, well below one for each line.
    for (int i = 0; i < 100; ++i)
        logger.write(line(i));
    EXPECT_EQ(logger.path(), path);
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_TRUE(file.readAll().contains("Line \"99\" of the log"));
    EXPECT_GT(asked.load(), 1) << "tried again after another share of bytes";
    EXPECT_LT(asked.load(), 100) << "not on every line";
}

TEST(LogFileCutOverTest, ThreadsLoseNoLineAcrossCutOvers)
{
    QTemporaryDir temporary;
    const QDir dir(temporary.path());
    const QString first = LogDir::freeFile(dir);
    TextLogger logger(first, true, static_cast<LogTextFormatter::Option>(0), Severity::Notice);
    // Keeps every file, so that the lines can be counted.
    logger.setCutOver(4000, [dir](const QString&) { return LogDir::freeFile(dir); });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&logger, t] {
            for (int i = 0; i < 250; ++i)
                logger.write(line(t * 1000 + i));
        });
    for (std::thread& thread : threads)
        thread.join();
    int count = 0;
    for (const QFileInfo& info : logFiles(dir)) {
        QFile file(info.filePath());
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        // Counts whole line endings, so a line that is lost or broken up by another thread's text
        // lowers the sum.
        count += file.readAll().count("of the log\n");
    }
    EXPECT_EQ(count, 1000);
    // How many files there are depends on how many lines the other threads
    // write while one cuts over; at least one cut-over took place.
    EXPECT_GE(logFiles(dir).size(), 2);
}

} // namespace LogFileCutOverTestLocal
