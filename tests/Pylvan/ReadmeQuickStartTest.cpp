// The README's quick start, run as written: its shell blocks, taken from the
// README under the "Quick start" heading, run by sh -e in a network
// namespace of their own (loopback only), with the built daemon, realm
// stand-in and jail tool first on PATH. The folder it shares and B's export
// of it are then compared here, entry by entry.
//
// The suite's name puts each test in a ctest group of its own with the long
// time-out of the converge scenarios.
#include "Daemon.h"

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <map>

namespace ReadmeQuickStartTestLocal {

namespace {

const QString readmePath = QStringLiteral(PYLVAN_SOURCE_DIR "/README.md");

// The bound on the whole quick start: it shares a folder of some 300 kB,
// which takes well under a minute; the margin is for a loaded machine and
// sanitised binaries.
constexpr int quickStartTimeoutMs = 15 * 60 * 1000;

QString readText(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll());
}

// The contents of the fenced "sh" blocks of the markdown section under the
// heading, in order; the section ends at the next heading of its level or
// above.
QStringList shellBlocks(const QString& markdown, const QString& heading)
{
    const QStringList lines = markdown.split(QLatin1Char('\n'));
    QStringList blocks;
    int level = 0;
    bool inBlock = false;
    bool shell = false;
    QString block;
    for (const QString& line : lines) {
        if (!inBlock && line.startsWith(QLatin1Char('#'))) {
            const int hashes = int(line.indexOf(QLatin1Char(' ')));
            if (level > 0 && hashes > 0 && hashes <= level)
                break;
            if (level == 0 && line.mid(hashes + 1).trimmed() == heading)
                level = hashes;
            continue;
        }
        if (level == 0)
            continue;
        if (line.startsWith(QLatin1String("```"))) {
            if (inBlock) {
                if (shell)
                    blocks << block;
                block.clear();
                inBlock = false;
            } else {
                inBlock = true;
                shell = line.mid(3).trimmed() == QLatin1String("sh");
            }
            continue;
        }
        if (inBlock)
            block += line + QLatin1Char('\n');
    }
    return blocks;
}

// Every entry below the root by relative path: "d" for a directory, else
// "f <size> <modification second>" and the bytes.
struct Entry {
    QString kind;
    QByteArray bytes;
};
std::map<QString, Entry> entriesBelow(const QString& root)
{
    std::map<QString, Entry> entries;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info = it.fileInfo();
        const QString relative = QDir(root).relativeFilePath(path);
        if (info.isDir() && !info.isSymLink()) {
            entries[relative] = Entry{QStringLiteral("d"), {}};
            continue;
        }
        QFile file(path);
        Entry entry{QStringLiteral("f %1 %2").arg(info.size()).arg(info.lastModified().toSecsSinceEpoch()), {}};
        if (file.open(QIODevice::ReadOnly))
            entry.bytes = file.readAll();
        entries[relative] = entry;
    }
    return entries;
}

QString directoryOf(const char* binary)
{
    return QFileInfo(QString::fromLocal8Bit(binary)).absolutePath();
}

TEST(ReadmeQuickStartTextTest, TheQuickStartIsShellBlocksThatStartBothDaemonsAndExport)
{
    const QString readme = readText(readmePath);
    ASSERT_FALSE(readme.isEmpty()) << readmePath.toStdString();
    EXPECT_LE(readme.count(QLatin1Char('\n')), 120) << "the README is for a newcomer: at most 120 lines";
    const QString script = shellBlocks(readme, QStringLiteral("Quick start")).join(QString());
    for (const char* step : {"realm_standin ", "version ", "min-version ", "pylvan -jail ", "/realm/register",
                             "/certificate", "pylvan-jail-tool create ", "pylvan-jail-tool commit ", "/members",
                             "\"accept\"", "/downloads", "pylvan-jail-tool export ", "diff -r "})
        EXPECT_TRUE(script.contains(QLatin1String(step))) << step << " is not in the quick start:\n"
                                                          << script.toStdString();

    // The extraction itself: other sections and other languages stay out.
    const QString sample = QStringLiteral("# T\n```sh\nno\n```\n## Quick start\n```sh\none\n```\ntext\n"
                                          "```json\n{}\n```\n### Deeper\n```sh\ntwo\n```\n## Next\n```sh\nthree\n```\n");
    EXPECT_EQ(shellBlocks(sample, QStringLiteral("Quick start")), (QStringList{"one\n", "two\n"}));
}

TEST(DaemonConvergeReadmeTest, TheQuickStartSharesTheFolderAndBsExportMatchesIt)
{
    if (!DaemonSupport::namespacesAvailable())
        GTEST_SKIP() << "needs root, unshare(1) and ip(8) to run the quick start on a loopback of its own";
    for (const char* tool : {"setsid", "curl", "jq", "mkfifo", "diff"}) {
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
            GTEST_SKIP() << "the quick start needs " << tool;
    }
    const QStringList blocks = shellBlocks(readText(readmePath), QStringLiteral("Quick start"));
    ASSERT_FALSE(blocks.isEmpty());

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString scriptPath = dir.filePath("quickstart.sh");
    {
        QFile script(scriptPath);
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        script.write(blocks.join(QString()).toUtf8());
    }
    // mktemp -d in the script makes its directory in here.
    const QString tmp = dir.filePath("tmp");
    ASSERT_TRUE(QDir().mkpath(tmp));

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("PATH", QStringList{directoryOf(PYLVAN_BINARY), directoryOf(REALM_STANDIN_BINARY),
                                           directoryOf(PYLVAN_JAIL_TOOL), environment.value("PATH")}
                                   .join(QLatin1Char(':')));
    environment.insert("TMPDIR", tmp);
    environment.insert("HOME", dir.path());
    environment.insert("XDG_DATA_HOME", dir.filePath("data-home"));
    environment.insert("XDG_CONFIG_HOME", dir.filePath("config-home"));
    environment.insert("ASAN_OPTIONS", "detect_leaks=0");
    QProcess run;
    run.setProcessEnvironment(environment);
    run.setWorkingDirectory(dir.path());
    run.setProcessChannelMode(QProcess::MergedChannels);
    // A session of its own, so that whatever the script left running goes
    // with it.
    run.start("setsid", {"unshare", "-n", "--", "sh", "-c", "ip link set lo up && exec sh -e \"$0\"", scriptPath});
    ASSERT_TRUE(run.waitForStarted(30000));
    const pid_t session = pid_t(run.processId());
    ASSERT_GT(session, 0);
    const bool finished = run.waitForFinished(quickStartTimeoutMs);
    ::kill(-session, SIGKILL);
    if (!finished)
        run.waitForFinished(30000);
    const QByteArray output = run.readAll();
    ASSERT_TRUE(finished) << "the quick start did not end in time:\n" << output.toStdString();
    ASSERT_EQ(run.exitStatus(), QProcess::NormalExit) << output.toStdString();
    ASSERT_EQ(run.exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains("B holds the folder as A committed it")) << output.toStdString();

    const QStringList made = QDir(tmp).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    ASSERT_EQ(made.size(), 1) << made.join(' ').toStdString();
    const QString q = QDir(tmp).filePath(made.first());
    const std::map<QString, Entry> folder = entriesBelow(q + "/folder");
    const std::map<QString, Entry> exported = entriesBelow(q + "/export");
    // The folder has a file, a nested file and an empty folder.
    EXPECT_GE(folder.size(), 4u);
    ASSERT_EQ(exported.size(), folder.size());
    for (const auto& [path, entry] : folder) {
        SCOPED_TRACE(path.toStdString());
        const auto found = exported.find(path);
        ASSERT_NE(found, exported.end());
        EXPECT_EQ(found->second.kind, entry.kind);
        EXPECT_TRUE(found->second.bytes == entry.bytes);
    }
}

} // namespace

} // namespace ReadmeQuickStartTestLocal
