// New projects: where their directories go, the bounded wait for their
// stores, the refusals, and the signal that announces them.
#include "DatabaseFixture.h"

#include "Pylvan/Project/Project.h"
#include "Pylvan/Project/ProjectVersion.h"
#include "Pylvan/ProjectDatabase/ProjectDirMover.h"
#include "Pylvan/Realm/Realm.h"
#include "Pylvan/Sync/NetworkUuidHash.h"
#include "Support/LogCapture.h"
#include "Wemba/Util/Utilities.h"

#include <QRegularExpression>
#include <QTimer>
#include <QtConcurrent>

#include <atomic>

namespace ProjectCreationTestLocal {

using namespace DatabaseFixture;

namespace {

// Starts each test with an opened and loaded database on an empty data directory, and records the
// signal for added and removed projects in changes.
class ProjectCreationTest : public DatabaseTest {
protected:
    void SetUp() override
    {
        DatabaseTest::SetUp();
        open();
        loadAndWait();
        // Connected to the database that open() just made. Without a context object the lambda
        // runs directly on the thread that emits the signal.
        QObject::connect(&database(), &ProjectDatabase::projectStateChange,
                         [this](ProjectDescriptor* descriptor, bool added) { changes << qMakePair(descriptor, added); });
    }
    // Takes the peer before the realm, while createNewProject() wants the realm first; the call
    // below swaps them.
    QFuture<std::reference_wrapper<ProjectDescriptor>> create(const QString& path = QString(),
                                                              std::optional<Realm::PersistentPeer> peer = {},
                                                              std::optional<std::reference_wrapper<Realm::Realm>>
                                                                  realm = {})
    {
        return database().createNewProject("name", "description", path, StreamChunker::smallChunks(), realm, peer);
    }
    QStringList projectEntries() const
    {
        return projectsDir().entryList(QDir::Dirs | QDir::Files | QDir::NoDotAndDotDot);
    }

    QList<QPair<ProjectDescriptor*, bool>> changes;
};

TEST_F(ProjectCreationTest, NewProjectIsRegisteredAndAnnounced)
{
    auto future = create();
    // On the database's own thread the creation does its waiting inside the call, so the future is
    // already finished when it returns.
    ASSERT_TRUE(future.isFinished());
    // Checked before result(), which would throw the stored exception and hide the reason.
    ASSERT_EQ(failure(future), QString());
    ProjectDescriptor& descriptor = future.result();
    EXPECT_EQ(QFileInfo(descriptor.path()).absolutePath(), projectsDir().absolutePath());
    const QString directoryName = QFileInfo(descriptor.path()).fileName();
    // 22 characters are 16 bytes in base64url without padding (128 bits / 6, rounded up).
    EXPECT_EQ(directoryName.size(), 22);
    // The directory is not named after the uuid.
    EXPECT_NE(directoryName, toBase64Url(descriptor.projectUuid()));
    EXPECT_EQ(database().projectDescriptorByUuid(descriptor.projectUuid()), &descriptor);
    ASSERT_EQ(changes.size(), 1);
    EXPECT_EQ(changes[0], qMakePair(&descriptor, true));
    // A project in the default directory is found there directly and needs no link file.
    EXPECT_TRUE(projectsDir().entryList({"*.ln"}, QDir::Files).isEmpty());
    ASSERT_TRUE(descriptor.project());
    EXPECT_EQ(descriptor.project()->headVersion()->name().value_or(QString()), "name");
}

// A peer's look-ups by network hash made before a project was created find
// it afterwards: the per-pair index follows the projects.
TEST_F(ProjectCreationTest, NetworkHashLookUpsFindAProjectCreatedAfterThem)
{
    const PeerKey peer(PrivateKey::random().publicKey());
    const PeerKey self = _hub.peerKey();
    const auto first = create();
    ASSERT_EQ(failure(first), QString());
    const QByteArray firstUuid = first.result().get().projectUuid();
    // This look-up makes the index build the pair's map while only the first project exists. If
    // creating a project did not clear the index, the look-up for the second would be answered
    // from that map and find nothing.
    EXPECT_EQ(database().projectDescriptorByNetworkHash(peer, self, NetworkUuidHash::hash(peer, self, firstUuid)),
              &first.result().get());
    const auto second = create();
    ASSERT_EQ(failure(second), QString());
    const QByteArray secondUuid = second.result().get().projectUuid();
    EXPECT_EQ(database().projectDescriptorByNetworkHash(peer, self, NetworkUuidHash::hash(peer, self, secondUuid)),
              &second.result().get());
    EXPECT_EQ(database().projectDescriptorByNetworkHash(peer, self, NetworkUuidHash::hash(peer, self, firstUuid)),
              &first.result().get());
}

// Projects outside the projects directory would not be found by listing it, so a small file there
// holds the path of each.
TEST_F(ProjectCreationTest, ProjectsElsewhereLeaveALinkFile)
{
    const QString elsewhere = dataDir().filePath("elsewhere");
    ASSERT_TRUE(QDir().mkpath(elsewhere));
    // Set after the database was opened: the path is read at each creation, not once at the start.
    _settings.setValue("defaultProjectStoragePath", elsewhere);
    auto future = create();
    ASSERT_EQ(failure(future), QString());
    const QString path = future.result().get().path();
    EXPECT_EQ(QFileInfo(path).absolutePath(), elsewhere);
    const QStringList links = projectsDir().entryList({"*.ln"}, QDir::Files);
    ASSERT_EQ(links.size(), 1);
    EXPECT_TRUE(QRegularExpression("^[A-Za-z0-9_-]{10}\\.ln$").match(links[0]).hasMatch()) << qPrintable(links[0]);
    EXPECT_EQ(ProjectDirMover::readLinkFile(projectsDir().filePath(links[0])), path);

    // An explicit directory takes the project; the setting alone decides the link.
    const QString chosen = dataDir().filePath("chosen");
    ASSERT_TRUE(QDir().mkpath(chosen));
    auto second = create(chosen);
    ASSERT_EQ(failure(second), QString());
    EXPECT_EQ(QFileInfo(second.result().get().path()).absolutePath(), chosen);
    // The second project has a link too, as the storage setting still points elsewhere.
    EXPECT_EQ(projectsDir().entryList({"*.ln"}, QDir::Files).size(), 2);
}

// A bad path is logged as an error but does not stop the creation. The setting is not set here, so
// the default is the projects directory.
TEST_F(ProjectCreationTest, PathThatIsNoDirectoryFallsBackToTheDefault)
{
    TestSupport::LogCapture capture;
    auto future = create(dataDir().filePath("missing"));
    ASSERT_EQ(failure(future), QString());
    EXPECT_EQ(QFileInfo(future.result().get().path()).absolutePath(), projectsDir().absolutePath());
    EXPECT_TRUE(capture.contains(Severity::Error, "Custom project storage path is not a directory."));
}

// The refusal arrives as a failed future, not as an exception from the call, and must leave
// neither a directory nor a signal behind.
TEST_F(ProjectCreationTest, OwnKeyAsStoragePeerIsRefused)
{
    const QStringList before = projectEntries();
    auto future = create(QString(), Realm::PersistentPeer(_hub.peerKey(), "me", ""));
    ASSERT_TRUE(future.isFinished());
    EXPECT_EQ(failure(future), "Can't add yourself as psp in a new project.");
    EXPECT_EQ(projectEntries(), before);
    EXPECT_TRUE(changes.isEmpty());
}

// The gate is never opened, so the creation can end only through its own time limit. The directory
// was needed for the store by then and has to be cleaned up again.
TEST_F(ProjectCreationTest, StorageLoadTakingTooLongRemovesTheDirectory)
{
    // Set after the database has loaded, so only the store of the new project is held back.
    factory->hold = true;
    const QStringList before = projectEntries();
    TestSupport::LogCapture capture;
    auto future = create();
    ASSERT_TRUE(future.isFinished());
    EXPECT_EQ(failure(future), "Loading takes too long.");
    EXPECT_EQ(projectEntries(), before);
    EXPECT_TRUE(database().projectDescriptors().empty());
    EXPECT_TRUE(changes.isEmpty());
}

TEST_F(ProjectCreationTest, StoreFailingDuringTheWaitLeavesNoProject)
{
    factory->hold = true;
    // The store fails while the creation waits for it.
    QTimer::singleShot(50, [this] {
        factory->gates.takeFirst().setException(RuntimeException("No room", {}, HERE));
    });
    TestSupport::LogCapture capture;
    auto future = create();
    ASSERT_TRUE(future.isFinished());
    // Not the message of the time limit: a store that fails ends the wait at once, with a
    // different error.
    EXPECT_EQ(failure(future), "Failed to load project head.");
    EXPECT_TRUE(capture.contains(Severity::Warning, "Failed to load project : "));
    EXPECT_TRUE(database().projectDescriptors().empty());
    EXPECT_TRUE(changes.isEmpty());
}

// The counterpart of the two tests above: the store is late but within the limit, so the project
// is registered and announced once.
TEST_F(ProjectCreationTest, StorageReadyDuringTheWaitRegisters)
{
    factory->hold = true;
    QTimer::singleShot(50, [this] { factory->openAll(); });
    auto future = create();
    ASSERT_EQ(failure(future), QString());
    EXPECT_EQ(changes.size(), 1);
}

TEST_F(ProjectCreationTest, StoragePeerOfARealmJoinsTheList)
{
    Realm::Realm realm(PeerKey(PrivateKey::random().publicKey()));
    realm.setCurrentUserName("Ann");
    const PeerKey peer(PrivateKey::random().publicKey());
    // The realm is passed by reference and lives on this test's stack, which outlasts the finished
    // creation.
    auto future = create(QString(), Realm::PersistentPeer(peer, "Storage", ""), std::ref(realm));
    ASSERT_EQ(failure(future), QString());
    const AccessControl list = future.result().get().project()->accessControl();
    EXPECT_EQ(list.members().size(), 2);
    EXPECT_EQ(changes.size(), 1);
}

// Called from other threads, the creation runs on the database's thread and
// blocks the caller until it is done; look-ups run meanwhile.
TEST_F(ProjectCreationTest, CreationAndLookUpsFromOtherThreads)
{
    std::atomic<bool> done{false};
    std::atomic<int> lookUps{0};
    QThreadPool pool;
    // Room for the creating thread and both readers at once, so that none waits in the queue for
    // another to end.
    pool.setMaxThreadCount(4);
    QFuture<QByteArray> made = QtConcurrent::run(&pool, [this] {
        QByteArray uuids;
        for (int i = 0; i < 3; ++i) {
            auto future = create();
            uuids += future.result().get().projectUuid();
        }
        return uuids;
    });
    QList<QFuture<void>> readers;
    for (int r = 0; r < 2; ++r) {
        readers << QtConcurrent::run(&pool, [this, &done, &lookUps] {
            while (!done) {
                // Comparing addresses works because the list refers to the registered descriptors
                // themselves and not to copies.
                for (const ProjectDescriptor& descriptor : database().projectDescriptors())
                    EXPECT_EQ(database().projectDescriptorByUuid(descriptor.projectUuid()), &descriptor);
                ++lookUps;
            }
        });
    }
    // The creations run on this thread, so it has to keep processing events. A plain wait for the
    // future would block the very thread the creating one is waiting for.
    ASSERT_TRUE(pumpUntil([&] { return made.isFinished(); }));
    done = true;
    for (QFuture<void>& reader : readers)
        reader.waitForFinished();
    // Three uuids of 16 bytes each.
    EXPECT_EQ(made.result().size(), 48);
    EXPECT_EQ(database().projectDescriptors().size(), 3u);
    EXPECT_EQ(changes.size(), 3);
    EXPECT_GT(lookUps.load(), 0);
}

} // namespace

} // namespace ProjectCreationTestLocal
