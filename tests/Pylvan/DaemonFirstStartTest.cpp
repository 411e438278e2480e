// The real daemon's first start on a nearly full disk: it either makes the
// device's key and identity and runs, or it stops with status 1 and the
// reason; it never runs on without an identity. The start after room was
// made takes the first start up and runs with its identity.
#include "Daemon.h"

#include "Support/SmallDisk.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QTemporaryDir>

#include <cstdio>

namespace DaemonFirstStartTestLocal {

namespace {

// The daemon of the jail, run until it has announced itself (then stopped
// with SIGTERM) or has ended by itself.
TestSupport::ChildResult runDaemon(const QString& jail)
{
    TestSupport::ChildProcess daemon(QString(), {"-jail", jail});
    daemon.setProgram(QStringLiteral(PYLVAN_BINARY));
    daemon.setEnvironment("HOME", QDir::tempPath());
    daemon.setEnvironment("ASAN_OPTIONS", "detect_leaks=0");
    daemon.start();
    if (daemon.waitForErr("I am \"", 60000))
        daemon.kill(SIGTERM);
    return daemon.wait(60000);
}

// On a tmpfs with the KiB free (in a network namespace of its own): prints
// what the first start did ("ran", "ran-without-identity" or
// "refused <exit code>"), then, after room was made, what the next start did
// ("next ran" with a clean end and the first start finished, or
// "next failed").
TEST_CHILD(daemonFirstStartOnANearlyFullDisk)
{
    const QString disk = args.value(0);
    const int freeKiB = args.value(1).toInt();
    if (!TestSupport::mountSmallDisk(disk, 4096))
        return TestSupport::smallDiskUnavailable;
    const QString jail = disk + "/jail";
    {
        // Written while there is room: the daemon announces nothing.
        QDir().mkpath(jail + "/Pylvan");
        QSettings settings(jail + "/Pylvan/Pylvan.ini", QSettings::IniFormat);
        settings.setValue("Peer/BroadCaster", false);
    }
    if (!TestSupport::fillDisk(disk + "/filler"))
        return 2;
    if (!QFile::resize(disk + "/filler", QFileInfo(disk + "/filler").size() - freeKiB * 1024))
        return 3;

    const TestSupport::ChildResult first = runDaemon(jail);
    if (!first.exited)
        return 4;
    const bool announced = first.err.contains("I am \"");
    if (announced && first.err.contains("Could not generate initial local identity"))
        std::printf("ran-without-identity\n");
    else if (announced)
        std::printf("ran %d\n", first.exitCode);
    else
        std::printf("refused %d\n", first.exitCode);
    // The reason is the last line a refused start logs.
    if (!announced) {
        const QList<QByteArray> lines = first.err.trimmed().split('\n');
        std::printf("reason %s\n", lines.isEmpty() ? "" : lines.last().constData());
    }

    if (!QFile::remove(disk + "/filler"))
        return 5;
    const TestSupport::ChildResult next = runDaemon(jail);
    const bool clean = next.exited && next.exitCode == 0 && next.err.contains("I am \"") &&
                       !next.err.contains("Could not generate initial local identity") &&
                       !QFileInfo::exists(jail + "/firstStart");
    std::printf(clean ? "next ran\n" : "next failed\n");
    if (!clean)
        std::fprintf(stderr, "%s\n", next.err.constData());
    return 0;
}

TEST(DaemonFirstStart, OnANearlyFullDiskItRunsWithItsIdentityOrStopsWithTheReason)
{
    for (const int freeKiB : {8, 16, 24, 32, 48, 64, 128}) {
        SCOPED_TRACE(freeKiB);
        QTemporaryDir dir;
        TestSupport::ChildProcess child("daemonFirstStartOnANearlyFullDisk", {dir.path(), QString::number(freeKiB)});
        child.setWrapper({"unshare", "-rmn", "--"});
        child.start();
        const TestSupport::ChildResult result = child.wait(240000);
        if (TestSupport::smallDiskSkipped(result))
            GTEST_SKIP() << "mounting a small tmpfs in a user and network namespace is not permitted here";
        ASSERT_TRUE(result.exited) << result.err.toStdString();
        ASSERT_EQ(result.exitCode, 0) << result.err.toStdString();
        const QString out = QString::fromUtf8(result.out);
        EXPECT_FALSE(out.contains("ran-without-identity")) << out.toStdString();
        if (out.startsWith("refused")) {
            EXPECT_TRUE(out.startsWith("refused 1\n")) << out.toStdString();
            // The reason: the device key or its identity could not be stored.
            EXPECT_TRUE(out.contains("reason ") && (out.contains("identity") || out.contains("private key")))
                << out.toStdString();
        } else {
            EXPECT_TRUE(out.startsWith("ran 0\n")) << out.toStdString();
        }
        EXPECT_TRUE(out.endsWith("next ran\n")) << out.toStdString() << result.err.toStdString();
    }
}

} // namespace

} // namespace DaemonFirstStartTestLocal
