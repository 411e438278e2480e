/*
 * Tests Logging::init in child processes, because it sets up logging for the whole process. The
 * child logs before and after init, and the parent then inspects its exit code, stderr and log
 * file. Events logged before init are held back and written once the threshold and the files are
 * known. A last pair of child and test covers a log file that can't be opened.
 */
#include "Wemba/Logging/ConfigurationException.h"
#include "Wemba/Logging/Log.h"

#include "Support/ChildApplication.h"
#include "Support/ChildProcess.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

namespace {

// A file that can't be opened reads as empty, so the checks for expected content fail rather than
// this function.
QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

// args: threshold name, log file
TEST_CHILD(initLog)
{
    TestSupport::ChildApplication app("initLog");
    // Sets the name that the expected lines show in brackets.
    QThread::currentThread()->setObjectName("Main Thread");
    LOG_TRACE("early trace");
    const int n = 1;
    LOG_NOTICE("early notice {n}", n);
    // Separates the early events from the late ones, so the log file shows whether a replayed
    // event kept its own time.
    QThread::msleep(30);
    // The result is dereferenced unchecked, so the first argument must be a valid severity name.
    Logging::init(*Enum::fromString<Severity>(args.at(0)), {args.at(1)});
    LOG_INFO("late info");
    LOG_WARNING("late warning");
    // No handler is installed here; the message reaches the log file because init has taken over
    // Qt's messages.
    qWarning("relayed from Qt");
    return 0;
}

TEST(LoggingInitTest, NoticeThresholdDropsBufferedTrace)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("n.log");
    const TestSupport::ChildResult result = TestSupport::runChild("initLog", {"Notice", path});
    ASSERT_EQ(result.exitCode, 0) << result.err.toStdString();
    const QByteArray file = readAll(path);
    EXPECT_FALSE(file.contains("early trace"));
    EXPECT_FALSE(file.contains("late info"));
    EXPECT_TRUE(file.contains(" Notice [Main Thread] initLog_childMain:"));
    EXPECT_TRUE(file.contains(" early notice 1\n"));
    EXPECT_TRUE(file.contains(" Warning [Main Thread] initLog_childMain:"));
    EXPECT_TRUE(file.contains("relayed from Qt\n"));
    // The early notice, the late warning and Qt's warning remain; the trace and the info are below
    // the threshold.
    EXPECT_EQ(file.count('\n'), 3);
    // The console has the same events, coloured.
    EXPECT_TRUE(result.err.contains("\x1b[0;1;37m Notice [Main Thread]")) << result.err.toStdString();
    EXPECT_TRUE(result.err.contains("late warning\x1b[0;0m\n"));
    EXPECT_FALSE(result.err.contains("early trace"));
}

TEST(LoggingInitTest, TraceThresholdReplaysWithTheOriginalTimes)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("t.log");
    const TestSupport::ChildResult result = TestSupport::runChild("initLog", {"Trace", path});
    ASSERT_EQ(result.exitCode, 0) << result.err.toStdString();
    const QList<QByteArray> lines = readAll(path).split('\n');
    // Five events, each ending in a newline, split into six pieces, the last one empty.
    ASSERT_EQ(lines.size(), 6) << readAll(path).toStdString();
    EXPECT_TRUE(lines[0].contains(" Trace [Main Thread] initLog_childMain:"));
    EXPECT_TRUE(lines[0].endsWith(" early trace"));
    EXPECT_TRUE(lines[2].endsWith(" late info"));
    // The date, a space and the time with milliseconds take 10 + 1 + 12 = 23 characters. This
    // needs the full date on the lines it is used for, so the file must not leave out repeated
    // dates.
    auto timeOf = [](const QByteArray& line) {
        return QDateTime::fromString(QString::fromLatin1(line.left(23)), "yyyy-MM-dd hh:mm:ss.zzz");
    };
    ASSERT_TRUE(timeOf(lines[0]).isValid());
    // Logged before the 30 ms pause, written after it: the line keeps the earlier time.
    EXPECT_GE(timeOf(lines[0]).msecsTo(timeOf(lines[2])), 30);
}

TEST_CHILD(initWithBadFile)
{
    try {
        Logging::init(Severity::Notice, {"/nonexistent-dir/x/y.log"});
    } catch (const ConfigurationException& e) {
        std::printf("%s\n", e.what());
        // A code of its own tells the caught exception apart from an init that returned normally,
        // which ends in 0.
        return 3;
    }
    return 0;
}

TEST(LoggingInitTest, UnopenableFileLeavesInitToItsCaller)
{
    const TestSupport::ChildResult result = TestSupport::runChild("initWithBadFile");
    EXPECT_EQ(result.exitCode, 3);
    EXPECT_TRUE(result.out.contains("Couldn't open file '/nonexistent-dir/x/y.log' for writing"));
}
