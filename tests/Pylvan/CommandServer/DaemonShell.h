#pragma once

// Shell commands where a test daemon's network is: its namespace, or this
// host when the tests can make none.

#include "../Daemon.h"

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTcpServer>

#include <gtest/gtest.h>

namespace ApiTest {

struct ShellResult {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// Runs the script with sh in the network namespace of the process.
inline ShellResult shellIn(pid_t pid, const QString& script, int timeoutMs = 60000)
{
    QProcess process;
    if (DaemonSupport::namespacesAvailable())
        process.start("nsenter", {QStringLiteral("--net=/proc/%1/ns/net").arg(pid), "--", "sh", "-c", script});
    else
        process.start("sh", {"-c", script});
    ShellResult result;
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished();
        return result;
    }
    result.exitCode = process.exitCode();
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    return result;
}

// The script's standard output without surrounding blanks; a failing script
// fails the test.
inline QByteArray shellOut(pid_t pid, const QString& script)
{
    const ShellResult result = shellIn(pid, script);
    EXPECT_EQ(result.exitCode, 0) << script.toStdString() << "\n" << result.err.toStdString();
    return result.out.trimmed();
}

// A port nothing listens on just now, on this host.
inline quint16 unusedPort()
{
    QTcpServer probe;
    EXPECT_TRUE(probe.listen(QHostAddress::Any, 0));
    return probe.serverPort();
}

} // namespace ApiTest
