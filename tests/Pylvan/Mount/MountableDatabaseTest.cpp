// The root of the mountable tree over a real project database: the trash,
// unique mount names (the trash's name counted as taken), mounts following
// the projects' states, top-level mkdir and renames, and files reached
// through root, history folder and project view.
#include "Pylvan/ProjectDatabase/DatabaseFixture.h"
#include "Pylvan/Realm/Support/RealmTesting.h"

#include "Pylvan/Model/Dir.h"
#include "Pylvan/Model/File.h"
#include "Pylvan/Mount/MountableDatabase.h"
#include "Pylvan/Mount/MountableHistory.h"
#include "Pylvan/Project/Project.h"
#include "Pylvan/Project/ProjectDescriptor.h"
#include "Pylvan/FileLock/Cache.h"
#include "Pylvan/Realm/DatabaseInterface.h"
#include "Pylvan/Realm/PersistentPeer.h"
#include "Pylvan/Realm/Realm.h"
#include "Support/FakeHub.h"
#include "Support/LogCapture.h"
#include "Wemba/Util/Utilities.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace MountableDatabaseTestLocal {

using TestSupport::LogCapture;

namespace {

// Puts a root over the fixture's database. A test calls open() and loadAndWait(), usually creates
// its projects, and then calls root(); until that call _root is null and topNames() must not be
// used.
class MountableDatabaseTest : public DatabaseFixture::DatabaseTest {
public:
    void TearDown() override
    {
        // The root was built over the database, so it goes before the base fixture is torn down.
        _root.reset();
        // The switch is static and would outlast the test, so it is put back for the next one.
        MountableHistory::enable(true);
        DatabaseTest::TearDown();
    }

    ProjectDescriptor& create(const QString& name)
    {
        auto future = database().createNewProject(name, "description", QString(), StreamChunker::smallChunks(), {}, {});
        // Creation is expected to be finished when the call returns, so the result can be taken
        // without running the event loop.
        EXPECT_TRUE(future.isFinished());
        return future.result().get();
    }

    // Builds a new root, replacing an earlier one. A test that changes _settings calls it again to
    // get a root made under the new values.
    MountableDatabase& root(Realm::DatabaseInterface* realms = nullptr)
    {
        _root = std::make_unique<MountableDatabase>("Pylvan", database(), realms ? *realms : _realms, _settings,
                                                    _eventLog);
        // Connected after construction, so mounts made by the constructor leave no entry in seen.
        // "+" marks an added path and "-" a removed one.
        QObject::connect(_root.get(), &Mountable::entryAdded, [this](const QString& p) { seen.push_back("+" + p); });
        QObject::connect(_root.get(), &Mountable::entryRemoved,
                         [this](const QString& p) { seen.push_back("-" + p); });
        return *_root;
    }

    QStringList topNames()
    {
        QStringList names;
        // Taken without a check: the root must be listable, or the loop below would dereference an
        // empty optional.
        const std::optional<Mountable::Listing> listing = _root->listEntries("/");
        for (const Mountable::ListEntry& entry : *listing)
            names << entry.first;
        return names;
    }

    // Reset by some tests before their end, to check what the destructor leaves behind or to fix
    // the order of destruction.
    std::unique_ptr<MountableDatabase> _root;
    std::vector<QString> seen;
};

// The realm database of a device registered at the realms it is given,
// listed in ascending key order.
class ListedRealms : public Realm::DatabaseInterface {
public:
    // Holds references only; the realms must outlive this object.
    explicit ListedRealms(QList<std::reference_wrapper<Realm::Realm>> realms) : _listed(std::move(realms))
    {
        // Sorting moves the references, not the realms, so the addresses the tests compare stay
        // the same.
        std::sort(_listed.begin(), _listed.end(),
                  [](const Realm::Realm& a, const Realm::Realm& b) { return a.peerKey() < b.peerKey(); });
    }
    QList<std::reference_wrapper<Realm::Realm>> realms() const override { return _listed; }
    std::optional<std::reference_wrapper<Realm::Realm>> realm(const PeerKey& peerKey) const override
    {
        for (const std::reference_wrapper<Realm::Realm>& listed : _listed) {
            if (listed.get().peerKey() == peerKey)
                return listed;
        }
        // An unknown key gives no realm rather than an error.
        return std::nullopt;
    }

private:
    QList<std::reference_wrapper<Realm::Realm>> _listed;
};

// A realm as its registration answer describes it, with these persistent
// storage peers.
QJsonObject realmAnswerWithPeers(const PeerKey& realmKey, const QList<Realm::PersistentPeer>& peers)
{
    QJsonObject config = RealmTesting::configJson(realmKey);
    QJsonArray listed;
    for (const Realm::PersistentPeer& peer : peers)
        listed.append(peer.toJson());
    // insert() replaces a list that the shared configuration may already carry under this key.
    config.insert("persistent_peers", listed);
    return QJsonObject{{"config", config}, {"user", RealmTesting::userJson()}};
}

} // namespace

TEST_F(MountableDatabaseTest, WithoutProjectsTheRootHoldsTheTrash)
{
    open();
    loadAndWait();
    // History is switched on globally, yet the root itself still answers that it has none.
    MountableHistory::enable(true);
    root();
    EXPECT_FALSE(_root->historyEnabled());
    // The name ends in the user's id, so for user 1000 it is ".Trash-1000".
    EXPECT_EQ(MountableDatabase::trashName(), QStringLiteral(".Trash-%1").arg(getuid()));
    EXPECT_EQ(topNames(), QStringList{MountableDatabase::trashName()});
    EXPECT_TRUE(_root->statEntry("/" + MountableDatabase::trashName() + "/files"));
    EXPECT_TRUE(_root->writable("/"));
    // A name that does not exist yet counts as writable as well, until the whole root is set
    // read-only.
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
    // Only the uuids are kept across the reopening; the descriptors are looked up again
    // afterwards.
    const QByteArray binUuid = create("Bin").projectUuid();
    const QByteArray otherUuid = create("Other").projectUuid();
    // Reopening makes the root work from projects loaded from the database instead of those just
    // created.
    close();
    open();
    loadAndWait();
    // A mount name stored as the trash's.
    ASSERT_TRUE(database().projectDescriptorByUuid(binUuid)->setMountName(MountableDatabase::trashName()));
    // The clashing name is already stored here, so the root has to resolve it while it mounts the
    // projects.
    root();

    std::vector<std::reference_wrapper<ProjectDescriptor>> notes;
    for (ProjectDescriptor& descriptor : database().projectDescriptors()) {
        // Compares the project's own name, which both still share, and not the mount name, which
        // now differs.
        if (descriptor.project()->headVersion()->name() == QStringLiteral("Notes"))
            notes.push_back(descriptor);
    }
    ASSERT_EQ(notes.size(), 2u);
    // Puts the two in uuid order, because the lower uuid is the one that keeps the plain name.
    std::sort(notes.begin(), notes.end(), [](const auto& a, const auto& b) {
        return a.get().projectUuid() < b.get().projectUuid();
    });
    EXPECT_EQ(_root->projectMountName(notes[0].get().projectUuid()), "Notes");
    EXPECT_EQ(_root->projectMountName(notes[1].get().projectUuid()), "Notes (2)");
    // The numbered name is also stored in the descriptor, not just used by the root.
    EXPECT_EQ(notes[1].get().mountName(), "Notes (2)");
    const QString trash = MountableDatabase::trashName();
    EXPECT_EQ(_root->projectMountName(binUuid), trash + " (2)");
    ProjectDescriptor& other = *database().projectDescriptorByUuid(otherUuid);
    // Asking for a taken name succeeds with another number. The trash has the plain name and the
    // first project has "(2)", so this one gets "(3)".
    EXPECT_TRUE(_root->setProjectMountName(other, trash));
    EXPECT_EQ(_root->projectMountName(otherUuid), trash + " (3)");
    EXPECT_EQ(other.mountName(), trash + " (3)");
    QStringList expected{trash, trash + " (2)", trash + " (3)", "Notes", "Notes (2)"};
    // Sorted here because the listing comes in name order.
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
    // The project exists before the root does, so this also shows that the constructor mounts what
    // it finds.
    root();
    ASSERT_TRUE(_root->projectIsMounted(descriptor.projectUuid()));
    ASSERT_TRUE(_root->mkdir("/Docs/dir"));
    _root->writeFile("/Docs/dir/f", "through the root");
    EXPECT_EQ(_root->readFile("/Docs/dir/f"), "through the root");
    // Nothing flushes the edit before this; the checks below read the project itself, without a
    // root.
    _root.reset();
    // The path is relative to the project, so "/Docs" is gone. The cast gives null for a missing
    // entry and for a directory alike.
    const auto file = std::dynamic_pointer_cast<const File>(
        descriptor.project()->headVersion()->root()->entryFromPath("/dir/f"));
    ASSERT_TRUE(file);
    // "through the root" is 16 bytes long.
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
    // Without the setting, mkdir fails and only passes on the request, with the path as given, and
    // no project appears.
    EXPECT_FALSE(_root->mkdir("/New"));
    EXPECT_EQ(requests, std::vector<QString>{"/New"});
    EXPECT_EQ(database().projectDescriptors().size(), 0u);

    _settings.setValue("CreateProjectByMkdir", true);
    // A fresh root is built after the setting changed. The connection to requests ended with the
    // old root.
    root();
    EXPECT_TRUE(_root->mkdir("/Made"));
    ASSERT_EQ(database().projectDescriptors().size(), 1u);
    // The new project is mounted by the time mkdir returns; nothing is pumped in between.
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
    // From here on, seen holds only what the renames cause.
    seen.clear();
    ASSERT_TRUE(_root->rename("/A", "/B"));
    // The request carries the bare name, without the leading slash.
    EXPECT_EQ(requests, std::vector<QString>{"B"});
    EXPECT_EQ(a.mountName(), "B");
    EXPECT_EQ(_root->projectAtMount("B"), a.projectUuid());
    EXPECT_EQ(renamed, 1);
    // The removal is announced before the addition, so a listener following the order does not see
    // the project under two names.
    EXPECT_EQ(seen, (std::vector<QString>{"-A", "+B"}));

    // A taken target does not make the rename fail: the mount gets the next free number, as it
    // does when projects are mounted.
    ASSERT_TRUE(_root->rename("/B", "/Taken"));
    EXPECT_EQ(_root->projectMountName(a.projectUuid()), "Taken (2)");

    LogCapture log;
    // The source is at the top level and the target one level down, which would put one project
    // inside another.
    EXPECT_FALSE(_root->rename("/Taken (2)", "/Taken/c"));
    EXPECT_TRUE(log.contains(Severity::Error, "Cannot move a project into another project."));
    // The trash is not a project mount, so the rename finds no mount point under its name.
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
    // Copied, so that the wait below does not have to go through the descriptor of a project that
    // has left.
    const QByteArray uuid = gone.projectUuid();
    seen.clear();
    EXPECT_TRUE(gone.leaveAndRemoveProject());
    // The unmounting need not be done when leaveAndRemoveProject() returns, so the event loop runs
    // until it is.
    ASSERT_TRUE(pumpUntil([&] { return !_root->projectIsMounted(uuid); }));
    // Checks only that the removal is among the signals, not that it is the only one.
    EXPECT_NE(std::find(seen.begin(), seen.end(), "-Gone"), seen.end());
    EXPECT_FALSE(_root->statEntry("/Gone"));
}

// A project whose device was kicked keeps its mount (its files stay
// readable) until its removal starts; one that this device left is
// unmounted at once.
TEST_F(MountableDatabaseTest, AKickedProjectStaysMountedAndALeftOneIsUnmounted)
{
    open();
    loadAndWait();
    ProjectDescriptor& kicked = create("Kicked");
    ProjectDescriptor& left = create("Left");
    root();
    ASSERT_TRUE(_root->mkfile("/Kicked/f", false));
    const QByteArray kickedUuid = kicked.projectUuid();
    const QByteArray leftUuid = left.projectUuid();
    ASSERT_TRUE(_root->projectIsMounted(kickedUuid));
    ASSERT_TRUE(_root->projectIsMounted(leftUuid));
    // Counts announced state changes. Waiting for the count matters most for the kicked project:
    // its mount is expected to stay, and a check made too early would pass without proving
    // anything.
    int changes = 0;
    QObject::connect(&database(), &ProjectDatabase::projectStateChange, [&](ProjectDescriptor*, bool) { ++changes; });
    seen.clear();

    kicked.updateState(ProjectDescriptor::Kicked);
    ASSERT_TRUE(pumpUntil([&] { return changes == 1; }));
    EXPECT_TRUE(_root->projectIsMounted(kickedUuid));
    EXPECT_EQ(_root->projectMountName(kickedUuid), "Kicked");
    EXPECT_TRUE(_root->statEntry("/Kicked/f"));
    EXPECT_TRUE(topNames().contains("Kicked"));
    // Being kicked must not announce any added or removed entry either.
    EXPECT_TRUE(seen.empty());

    left.updateState(ProjectDescriptor::Left);
    ASSERT_TRUE(pumpUntil([&] { return changes == 2; }));
    EXPECT_FALSE(_root->projectIsMounted(leftUuid));
    EXPECT_FALSE(_root->statEntry("/Left"));
    EXPECT_EQ(seen, std::vector<QString>{"-Left"});
    // One project leaving must not disturb the mount of the other.
    EXPECT_TRUE(_root->projectIsMounted(kickedUuid));

    kicked.updateState(ProjectDescriptor::Removing);
    ASSERT_TRUE(pumpUntil([&] { return changes == 3; }));
    EXPECT_FALSE(_root->projectIsMounted(kickedUuid));
    // seen was not cleared between the steps, so it shows both removals in the order of the state
    // changes.
    EXPECT_EQ(seen, (std::vector<QString>{"-Left", "-Kicked"}));
    EXPECT_EQ(topNames(), QStringList{MountableDatabase::trashName()});
}

// With "CreateProjectByMkdir" a top-level directory becomes the project
// "New" in the first realm (by key), with that realm's first persistent
// peer invited as its storage peer; with "FileLock" its mount asks the
// realm (answered by the realm's stand-in) for a lock on the first write
// open and releases it at the last close.
TEST_F(MountableDatabaseTest, AMkdirMakesARealmProjectWhoseFilesAreLocked)
{
    // Objects declared later use the earlier ones and are destroyed first, so the order of these
    // declarations matters.
    QThreadPool realmPool;
    RPC::Protocol::Map realmMap{realmPool};
    FileLockTesting::RealmStandIn realmSide(realmMap);
    FakeHub realmHub{&realmMap};
    const Realm::PersistentPeer storage(RealmTesting::newPeer(), "Vault", "first");
    const Realm::PersistentPeer spare(RealmTesting::newPeer(), "Spare", "second");
    PeerKey firstKey = RealmTesting::newPeer();
    PeerKey secondKey = RealmTesting::newPeer();
    // The keys are generated, so they are swapped when needed to make firstKey the lower one.
    if (secondKey < firstKey)
        std::swap(firstKey, secondKey);
    // Created second, listed first.
    Realm::Realm second(realmHub, realmAnswerWithPeers(secondKey, {spare}));
    // Offers two storage peers, so the test can show that the first is invited and the second is
    // not.
    Realm::Realm first(realmHub, realmAnswerWithPeers(firstKey, {storage, spare}));
    realmHub.setConnected(firstKey, true);
    // Handed over in the wrong order on purpose; the class sorts them, and the next line makes
    // sure of it.
    ListedRealms realms({std::ref(second), std::ref(first)});
    ASSERT_EQ(&realms.realms().first().get(), &first);

    // Both settings are in place before root() builds the mount.
    _settings.setValue("CreateProjectByMkdir", true);
    _settings.setValue("FileLock", true);
    open();
    loadAndWait();
    root(&realms);
    ASSERT_TRUE(_root->mkdir("/New"));
    ASSERT_EQ(database().projectDescriptors().size(), 1u);
    ProjectDescriptor& made = database().projectDescriptors().front().get();
    EXPECT_EQ(made.project()->headVersion()->name(), QStringLiteral("New"));
    ASSERT_TRUE(made.realm());
    // Compares addresses: it must be this very realm object, not one that merely has the same key.
    EXPECT_EQ(&made.realm()->get(), &first);
    const AccessControl list = made.project()->accessControl();
    const AccessControlListMember storageMember = list.getMember(storage.peerKey);
    EXPECT_EQ(storageMember.deviceKey(), storage.peerKey);
    EXPECT_EQ(storageMember.role(), AccessControlListRole::Facilitator);
    // Presence is judged by the key of the returned member. A peer that is not on the list gives a
    // member with a different key.
    EXPECT_TRUE(list.getMember(spare.peerKey).deviceKey() != spare.peerKey);
    EXPECT_EQ(_root->projectMountName(made.projectUuid()), "New");

    ASSERT_TRUE(_root->mkfile("/New/f", false));
    // Opening for writing is enough to send the lock request; no byte has been written yet when it
    // arrives.
    const Mountable::FileHandle handle = _root->openFile("/New/f", Mountable::ReadWrite);
    ASSERT_TRUE(pumpUntil([&] { return realmSide.count() == 1; }));
    const QJsonObject asked = realmSide.requests().value(0);
    // The realm gets the path inside the project, without the mount name, and the project's uuid
    // next to it.
    EXPECT_EQ(asked.value("path").toString(), "/f");
    EXPECT_EQ(asked.value("uuid").toString(), toBase64Url(made.projectUuid()));
    // The request at opening carries 0, and the one sent after the close carries 1.
    EXPECT_EQ(asked.value("state"), QJsonValue(0));
    ASSERT_EQ(_root->write(handle, 0, 6, "locked"), 6);
    // The grant is in before the close releases it.
    ASSERT_TRUE(pumpUntil([&] { return first.fileLockClient().cache().size() == 1; }));
    ASSERT_TRUE(_root->close(handle));
    ASSERT_TRUE(pumpUntil([&] { return realmSide.count() == 2; }));
    EXPECT_EQ(realmSide.requests().value(1).value("state"), QJsonValue(1));
    // The data is still readable after the lock has been released.
    EXPECT_EQ(_root->readFile("/New/f"), "locked");

    // The project and its mount go before the realms they refer to.
    _root.reset();
    // Done here and not left to TearDown(), which runs after the realms, being locals of this
    // body, are already destroyed.
    close();
    // Lets work still running in the pool end before the objects it may use go out of scope.
    realmPool.waitForDone();
}

} // namespace MountableDatabaseTestLocal
