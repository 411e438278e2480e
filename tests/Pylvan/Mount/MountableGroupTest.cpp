// The group of mountables: path routing by mount name, the made-up root,
// the handle table, forwarded change signals, moves between children with
// their roll-back, and mount renames.
#include "MemoryView.h"

#include "Pylvan/Mount/MountableGroup.h"
#include "Support/LogCapture.h"
#include "Support/Thrown.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <vector>

namespace MountableGroupTestLocal {

using MountTesting::MemoryView;
using TestSupport::LogCapture;
using TestSupport::thrownMessage;

namespace {

// A memory view whose removals and closes can be made to fail, and which
// remembers the names it was given.
class GroupChild : public MemoryView {
public:
    bool refuseRemove = false;
    bool refuseClose = false;
    QStringList names;

    // A refused removal does not reach the base class, so it leaves the tree as it is and adds
    // nothing to the call log.
    bool remove(const QString& path) override { return !refuseRemove && MemoryView::remove(path); }
    bool close(const Mountable::FileHandle& handle) override
    {
        // The base closes first, so the handle is gone even when false is reported.
        const bool closed = MemoryView::close(handle);
        return closed && !refuseClose;
    }
    bool setName(const QString& name) override
    {
        names.append(name);
        // Accepts the name, unlike the base class, so that the group's rename can succeed.
        return true;
    }
};

// Two children under one group. The group owns them; the plain pointers let a test reach behind it
// and stay valid while the child is mounted or the pointer returned by removeMountable() lives.
struct GroupRig {
    MountableGroup group{"root"};
    GroupChild* docs = new GroupChild;
    GroupChild* notes = new GroupChild;
    std::vector<QString> seen;

    GroupRig()
    {
        // "Notes" is added before "Docs", so a listing in name order cannot be mistaken for one in
        // order of adding.
        EXPECT_TRUE(group.addMountable("Notes", qunique_ptr<Mountable>(notes)));
        EXPECT_TRUE(group.addMountable("Docs", qunique_ptr<Mountable>(docs)));
        // Connected after the children are added, so seen starts without their signals.
        QObject::connect(&group, &Mountable::entryAdded, [this](const QString& p) { seen.push_back("+" + p); });
        QObject::connect(&group, &Mountable::entryRemoved, [this](const QString& p) { seen.push_back("-" + p); });
        QObject::connect(&group, &Mountable::entryChanged, [this](const QString& p) { seen.push_back("~" + p); });
    }
};

void runQueued()
{
    // Several rounds, because a delivered event may queue another. The number is fixed so that
    // tests expecting no signal come to an end.
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
}

} // namespace

TEST(MountableGroupTest, PathsAreRoutedByTheirFirstComponent)
{
    GroupRig rig;
    struct Case {
        QString path;
        Mountable* child;
        QString rest;
    };
    // The rest keeps its leading slash. A bare "/Docs" leaves an empty rest, which the child takes
    // as its root, and "/docs/a" shows that case counts.
    const std::vector<Case> cases{
        {"/Docs", rig.docs, ""},
        {"/Docs/a/b", rig.docs, "/a/b"},
        {"/Docs/", rig.docs, "/"},
        {"/Notes/x", rig.notes, "/x"},
        {"/docs/a", nullptr, ""},
        {"/Other/a", nullptr, ""},
        {"/", nullptr, ""},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.path.toStdString());
        const QPair<Mountable*, QString> selected = rig.group.selectMountable(row.path);
        EXPECT_EQ(selected.first, row.child);
        EXPECT_EQ(selected.second, row.rest);
    }
    LogCapture log;
    // A path without a leading slash breaks the group's precondition and is logged as a bug,
    // unlike an unknown name, which just gives null.
    EXPECT_EQ(rig.group.selectMountable("Docs/a").first, nullptr);
    EXPECT_TRUE(log.contains(Severity::Bug, "Invariant"));

    rig.docs->putFile("/a", "bytes");
    EXPECT_EQ(rig.group.readFile("/Docs/a"), "bytes");
    EXPECT_TRUE(rig.group.mkdir("/Notes/d"));
    // The child sees "/d": the mount name is cut off before the call is passed on.
    EXPECT_TRUE(rig.notes->nodes().at("/d").dir);
    EXPECT_FALSE(rig.group.mkdir("/Other/d"));
    EXPECT_EQ(rig.group.getMountedPath(rig.notes), "Notes");
}

TEST(MountableGroupTest, TheRootListsOneFolderPerChildByName)
{
    GroupRig rig;
    const std::optional<Mountable::Listing> listing = rig.group.listEntries("/");
    ASSERT_TRUE(listing);
    ASSERT_EQ(listing->size(), 2);
    EXPECT_EQ(listing->at(0).first, "Docs");
    EXPECT_EQ(listing->at(1).first, "Notes");
    // The root is no stored directory; its child count is the number of mounts.
    EXPECT_EQ(rig.group.statEntry("/")->childCount, 2);
    EXPECT_EQ(rig.group.statEntry("/")->type, Stat::Dir);
}

TEST(MountableGroupTest, HandlesGoToTheChildThatOpenedThem)
{
    GroupRig rig;
    rig.docs->putFile("/a", "abc");
    const Mountable::FileHandle handle = rig.group.generateFileHandle();
    ASSERT_TRUE(rig.group.open("/Docs/a", handle, Mountable::ReadOnly));

    LogCapture log;
    rig.notes->putFile("/b", "x");
    // The handle is in use in "Docs", so it is refused for "Notes" as well: handles are unique
    // over the whole group.
    EXPECT_FALSE(rig.group.open("/Notes/b", handle, Mountable::ReadOnly));
    EXPECT_TRUE(log.contains(Severity::Error, "Handle already exists while opening file in MountableGroup."));
    // The refusal must leave no handle open in the second child.
    EXPECT_EQ(rig.notes->openHandles(), 0u);

    char bytes[3] = {};
    EXPECT_EQ(rig.group.read(handle, 0, 3, bytes), 3);
    rig.docs->refuseClose = true;
    // The child's failure is passed on, but the group forgets the handle all the same. The second
    // close therefore fails because the handle is not found.
    EXPECT_FALSE(rig.group.close(handle));
    EXPECT_FALSE(rig.group.close(handle));
    EXPECT_TRUE(log.contains(Severity::Error, "Handle not found for closing file in MountableGroup."));
    // A read reports an unknown handle by throwing, while close() returns false and logs.
    EXPECT_EQ(thrownMessage([&] { rig.group.read(handle, 0, 1, bytes); }),
              "Handle not found for reading file in MountableGroup.");

    // A removed child's handles leave the table.
    const Mountable::FileHandle other = rig.group.generateFileHandle();
    ASSERT_TRUE(rig.group.open("/Notes/b", other, Mountable::ReadOnly));
    // Ownership comes back to the caller, so the child lives on outside the group.
    qunique_ptr<Mountable> removed = rig.group.removeMountable("Notes");
    EXPECT_EQ(removed.get(), rig.notes);
    EXPECT_ANY_THROW(rig.group.read(other, 0, 1, bytes));
    // The group dropped the handle without closing it in the child, where it is still open.
    EXPECT_TRUE(removed->close(other));
}

TEST(MountableGroupTest, ChildSignalsComeOutUnderTheMountName)
{
    GroupRig rig;
    rig.seen.clear();
    emit rig.docs->entryAdded("/a/b");
    emit rig.docs->entryChanged("");
    emit rig.docs->entryChanged("/c");
    emit rig.notes->entryRemoved("");
    runQueued();
    // The mount name is put in front. A change with an empty path, the child's own root, is not
    // passed on, but a removal with an empty path comes out as the mount itself.
    EXPECT_EQ(rig.seen, (std::vector<QString>{"+Docs/a/b", "~Docs/c", "-Notes"}));

    rig.seen.clear();
    qunique_ptr<Mountable> removed = rig.group.removeMountable("Docs");
    // The child is no longer in the group, so this signal must not come out; "-Docs" stems from
    // the removal.
    emit static_cast<GroupChild*>(removed.get())->entryAdded("/late");
    runQueued();
    EXPECT_EQ(rig.seen, std::vector<QString>{"-Docs"});

    rig.seen.clear();
    // A taken name is refused without a signal, and the first "Notes" stays mounted.
    EXPECT_FALSE(rig.group.addMountable("Notes", qunique_ptr<Mountable>(new GroupChild)));
    EXPECT_TRUE(rig.group.renameMountable("Notes", "Books"));
    // No events are processed before this check, so the rename signals at once.
    EXPECT_EQ(rig.seen, (std::vector<QString>{"-Notes", "+Books"}));
}

// Between two children an entry is copied and then removed at its source;
// when that removal fails, the copy goes again.
TEST(MountableGroupTest, MovesBetweenChildrenCopyAndRollBack)
{
    GroupRig rig;
    rig.docs->putFile("/x", "moved");
    ASSERT_TRUE(rig.group.rename("/Docs/x", "/Notes/y"));
    EXPECT_EQ(rig.notes->content("/y"), "moved");
    EXPECT_EQ(rig.docs->nodes().count("/x"), 0u);

    rig.notes->putFile("/z", "stays");
    // Only the source refuses removals. "Docs" can still remove the copy, which the roll-back
    // depends on.
    rig.notes->refuseRemove = true;
    LogCapture log;
    EXPECT_FALSE(rig.group.rename("/Notes/z", "/Docs/z"));
    EXPECT_TRUE(log.contains(Severity::Error, "Cross mount move failed on removing the original."));
    EXPECT_EQ(rig.docs->nodes().count("/z"), 0u);
    EXPECT_EQ(rig.notes->content("/z"), "stays");

    EXPECT_FALSE(rig.group.copy("/Docs/a", "/Notes/a"));
    EXPECT_TRUE(log.contains(Severity::Bug, "Not implemented: We do not currently support cross-Mountable copying."));
    // The target is a top-level name, so this would turn an entry inside a mount into a mount.
    EXPECT_FALSE(rig.group.rename("/Docs/y", "/Other"));
    EXPECT_TRUE(log.contains(Severity::Error, "Cannot move a mountable inside another mountable."));
}

// /A to /B renames the mount and tells the child, without a signal.
TEST(MountableGroupTest, ATopLevelRenameMovesTheMount)
{
    GroupRig rig;
    rig.seen.clear();
    ASSERT_TRUE(rig.group.rename("/Docs", "/Papers"));
    EXPECT_EQ(rig.docs->names, QStringList{"Papers"});
    EXPECT_EQ(rig.group.selectMountable("/Papers/a").first, rig.docs);
    EXPECT_EQ(rig.group.selectMountable("/Docs/a").first, nullptr);
    // A taken name makes the rename fail here; no number is added to make it unique.
    EXPECT_FALSE(rig.group.rename("/Papers", "/Notes"));
    EXPECT_FALSE(rig.group.rename("/Missing", "/New"));
    // Gives a queued signal the chance to arrive before the test concludes that there was none.
    runQueued();
    EXPECT_TRUE(rig.seen.empty());
}

TEST(MountableGroupTest, AnEmptyNameGetsTheDefault)
{
    LogCapture log;
    MountableGroup group("");
    EXPECT_EQ(group.name(), "MountableGroup.default");
    // The default is used at construction only; a later empty name is refused.
    EXPECT_FALSE(group.setName(""));
    EXPECT_TRUE(group.setName("root"));
    EXPECT_EQ(group.name(), "root");
}

} // namespace MountableGroupTestLocal
