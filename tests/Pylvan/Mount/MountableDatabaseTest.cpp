// The root of the mountable tree over a real project database: the trash,
// unique mount names (the trash's name counted as taken), mounts following
// the projects' states, top-level mkdir and renames, and files reached
// through root, history folder and project view.
#include "Pylvan/ProjectDatabase/DatabaseFixture.h"

#include "Pylvan/Model/Dir.h"
#include "Pylvan/Model/File.h"
#include "Pylvan/Mount/MountableDatabase.h"
#include "Pylvan/Mount/MountableHistory.h"
#include "Pylvan/Project/Project.h"
#include "Pylvan/Project/ProjectDescriptor.h"
#include "Support/LogCapture.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace MountableDatabaseTestLocal {

using TestSupport::LogCapture;

namespace {

class MountableDatabaseTest : public DatabaseFixture::DatabaseTest {
public:
    void TearDown() override
    {
        _root.reset();
        MountableHistory::enable(true);
        DatabaseTest::TearDown();
    }

    ProjectDescriptor& create(const QString& name)
    {
        auto future = database().createNewProject(name, "description", QString(), StreamChunker::smallChunks(), {}, {});
        EXPECT_TRUE(future.isFinished());
        return future.result().get();
    }

    MountableDatabase& root()
    {
        _root = std::make_unique<MountableDatabase>("Pylvan", database(), _realms, _settings, _eventLog);
        QObject::connect(_root.get(), &Mountable::entryAdded, [this](const QString& p) { seen.push_back("+" + p); });
        QObject::connect(_root.get(), &Mountable::entryRemoved,
                         [this](const QString& p) { seen.push_back("-" + p); });
        return *_root;
    }

    QStringList topNames()
    {
        QStringList names;
        const std::optional<Mountable::Listing> listing = _root->listEntries("/");
        for (const Mountable::ListEntry& entry : *listing)
            names << entry.first;
        return names;
    }

    std::unique_ptr<MountableDatabase> _root;
    std::vector<QString> seen;
};

} // namespace

TEST_F(MountableDatabaseTest, WithoutProjectsTheRootHoldsTheTrash)
{
    open();
    loadAndWait();
    MountableHistory::enable(true);
    root();
    EXPECT_FALSE(_root->historyEnabled());
    EXPECT_EQ(MountableDatabase::trashName(), QStringLiteral(".Trash-%1").arg(getuid()));
    EXPECT_EQ(topNames(), QStringList{MountableDatabase::trashName()});
    EXPECT_TRUE(_root->statEntry("/" + MountableDatabase::trashName() + "/files"));
    EXPECT_TRUE(_root->writable("/"));
    EXPECT_TRUE(_root->writable("/Anything"));
    _root->setReadOnly(true);
    EXPECT_FALSE(_root->writable("/"));
}

// Two projects called alike mount as "Notes" and "Notes (2)" (the later
// uuid), and a mount name equal to the trash's gets a number too.
TEST_F(MountableDatabaseTest, MountNamesStayUnique)
{
    open();
    loadAndWait();
    create("Notes");
    create("Notes");
    const QByteArray binUuid = create("Bin").projectUuid();
    const QByteArray otherUuid = create("Other").projectUuid();
    close();
    open();
    loadAndWait();
    // A mount name stored as the trash's.
    ASSERT_TRUE(database().projectDescriptorByUuid(binUuid)->setMountName(MountableDatabase::trashName()));
    root();

    std::vector<std::reference_wrapper<ProjectDescriptor>> notes;
    for (ProjectDescriptor& descriptor : database().projectDescriptors()) {
        if (descriptor.project()->headVersion()->name() == QStringLiteral("Notes"))
            notes.push_back(descriptor);
    }
    ASSERT_EQ(notes.size(), 2u);
    std::sort(notes.begin(), notes.end(), [](const auto& a, const auto& b) {
        return a.get().projectUuid() < b.get().projectUuid();
    });
    EXPECT_EQ(_root->projectMountName(notes[0].get().projectUuid()), "Notes");
    EXPECT_EQ(_root->projectMountName(notes[1].get().projectUuid()), "Notes (2)");
    EXPECT_EQ(notes[1].get().mountName(), "Notes (2)");
    const QString trash = MountableDatabase::trashName();
    EXPECT_EQ(_root->projectMountName(binUuid), trash + " (2)");
    ProjectDescriptor& other = *database().projectDescriptorByUuid(otherUuid);
    EXPECT_TRUE(_root->setProjectMountName(other, trash));
    EXPECT_EQ(_root->projectMountName(otherUuid), trash + " (3)");
    EXPECT_EQ(other.mountName(), trash + " (3)");
    QStringList expected{trash, trash + " (2)", trash + " (3)", "Notes", "Notes (2)"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(topNames(), expected);
    EXPECT_TRUE(_root->statEntry("/" + trash + "/files"));
}

// Files go through root, history folder and project view; the destructor
// leaves an unflushed edit in the project's head.
TEST_F(MountableDatabaseTest, FilesReachTheProjectThroughTheRoot)
{
    open();
    loadAndWait();
    ProjectDescriptor& descriptor = create("Docs");
    root();
    ASSERT_TRUE(_root->projectIsMounted(descriptor.projectUuid()));
    ASSERT_TRUE(_root->mkdir("/Docs/dir"));
    _root->writeFile("/Docs/dir/f", "through the root");
    EXPECT_EQ(_root->readFile("/Docs/dir/f"), "through the root");
    _root.reset();
    const auto file = std::dynamic_pointer_cast<const File>(
        descriptor.project()->headVersion()->root()->entryFromPath("/dir/f"));
    ASSERT_TRUE(file);
    EXPECT_EQ(file->filesize(), 16u);
}

TEST_F(MountableDatabaseTest, ATopLevelMkdirAsksForOrCreatesAProject)
{
    open();
    loadAndWait();
    root();
    std::vector<QString> requests;
    QObject::connect(_root.get(), &MountableDatabase::startNewProjectRequest,
                     [&](const QString& path) { requests.push_back(path); });
    EXPECT_FALSE(_root->mkdir("/New"));
    EXPECT_EQ(requests, std::vector<QString>{"/New"});
    EXPECT_EQ(database().projectDescriptors().size(), 0u);

    _settings.setValue("CreateProjectByMkdir", true);
    root();
    EXPECT_TRUE(_root->mkdir("/Made"));
    ASSERT_EQ(database().projectDescriptors().size(), 1u);
    EXPECT_TRUE(_root->projectIsMounted(database().projectDescriptors().front().get().projectUuid()));
    EXPECT_TRUE(_root->statEntry("/Made"));
}

// /A to /B asks for the project's new name, stores B and moves the mount;
// renames between levels and of the trash are refused.
TEST_F(MountableDatabaseTest, RenamingAMountStoresTheNewName)
{
    open();
    loadAndWait();
    ProjectDescriptor& a = create("A");
    create("Taken");
    root();
    std::vector<QString> requests;
    int renamed = 0;
    QObject::connect(_root.get(), &MountableDatabase::renameProjectRequest,
                     [&](std::reference_wrapper<ProjectDescriptor>, const QString& name) { requests.push_back(name); });
    QObject::connect(_root.get(), &MountableDatabase::mountRenamed,
                     [&](std::reference_wrapper<ProjectDescriptor>) { ++renamed; });
    seen.clear();
    ASSERT_TRUE(_root->rename("/A", "/B"));
    EXPECT_EQ(requests, std::vector<QString>{"B"});
    EXPECT_EQ(a.mountName(), "B");
    EXPECT_EQ(_root->projectAtMount("B"), a.projectUuid());
    EXPECT_EQ(renamed, 1);
    EXPECT_EQ(seen, (std::vector<QString>{"-A", "+B"}));

    ASSERT_TRUE(_root->rename("/B", "/Taken"));
    EXPECT_EQ(_root->projectMountName(a.projectUuid()), "Taken (2)");

    LogCapture log;
    EXPECT_FALSE(_root->rename("/Taken (2)", "/Taken/c"));
    EXPECT_TRUE(log.contains(Severity::Error, "Cannot move a project into another project."));
    EXPECT_FALSE(_root->rename("/" + MountableDatabase::trashName(), "/Bin"));
    EXPECT_TRUE(log.contains(Severity::Error, "Mount point does not exist."));
    EXPECT_TRUE(_root->statEntry("/" + MountableDatabase::trashName()));
}

// A project that leaves is unmounted.
TEST_F(MountableDatabaseTest, ALeftProjectIsUnmounted)
{
    open();
    loadAndWait();
    ProjectDescriptor& gone = create("Gone");
    root();
    ASSERT_TRUE(_root->projectIsMounted(gone.projectUuid()));
    const QByteArray uuid = gone.projectUuid();
    seen.clear();
    EXPECT_TRUE(gone.leaveAndRemoveProject());
    ASSERT_TRUE(pumpUntil([&] { return !_root->projectIsMounted(uuid); }));
    EXPECT_NE(std::find(seen.begin(), seen.end(), "-Gone"), seen.end());
    EXPECT_FALSE(_root->statEntry("/Gone"));
}

} // namespace MountableDatabaseTestLocal
