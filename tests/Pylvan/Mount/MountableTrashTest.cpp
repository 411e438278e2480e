// The trash folder: its two folders, what it accepts under them, the
// dropped bytes, the reset after the last change and on mount.
#include "Pylvan/Mount/MountableTrash.h"

#include "Support/LogCapture.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <gtest/gtest.h>

namespace MountableTrashTestLocal {

using TestSupport::LogCapture;

namespace {

// Tests a small folder tree that keeps names but no bytes and clears itself. The tests change it
// through the ordinary view calls and look at the result with statEntry and listEntries. namesOf
// gives an empty list both for an empty folder and for a path that cannot be listed, so where the
// difference matters the tests ask statEntry or listEntries directly. trashWaitUntil keeps the
// event loop turning while it polls, which lets timed work on this thread run.
QStringList namesOf(const MountableTrash& trash, const QString& path)
{
    QStringList names;
    const std::optional<Mountable::Listing> listing = trash.listEntries(path);
    if (listing) {
        for (const Mountable::ListEntry& entry : *listing)
            names.append(entry.first);
    }
    return names;
}

bool trashWaitUntil(const std::function<bool()>& condition)
{
    QElapsedTimer timer;
    timer.start();
    // The condition comes before the time check, so one that already holds returns at once. After
    // 60 seconds the wait gives up with false.
    while (!condition()) {
        if (timer.elapsed() > 60000)
            return false;
        // Qt timers of this thread fire only while its events are processed; sleeping alone would
        // hold them back.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    return true;
}

} // namespace

TEST(MountableTrashTest, AFreshTrashHoldsTwoEmptyWritableFolders)
{
    MountableTrash trash(".Trash-1000");
    EXPECT_EQ(trash.name(), ".Trash-1000");
    EXPECT_EQ(namesOf(trash, "/"), QStringList({"files", "info"}));
    for (const char* folder : {"/files", "/info"}) {
        const std::optional<Stat> stat = trash.statEntry(folder);
        ASSERT_TRUE(stat);
        EXPECT_EQ(stat->type, Stat::Dir);
        EXPECT_TRUE(stat->writable);
        EXPECT_EQ(stat->childCount, 0);
    }
    EXPECT_FALSE(trash.statEntry("/files/x"));
    EXPECT_FALSE(trash.listEntries("/missing"));
}

// Only paths under the two folders are taken; outside them nothing is
// logged.
TEST(MountableTrashTest, ChangesAreTakenUnderItsFoldersOnly)
{
    MountableTrash trash(".Trash-0");
    LogCapture log;
    EXPECT_FALSE(trash.mkdir("/other"));
    EXPECT_FALSE(trash.mkfile("/other.txt", false));
    EXPECT_TRUE(log.messages().isEmpty());

    // Missing parents are made on the way: /files/a did not exist before this call.
    EXPECT_TRUE(trash.mkdir("/files/a/b"));
    EXPECT_FALSE(trash.mkdir("/files/a/b"));
    EXPECT_TRUE(trash.mkfile("/files/a/b/f.txt", false));
    EXPECT_FALSE(trash.mkfile("/files/a/b/f.txt", false));
    EXPECT_TRUE(trash.mkfile("/info/f.txt.trashinfo", false));
    EXPECT_EQ(trash.statEntry("/files/a/b/f.txt")->size, 0u);
    EXPECT_TRUE(trash.statEntry("/files/a/b/f.txt")->writable);

    EXPECT_TRUE(trash.rename("/files/a/b/f.txt", "/files/g.txt"));
    EXPECT_FALSE(trash.statEntry("/files/a/b/f.txt"));
    // The rename takes only the file away; the folder it came from stays, although it is now
    // empty.
    EXPECT_EQ(namesOf(trash, "/files"), QStringList({"a", "g.txt"}));
    EXPECT_TRUE(trash.copy("/files/g.txt", "/files/h.txt"));
    EXPECT_FALSE(trash.copy("/files/g.txt", "/elsewhere"));
    EXPECT_FALSE(trash.copy("/files/none", "/files/x"));
    EXPECT_TRUE(log.contains(Severity::Error, "Soure doesn't exist in trash."));

    // The two folders themselves cannot be removed, only what lies under them.
    EXPECT_FALSE(trash.remove("/files"));
    EXPECT_FALSE(trash.remove("/info"));
    EXPECT_TRUE(trash.statEntry("/files"));
    EXPECT_FALSE(trash.remove("/files/none"));
    EXPECT_TRUE(log.contains(Severity::Error, "Trying to remove a file from the MountableTrash that doesn't exist."));
    EXPECT_TRUE(trash.remove("/files/h.txt"));
    EXPECT_FALSE(trash.statEntry("/files/h.txt"));
}

// Writes are dropped; a read gives nothing and leaves the buffer alone.
TEST(MountableTrashTest, BytesAreNeitherKeptNorMadeUp)
{
    MountableTrash trash(".Trash-0");
    ASSERT_TRUE(trash.mkfile("/files/f", false));
    // open() takes a handle drawn by the caller, where openFile would draw one itself.
    const Mountable::FileHandle handle = trash.generateFileHandle();
    ASSERT_TRUE(trash.open("/files/f", handle, Mountable::ReadWrite));
    // The full length is reported although nothing is stored, so a program moving a file into the
    // trash sees its write succeed.
    EXPECT_EQ(trash.write(handle, 0, 5, "bytes"), 5);
    EXPECT_TRUE(trash.truncate(handle, 3));
    EXPECT_EQ(trash.statEntry("/files/f")->size, 0u);
    char buffer[8] = {'u', 'n', 't', 'o', 'u', 'c', 'h', 'd'};
    EXPECT_EQ(trash.read(handle, 0, 8, buffer), 0);
    EXPECT_EQ(QByteArray(buffer, 8), "untouchd");
    EXPECT_TRUE(trash.close(handle));
}

// The trash empties itself once changes stop, and on mount and unmount.
TEST(MountableTrashTest, ItEmptiesItselfAfterTheLastChange)
{
    MountableTrash trash(".Trash-0");
    trash.setResetDelay(100);
    ASSERT_TRUE(trash.mkfile("/files/f", false));
    ASSERT_TRUE(trashWaitUntil([&] { return !trash.statEntry("/files/f"); }));
    EXPECT_EQ(namesOf(trash, "/"), QStringList({"files", "info"}));
    EXPECT_TRUE(namesOf(trash, "/files").isEmpty());

    // A delay this long keeps the timed reset out of the way, so the entries below can only vanish
    // through onMount and onUnmount.
    trash.setResetDelay(3600000);
    ASSERT_TRUE(trash.mkdir("/info/d"));
    trash.onMount();
    EXPECT_FALSE(trash.statEntry("/info/d"));
    // Succeeds only because the folder is really gone, since mkdir refuses a path that exists.
    ASSERT_TRUE(trash.mkdir("/info/d"));
    trash.onUnmount();
    EXPECT_FALSE(trash.statEntry("/info/d"));
}

} // namespace MountableTrashTestLocal
