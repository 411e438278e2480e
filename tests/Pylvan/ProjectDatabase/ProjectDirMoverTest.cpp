// Project directory moves: marking writes a move file, the next start carries
// it out (rename on one volume, copy across volumes) and leaves a link file
// for a project outside the projects root. Every failure is injected and the
// "next start" (continueProjectMove again) must find the project.
#include "Pylvan/ProjectDatabase/ProjectDirMover.h"

#include "Support/ChildProcess.h"
#include "Support/Files.h"
#include "Support/LogCapture.h"
#include "Support/Thrown.h"
#include "Wemba/Logging/RuntimeException.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStorageInfo>
#include <QTemporaryDir>

#include <csignal>
#include <sys/resource.h>

namespace ProjectDirMoverTestLocal {

using TestSupport::readFile;
using TestSupport::thrownMessage;
using TestSupport::writeFile;

namespace {

// The project's directory name and the stem of its .mv and .ln files. A move keeps it: callers
// give the parent directory as destination and this name is appended.
constexpr char projectName[] = "Rk3sHx0aQyW2bqUdQm7KZg";

// A project with a file, a hidden file, a nested file and an empty directory.
void fillProject(const QString& path)
{
    QDir().mkpath(path + "/sub/deeper");
    // Holds no file, so it arrives at the destination only if a copy creates directories for their
    // own sake.
    QDir().mkpath(path + "/empty");
    writeFile(path + "/meta", "metadata");
    writeFile(path + "/.hidden", "hidden");
    // Larger than the 65536 byte limit set in projectMoveFailedCopy, so this is the file whose
    // copy fails there while the small ones fit.
    writeFile(path + "/sub/deeper/content", QByteArray(70000, 'c'));
}

// Text that does not parse gives an empty object, so a broken file shows up as a failed
// comparison.
QJsonObject jsonOf(const QString& path)
{
    return QJsonDocument::fromJson(readFile(path)).object();
}

// Each test gets a fresh projects root with one filled project. A move takes two steps in this
// order: moveProject() marks it, then start() carries it out. In between, the .mv file holds the
// source and the destination.
class ProjectDirMoverTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure here keeps the test body from running, so no test works on a half-built
        // tree.
        ASSERT_TRUE(_dir.isValid());
        root = QDir(_dir.filePath("projects"));
        ASSERT_TRUE(QDir().mkpath(root.path()));
        project = root.filePath(projectName);
        fillProject(project);
    }

    QString path(const QString& name) const { return _dir.filePath(name); }
    // Both files lie beside the project directory and not in it, so they stay in the root when the
    // directory moves away.
    QString moveFile() const { return project + ".mv"; }
    QString linkFile() const { return project + ".ln"; }

    // What the project database does at start-up for this project.
    QString start()
    {
        // Each start begins from root plus name, wherever the project lies by then, and works on a
        // local copy so that the member keeps its value for the next start. The result is the new
        // place after a move, or the path passed in when there is no move file.
        QString projectPath = project;
        return ProjectDirMover::continueProjectMove(root, projectPath);
    }

    QTemporaryDir _dir;
    QDir root;
    QString project;
};

} // namespace

TEST_F(ProjectDirMoverTest, MarkingRefusesWhatCannotBeAMove)
{
    const QString rootAbs = root.absolutePath();
    struct Case {
        QString destination;
        QString expected;
    };
    // The destination is the parent directory. With the root itself the project would land where
    // it already is; with root/sub it would land in root/sub/name, and the message names that full
    // path.
    const Case cases[] = {
        {rootAbs, "Can't move to the same location."},
        {rootAbs + "/sub",
         QString("Not allowed to move the project located at %1 to a subfolder of %2. Moving aborted")
             .arg(project, rootAbs + "/sub/" + projectName)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ProjectDirMover::moveProject(root, QDir(project), c.destination), c.expected)
            << c.destination.toStdString();
        // A refusal must leave no move file behind, or the next start would act on it.
        EXPECT_FALSE(QFileInfo::exists(moveFile()));
    }
    // A missing source is refused and logged.
    TestSupport::LogCapture capture;
    // The last part of the source path is appended to the destination, hence other/gone in the
    // message.
    const QString missing = root.filePath("gone");
    const QString expected = QString("Unable to move <%1> to <%2> because the source doesn't exist.")
                                 .arg(missing, path("other") + "/gone");
    EXPECT_EQ(ProjectDirMover::moveProject(root, QDir(missing), path("other")), expected);
    EXPECT_TRUE(capture.contains(Severity::Error, expected));
}

TEST_F(ProjectDirMoverTest, ASiblingThatSharesTheRootsNameIsOutsideTheRoot)
{
    const QString sibling = root.absolutePath() + "2";
    // The path begins with the same characters as the root's, so a bare prefix comparison would
    // wrongly put it inside; the comparison has to end at a path separator.
    EXPECT_FALSE(ProjectDirMover::destinationIsSubdirOfRoot(sibling + "/" + projectName, root));
    EXPECT_TRUE(ProjectDirMover::destinationIsSubdirOfRoot(root.absolutePath() + "/a/" + projectName, root));
    EXPECT_TRUE(ProjectDirMover::destinationIsSubdirOfRoot(root.absolutePath(), root));
    // A directory directly in the root is a project's regular place and does not count as a
    // subdirectory, while root/a/name one level deeper does, and so does the root itself.
    EXPECT_FALSE(ProjectDirMover::destinationIsSubdirOfRoot(root.absolutePath() + "/" + projectName, root));

    EXPECT_EQ(ProjectDirMover::moveProject(root, QDir(project), sibling), QString());
    EXPECT_EQ(start(), sibling + "/" + projectName);
    EXPECT_EQ(readFile(sibling + "/" + QString(projectName) + "/meta"), QByteArray("metadata"));
    // The sibling lies outside the root, so the move has to leave a link file there for the
    // project to be found.
    EXPECT_EQ(ProjectDirMover::readLinkFile(linkFile()), sibling + "/" + projectName);
}

TEST_F(ProjectDirMoverTest, MarkingWritesTheMoveFileAndRemovesTheLinkFile)
{
    // Put there beforehand so that its removal by the marking can be seen below.
    ASSERT_EQ(ProjectDirMover::writeLinkFile(linkFile(), project), QString());
    const QString destination = path("elsewhere");
    EXPECT_EQ(ProjectDirMover::moveProject(root, QDir(project), destination), QString());

    const QJsonObject mv = jsonOf(moveFile());
    // The whole object is compared, so an extra or missing member fails too. The version is the
    // string "1", and the destination already includes the project's name.
    EXPECT_EQ(mv, QJsonObject({{"type", "movefile"},
                               {"version", "1"},
                               {"source", project},
                               {"destination", destination + "/" + projectName}}));
    EXPECT_FALSE(QFileInfo::exists(linkFile()));
    QString recorded;
    // The last argument receives the recorded destination; it may be null when only the answer is
    // wanted, as in the next test.
    EXPECT_TRUE(ProjectDirMover::isMarkedForMove(root, QDir(project), &recorded));
    EXPECT_EQ(recorded, destination + "/" + projectName);
    // Nothing moved yet.
    EXPECT_TRUE(QFileInfo::exists(project + "/meta"));
}

TEST_F(ProjectDirMoverTest, ALinkFileThatCannotBeRemovedLeavesNoMoveFile)
{
    // A directory in the link file's place cannot be removed as a file.
    ASSERT_TRUE(QDir().mkpath(linkFile() + "/blocker"));
    // The marking fails as a whole: the message names source, full destination and link file, and
    // the checks below see to it that no move file is left to start a move that was reported as
    // refused.
    const QString message = ProjectDirMover::moveProject(root, QDir(project), path("elsewhere"));
    EXPECT_TRUE(message.startsWith(QString("Unable to move <%1> to <%2>, because the link file <%3> can't be removed")
                                       .arg(project, path("elsewhere") + "/" + projectName, linkFile())))
        << message.toStdString();
    EXPECT_FALSE(QFileInfo::exists(moveFile()));
    EXPECT_FALSE(ProjectDirMover::isMarkedForMove(root, QDir(project), nullptr));
    // With no move file the start returns the path it was given, and the project stays where it
    // was.
    EXPECT_EQ(start(), project);
}

TEST_F(ProjectDirMoverTest, AMoveOnOneVolumeRenamesAndLinksOrUnlinks)
{
    // Out of the root: a link file names the new place.
    const QString outside = path("elsewhere");
    ASSERT_TRUE(QDir().mkpath(outside + "/" + projectName));  // existing and empty: replaced
    ASSERT_EQ(ProjectDirMover::moveProject(root, QDir(project), outside), QString());
    const QString moved = outside + "/" + projectName;
    EXPECT_EQ(start(), moved);
    EXPECT_FALSE(QFileInfo::exists(project));
    EXPECT_EQ(readFile(moved + "/.hidden"), QByteArray("hidden"));
    EXPECT_FALSE(QFileInfo::exists(moveFile()));
    EXPECT_EQ(jsonOf(linkFile()), QJsonObject({{"type", "linkfile"}, {"version", "1"}, {"fullProjectPath", moved}}));
    // A start without a move file changes nothing.
    EXPECT_EQ(start(), project);

    // And back into the root: neither file stays.
    ASSERT_EQ(ProjectDirMover::moveProject(root, QDir(moved), root.absolutePath()), QString());
    // Marking has removed the link that named the outside place, so until the next start only the
    // move file tells where the project lies.
    EXPECT_FALSE(QFileInfo::exists(linkFile()));
    EXPECT_EQ(start(), project);
    EXPECT_TRUE(QFileInfo::exists(project + "/sub/deeper/content"));
    EXPECT_FALSE(QFileInfo::exists(moveFile()));
    // The project is back at its regular place in the root, where it is found by name and needs no
    // link.
    EXPECT_FALSE(QFileInfo::exists(linkFile()));
}

TEST_F(ProjectDirMoverTest, AMoveAcrossVolumesCopiesEverythingAndRemovesTheSource)
{
    QTemporaryDir other(QStringLiteral("/dev/shm/project-move-XXXXXX"));
    // A rename can't cross file systems, so the copying path is reached only with a second volume.
    // Where /dev/shm is missing or shares the project's volume, the test would merely repeat the
    // rename and is skipped.
    if (!other.isValid() || QStorageInfo(other.path()) == QStorageInfo(project))
        GTEST_SKIP() << "no second volume at /dev/shm";
    // A reference copy to compare against once the source is gone.
    const QString reference = path("reference");
    ASSERT_EQ(QProcess::execute("cp", {"-a", project, reference}), 0);

    ASSERT_EQ(ProjectDirMover::moveProject(root, QDir(project), other.path()), QString());
    const QString moved = other.path() + "/" + projectName;
    EXPECT_EQ(start(), moved);
    // The recursive diff also reports entries found on one side only, so it covers hidden and
    // nested files; exit code 0 means no difference.
    EXPECT_EQ(QProcess::execute("diff", {"-r", reference, moved}), 0);
    EXPECT_TRUE(QFileInfo(moved + "/empty").isDir());
    EXPECT_FALSE(QFileInfo::exists(project));
    EXPECT_EQ(ProjectDirMover::readLinkFile(linkFile()), moved);
    EXPECT_FALSE(QFileInfo::exists(moveFile()));
}

TEST_F(ProjectDirMoverTest, ALinkToAnAncestorIsSkippedWithAWarning)
{
    QTemporaryDir other(QStringLiteral("/dev/shm/project-move-XXXXXX"));
    if (!other.isValid() || QStorageInfo(other.path()) == QStorageInfo(project))
        GTEST_SKIP() << "no second volume at /dev/shm";
    // The link leads to the root, which contains the project, so a copy that followed it would
    // descend into the project again and again. A rename would not look inside at all, which is
    // why this test needs two volumes.
    ASSERT_TRUE(QFile::link(root.absolutePath(), project + "/sub/up"));
    ASSERT_EQ(ProjectDirMover::moveProject(root, QDir(project), other.path()), QString());
    TestSupport::LogCapture capture;
    const QString moved = other.path() + "/" + projectName;
    // The skipped entry does not fail the move; the rest of the project arrives and the new path
    // is returned.
    EXPECT_EQ(start(), moved);
    EXPECT_TRUE(capture.contains(Severity::Warning, "Found unsupported file entry while copying; "));
    EXPECT_FALSE(QFileInfo::exists(moved + "/sub/up"));
    EXPECT_EQ(readFile(moved + "/sub/deeper/content"), QByteArray(70000, 'c'));
}

TEST_F(ProjectDirMoverTest, AMoveFileWithANumericVersionIsReportedAtEveryStartAndKept)
{
    // Only the version is off: the number 1 stands where the string "1" is expected. Everything
    // else would make a valid move.
    writeFile(moveFile(), QJsonDocument(QJsonObject{{"type", "movefile"},
                                                    {"version", 1},
                                                    {"source", project},
                                                    {"destination", path("elsewhere/") + projectName}})
                              .toJson());
    // The second run shows that the first removed nothing: an unreadable move file is kept and
    // reported again, whereas a readable one whose move fails is removed.
    for (int run = 0; run < 2; ++run) {
        EXPECT_EQ(thrownMessage([&] { start(); }), "Unable to parse move file.");
        EXPECT_TRUE(QFileInfo::exists(moveFile()));
        EXPECT_TRUE(QFileInfo::exists(project + "/meta"));
    }
}

TEST_F(ProjectDirMoverTest, MoveFilesThatNameNoAbsolutePathsAreNotRead)
{
    struct Case {
        const char* name;
        QJsonObject object;
    };
    // Each entry has a single defect and is otherwise well formed, so a failure points to one
    // check.
    const Case cases[] = {
        {"empty source", {{"type", "movefile"}, {"version", "1"}, {"source", ""}, {"destination", "/x/y"}}},
        {"relative source", {{"type", "movefile"}, {"version", "1"}, {"source", "a/b"}, {"destination", "/x/y"}}},
        {"numeric destination", {{"type", "movefile"}, {"version", "1"}, {"source", "/a"}, {"destination", 5}}},
        {"other type", {{"type", "linkfile"}, {"version", "1"}, {"source", "/a"}, {"destination", "/b"}}},
        {"no version", {{"type", "movefile"}, {"source", "/a"}, {"destination", "/b"}}},
    };
    for (const Case& c : cases) {
        writeFile(moveFile(), QJsonDocument(c.object).toJson());
        const auto [source, destination] = ProjectDirMover::readMoveFile(moveFile());
        // Both paths come back null even if just one is bad, so a caller never gets half a move.
        EXPECT_TRUE(source.isNull() && destination.isNull()) << c.name;
    }
    // Ten bytes above the size limit, for which the parser gives an empty result.
    writeFile(moveFile(), QByteArray(ProjectDirMover::maxJsonFileSize + 10, ' '));
    EXPECT_TRUE(ProjectDirMover::parseJsonFile(moveFile()).isEmpty());
}

TEST_F(ProjectDirMoverTest, ANonEmptyDestinationAbortsTheMoveAtTheNextStart)
{
    const QString outside = path("elsewhere");
    ASSERT_TRUE(QDir().mkpath(outside + "/" + projectName));
    writeFile(outside + "/" + projectName + "/squatter", "x");
    // Marking succeeds although the destination is occupied; the directory is looked into only
    // when the move is carried out.
    ASSERT_EQ(ProjectDirMover::moveProject(root, QDir(project), outside), QString());
    const QString expected =
        QString("Could not move project, with reason: %1 Moving aborted.")
            .arg(QString("The new path <%1> already exists and is not empty.").arg(outside + "/" + projectName));
    EXPECT_EQ(thrownMessage([&] { start(); }), expected);
    // Removed together with the failure, so the error is thrown once and the next start finds the
    // project at its old place.
    EXPECT_FALSE(QFileInfo::exists(moveFile()));
    EXPECT_FALSE(QFileInfo::exists(linkFile()));
    EXPECT_EQ(start(), project);
    EXPECT_EQ(readFile(project + "/meta"), QByteArray("metadata"));
}

TEST_F(ProjectDirMoverTest, AFailedMoveOfAProjectOutsideTheRootLinksItsSourceAgain)
{
    // The project lies outside the root; the database passes root + name.
    const QString outside = path("outside/") + projectName;
    ASSERT_TRUE(QDir().mkpath(path("outside")));
    // Moved by hand and linked below, which gives the state that a finished move out of the root
    // leaves behind.
    ASSERT_TRUE(QDir().rename(project, outside));
    ASSERT_EQ(ProjectDirMover::writeLinkFile(linkFile(), outside), QString());
    const QString blocked = path("blocked");
    ASSERT_TRUE(QDir().mkpath(blocked + "/" + projectName));
    // One file is enough to make the destination non-empty, which forces the move to fail at the
    // start.
    writeFile(blocked + "/" + projectName + "/squatter", "x");
    ASSERT_EQ(ProjectDirMover::moveProject(root, QDir(outside), blocked), QString());
    ASSERT_FALSE(QFileInfo::exists(linkFile()));

    EXPECT_TRUE(thrownMessage([&] { start(); }).startsWith("Could not move project, with reason: "));
    // The marking had removed this link, and the failed start removes the move file as well.
    // Without writing the link again, nothing in the root would say where the project lies.
    EXPECT_EQ(ProjectDirMover::readLinkFile(linkFile()), outside);
    EXPECT_FALSE(QFileInfo::exists(moveFile()));
}

TEST_F(ProjectDirMoverTest, AStartCutOffBeforeTheLinkStepFinishesItNextTime)
{
    const QString outside = path("elsewhere");
    const QString moved = outside + "/" + projectName;
    ASSERT_EQ(ProjectDirMover::moveProject(root, QDir(project), outside), QString());
    // The link file cannot be written: a directory stands in its place.
    ASSERT_TRUE(QDir().mkpath(linkFile() + "/blocker"));
    EXPECT_EQ(start(), moved);
    // The directory has moved but no link names its new place yet, so the move file must stay as
    // the only record of it.
    EXPECT_TRUE(QFileInfo::exists(moveFile()));
    EXPECT_FALSE(QFileInfo::exists(project));

    // Next start, with the obstacle gone: the source is gone and the
    // destination filled, so only the link step remains.
    ASSERT_TRUE(QDir(linkFile()).removeRecursively());
    EXPECT_EQ(start(), moved);
    EXPECT_EQ(ProjectDirMover::readLinkFile(linkFile()), moved);
    // Goes only now that the link is written; between them the two files name the project's place
    // at every stage.
    EXPECT_FALSE(QFileInfo::exists(moveFile()));
    EXPECT_EQ(readFile(moved + "/meta"), QByteArray("metadata"));
}

// Marks a cross-volume move and carries it out under a file size limit that
// stops the copy of the large file; the partial copy must be gone and the
// source intact. Exit codes name the first thing that went wrong.
TEST_CHILD(projectMoveFailedCopy)
{
    // The arguments come in the order in which runChild() is given them below: root, project,
    // destination parent.
    const QDir root(args.value(0));
    const QString project = args.value(1);
    const QString destination = args.value(2);
    if (!ProjectDirMover::moveProject(root, QDir(project), destination).isEmpty())
        return 2;
    // By default this signal ends the process. Ignored, it lets the write beyond the limit fail
    // with an error that the mover can handle.
    std::signal(SIGXFSZ, SIG_IGN);
    // Soft and hard limit are both 65536 bytes, so the 70000 byte file can't be written in full.
    // The limit holds for the whole process, hence the child; it is set after the marking so that
    // only the copy runs under it.
    rlimit limit{65536, 65536};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
        return 3;
    QString projectPath = project;
    try {
        ProjectDirMover::continueProjectMove(root, projectPath);
        return 4;
    } catch (const RuntimeException& e) {
        if (!e.message().startsWith("Could not move project, with reason: Could not copy project files: "))
            return 5;
    }
    // A partial copy left here would make the destination non-empty, and the retry would be turned
    // away for that reason.
    if (QFileInfo::exists(destination + "/" + QDir(project).dirName()))
        return 6;
    if (!QFileInfo::exists(project + "/sub/deeper/content"))
        return 7;
    return 0;
}

TEST_F(ProjectDirMoverTest, AFailedCopyLeavesNothingThatBlocksTheRetry)
{
    QTemporaryDir other(QStringLiteral("/dev/shm/project-move-XXXXXX"));
    if (!other.isValid() || QStorageInfo(other.path()) == QStorageInfo(project))
        GTEST_SKIP() << "no second volume at /dev/shm";
    const auto result =
        TestSupport::runChild("projectMoveFailedCopy", {root.absolutePath(), project, other.path()});
    // Checked before the exit code, which means something only if the child ended by itself and
    // not by a signal.
    ASSERT_TRUE(result.exited) << result.err.toStdString();
    ASSERT_EQ(result.exitCode, 0) << result.err.toStdString();

    // The retry, without the limit, succeeds.
    ASSERT_EQ(ProjectDirMover::moveProject(root, QDir(project), other.path()), QString());
    const QString moved = other.path() + "/" + projectName;
    // The parent never had the size limit, so the same move now gets through, provided that the
    // child left the destination free.
    EXPECT_EQ(start(), moved);
    EXPECT_EQ(readFile(moved + "/sub/deeper/content"), QByteArray(70000, 'c'));
    EXPECT_FALSE(QFileInfo::exists(project));
}

TEST(ProjectDirMoverFiles, JsonWritesReportWhatFailed)
{
    QTemporaryDir dir;
    const QString inMissingDir = dir.filePath("missing/file.ln");
    // Only the start of the message is compared; the reason that follows the last bracket is left
    // open.
    EXPECT_TRUE(ProjectDirMover::writeLinkFile(inMissingDir, "/x")
                    .startsWith(QString("Unable to open <%1> for writing: <").arg(inMissingDir)));
    // Reading a link file that isn't there gives an empty path and no exception.
    EXPECT_EQ(ProjectDirMover::readLinkFile(inMissingDir), QString());
    const QString file = dir.filePath("p.ln");
    ASSERT_EQ(ProjectDirMover::writeLinkFile(file, "/some/where"), QString());
    // The line break and the four spaces show that the file is written as indented JSON.
    EXPECT_TRUE(readFile(file).contains("\n    \"fullProjectPath\": \"/some/where\""));
    EXPECT_EQ(ProjectDirMover::readLinkFile(file), "/some/where");
}

} // namespace ProjectDirMoverTestLocal
