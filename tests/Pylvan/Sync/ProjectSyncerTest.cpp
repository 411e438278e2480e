// The project syncer: the retry schedule of failed downloads, what is merged
// while the project has persistent storage peers, peer heads made for
// pushing devices, and the refusals of its own inputs.
#include "SyncerFixture.h"

#include "Pylvan/Model/Dir.h"
#include "Pylvan/Model/File.h"
#include "Pylvan/Sync/PersistentStoragePeerStore.h"
#include "Support/LogCapture.h"
#include "Wemba/Cryptography/PrivateKey.h"
#include "Wemba/Networking/TrustedPeers.h"
#include "Wemba/Networking/Support/EventLoop.h"

#include <gtest/gtest.h>

namespace ProjectSyncerTestLocal {

namespace {

using SyncerTesting::syncerGetHeadStateId;
using SyncerTesting::syncerHeadUpdatedId;

class ProjectSyncerTest : public SyncerTesting::SyncerTest {
public:
    // A new version of this device below nothing but our head, with a tree
    // of one empty file: it changes the root key.
    ProjectVersionPtr treeEdit(const QString& name)
    {
        const QSharedPointer<Project> project = descriptor->project();
        const QDateTime when = QDateTime(QDate(2026, 5, 1), QTime(9, 0), Qt::UTC);
        std::shared_ptr<Dir> root = Dir::create("root", when, nullptr, QByteArray());
        EXPECT_TRUE(root->insertEntry("/" + name, std::make_shared<File>(name, when, 0, QByteArray()), when));
        return project->updateVersionRootDir(project->headVersion(), root);
    }

    // Declares the device a persistent storage peer of the project.
    void declareStoragePeer(const PrivateKey& device)
    {
        PersistentStoragePeerStore* store = descriptor->persistentStoragePeerStore();
        ASSERT_TRUE(store);
        ASSERT_TRUE(store->update(
            TestSupport::storagePeerAt(device, descriptor->projectUuid(), 1, TestSupport::utcAt("08:00:00.000"))));
        ASSERT_TRUE(store->contains(device.publicKey()));
    }
};

TEST_F(ProjectSyncerTest, FailedDownloadsRetryWithDoublingWaits)
{
    ASSERT_NO_FATAL_FAILURE(makeActive());
    startSyncer();
    const ProjectVersionPtr ours = descriptor->project()->headVersion();
    EXPECT_FALSE(syncer->retryTimer().isActive());

    // A download that cannot start: an error event, and a retry in 10 s.
    const int events = int(_eventLog.events().size());
    syncer->downloadAndMergeHead(ProjectSyncer::HeadVersion{peer(), ProjectVersionPtr()}, List<PeerKey>{peer()});
    EXPECT_EQ(int(_eventLog.events().size()), events + 1);
    EXPECT_EQ(syncer->retryTimer().interval(), 10000);
    EXPECT_TRUE(syncer->retryTimer().isActive());
    // A failure while the timer runs only joins the queue.
    syncer->retry(ProjectSyncer::HeadVersion{peer(), ours});
    EXPECT_EQ(syncer->retryTimer().interval(), 10000);
    EXPECT_EQ(syncer->retryList().size(), 2);

    // The peer is away: the pass drops the head that cannot start and
    // queues ours again, each pass before a success doubling the wait.
    const QString branch = toBase64Url(ours->versionId()).left(8);
    TestSupport::LogCapture capture;
    syncer->retryQueued();
    ASSERT_EQ(syncer->retryList().size(), 1);
    EXPECT_EQ(syncer->retryList().front().version, ours);
    EXPECT_TRUE(capture.contains(Severity::Notice, "No member holding branch " + branch + " is connected"));
    EXPECT_FALSE(capture.contains(Severity::Notice, "Retrying contents download for branch " + branch));
    EXPECT_TRUE(syncer->retryTimer().isActive());
    EXPECT_EQ(syncer->retryTimer().interval(), 20000);
    syncer->retryQueued();
    EXPECT_EQ(syncer->retryList().size(), 1);
    EXPECT_EQ(syncer->retryTimer().interval(), 40000);

    // Once the peer is back the pass runs the download, which finishes and
    // sets the wait back: the first failure after it waits 10 s again, the
    // next ones doubling from there.
    hub.serve(peer());
    const int merged = int(_eventLog.events().size());
    syncer->retryQueued();
    EXPECT_TRUE(capture.contains(Severity::Notice, "Retrying contents download for branch " + branch));
    EXPECT_TRUE(syncer->retryList().isEmpty());
    EXPECT_FALSE(syncer->retryTimer().isActive());
    ASSERT_TRUE(DescriptorFixture::waitUntil([&] { return syncer->retryTimer().interval() == 10000; }));
    ASSERT_TRUE(DescriptorFixture::waitUntil([&] { return !syncer->contentDownloader().isHeadDownloadRunning(); }));
    pump();
    EXPECT_EQ(int(_eventLog.events().size()), merged);
    syncer->downloadAndMergeHead(ProjectSyncer::HeadVersion{peer(), ProjectVersionPtr()}, List<PeerKey>{peer()});
    EXPECT_TRUE(syncer->retryTimer().isActive());
    EXPECT_EQ(syncer->retryTimer().interval(), 10000);
    syncer->retryQueued();
    EXPECT_TRUE(syncer->retryList().isEmpty());
    syncer->downloadAndMergeHead(ProjectSyncer::HeadVersion{peer(), ProjectVersionPtr()}, List<PeerKey>{peer()});
    EXPECT_EQ(syncer->retryTimer().interval(), 20000);
}

// A download that failed because the connection to the peer ended (a
// project without a realm, where nothing else keeps the peer wanted): the
// queued retry keeps the peer wanted, so that the hub dials it again, and
// waits while no member holding the head is connected; once the peer is
// back the pass starts the download and lets the peer go.
TEST_F(ProjectSyncerTest, ARetryKeepsItsPeerWantedAndWaitsForIt)
{
    ASSERT_NO_FATAL_FAILURE(makeJoining());
    startSyncer();
    const ProjectVersionPtr head = _inviter->project()->headVersion();
    ASSERT_TRUE(head);
    ASSERT_FALSE(hub.isConnectedTo(peer()));
    EXPECT_EQ(hub.leaseCount(peer()), 0);

    hub.trustedPeers().insert(peer());
    syncer->retry(ProjectSyncer::HeadVersion{peer(), head});
    EXPECT_EQ(hub.leaseCount(peer()), 1);
    EXPECT_EQ(syncer->retryLeasePeers(), Set<PeerKey>{peer()});
    EXPECT_GE(hub.connectCalls(peer()), 1) << "the hub was not asked to dial the peer";
    // A second failure of the head holds no second lease; this device's own
    // heads hold none.
    syncer->retry(ProjectSyncer::HeadVersion{peer(), head});
    syncer->retry(ProjectSyncer::HeadVersion{self(), head});
    EXPECT_EQ(hub.leaseCount(peer()), 1);
    EXPECT_EQ(hub.leaseCount(self()), 0);

    // The pass while the peer is still away: the heads wait for the next,
    // each head of a device once.
    syncer->retryQueued();
    EXPECT_EQ(syncer->retryList().size(), 2);
    EXPECT_TRUE(syncer->retryTimer().isActive());
    EXPECT_EQ(syncer->retryTimer().interval(), 20000);
    EXPECT_EQ(hub.leaseCount(peer()), 1);
    EXPECT_EQ(descriptor->state(), ProjectDescriptor::Joining);

    // The peer is back: the pass starts the download from it and the lease
    // goes.
    hub.serve(peer());
    TestSupport::LogCapture capture;
    syncer->retryQueued();
    EXPECT_TRUE(capture.contains(Severity::Notice,
                                 "Retrying contents download for branch " + toBase64Url(head->versionId()).left(8)));
    EXPECT_TRUE(syncer->contentDownloader().isHeadDownloadRunning());
    EXPECT_TRUE(syncer->retryList().isEmpty());
    EXPECT_EQ(hub.leaseCount(peer()), 0);
    EXPECT_TRUE(syncer->retryLeasePeers().isEmpty());

    // A head reported by a device this one does not trust keeps that device
    // wanted no more than a pushed certificate would.
    const PeerKey stranger = PrivateKey::random().publicKey();
    syncer->retry(ProjectSyncer::HeadVersion{stranger, head});
    EXPECT_EQ(hub.leaseCount(stranger), 0);
    EXPECT_TRUE(syncer->retryLeasePeers().isEmpty());
}

// A retry comes 10 s after the failure that started it: a download that
// succeeds while it waits does not restart its timer.
TEST_F(ProjectSyncerTest, ADownloadSucceedingWhileARetryWaitsDoesNotPostponeIt)
{
    ASSERT_NO_FATAL_FAILURE(makeActive());
    startSyncer();
    const ProjectVersionPtr ours = descriptor->project()->headVersion();
    syncer->retry(ProjectSyncer::HeadVersion{peer(), ours});
    ASSERT_TRUE(syncer->retryTimer().isActive());
    ASSERT_EQ(syncer->retryTimer().interval(), 10000);
    const int waited = 400;
    pumpUntil([] { return false; }, waited);

    // Our own head: there is nothing to fetch, and it succeeds.
    hub.serve(peer());
    const int events = int(_eventLog.events().size());
    syncer->downloadAndMergeHead(ProjectSyncer::HeadVersion{peer(), ours}, List<PeerKey>{peer()});
    ASSERT_TRUE(DescriptorFixture::waitUntil([&] { return !syncer->contentDownloader().isHeadDownloadRunning(); }));
    pump();
    EXPECT_EQ(int(_eventLog.events().size()), events) << "the download failed";
    ASSERT_TRUE(syncer->retryTimer().isActive());
    EXPECT_EQ(syncer->retryTimer().interval(), 10000);
    EXPECT_LE(syncer->retryTimer().remainingTime(), 10000 - waited + 100) << "the waiting retry was restarted";
    EXPECT_EQ(syncer->retryList().size(), 1);
}

// Queued retries wait on through an invitation change of a project that
// stays Active; they are dropped once the project stops syncing.
TEST_F(ProjectSyncerTest, QueuedRetriesOutliveChangesWhileTheProjectSyncsAndEndWithIt)
{
    ASSERT_NO_FATAL_FAILURE(makeActive());
    startSyncer();
    hub.trustedPeers().insert(peer());
    const ProjectVersionPtr ours = descriptor->project()->headVersion();
    syncer->retry(ProjectSyncer::HeadVersion{peer(), ours});
    syncer->retry(ProjectSyncer::HeadVersion{peer(), ours});
    ASSERT_EQ(syncer->retryList().size(), 2);
    descriptor->invitationChanged(PublicKey(PrivateKey::random().publicKey()));
    pump();
    EXPECT_EQ(descriptor->state(), ProjectDescriptor::Active);
    EXPECT_EQ(syncer->retryList().size(), 2);
    EXPECT_TRUE(syncer->retryTimer().isActive());
    EXPECT_EQ(hub.leaseCount(peer()), 1);

    ASSERT_TRUE(descriptor->leaveAndRemoveProject());
    ASSERT_TRUE(DescriptorFixture::waitUntil([&] { return syncer->retryList().isEmpty(); }));
    EXPECT_FALSE(syncer->retryTimer().isActive());
    EXPECT_EQ(hub.leaseCount(peer()), 0);
}

TEST_F(ProjectSyncerTest, StoragePeersDecideWhichTreeChangesAreMerged)
{
    ASSERT_NO_FATAL_FAILURE(makeActive());
    startSyncer();
    const QSharedPointer<Project> project = descriptor->project();
    const ProjectVersionPtr ours = project->headVersion();
    const ProjectVersionPtr changed = treeEdit("a");
    ASSERT_TRUE(changed);

    // Without storage peers every downloaded head is safe.
    EXPECT_TRUE(syncer->safeToMerge({peer(), changed}));

    const PrivateKey storage = PrivateKey::random();
    AccessControl list = project->accessControl();
    admit(list, storage);
    publish(*descriptor, list);
    ASSERT_NO_FATAL_FAILURE(declareStoragePeer(storage));
    const ProjectVersionPtr head = project->headVersion();
    const ProjectVersionPtr tree = treeEdit("b");
    ASSERT_TRUE(tree);
    EXPECT_TRUE(syncer->safeToMerge({peer(), head}));
    EXPECT_FALSE(syncer->safeToMerge({peer(), tree}));
    EXPECT_TRUE(syncer->safeToMerge({PeerKey(storage.publicKey()), tree}));

    // Downloaded from the ordinary peer, but not merged.
    hub.serve(peer());
    syncer->downloadAndMergeHead({peer(), tree}, List<PeerKey>{peer()});
    ASSERT_TRUE(DescriptorFixture::waitUntil([&] { return syncer->retryTimer().interval() == 10000; }));
    EXPECT_EQ(project->headVersion()->versionId(), head->versionId());
    Q_UNUSED(ours)
}

TEST_F(ProjectSyncerTest, PushedHeadStateOfOwnKeyIsRefused)
{
    ASSERT_NO_FATAL_FAILURE(makeActive());
    startSyncer();
    TestSupport::LogCapture capture;
    syncer->receivedHeadState(self(), descriptor->headState(peer()));
    EXPECT_EQ(syncer->peerHeadCount(), 0u);
    EXPECT_TRUE(capture.fullMessages().join('\n').contains("remote == _hub.peerKey()"));
}

TEST_F(ProjectSyncerTest, DevicePushingWithoutConnectionGetsAPeerHead)
{
    ASSERT_NO_FATAL_FAILURE(makeActive());
    startSyncer();
    EXPECT_EQ(syncer->peerHeadCount(), 0u);
    syncer->receivedHeadState(peer(), HeadState());
    EXPECT_EQ(syncer->peerHeadCount(), 1u);
    ASSERT_TRUE(syncer->peerHead(peer()));
    // The empty state was refused: the pull is retried.
    EXPECT_EQ(syncer->peerHead(peer())->pullTimer().interval(), 2000);
}

// The peer's disconnection overtakes its push: the head made for the push
// finds the peer away and can neither push nor pull. When the peer connects
// again, that head lives on and does both then; a head that found the peer
// reachable sends nothing more on a replaced session.
TEST_F(ProjectSyncerTest, AHeadMadeWhileThePeerWasAwayPushesAndPullsWhenItConnects)
{
    ASSERT_NO_FATAL_FAILURE(makeActive());
    startSyncer();
    const DeviceHead ahead = TestSupport::headAt(peerDevice, {QByteArray(32, 'n')}, TestSupport::utcAt("11:00:00.000"));
    syncer->receivedHeadState(peer(), HeadState(QByteArray(), Set<DeviceHead>{ahead}, AccessControlListMember(), {}));
    ASSERT_TRUE(syncer->peerHead(peer()));
    EXPECT_EQ(hub.countOf(syncerGetHeadStateId()), 0);
    EXPECT_EQ(hub.countOf(syncerHeadUpdatedId()), 0);

    hub.serve(peer());
    syncer->peerConnected(peer(), QUrl());
    EXPECT_EQ(syncer->peerHeadCount(), 1u);
    EXPECT_EQ(hub.countOf(syncerGetHeadStateId()), 1) << "the pull that found the peer away is forgotten";
    EXPECT_EQ(hub.countOf(syncerHeadUpdatedId()), 1) << "the push that found the peer away is forgotten";

    const int sent = hub.sent();
    syncer->peerConnected(peer(), QUrl());
    EXPECT_EQ(hub.sent(), sent);
}

TEST_F(ProjectSyncerTest, PeersOfTheProjectGetPeerHeadsWhenTheyConnect)
{
    ASSERT_NO_FATAL_FAILURE(makeActive());
    startSyncer();
    const PeerKey stranger(PrivateKey::random().publicKey());
    syncer->peerConnected(stranger, QUrl());
    EXPECT_EQ(syncer->peerHeadCount(), 0u);
    hub.serve(peer());
    syncer->peerConnected(peer(), QUrl());
    EXPECT_EQ(syncer->peerHeadCount(), 1u);
    EXPECT_GE(hub.countOf(syncerGetHeadStateId()), 1);
    syncer->peerDisconnected(peer());
    EXPECT_EQ(syncer->peerHeadCount(), 0u);
}

TEST_F(ProjectSyncerTest, DownloadFromMembersWithoutConnectedMembersQueuesNothing)
{
    ASSERT_NO_FATAL_FAILURE(makeActive());
    startSyncer();
    syncer->downloadAndMergeHead(ProjectSyncer::HeadVersion{peer(), descriptor->project()->headVersion()});
    EXPECT_TRUE(syncer->retryList().isEmpty());
    EXPECT_FALSE(syncer->retryTimer().isActive());
}

} // namespace

namespace {

// A Facilitator keeps no contents: a change of its available-offline paths
// starts no download.
TEST_F(ProjectSyncerTest, FacilitatorsOfflinePathsStartNothing)
{
    createInviter();
    descriptor = fromInvitation(invite(AccessControlListRole::Facilitator, PeerKey(PrivateKey::random().publicKey())));
    ASSERT_TRUE(descriptor->acceptAllInvitations());
    admitAnswer(*descriptor);
    const JoinKit kit = _inviter->project()->createJoinKit(self());
    const Set<DeviceHead> heads = _inviter->deviceHeads();
    const QByteArray headId = _inviter->project()->headVersion()->versionId();
    _inviter.reset();
    ASSERT_TRUE(DescriptorFixture::copyRecursively(QDir(inviterPath()).filePath("store"),
                                                   QDir(projectPath()).filePath("store")));
    deliver(*descriptor, kit, heads);
    ASSERT_EQ(descriptor->state(), ProjectDescriptor::Joining);
    descriptor->join(descriptor->store()->getVersionById(headId));
    ASSERT_EQ(descriptor->state(), ProjectDescriptor::Active);
    ASSERT_EQ(descriptor->project()->accessControl().activeRoleForDevice(self()), AccessControlListRole::Facilitator);

    startSyncer();
    hub.serve(inviterKey());
    const int events = int(_eventLog.events().size());
    syncer->onAvailableOfflinePathsChanged();
    EXPECT_FALSE(syncer->contentDownloader().isHeadDownloadRunning());
    EXPECT_EQ(hub.sent(), 0);
    EXPECT_TRUE(syncer->retryList().isEmpty());
    EXPECT_EQ(int(_eventLog.events().size()), events);
}

} // namespace

} // namespace ProjectSyncerTestLocal
