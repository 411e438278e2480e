/*
 * Checks the process-wide setup done by Application: the open-file limit, the main thread's name,
 * the application's identity, the settings location and the data directories. Limits, names and
 * settings paths are changed in child processes, which print what they find to stdout for the
 * parent test to compare, so the test process keeps its own state. The directory tests run in the
 * test process itself and put back the current directory or the standard-path test mode that they
 * change.
 */
#include "Wemba/Application/Application.h"
#include "Wemba/Application/Settings.h"
#include "Wemba/Logging/ConfigurationException.h"

#include "Support/ChildApplication.h"
#include "Support/ChildProcess.h"
#include "Support/LogCapture.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QTextStream>
#include <QThread>

#include <cstdio>
#include <sys/resource.h>

namespace ApplicationTestLocal {

namespace {

// Runs Application::init twice and reports the soft open-file limit, the
// thread name and every captured log line.
TEST_CHILD(applicationInit)
{
    // Created before the first init call, so that the log lines of both calls can be compared.
    TestSupport::LogCapture capture;
    Application::init();
    Application::init();
    rlimit limits{};
    // Read after both calls, so a second call that changed the limit again would show in the
    // output.
    getrlimit(RLIMIT_NOFILE, &limits);
    QTextStream out(stdout);
    out << "limit " << static_cast<qulonglong>(limits.rlim_cur) << "\n";
    out << "thread " << QThread::currentThread()->objectName() << "\n";
    for (const LogEvent& event : capture.events())
        out << "log " << Enum::toString(event.severity) << " " << event.message() << "\n";
    return 0;
}

// Hard limit "large": 65536, or the test's own hard limit when that is lower
// (raising a hard limit needs a privilege the tests may not have).
constexpr qulonglong large = 0;

// The soft and hard limits the child starts with, the soft limit it must report, and whether a
// raise is logged. With 1024 and 4096 the child must report 4096 and log the raise.
struct LimitCase {
    qulonglong soft;
    qulonglong hard;
    qulonglong expectedSoftLimit;
    bool logged;
};

QString readable(qulonglong value)
{
    return QString::number(value);
}

class OpenFileLimit : public ::testing::TestWithParam<LimitCase> {};

TEST_P(OpenFileLimit, isRaisedToAtMost8192AndNeverAboveTheHardLimit)
{
    const LimitCase& c = GetParam();
    rlimit own{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
    // The explicit template argument is needed because rlim_t and qulonglong may be different
    // types. With an own hard limit of 20000, "large" becomes 20000; with 1000000 it becomes
    // 65536.
    const qulonglong hard = c.hard == large ? std::min<qulonglong>(65536, own.rlim_max) : c.hard;
    // Skips what prlimit could not set up: a hard limit above the test's own, or a soft limit
    // above the hard one. A "large" limit must also exceed 8192, as otherwise the hard limit and
    // not the cap would decide the result.
    if (hard > own.rlim_max || c.soft > hard || (c.hard == large && hard <= 8192))
        GTEST_SKIP() << "the test's own hard limit " << own.rlim_max << " is too low";

    TestSupport::ChildProcess child("applicationInit");
    // prlimit sets both limits on itself and then executes the command after "--", which inherits
    // them. The limits of the test process stay as they are.
    child.setWrapper({"prlimit", QString("--nofile=%1:%2").arg(c.soft).arg(hard), "--"});
    child.start();
    const TestSupport::ChildResult result = child.wait();
    ASSERT_TRUE(result.exited && result.exitCode == 0) << result.err.constData();
    const QStringList lines = QString::fromUtf8(result.out).split('\n', Qt::SkipEmptyParts);
    // The list is searched for a whole line, so "limit 81920" would not pass for "limit 8192".
    EXPECT_TRUE(lines.contains(QString("limit %1").arg(c.expectedSoftLimit))) << result.out.constData();
    EXPECT_TRUE(lines.contains("thread Main Thread")) << result.out.constData();
    const QStringList logLines = lines.filter(QRegExp("^log "));
    if (c.logged) {
        // Logged once, by the first call only.
        EXPECT_EQ(logLines, QStringList{QString("log Verbose Increased maximum number of open file descriptors "
                                                "from %1 to %2")
                                            .arg(readable(c.soft), readable(c.expectedSoftLimit))});
    } else {
        EXPECT_TRUE(logLines.isEmpty()) << result.out.constData();
    }
}

// In order: the hard limit stops the raise, the cap of 8192 stops it, the soft limit is already at
// the cap, a soft limit above the cap is not lowered, and a soft limit equal to its hard limit has
// no room to grow.
INSTANTIATE_TEST_SUITE_P(Limits, OpenFileLimit,
                         ::testing::Values(LimitCase{1024, 4096, 4096, true}, LimitCase{1024, large, 8192, true},
                                           LimitCase{8192, large, 8192, false},
                                           LimitCase{10000, large, 10000, false},
                                           LimitCase{4096, 4096, 4096, false}));

// The settings location follows the application's names and the jail path.
TEST_CHILD(settingsLocation)
{
    TestSupport::ChildApplication app("child");
    Application::setInfo("PylvanTest", "2.1.8", "Example Makers", "example.org");
    Application::setupQSettings(args.value(0), QSettings::IniFormat);
    {
        // The inner block destroys the settings before the child returns. No event loop runs here,
        // so the pending value reaches the file through that destruction.
        auto settings = Settings::fromQSettings();
        settings->setValue("CommandServer/Port", 1);
    }
    QTextStream(stdout) << QCoreApplication::organizationName() << "|" << QCoreApplication::organizationDomain()
                        << "|" << QCoreApplication::applicationName() << "|"
                        << QCoreApplication::applicationVersion() << "\n";
    return 0;
}

TEST(Application, jailedSettingsFileLivesUnderTheJailPath)
{
    QTemporaryDir jail;
    const TestSupport::ChildResult result = TestSupport::runChild("settingsLocation", {jail.path()});
    ASSERT_TRUE(result.exited && result.exitCode == 0) << result.err.constData();
    EXPECT_EQ(result.out, "Example Makers|example.org|PylvanTest|2.1.8\n");
    // QSettings uses the organization name as the directory and the application name as the file
    // name, both below the path given to the child.
    QFile file(jail.filePath("Example Makers/PylvanTest.ini"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_TRUE(file.readAll().contains("[CommandServer]\nPort=1"));
}

TEST(Application, setupDataDirResolvesRelativePathsAndCreatesThem)
{
    QTemporaryDir base;
    const QString oldCurrent = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(base.path()));
    // The path is cleaned step by step: "a/./b//../c" is "a/b/../c", which is "a/c".
    const QDir dir = Application::setupDataDir("a/./b//../c");
    // The current directory belongs to the whole process, so it is restored before the checks and
    // before the temporary directory is deleted.
    QDir::setCurrent(oldCurrent);
    // The canonical path is compared because the temporary directory may be reached through a
    // symbolic link, which the current directory shows resolved.
    EXPECT_EQ(dir.path(), QDir(base.path()).canonicalPath() + "/a/c");
    EXPECT_TRUE(QFileInfo(base.filePath("a/c")).isDir());
}

TEST(Application, setupDataDirWithoutPathUsesTheApplicationDataLocation)
{
    // Test mode redirects the standard locations away from the user's real data. It holds for the
    // whole process, so the expected path must be read before it is switched off again.
    QStandardPaths::setTestModeEnabled(true);
    const QDir dir = Application::setupDataDir(QString());
    EXPECT_EQ(dir.path(), QStandardPaths::standardLocations(QStandardPaths::AppLocalDataLocation).first());
    EXPECT_TRUE(QFileInfo(dir.path()).isDir());
    QStandardPaths::setTestModeEnabled(false);
}

TEST(Application, setupDataDirThatCannotBeCreatedThrows)
{
    QTemporaryDir base;
    QFile blocker(base.filePath("file"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    // The parent of this path is an ordinary file, so creating the directory fails whatever the
    // user's permissions, even for root.
    const QString path = base.filePath("file/data");
    try {
        Application::setupDataDir(path);
        FAIL() << "no exception";
    } catch (const ConfigurationException& e) {
        EXPECT_EQ(e.message(), "Could not create data directory at " + path);
    }
}

TEST(Application, standardDirIsTheFirstStandardLocation)
{
    const QDir dir = Application::standardDir(QStandardPaths::TempLocation);
    EXPECT_EQ(dir.path(), QStandardPaths::standardLocations(QStandardPaths::TempLocation).first());
}

} // namespace

} // namespace ApplicationTestLocal
