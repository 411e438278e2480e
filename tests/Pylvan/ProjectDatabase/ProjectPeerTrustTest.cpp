// The daemon's own reasons to keep a device connected, read from its project
// database: the active members of its projects and the inviters of the
// invitations it accepted and has not terminated, and nobody else: an
// invitation only received names a device that handed it over. The hub's
// trusted peers follow the set and hear of it only when it changed.

#include "DatabaseFixture.h"
#include "Pylvan/Access/AccessControlMemberFixture.h"

#include "Pylvan/Project/Project.h"
#include "Pylvan/Project/ProjectDescriptor.h"
#include "Pylvan/ProjectDatabase/ProjectInvitation.h"
#include "Pylvan/ProjectDatabase/ProjectPeerTrust.h"
#include "Wemba/Networking/TrustedPeers.h"

#include <memory>

namespace ProjectPeerTrustTestLocal {

namespace {

using DatabaseFixture::DatabaseTest;

// The inviting side of the member fixture, inviting the database's device.
struct Inviter : MemberFixture::MemberTest {
    void TestBody() override {}
    MemberFixture::Invitation inviteKey(const PrivateKey& device, const QByteArray& uuid) const
    {
        return invite(DeviceInvitation(PublicKeyObject::fromPublicKey(device.publicKey())),
                      AccessControlListRole::Participant, uuid);
    }
    PeerKey key() const { return PeerKey(inviterDevice.publicKey()); }
};

class ProjectPeerTrustTest : public DatabaseTest {
protected:
    void SetUp() override
    {
        DatabaseTest::SetUp();
        QObject::connect(&trusted, &TrustedPeers::changed, [this] { ++changes; });
    }
    void TearDown() override
    {
        trust.reset();
        DatabaseTest::TearDown();
    }

    // Opens the database with the trust following it; loaded unless told.
    void openTrusting(bool load = true)
    {
        open();
        trust = std::make_unique<ProjectPeerTrust>(database(), trusted);
        if (load)
            loadAndWait();
    }

    ProjectInvitation invitation(const Inviter& from, const QByteArray& uuid) const
    {
        return ProjectInvitation(from.inviteKey(_hub.privateKey(), uuid).member, realm, _hub.privateKey(),
                                 std::nullopt);
    }
    // The same, accepted by this device.
    ProjectInvitation accepted(const Inviter& from, const QByteArray& uuid) const
    {
        ProjectInvitation invited = invitation(from, uuid);
        invited.accept();
        return invited;
    }

    ProjectDescriptor& receive(const ProjectInvitation& invited)
    {
        auto future = database().receivedInvitation(invited, std::nullopt);
        EXPECT_TRUE(pumpUntil([&] { return future.isFinished(); }));
        return future.result().get();
    }

    // The trust and the hub's trusted peers both answer it, and the hub
    // heard of a change since the count given.
    bool trustedAfter(const PeerKey& peer, int changesBefore)
    {
        return pumpUntil([&] { return trust->contains(peer) && trusted.contains(peer) && changes > changesBefore; });
    }
    bool untrustedAfter(const PeerKey& peer, int changesBefore)
    {
        return pumpUntil(
            [&] { return !trust->contains(peer) && !trusted.contains(peer) && changes > changesBefore; });
    }

    // Lets every queued signal and due rebuild run.
    void settle() { pumpUntil([] { return false; }, ProjectPeerTrust::rebuildDelay + 500); }

    TrustedPeers trusted;
    std::unique_ptr<ProjectPeerTrust> trust;
    int changes = 0;
    const PeerKey realm = PrivateKey::random().publicKey();
    const PeerKey stranger = PrivateKey::random().publicKey();
};

} // namespace

TEST_F(ProjectPeerTrustTest, TheInviterOfAnAcceptedInvitationIsTrustedUntilTheInvitationEnds)
{
    openTrusting();
    const Inviter inviter;
    const Inviter other;
    // Received only: the inviter handed it over, which is no reason to trust it.
    ProjectInvitation invited = invitation(inviter, QByteArray(16, 'a'));
    ProjectDescriptor& descriptor = receive(invited);
    ASSERT_EQ(descriptor.state(), ProjectDescriptor::Idle);
    settle();
    EXPECT_FALSE(trusted.contains(inviter.key()));

    // Accepted here: the join downloads from the inviter.
    int before = changes;
    invited.accept();
    ASSERT_TRUE(invited.isAccepted());
    receive(invited);
    EXPECT_TRUE(trustedAfter(inviter.key(), before));
    EXPECT_FALSE(trusted.contains(other.key()));
    EXPECT_FALSE(trusted.contains(stranger));

    // A second project's accepted invitation adds its inviter and keeps the first.
    before = changes;
    receive(accepted(other, QByteArray(16, 'b')));
    EXPECT_TRUE(trustedAfter(other.key(), before));
    EXPECT_TRUE(trusted.contains(inviter.key()));

    // The first invitation ends (this device leaves it): its project stays,
    // Idle, and its inviter is no longer trusted.
    invited.leaveIfNotTerminated();
    ASSERT_TRUE(invited.isTerminated());
    before = changes;
    receive(invited);
    ASSERT_EQ(descriptor.state(), ProjectDescriptor::Idle);
    ASSERT_EQ(descriptor.invitations().size(), 1u);
    ASSERT_TRUE(descriptor.invitations().begin()->isTerminated());
    EXPECT_TRUE(untrustedAfter(inviter.key(), before));
    EXPECT_TRUE(trusted.contains(other.key()));
    EXPECT_FALSE(trusted.contains(stranger));
}

TEST_F(ProjectPeerTrustTest, ActiveMembersAreTrustedAndAKickedOneNoLonger)
{
    openTrusting();
    auto made = database().createNewProject("members", "description", QString(), StreamChunker::smallChunks(), {}, {});
    ASSERT_TRUE(made.isFinished());
    ProjectDescriptor& descriptor = made.result().get();
    ASSERT_EQ(descriptor.state(), ProjectDescriptor::Active);
    // The creating device is the list's one active member.
    EXPECT_TRUE(trustedAfter(PeerKey(_hub.privateKey().publicKey()), 0));

    const QSharedPointer<Project> project = descriptor.project();
    const PrivateKey member = PrivateKey::random();
    const PrivateKey invitee = PrivateKey::random();
    AccessControl list = project->accessControl();
    const AccessControlListMember accepted =
        list.deviceInvitation("creator", "members", AccessControlListRole::Participant, member.publicKey(),
                              _hub.privateKey())
            .accept(member);
    ASSERT_TRUE(list.merge(accepted));
    // Invited, not answered: not a member yet.
    list.deviceInvitation("creator", "members", AccessControlListRole::Participant, invitee.publicKey(),
                          _hub.privateKey());
    // A version of this device's own signals nothing: the rebuild that the
    // refresh would run, at once.
    int before = changes;
    project->merge(project->updateVersionAccessControl(project->headVersion(), list));
    trust->rebuild();
    EXPECT_TRUE(trustedAfter(PeerKey(member.publicKey()), before));
    EXPECT_FALSE(trusted.contains(PeerKey(invitee.publicKey())));
    EXPECT_FALSE(trusted.contains(stranger));

    list = project->accessControl();
    ASSERT_TRUE(list.kick(member.publicKey(), _hub.privateKey()));
    // This time the refresh finds the kick by itself.
    before = changes;
    project->merge(project->updateVersionAccessControl(project->headVersion(), list));
    EXPECT_TRUE(trust->contains(PeerKey(member.publicKey())));
    EXPECT_TRUE(pumpUntil(
        [&] { return !trust->contains(PeerKey(member.publicKey())) && !trusted.contains(PeerKey(member.publicKey())) &&
                     changes > before; },
        2 * (ProjectPeerTrust::refreshInterval + ProjectPeerTrust::rebuildDelay)));
    EXPECT_TRUE(trusted.contains(PeerKey(_hub.privateKey().publicKey())));
}

TEST_F(ProjectPeerTrustTest, TheTrustedPeersHearOnlyOfChangesAndLoseTheTestWithTheObject)
{
    const Inviter inviter;
    openTrusting();
    receive(accepted(inviter, QByteArray(16, 'c')));
    ASSERT_TRUE(trustedAfter(inviter.key(), 0));
    settle();

    // Rebuilds that find the same set tell nobody.
    const int before = changes;
    trust->rebuild();
    trust->rebuild();
    settle();
    EXPECT_EQ(changes, before);
    EXPECT_TRUE(trusted.contains(inviter.key()));

    // Without the object the trusted peers no longer name the inviter.
    trust.reset();
    EXPECT_FALSE(trusted.contains(inviter.key()));
    EXPECT_TRUE(pumpUntil([&] { return changes > before; }));
}

TEST_F(ProjectPeerTrustTest, TheProjectsHeldAtTheLoadAreReadOnceTheyAreLoaded)
{
    const Inviter inviter;
    openTrusting();
    receive(accepted(inviter, QByteArray(16, 'd')));
    ASSERT_TRUE(trustedAfter(inviter.key(), 0));
    trust.reset();
    close();

    // A later start: before the load the database answers nothing.
    openTrusting(false);
    settle();
    EXPECT_FALSE(trusted.contains(inviter.key()));
    const int before = changes;
    loadAndWait();
    EXPECT_TRUE(trustedAfter(inviter.key(), before));
    EXPECT_FALSE(trusted.contains(stranger));
}

} // namespace ProjectPeerTrustTestLocal
