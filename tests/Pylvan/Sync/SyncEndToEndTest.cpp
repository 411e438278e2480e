// Two devices of this process on the loopback network, each with its own
// project database, synchronization client (on its own "Synchronization
// client" thread) and synchronization server on its hub's protocol map, as
// the daemon assembles them. Device A makes a project and invites B; B takes
// the invitation, accepts it, joins through A's answer and its own syncer,
// and from then on each new head of one device reaches the other: pushed
// with "HeadUpdated", pulled, downloaded and merged, so that both head logs
// end equal.
#include "../Download/Support/ContentServing.h"

#include "Pylvan/Model/Dir.h"
#include "Pylvan/Model/File.h"
#include "Pylvan/Project/Project.h"
#include "Pylvan/Project/ProjectDescriptor.h"
#include "Pylvan/Project/ProjectStore.h"
#include "Pylvan/ProjectDatabase/NoRealms.h"
#include "Pylvan/ProjectDatabase/ProjectDatabase.h"
#include "Pylvan/PylvanEventLog.h"
#include "Pylvan/Statistics/StatisticsCollector.h"
#include "Pylvan/Sync/ProjectSyncer.h"
#include "Pylvan/Sync/SynchronizationClient.h"
#include "Pylvan/Sync/SynchronizationServer.h"
#include "Wemba/Application/Settings.h"
#include "Wemba/Cryptography/Cryptography.h"
#include "Wemba/Networking/Support/EventLoop.h"
#include "Wemba/Util/ThreadOwner.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <QThread>

#include <atomic>
#include <memory>

namespace SyncEndToEndTestLocal {

namespace {

// One device: its network node, its data directory and the daemon's
// synchronization parts over them.
struct SyncEndToEndDevice {
    explicit SyncEndToEndDevice(QThreadPool& pool) : node(pool, std::chrono::milliseconds(0))
    {
        database = std::make_unique<ProjectDatabase>(node.hub(), eventLog, QDir(dir.path()), settings, statistics,
                                                     realms, nullptr);
        client = std::make_unique<ThreadOwner<SynchronizationClient>>(
            qunique_ptr<SynchronizationClient>(new SynchronizationClient(*database, node.hub(), settings, eventLog)),
            QStringLiteral("Synchronization client"));
        server = std::make_unique<SynchronizationServer>(node.hub().privateKey(), *database, eventLog, statistics,
                                                         **client);
        server->expose(node.device.map);
        bool loaded = false;
        QObject::connect(database.get(), &ProjectDatabase::projectsLoaded, [&loaded] { loaded = true; });
        database->load();
        EXPECT_TRUE(pumpUntil([&loaded] { return loaded; }));
    }
    ~SyncEndToEndDevice()
    {
        node.device.map.threadPool().clear();
        node.device.map.threadPool().waitForDone();
        client.reset();
        server.reset();
        drainEvents();
        database.reset();
        drainEvents();
    }

    PeerKey peer() const { return node.peer(); }

    QTemporaryDir dir;
    ContentServing::LoopbackNode node;
    Settings::FromMap settings{{{"DefaultContentStore", "Memory"}}};
    StatisticsCollector statistics{settings, false};
    PylvanEventLog eventLog;
    NoRealms realms;
    std::unique_ptr<ProjectDatabase> database;
    std::unique_ptr<ThreadOwner<SynchronizationClient>> client;
    std::unique_ptr<SynchronizationServer> server;
};

class SyncEndToEndTest : public ::testing::Test {
public:
    void SetUp() override
    {
        Cryptography::init();
        pool.setMaxThreadCount(16);
        a = std::make_unique<SyncEndToEndDevice>(pool);
        b = std::make_unique<SyncEndToEndDevice>(pool);
        a->node.meet(b->node);
        b->node.meet(a->node);
    }
    void TearDown() override
    {
        leases.clear();
        drainEvents();
        b.reset();
        a.reset();
        pool.waitForDone();
        drainEvents();
    }

    // A's project, with B invited, B's descriptor made from the invitation
    // and its answer accepted: B joins from here on by itself.
    void inviteAndAccept()
    {
        auto made = a->database->createNewProject("shared", "description", QString(), StreamChunker::smallChunks(),
                                                  {}, {});
        ASSERT_TRUE(pumpUntil([&made] { return made.isFinished(); }));
        aProject = &made.result().get();
        const QSharedPointer<Project> project = aProject->project();
        AccessControl list = project->accessControl();
        const AccessControlListMember member = list.deviceInvitation(
            "a", "shared", AccessControlListRole::Participant, b->peer(), a->node.hub().privateKey());
        project->merge(project->updateVersionAccessControl(project->headVersion(), list));

        leases.push_back(b->node.hub().lease(a->peer()));
        leases.push_back(a->node.hub().lease(b->peer()));
        ASSERT_TRUE(pumpUntil([&] { return b->node.hub().isConnectedTo(a->peer()); }));

        auto received = b->database->receivedInvitation(member, PeerKey(PrivateKey::random().publicKey()), a->peer(),
                                                        std::nullopt);
        ASSERT_TRUE(pumpUntil([&received] { return received.isFinished(); }));
        bProject = &received.result().get();
        ASSERT_TRUE(bProject->acceptAllInvitations());
    }

    // A new version of the project with one more file of these bytes.
    static void addFile(ProjectDescriptor& descriptor, const QString& name, const QByteArray& bytes)
    {
        const QSharedPointer<Project> project = descriptor.project();
        ASSERT_TRUE(project);
        const QDateTime when = QDateTime(QDate(2026, 6, 1), QTime(8, 0), Qt::UTC);
        ProjectStore::Domain content = descriptor.store()->content(true);
        const QByteArray key = content.merkle().put(bytes, descriptor.store()->contentStreamChunker());
        ASSERT_TRUE(content.commit());
        const ProjectVersionPtr head = project->headVersion();
        std::shared_ptr<Dir> root = Dir::create("root", when, nullptr, QByteArray());
        const QMap<QString, EntryPtr> kept = head->root()->entries();
        for (auto entry = kept.cbegin(); entry != kept.cend(); ++entry)
            ASSERT_TRUE(root->insertEntry(entry.value(), when));
        ASSERT_TRUE(root->insertEntry("/" + name, std::make_shared<File>(name, when, quint64(bytes.size()), key), when));
        const ProjectVersionPtr version = project->updateVersionRootDir(head, root);
        ASSERT_TRUE(version);
        project->merge(version);
    }

    static Set<QByteArray> headIds(const ProjectDescriptor& descriptor, const PeerKey& device)
    {
        return descriptor.deviceHead(device).versionIds();
    }

    QThreadPool pool;
    std::unique_ptr<SyncEndToEndDevice> a;
    std::unique_ptr<SyncEndToEndDevice> b;
    std::vector<Packet::Lease> leases;
    ProjectDescriptor* aProject = nullptr;
    ProjectDescriptor* bProject = nullptr;
};

TEST_F(SyncEndToEndTest, HeadsTravelBothWaysUntilBothLogsAreEqual)
{
    ASSERT_NO_FATAL_FAILURE(inviteAndAccept());
    // B joins: the answer reaches A, B gets the kit, pulls A's head and joins.
    ASSERT_TRUE(pumpUntil([&] { return bProject->state() == ProjectDescriptor::Active; }, 120000));
    ASSERT_TRUE(bProject->project());

    // A new head on A reaches B, which downloads and merges it.
    ASSERT_NO_FATAL_FAILURE(addFile(*aProject, "from-a", QByteArray(5000, 'a')));
    const Set<QByteArray> aHead = headIds(*aProject, a->peer());
    ASSERT_TRUE(pumpUntil([&] { return headIds(*bProject, a->peer()) == aHead; }, 120000));
    ASSERT_TRUE(pumpUntil([&] { return headIds(*bProject, b->peer()) == aHead; }, 120000));

    // B's own head reaches A's head log.
    ASSERT_TRUE(pumpUntil([&] { return headIds(*aProject, b->peer()) == aHead; }, 120000));

    // And the other way: B's new head ends in both logs on both devices.
    ASSERT_NO_FATAL_FAILURE(addFile(*bProject, "from-b", QByteArray(3000, 'b')));
    const Set<QByteArray> bHead = headIds(*bProject, b->peer());
    ASSERT_TRUE(pumpUntil([&] { return headIds(*aProject, a->peer()) == bHead; }, 120000));
    ASSERT_TRUE(pumpUntil([&] { return headIds(*bProject, a->peer()) == bHead && headIds(*aProject, b->peer()) == bHead; },
                          120000));
    EXPECT_EQ(aProject->deviceHeads(), bProject->deviceHeads());

    // Both syncers, and the peer heads that took the pushed head states,
    // live on their client's thread.
    for (const auto& [device, project] : {std::make_pair(a.get(), aProject), std::make_pair(b.get(), bProject)}) {
        ProjectSyncer* syncer = (*device->client)->syncer(project->projectUuid());
        ASSERT_TRUE(syncer);
        EXPECT_EQ(syncer->thread()->objectName(), "Synchronization client");
        EXPECT_NE(syncer->thread(), QThread::currentThread());
    }

    // The file came over, byte for byte.
    const ProjectVersionPtr bVersion = bProject->project()->headVersion();
    const QMap<QString, EntryPtr> entries = bVersion->root()->entries();
    ASSERT_TRUE(entries.contains("from-a"));
    const auto file = std::dynamic_pointer_cast<const File>(entries.value("from-a"));
    ASSERT_TRUE(file);
    EXPECT_EQ(bProject->store()->content(true).merkle().get(file->contentKey()), QByteArray(5000, 'a'));
}

} // namespace

} // namespace SyncEndToEndTestLocal
