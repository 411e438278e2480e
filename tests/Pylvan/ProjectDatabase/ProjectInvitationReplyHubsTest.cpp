// The answer to an invitation between two real hubs on the in-process
// loopback network: the inviting device answers as an Active member device
// does, from its real project, and the invited device joins with what comes
// back. Without a realm, the reply's lease on the inviter is what brings the
// two devices together.
#include "ReplyFixture.h"

#include "Pylvan/FileLock/Support/LoopbackNode.h"
#include "Pylvan/Sync/SynchronizationService2.h"
#include "Wemba/Networking/RPC/Connection.h"

#include <QThreadPool>

namespace ProjectInvitationReplyHubsTestLocal {

using namespace ReplyTesting;

namespace {

using Node = FileLockTesting::LoopbackNode;
using State = ProjectDescriptor::State;

struct ReplyHubsTest : ::testing::Test {
    ReplyHubsTest()
    {
        Cryptography::init();
        // Meeting is done in both directions but opens no connection; the test still expects the
        // hubs to be unconnected just before the invitation is accepted.
        invitedNode.meet(invitingNode);
        invitingNode.meet(invitedNode);
    }
    ~ReplyHubsTest() override
    {
        // The descriptors go first, while the hubs, factories and settings they were given still
        // exist. Pool tasks are then waited for, and the last settle() comes after them.
        invited.reset();
        inviting.reset();
        pool.waitForDone();
        settle();
    }

    QString path(const QString& name) const { return QDir(dir.path()).filePath(name); }

    // The inviting device's side of the exchange, served on its hub's
    // thread from its project.
    void serveAsMember()
    {
        // The uuid and the peer key are copied into the handlers, so that checking a caller's hash
        // never has to go through the descriptor.
        const QByteArray uuid = inviting->projectUuid();
        const PeerKey self = invitingNode.peer();
        // The hash depends on direction: a caller names the project by hash(caller, self, uuid),
        // and the answers carry hash(self, caller, uuid). A mismatch throws before the handler
        // touches the project.
        const auto known = [uuid, self](RPC::Connection& caller, const QByteArray& hash) {
            if (hash != NetworkUuidHash::hash(caller.peerKey(), self, uuid))
                throw RuntimeException("Unknown project", {}, HERE);
        };
        RPC::Protocol::Map& map = invitingNode.device.map;
        ASSERT_TRUE(map.addSync<SynchronizationService::ProveUuid>(
            [known, uuid, self](RPC::Connection& caller, const ProveUuidRequest& request) {
                known(caller, request.uuidHash());
                return ProveUuidResponse(NetworkUuidHash::hash(self, caller.peerKey(), uuid));
            }));
        ASSERT_TRUE(map.addSync<SynchronizationService::PushInvitationReply>(
            [this, known, uuid, self](RPC::Connection& caller, const InvitationReply& request) {
                known(caller, request.hashedUuid());
                const QSharedPointer<Project> project = inviting->project();
                AccessControl list = project->accessControl();
                // A member record that cannot be merged ends the call here, so no kit is made for
                // it.
                if (!list.merge(request.accessControlListMember()))
                    throw RuntimeException("Member not taken", {}, HERE);
                // The merged list becomes a project version before the kit is made, so the kit
                // comes from a project that already holds the caller's accepted record.
                project->merge(project->updateVersionAccessControl(project->headVersion(), list));
                const JoinKit kit = project->createJoinKit(caller.peerKey());
                const PublicKey invitationKey = request.accessControlListMember().invitationPublicKey().toPublicKey();
                // The slot for a kit in the clear stays empty. The invited device can join only by
                // opening the extension sealed to its invitation key.
                return InvitationReplyResponse(JoinKit(), NetworkUuidHash::hash(self, caller.peerKey(), uuid),
                                               {kit.asEncryptedExtension(invitationKey)});
            }));
        ASSERT_TRUE(map.addSync<SynchronizationService::GetHeadState>(
            [this, known](RPC::Connection& caller, const HeadStateRequest& request) {
                known(caller, request.uuidHash());
                return inviting->headState(caller.peerKey());
            }));
    }

    // Declared before the nodes that use it and therefore destroyed after them.
    QThreadPool pool;
    Node invitedNode{pool, SynchronizationService2::identifiers()};
    Node invitingNode{pool, SynchronizationService2::identifiers()};
    QTemporaryDir dir;
    TestStoreFactory invitedFactory{invitedNode.peer()};
    TestStoreFactory invitingFactory{invitingNode.peer()};
    QJsonObject storeTemplate{{"type", "Memory"}};
    Settings::FromMap settings{{}};
    OneRealmDatabase realms;
    PylvanEventLog eventLog;
    // Both descriptors are declared after everything passed to their constructors, so even without
    // the explicit resets they would be destroyed first.
    std::unique_ptr<ProjectDescriptor> inviting;
    std::unique_ptr<ProjectDescriptor> invited;
};

TEST_F(ReplyHubsTest, TheInvitedDeviceJoinsWithTheKitAndHeadsOfTheInvitingOne)
{
    ASSERT_TRUE(QDir().mkpath(path("inviting")) && QDir().mkpath(path("invited")));
    inviting = std::make_unique<ProjectDescriptor>("shared", "description", path("inviting/p"), path("cleanup"),
                                                   invitingFactory, storeTemplate, invitingNode.hub(),
                                                   QDir(path("inviting")), settings, realms,
                                                   StreamChunker::smallChunks(), std::nullopt, eventLog);
    // Needs the inviting descriptor, whose uuid it reads, and has to come before the acceptance,
    // or the calls would find no handlers.
    serveAsMember();
    const QSharedPointer<Project> project = inviting->project();
    AccessControl list = project->accessControl();
    // The invitation is added to a local copy of the access list; the project has it only after
    // the merge below.
    const AccessControlListMember member = list.deviceInvitation(
        "inviter", "shared", AccessControlListRole::Participant, invitedNode.peer(), invitingNode.hub().privateKey());
    project->merge(project->updateVersionAccessControl(project->headVersion(), list));

    // The random key passed after the member record belongs to neither node.
    invited = std::make_unique<ProjectDescriptor>(
        ProjectInvitation(member, PeerKey(PrivateKey::random().publicKey()), invitedNode.hub().privateKey(), std::nullopt),
        path("invited/p"), path("cleanup"), invitedFactory, storeTemplate, invitedNode.hub(), QDir(path("invited")),
        settings, realms, eventLog);
    ASSERT_EQ(invited->state(), State::Idle);
    // Shows that a connection seen later comes from the reply and not from the setup.
    EXPECT_FALSE(invitedNode.hub().isConnectedTo(invitingNode.peer()));
    QList<State> states;
    // Connected before the acceptance, so the list holds every state change that follows it.
    QObject::connect(invited.get(), &ProjectDescriptor::stateChanged,
                     [&states](ProjectDescriptor::State now, ProjectDescriptor::State) { states.append(now); });

    ASSERT_TRUE(invited->acceptAllInvitations());
    // Joining alone is not enough to stop waiting: the queue must also be empty and no attempt may
    // be running, or the checks below could look at a reply still at work.
    ASSERT_TRUE(settleUntil([&] { return invited->state() == State::Joining && invited->invitationReply().backLog().isEmpty()
                                         && !invited->invitationReply().isReplying(); }));
    EXPECT_EQ(states, QList<State>{State::Joining});
    // The head reached the invited device through the head state answer. The next check rules out
    // that both sides are equal merely because both are default values.
    EXPECT_EQ(invited->deviceHead(invitingNode.peer()), inviting->deviceHead(invitingNode.peer()));
    EXPECT_NE(invited->deviceHead(invitingNode.peer()), DeviceHead());
    EXPECT_TRUE(invited->invitationReply().backedOff().isEmpty());
    // Holds because the push handler merged the accepted record into the inviting project.
    EXPECT_TRUE(inviting->project()->accessControl().maySync(invitedNode.peer()));
}

} // namespace

} // namespace ProjectInvitationReplyHubsTestLocal
