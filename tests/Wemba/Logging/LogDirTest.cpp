#include "Wemba/Logging/LogDir.h"

#include "Support/ChildProcess.h"
#include "Support/LogCapture.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <unistd.h>

namespace LogDirTestLocal {

namespace {

QString app()
{
    return QCoreApplication::applicationName();
}

// A log file of the application whose modification time is minutesAgo old.
QString makeLogFile(const QDir& dir, int index, int minutesAgo)
{
    const QString path = dir.filePath(QStringLiteral("%1-2020-01-01-00-00-%2-%3.log").arg(app()).arg(index, 2, 10, QLatin1Char('0')).arg(index));
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("x\n");
    file.flush();
    EXPECT_TRUE(file.setFileTime(QDateTime::currentDateTime().addSecs(-60 * minutesAgo),
                                 QFileDevice::FileModificationTime));
    file.close();
    return path;
}

} // namespace

TEST(LogDirTest, KeepsTheNewestFiles)
{
    QTemporaryDir temporary;
    const QDir dir(temporary.path());
    QStringList paths;
    // Created in an order that differs from their ages; index i is i*10 minutes old.
    for (int i : {3, 0, 6, 1, 5, 2, 4})
        paths << makeLogFile(dir, i, i * 10);
    // Files of other programs, other extensions and directories are left alone.
    QFile(dir.filePath("other-2020-01-01.log")).open(QIODevice::WriteOnly);
    QFile(dir.filePath(app() + "-x-y.txt")).open(QIODevice::WriteOnly);
    ASSERT_TRUE(dir.mkdir(app() + "-dir-ectory.log"));

    TestSupport::LogCapture capture;
    const QString next = LogDir::nextFile(dir, 5);
    EXPECT_TRUE(capture.events().isEmpty());

    for (int i = 0; i < 7; ++i) {
        const QString path = dir.filePath(QStringLiteral("%1-2020-01-01-00-00-%2-%3.log").arg(app()).arg(i, 2, 10, QLatin1Char('0')).arg(i));
        EXPECT_EQ(QFile::exists(path), i < 4) << i;
    }
    EXPECT_TRUE(QFile::exists(dir.filePath("other-2020-01-01.log")));
    EXPECT_TRUE(QFile::exists(dir.filePath(app() + "-x-y.txt")));
    EXPECT_TRUE(QFileInfo(dir.filePath(app() + "-dir-ectory.log")).isDir());

    EXPECT_EQ(QFileInfo(next).absolutePath(), QFileInfo(temporary.path()).absoluteFilePath());
    EXPECT_FALSE(QFile::exists(next)); // created by the logger that opens it
    const QRegularExpression name("^" + QRegularExpression::escape(app())
                                  + "-(\\d{4}-\\d\\d-\\d\\d-\\d\\d-\\d\\d-\\d\\d)-(\\d+)\\.log$");
    const QRegularExpressionMatch match = name.match(QFileInfo(next).fileName());
    ASSERT_TRUE(match.hasMatch()) << next.toStdString();
    EXPECT_EQ(match.captured(2).toLongLong(), QCoreApplication::applicationPid());
}

TEST(LogDirTest, EmptyDirectoryAndZeroKeep)
{
    QTemporaryDir temporary;
    const QDir dir(temporary.path());
    const QString next = LogDir::nextFile(dir, 5);
    EXPECT_TRUE(QFileInfo(next).fileName().startsWith(app() + "-"));
    EXPECT_TRUE(dir.entryList(QDir::Files).isEmpty());

    makeLogFile(dir, 1, 5);
    makeLogFile(dir, 2, 1);
    LogDir::nextFile(dir, 1);
    EXPECT_TRUE(dir.entryList(QDir::Files).isEmpty());
    makeLogFile(dir, 1, 5);
    LogDir::nextFile(dir, 0); // every old file goes, and the call ends
    EXPECT_TRUE(dir.entryList(QDir::Files).isEmpty());
}

TEST(LogDirTest, UndeletableFileIsReported)
{
    if (geteuid() == 0)
        GTEST_SKIP() << "root may delete any file";
    QTemporaryDir temporary;
    const QDir dir(temporary.path());
    for (int i = 0; i < 6; ++i)
        makeLogFile(dir, i, i);
    QFile::setPermissions(temporary.path(), QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    TestSupport::LogCapture capture;
    const QString next = LogDir::nextFile(dir, 5);
    QFile::setPermissions(temporary.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // One warning for the oldest file, and the loop ends all the same.
    const QList<LogEvent> events = capture.events();
    ASSERT_EQ(events.size(), 1);
    EXPECT_EQ(events[0].severity, Severity::Warning);
    EXPECT_EQ(events[0].message(), "Can't remove old log file.");
    EXPECT_TRUE(events[0].variables.value("lodLogFilePath").toString().endsWith("-05-5.log"));
    EXPECT_FALSE(next.isEmpty());
}

TEST_CHILD(printNextLogFile)
{
    QCoreApplication::setApplicationName("pylvan");
    QTemporaryDir temporary;
    std::printf("%s\n%s\n", qPrintable(QFileInfo(LogDir::nextFile(QDir(temporary.path()), 5)).fileName()),
                qPrintable(QDateTime::currentDateTime().toString("yyyy-MM-dd-hh")));
    return 0;
}

TEST(LogDirTest, FileNamesUseLocalTime)
{
    TestSupport::ChildProcess child("printNextLogFile");
    child.setEnvironment("TZ", "Asia/Kathmandu"); // UTC+05:45: differs from UTC in hour and minute
    child.start();
    const TestSupport::ChildResult result = child.wait();
    ASSERT_EQ(result.exitCode, 0) << result.err.toStdString();
    const QList<QByteArray> lines = result.out.trimmed().split('\n');
    ASSERT_EQ(lines.size(), 2);
    const QString localHour = QString::fromUtf8(lines[1]);
    const QString utcHour = QDateTime::currentDateTimeUtc().toString("yyyy-MM-dd-hh");
    EXPECT_NE(localHour, utcHour);
    EXPECT_TRUE(lines[0].startsWith(("pylvan-" + localHour + "-").toUtf8())) << lines[0].toStdString();
    EXPECT_TRUE(lines[0].endsWith(".log"));
}

// Pruning once the file of this process exists: the current file is kept
// whatever its age, and counts among those kept.
TEST(LogDirTest, PruneKeepsTheCurrentFileAndTheNewestOthers)
{
    QTemporaryDir temporary;
    const QDir dir(temporary.path());
    QStringList paths;
    for (int i = 0; i < 8; ++i)
        paths << makeLogFile(dir, i, i * 10);
    // The current file is the oldest of all.
    const QString current = paths.last();

    const QString fresh = LogDir::newFile(dir);
    EXPECT_EQ(dir.entryList(QDir::Files).size(), 8) << "naming a file deletes nothing";
    EXPECT_FALSE(QFile::exists(fresh));

    TestSupport::LogCapture capture;
    LogDir::prune(dir, 5, current);
    EXPECT_TRUE(capture.events().isEmpty());
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(QFile::exists(paths[i]), i < 4 || i == 7) << i;

    // A current file that does not exist yet leaves room for itself.
    LogDir::prune(dir, 3, fresh);
    EXPECT_EQ(dir.entryList(QDir::Files).size(), 2);
    EXPECT_TRUE(QFile::exists(paths[0]));
    EXPECT_TRUE(QFile::exists(paths[1]));

    LogDir::prune(dir, 1, paths[1]);
    EXPECT_EQ(dir.entryList(QDir::Files), QStringList{QFileInfo(paths[1]).fileName()});
}

} // namespace LogDirTestLocal
