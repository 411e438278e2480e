// The history folder wrapped around a writable project view: its place in
// the root listing, one folder per version named by time and id, old
// contents read through it, restores by copy (same content key, the write
// right checked, the flush countdown started), refused changes inside it,
// and the process-wide switch.
#include "ProjectViewFixture.h"

#include "Pylvan/Mount/MountableHistory.h"
#include "Pylvan/Mount/MountableVersion.h"
#include "Support/LogCapture.h"
#include "Wemba/Util/Utilities.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

namespace MountableHistoryTestLocal {

using DescriptorFixture::waitUntil;
using TestSupport::LogCapture;

namespace {

// Both other countdowns are set to 3600000 ms, an hour, so within a test only changeMs can make a
// version by itself.
MountableProject::FlushTimings historyTimings(int changeMs)
{
    MountableProject::FlushTimings timings;
    timings.changeMs = changeMs;
    timings.closeMs = 3600000;
    timings.maxDelayMs = 3600000;
    return timings;
}

// The timings are set while the project view is still reachable here; the move then hands it to
// the mount, which owns it from there on. With the default of an hour, versions come only from
// explicit flushes. A test that wants the change countdown to fire passes a short value, such as
// 100.
std::unique_ptr<MountableHistory> historyOf(ProjectDescriptor& descriptor, PylvanEventLog& eventLog,
                                            int changeMs = 3600000)
{
    qunique_ptr<MountableProject> project(new MountableProject(descriptor, eventLog, false));
    project->setFlushTimings(historyTimings(changeMs));
    return std::make_unique<MountableHistory>(std::move(project));
}

// The path is absolute within the mount and has no trailing slash, so callers append "/f" to reach
// a file as that version held it.
QString folderPath(const ProjectVersionPtr& version)
{
    return MountableHistory::historyFolderPath + "/" + MountableHistory::folderNameFromVersion(version);
}

class MountableHistoryTest : public MountTesting::ProjectViewFixture {
protected:
    void TearDown() override
    {
        // The switch outlives the mount and the fixture, so it is turned on again here. A test
        // that turned it off and then stopped at a failed ASSERT would otherwise leave the history
        // hidden from later tests in the same process.
        MountableHistory::enable(true);
        ProjectViewFixture::TearDown();
    }
    QSharedPointer<Project> project() { return _descriptor->project(); }

    // Writes the file, closes and flushes: the new head version.
    ProjectVersionPtr version(MountableHistory& mount, const QString& path, const QByteArray& bytes)
    {
        // Creating the file only when it is absent lets a test call this again on one path to
        // stack up versions of it. The checks are EXPECTs because gtest's ASSERT macros cannot be
        // used in a function that returns a value.
        if (!mount.statEntry(path)) {
            EXPECT_TRUE(mount.mkfile(path, false));
        }
        const Mountable::FileHandle handle = mount.openFile(path, Mountable::ReadWrite);
        // Cutting to nothing first keeps an old tail from surviving a shorter write: "first" over
        // "second!" would otherwise read "firstd!".
        EXPECT_TRUE(mount.truncate(handle, 0));
        EXPECT_EQ(mount.write(handle, 0, quint64(bytes.size()), bytes.constData()), bytes.size());
        EXPECT_TRUE(mount.close(handle));
        // The flush comes after the close and before the head is read, so the returned head
        // already holds these bytes and no countdown has to be waited for.
        EXPECT_TRUE(mount.flush());
        return project()->headVersion();
    }
};

} // namespace

TEST_F(MountableHistoryTest, TheRootListingEndsWithTheHistoryFolder)
{
    auto mount = historyOf(*_descriptor, _eventLog);
    // The directory is made before the only flush, so it shares one version with /f. A flush
    // between the two would add a third folder to the history counted below.
    ASSERT_TRUE(mount->mkdir("/d"));
    version(*mount, "/f", "x");

    const std::optional<Mountable::Listing> listing = mount->listEntries("/");
    ASSERT_TRUE(listing);
    // The three entries are /d, /f and the history folder; only the last one's position is
    // checked.
    ASSERT_EQ(listing->size(), 3);
    EXPECT_EQ(listing->last().first, ".pylvanhistory");
    EXPECT_EQ(listing->last().second.type, Stat::Dir);
    EXPECT_TRUE(listing->last().second.special);
    EXPECT_FALSE(listing->last().second.writable);
    // The empty path names the root just as "/" does, and its child count has to agree with the
    // listing, history folder included.
    EXPECT_EQ(mount->statEntry("")->childCount, 3);

    // The root version and the flushed one.
    const std::optional<Stat> history = mount->statEntry(MountableHistory::historyFolderPath);
    ASSERT_TRUE(history);
    EXPECT_EQ(history->childCount, 2);
    const std::optional<Mountable::Listing> versions = mount->listEntries(MountableHistory::historyFolderPath);
    ASSERT_TRUE(versions);
    EXPECT_EQ(versions->size(), 2);

    // The switch acts on a mount that already exists: the same object drops from three root
    // entries to two, and the history path stops resolving.
    MountableHistory::enable(false);
    const std::optional<Mountable::Listing> plain = mount->listEntries("/");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->size(), 2);
    EXPECT_EQ(mount->statEntry("/")->childCount, 2);
    EXPECT_FALSE(mount->statEntry(MountableHistory::historyFolderPath));
}

// Named by the version's UTC time to the second and the first six
// characters of its id; the files inside hold that version's contents.
TEST_F(MountableHistoryTest, VersionFoldersShowOldContents)
{
    auto mount = historyOf(*_descriptor, _eventLog);
    const ProjectVersionPtr first = version(*mount, "/f", "first");
    const ProjectVersionPtr second = version(*mount, "/f", "second!");

    const QString name = MountableHistory::folderNameFromVersion(first);
    // The time uses dots where a clock would show colons. The id part allows "-" and "_" because
    // it is cut from base64url text.
    EXPECT_TRUE(QRegularExpression("^\\d{4}-\\d\\d-\\d\\d \\d\\d\\.\\d\\d\\.\\d\\d [A-Za-z0-9_-]{6}$")
                    .match(name)
                    .hasMatch())
        << name.toStdString();
    EXPECT_TRUE(name.endsWith(toBase64Url(first->versionId()).left(6)));
    EXPECT_TRUE(name.startsWith(first->timestamp().toUTC().toString("yyyy-MM-dd HH.mm.ss")));

    QStringList listed;
    const std::optional<Mountable::Listing> history = mount->listEntries(MountableHistory::historyFolderPath);
    ASSERT_TRUE(history);
    // Only the names are gathered, since the order of the version folders is not part of what is
    // checked.
    for (const Mountable::ListEntry& entry : *history)
        listed.append(entry.first);
    EXPECT_TRUE(listed.contains(name));
    EXPECT_TRUE(listed.contains(MountableHistory::folderNameFromVersion(second)));

    EXPECT_EQ(mount->readFile(folderPath(first) + "/f"), "first");
    EXPECT_EQ(mount->readFile(folderPath(second) + "/f"), "second!");
    EXPECT_EQ(mount->readFile("/f"), "second!");
    // The size comes from the old version too: 5 for "first", while the current "second!" has 7.
    EXPECT_EQ(mount->statEntry(folderPath(first) + "/f")->size, 5u);
    // A well-formed folder name that matches no version yields no entry.
    EXPECT_FALSE(mount->statEntry(MountableHistory::historyFolderPath + "/1999-01-01 00.00.00 AAAAAA/f"));
}

// A copy out of a version folder puts the old file back with its content
// key, and the change countdown makes a version of it.
TEST_F(MountableHistoryTest, ACopyOutOfTheHistoryRestoresTheFile)
{
    // Declared outside the block so that the version is still at hand after the first mount is
    // destroyed.
    ProjectVersionPtr first;
    {
        auto earlier = historyOf(*_descriptor, _eventLog);
        first = version(*earlier, "/f", "first");
        (void)version(*earlier, "/f", "later");
    }
    drain();
    // A fresh view: no countdown runs until the restore starts one.
    auto mount = historyOf(*_descriptor, _eventLog, 100);
    const QByteArray firstKey =
        std::static_pointer_cast<const File>(first->root()->entryFromPath("/f"))->contentKey();
    // Taken before the copy, so that whichever head the countdown makes counts as new in the wait
    // below.
    const ProjectVersionPtr before = project()->headVersion();

    ASSERT_TRUE(mount->copy(folderPath(first) + "/f", "/f"));
    EXPECT_EQ(mount->readFile("/f"), "first");
    // The key is checked before any flush, so the entry has to carry the old content key as soon
    // as the copy returns.
    EXPECT_EQ(mount->statEntry("/f")->key, firstKey);
    // Nothing calls flush here, and the other two countdowns last an hour, so only the 100 ms one
    // started by the copy can move the head.
    ASSERT_TRUE(waitUntil([&] { return !(*project()->headVersion() == *before); }));
    const auto restored = std::static_pointer_cast<const File>(project()->headVersion()->root()->entryFromPath("/f"));
    EXPECT_EQ(restored->contentKey(), firstKey);

    // Under another name, too.
    ASSERT_TRUE(mount->copy(folderPath(first) + "/f", "/g"));
    EXPECT_EQ(mount->readFile("/g"), "first");
    ASSERT_TRUE(mount->flush());
    // A File carries its own name besides its place in the tree. The source is called "f", so the
    // copy has to take the target's name.
    EXPECT_EQ(std::static_pointer_cast<const File>(project()->headVersion()->root()->entryFromPath("/g"))->name(),
              "g");

    // A folder, a missing entry or a target without a parent folder.
    EXPECT_FALSE(mount->copy(folderPath(first), "/again"));
    EXPECT_FALSE(mount->copy(folderPath(first) + "/missing", "/again"));
    EXPECT_FALSE(mount->copy(folderPath(first) + "/f", "/no/such/dir/f"));
}

TEST_F(MountableHistoryTest, TheHistoryRefusesChanges)
{
    auto mount = historyOf(*_descriptor, _eventLog);
    const ProjectVersionPtr first = version(*mount, "/f", "first");
    const QString folder = folderPath(first);
    const QString before = MountTesting::treeText(*mount, folder);

    EXPECT_FALSE(mount->mkdir(MountableHistory::historyFolderPath + "/new"));
    EXPECT_FALSE(mount->mkdir(folder + "/new"));
    EXPECT_FALSE(mount->mkfile(folder + "/g", false));
    EXPECT_FALSE(mount->remove(folder + "/f"));
    EXPECT_FALSE(mount->remove(MountableHistory::historyFolderPath));
    // Moving a file out is refused although copying it out is allowed, because a move would also
    // take it away from the old version.
    EXPECT_FALSE(mount->rename(folder + "/f", "/g"));
    EXPECT_FALSE(mount->rename("/f", folder + "/g"));
    EXPECT_FALSE(mount->copy("/f", folder + "/g"));
    EXPECT_FALSE(mount->setModificationTime(folder + "/f", 1));
    EXPECT_FALSE(mount->writable(folder + "/f"));
    // The counterpart outside the history: the refusal depends on the path, not on the project's
    // rights.
    EXPECT_TRUE(mount->writable("/f"));

    // Opening for writing still gives a handle that can be closed; the refusal shows at the write,
    // which takes 0 bytes. The first close uses the handle up, so the second one fails.
    const Mountable::FileHandle handle = mount->openFile(folder + "/f", Mountable::ReadWrite);
    EXPECT_EQ(mount->write(handle, 0, 1, "x"), 0);
    EXPECT_TRUE(mount->close(handle));
    EXPECT_FALSE(mount->close(handle));
    EXPECT_EQ(MountTesting::treeText(*mount, folder), before);
    // The contents are compared as well because a one-byte overwrite at offset 0 would leave the
    // size at 5.
    EXPECT_EQ(mount->readFile(folder + "/f"), "first");

    LogCapture log;
    EXPECT_FALSE(mount->open(MountableHistory::historyFolderPath, mount->generateFileHandle(), Mountable::ReadOnly));
    EXPECT_TRUE(log.contains(Severity::Error, "We do not allow opening a historical folder as a file."));
    EXPECT_FALSE(mount->open(MountableHistory::historyFolderPath + "/nothing/f", mount->generateFileHandle(),
                             Mountable::ReadOnly));
    EXPECT_TRUE(log.contains(Severity::Error, "Project version not found for path."));
    // For a handle that was never opened, read throws while close merely returns false.
    EXPECT_ANY_THROW(mount->read(9999999, 0, 1, nullptr));
    EXPECT_FALSE(mount->close(9999999));
}

// A handle opened in a version folder keeps reading from it after the
// switch is turned off.
TEST_F(MountableHistoryTest, HandlesOutliveTheSwitch)
{
    auto mount = historyOf(*_descriptor, _eventLog);
    const ProjectVersionPtr first = version(*mount, "/f", "first");
    // The path is resolved here, while the history is still on. The later read and close go by the
    // handle alone, so they do not need the path to resolve again.
    const Mountable::FileHandle handle = mount->openFile(folderPath(first) + "/f", Mountable::ReadOnly);
    MountableHistory::enable(false);
    char bytes[5] = {};
    EXPECT_EQ(mount->read(handle, 0, 5, bytes), 5);
    EXPECT_EQ(QByteArray(bytes, 5), "first");
    EXPECT_TRUE(mount->close(handle));
}

using JoinedHistoryTest = MountTesting::JoinedViewFixture;

// A device that may not change files restores nothing.
TEST_F(JoinedHistoryTest, ARestoreNeedsTheWriteRight)
{
    std::unique_ptr<ProjectDescriptor> descriptor = joined(AccessControlListRole::Observer);
    ASSERT_TRUE(descriptor && descriptor->project());
    {
        // The inner block destroys the mount before the descriptor it was built on is reset.
        auto mount = historyOf(*descriptor, _eventLog, 50);
        const QString folder = folderPath(descriptor->project()->headVersion());
        // An observer can still look into the history. This also shows that the source exists, so
        // the failed copy below is not due to a missing file.
        ASSERT_TRUE(mount->statEntry(folder + "/seen.txt"));
        LogCapture log;
        EXPECT_FALSE(mount->copy(folder + "/seen.txt", "/restored.txt"));
        EXPECT_TRUE(log.contains(Severity::Error, "Project is not writable."));
        EXPECT_FALSE(mount->statEntry("/restored.txt"));
    }
    descriptor.reset();
    drain();
}

} // namespace MountableHistoryTestLocal
