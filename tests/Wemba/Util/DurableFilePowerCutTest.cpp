// An appended file's name must be on the disk once an append has succeeded,
// whoever made the file: the append that made it may have failed (a full
// disk), or another writer made it and has not synced its directory yet.
// Replayed cut at every sync, rename and acknowledgement under both disk
// models (see Support/PowerCutReplay.h): the acknowledged lines read back.

#include "Wemba/Util/DurableFile.h"

#include "Support/ChildProcess.h"
#include "Support/PowerCutReplay.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

namespace DurableFilePowerCutTestLocal {

namespace {

QString logPath(const QString& work)
{
    return QDir(work).filePath(QStringLiteral("log"));
}

QByteArray lineOf(int round)
{
    return QByteArray("line ") + QByteArray::number(round) + '\n';
}

// Appends the lines of rounds 1 to 3, acknowledging each; the child's exit
// status.
int appendRounds(const QString& path)
{
    for (int round = 1; round <= 3; ++round) {
        const QString error = DurableFile::append(path, lineOf(round));
        if (!error.isEmpty()) {
            std::fprintf(stderr, "append %d: %s\n", round, qPrintable(error));
            return 4;
        }
        PowerCutReplay::acknowledge(QByteArray::number(round));
    }
    return 0;
}

// Another writer made the file and did not sync its directory.
TEST_CHILD(appendToAFileAnotherWriterMadeWorkload)
{
    const QString path = logPath(args.value(0));
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || ::close(fd) != 0)
        return 2;
    return appendRounds(path);
}

// Every acknowledged line is in the file, in order.
QString checkLines(const QString& work, const QStringList& acks)
{
    QFile file(logPath(work));
    if (!file.exists())
        return QStringLiteral("the log is missing after %1 acknowledged appends").arg(acks.size());
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("the log does not open");
    const QByteArray bytes = file.readAll();
    QByteArray expected;
    for (int round = 1; round <= acks.size(); ++round)
        expected += lineOf(round);
    if (!bytes.startsWith(expected))
        return QStringLiteral("the log holds %1 bytes, not the %2 acknowledged lines").arg(bytes.size()).arg(acks.size());
    return QString();
}

class DurableFileAppendPowerCut : public ::testing::TestWithParam<const char*> {};

TEST_P(DurableFileAppendPowerCut, TheNameOfAnAppendedFileIsDurableOnceAnAppendSucceeded)
{
    if (!PowerCutReplay::available())
        GTEST_SKIP() << "the power-cut recorder is not built";
    PowerCutReplay replay;
    ASSERT_EQ(replay.record(QString::fromLatin1(GetParam())), QString());
    const PowerCutReplay::Result result = replay.check(checkLines);
    EXPECT_EQ(result.acknowledged, 3);
    EXPECT_TRUE(result.failures.empty()) << result.summary().toStdString();
}

INSTANTIATE_TEST_SUITE_P(Appends, DurableFileAppendPowerCut,
                         ::testing::Values("appendToAFileAnotherWriterMadeWorkload"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param).substr(0, std::string(info.param).size() - 8);
                         });

} // namespace

} // namespace DurableFilePowerCutTestLocal
