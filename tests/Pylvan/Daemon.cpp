/*
 * Runs a helper program to its end in a child process and returns its exit code and output; the
 * jail tool takes the same path, with exit code 0 expected on top.
 */
#include "Daemon.h"

#include <QProcessEnvironment>

namespace DaemonSupport {

ProgramResult runProgram(const QString& program, const QStringList& arguments, int timeoutMs)
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("HOME", QDir::tempPath());
    environment.insert("ASAN_OPTIONS", "detect_leaks=0");
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    ProgramResult result;
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        // Waits for the killed process to be gone before its QProcess is destroyed. The exit code
        // keeps its initial -1, as after a crash.
        process.waitForFinished();
        result.err = QStringLiteral("did not finish in time");
        return result;
    }
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = QString::fromUtf8(process.readAllStandardOutput()).trimmed();
    result.err = QString::fromUtf8(process.readAllStandardError());
    return result;
}

QString jailTool(const QStringList& arguments, int timeoutMs)
{
    const ProgramResult result = runProgram(QStringLiteral(PYLVAN_JAIL_TOOL), arguments, timeoutMs);
    // Does not stop the test: the output is returned even after a failure.
    EXPECT_EQ(result.exitCode, 0) << arguments.join(' ').toStdString() << "\n" << result.err.toStdString();
    return result.out;
}

} // namespace DaemonSupport
