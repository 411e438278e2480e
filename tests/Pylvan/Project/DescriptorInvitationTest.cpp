/*
 * Checks how a ProjectDescriptor takes in, keeps and answers project invitations, and how a
 * member's descriptor hands one to an invited device. Most tests build an Idle descriptor from a
 * first invitation, give it others through receivedInvitation, and then look at the invitations it
 * holds, its signals and its settings. All invitations for one descriptor must come from the same
 * access control list, whose uuid is the project's. The last test takes the member's side and
 * watches what reaches the hub double. The project directory outlives a descriptor, so tests that
 * build several projects in turn remove it in between.
 */
#include "JoinFixture.h"

#include "Pylvan/Sync/SynchronizationService2.h"
#include "Pylvan/RecordBytes.h"
#include "Support/Thrown.h"

#include <QJsonObject>
#include <QMutex>
#include <QUrl>

#include <stdexcept>

namespace DescriptorInvitationTestLocal {

using namespace DescriptorFixture;
using TestSupport::thrownMessage;

namespace {

using State = ProjectDescriptor::State;

// Invitations of one project, addressed to nobody in particular and carrying
// their invitation keys, so that one list holds as many as a test needs.
class InvitationTest : public JoinTest {
protected:
    // The inviting side, distinct from deviceKey(), the device under test. Must stay declared
    // before _list, which is initialized from it.
    const PrivateKey _owner = PrivateKey::random();
    AccessControl _list{_owner};
    // Never added to the realm database, so an invitation naming it leaves the descriptor without
    // a realm.
    const PeerKey _unknownRealm{PrivateKey::random().publicKey()};
    // Counts over all lists of a test, so each invitation gets an address of its own: someone1,
    // someone2 and so on.
    int _invited = 0;

    ProjectInvitation invitation(AccessControlListRole role) { return invitationIn(_list, role, _unknownRealm); }
    ProjectInvitation invitation(AccessControlListRole role, const PeerKey& realmKey)
    {
        return invitationIn(_list, role, realmKey);
    }
    ProjectInvitation invitationIn(AccessControl& list, AccessControlListRole role)
    {
        return invitationIn(list, role, _unknownRealm);
    }
    // The overloads above end here. The list's owner makes the invitation, and the result is
    // wrapped for this device together with the private invitation key, which is what lets the
    // device answer an invitation not addressed to it.
    ProjectInvitation invitationIn(AccessControl& list, AccessControlListRole role, const PeerKey& realmKey)
    {
        const UnencryptedInvitation made = list.emailInvitation(
            "owner", "project", role, QStringLiteral("someone%1@example.org").arg(++_invited), _owner);
        return ProjectInvitation(made.accessControlListMember(), realmKey, deviceKey(),
                                 PrivateKey(ByteArray(made.unencryptedInvitationKey())));
    }

    // The one stored invitation of the descriptor with that invitation key.
    static ProjectInvitation stored(const ProjectDescriptor& descriptor, const PublicKey& key)
    {
        for (const ProjectInvitation& invitation : descriptor.invitations()) {
            if (invitation.invitationPublicKey() == key)
                return invitation;
        }
        // Throwing fails the test at once, where a default invitation could satisfy a check by
        // accident.
        throw std::runtime_error("no such invitation");
    }

    // Looks through the frames of every event for the exact text; a description that merely
    // contains it does not count.
    bool eventLogged(const QString& description) const
    {
        for (const auto& entry : _eventLog.events()) {
            for (const EventLog::Frame& frame : entry.second.frames()) {
                if (frame.description() == description)
                    return true;
            }
        }
        return false;
    }
};

} // namespace

TEST_F(InvitationTest, AnInvitationMakesAnIdleProjectThatKnowsOnlyIt)
{
    const ProjectInvitation first = invitation(AccessControlListRole::Participant);
    auto descriptor = fromInvitation(first);
    EXPECT_EQ(descriptor->state(), State::Idle);
    EXPECT_EQ(descriptor->projectUuid(), _list.uuid());
    // An invitation brings no keys, so there is no store until a join kit arrives.
    EXPECT_FALSE(descriptor->store());
    EXPECT_FALSE(descriptor->realm());
    ASSERT_EQ(descriptor->invitations().size(), 1u);
    EXPECT_EQ(*descriptor->invitations().begin(), first);
    EXPECT_EQ(projectSettings().get("uuid"), _list.uuid());
    // The invitation did name a realm, but one this device does not know, and so none is recorded.
    EXPECT_FALSE(projectSettings().has("realm_key"));
    EXPECT_FALSE(projectSettings().has("metaPrivateKey"));

    // The next start finds it as it was left.
    descriptor.reset();
    auto restarted = load();
    EXPECT_EQ(restarted->state(), State::Idle);
    EXPECT_EQ(restarted->invitations().size(), 1u);
}

TEST_F(InvitationTest, OnlyFacilitatorAndObserverRequestsAreAcceptedAndOnlyWhenTheSettingsSaySo)
{
    // Each refused Observer or Facilitator row with one setting on has the other role's setting
    // on, so mixing up the two settings would show. Participant and Administrator are refused even
    // with both on.
    const struct {
        AccessControlListRole role;
        bool facilitators;
        bool observers;
        bool accepted;
    } rows[] = {
        {AccessControlListRole::Observer, false, true, true},
        {AccessControlListRole::Observer, true, false, false},
        {AccessControlListRole::Observer, false, false, false},
        {AccessControlListRole::Facilitator, true, false, true},
        {AccessControlListRole::Facilitator, false, true, false},
        {AccessControlListRole::Participant, true, true, false},
        {AccessControlListRole::Administrator, true, true, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << int(row.role) << " facilitators " << row.facilitators << " observers "
                                        << row.observers);
        // Set before the descriptor is made, because the invitation it is made from is already
        // judged by these settings.
        _settings.setValue("AutoAcceptFacilitatorRequests", row.facilitators);
        _settings.setValue("AutoAcceptObserverRequests", row.observers);
        // Otherwise the project of the previous row would still lie at the same path.
        QDir(projectPath()).removeRecursively();
        // Made from one invitation, then handed a second one.
        AccessControl list(_owner);
        const ProjectInvitation first = invitationIn(list, row.role);
        const ProjectInvitation second = invitationIn(list, row.role);
        auto descriptor = fromInvitation(first);
        descriptor->receivedInvitation(second);
        // The two invitations take different ways in, the first through the making of the
        // descriptor and the second through receivedInvitation; both must follow the settings.
        for (const ProjectInvitation& given : {first, second}) {
            const ProjectInvitation kept = stored(*descriptor, given.invitationPublicKey());
            EXPECT_EQ(kept.isAccepted(), row.accepted);
            // An invitation that is not accepted automatically stays open for the user; it is not
            // rejected.
            EXPECT_EQ(kept.aclMember().isInvited(), !row.accepted);
        }
    }
}

TEST_F(InvitationTest, AnInvitationAlreadyHeldChangesNothingAndAnnouncesNothing)
{
    const ProjectInvitation first = invitation(AccessControlListRole::Participant);
    const ProjectInvitation second = invitation(AccessControlListRole::Observer);
    auto descriptor = fromInvitation(first);
    QList<PublicKey> changed;
    QObject::connect(descriptor.get(), &ProjectDescriptor::invitationChanged,
                     [&changed](const PublicKey& key) { changed.append(key); });

    // Already held since the descriptor was made, so it is no change and sends no signal.
    descriptor->receivedInvitation(first);
    EXPECT_TRUE(changed.isEmpty());
    descriptor->receivedInvitation(second);
    EXPECT_EQ(changed, QList<PublicKey>{second.invitationPublicKey()});
    descriptor->receivedInvitation(second);
    EXPECT_EQ(changed.size(), 1);
    EXPECT_EQ(descriptor->invitations().size(), 2u);

    // Same owner but another list, and so another uuid: the owner's key alone does not make an
    // invitation belong to the project.
    AccessControl otherList(_owner);
    EXPECT_EQ(thrownMessage([&] { descriptor->receivedInvitation(invitationIn(otherList, AccessControlListRole::Observer)); }),
              "Project uuid mismatch");
    // The refused invitation is neither kept nor announced: still two held and one signal.
    EXPECT_EQ(descriptor->invitations().size(), 2u);
    EXPECT_EQ(changed.size(), 1);
}

TEST_F(InvitationTest, AProjectWithoutARealmTakesTheRealmOfAnInvitation)
{
    auto descriptor = fromInvitation(invitation(AccessControlListRole::Participant));
    EXPECT_FALSE(descriptor->realm());
    // Added only after the descriptor exists, so the realm can come from nowhere but the second
    // invitation, whose key the database now finds.
    Realm::Realm& realm = addRealm();
    descriptor->receivedInvitation(invitation(AccessControlListRole::Observer, realm.peerKey()));
    ASSERT_TRUE(descriptor->realm());
    EXPECT_EQ(descriptor->realm()->get().peerKey(), realm.peerKey());
}

TEST_F(InvitationTest, AllOpenInvitationsAreAnsweredAtOnce)
{
    const ProjectInvitation first = invitation(AccessControlListRole::Participant);
    const ProjectInvitation second = invitation(AccessControlListRole::Observer);
    for (const bool accept : {true, false}) {
        SCOPED_TRACE(accept ? "accept" : "reject");
        // Each answer needs a project whose invitations are still open; those of the first pass
        // are already accepted.
        QDir(projectPath()).removeRecursively();
        auto descriptor = fromInvitation(first);
        descriptor->receivedInvitation(second);
        int changes = 0;
        QObject::connect(descriptor.get(), &ProjectDescriptor::invitationChanged, [&changes] { ++changes; });
        EXPECT_TRUE(accept ? descriptor->acceptAllInvitations() : descriptor->rejectAllInvitations());
        // One signal for each of the two invitations, not one for the whole call.
        EXPECT_EQ(changes, 2);
        for (const ProjectInvitation& kept : descriptor->invitations()) {
            EXPECT_EQ(kept.isAccepted(), accept);
            EXPECT_EQ(kept.isRejected(), !accept);
        }
        // Nothing is open any more: nothing changes.
        EXPECT_TRUE(descriptor->acceptAllInvitations());
        // Having nothing to answer counts as success, and an answer once given is not turned
        // round: accepted invitations stay accepted here, and rejected ones stayed rejected in the
        // call before.
        EXPECT_TRUE(descriptor->rejectAllInvitations());
        EXPECT_EQ(changes, 2);
    }
}

TEST_F(InvitationTest, LeavingAllInvitationsEndsEveryOneNotEndedYet)
{
    const ProjectInvitation first = invitation(AccessControlListRole::Participant);
    const ProjectInvitation second = invitation(AccessControlListRole::Observer);
    auto descriptor = fromInvitation(first);
    descriptor->receivedInvitation(second);
    // Accepted first, to show that leaving also ends invitations already answered, which accepting
    // or rejecting all would pass over.
    ASSERT_TRUE(descriptor->acceptAllInvitations());
    descriptor->leaveAllInvitations();
    ASSERT_EQ(descriptor->invitations().size(), 2u);
    for (const ProjectInvitation& kept : descriptor->invitations()) {
        EXPECT_TRUE(kept.isTerminated());
        // Terminated without being kicked is how the list tells a device that left by itself from
        // one removed by others.
        EXPECT_FALSE(kept.isKicked());
    }
    EXPECT_TRUE(_eventLog.events().empty());
}

// A member device hands an invited device its invitation when that device
// connects, but only for an Active project of a realm. The cases that must
// send nothing run first: anything they sent would be served before the one
// push that is expected.
TEST_F(InvitationTest, AConnectingInvitedDeviceGetsItsInvitationOnlyInAnActiveRealmProject)
{
    // The handler may run on a thread of the map's pool while the test reads the list, so both
    // sides take the lock, and pushes() returns a copy.
    QMutex mutex;
    QList<QJsonObject> pushed;
    ASSERT_TRUE(_map.addAsync<SynchronizationService2::PushProjectInvitation>(
        [&](const PeerKey&, const QJsonObject& request) {
            QMutexLocker lock(&mutex);
            pushed.append(request);
        }));
    const auto pushes = [&] {
        QMutexLocker lock(&mutex);
        return pushed;
    };
    const PrivateKey invitee = PrivateKey::random();
    const PeerKey inviteeKey(invitee.publicKey());
    // The hub double takes this as the services the peer offers. SynchronizationService2 must be
    // among them for a push to be made; the end of the test takes it away.
    _hub.setFilter(inviteeKey, RPC::Protocol::Filter(SynchronizationService2::identifiers(),
                                                     RPC::Protocol::Map::FilterRate));

    // Changes a copy of the project's list, which takes effect only once publish merges it into
    // the head. Returns the member so that the pushed record can be compared with it.
    const auto inviteInto = [&](ProjectDescriptor& descriptor) {
        AccessControl list = descriptor.project()->accessControl();
        const AccessControlListMember member =
            list.deviceInvitation("me", "project", AccessControlListRole::Participant, invitee.publicKey(), deviceKey());
        publish(descriptor, list);
        return member;
    };

    // No realm.
    {
        auto descriptor = create();
        inviteInto(*descriptor);
        // The device does count as a peer, so it is the missing realm that stops the push.
        ASSERT_TRUE(descriptor->peers().contains(inviteeKey));
        // Tries both ways to a push, the hub's signal and the direct call.
        emit _hub.connected(inviteeKey, QUrl());
        descriptor->pushInvitationsifAny(inviteeKey);
        EXPECT_EQ(_hub.pending(), 0);
    }
    // The next project is made at the same path, this time with a realm.
    QDir(projectPath()).removeRecursively();

    Realm::Realm& realm = addRealm();
    auto descriptor = create(std::ref(realm));
    const AccessControlListMember member = inviteInto(*descriptor);
    // There is an invitation to hand over, so the silence checked next is not for want of one.
    ASSERT_FALSE(member.encryptedInvitation().isEmpty());
    // A device that is no peer of the project, and a project that is not
    // Active.
    descriptor->pushInvitationsifAny(PeerKey(PrivateKey::random().publicKey()));
    // The stranger was tried while the project was Active; now the invited device is tried while
    // it is not. Each call fails just one condition.
    descriptor->updateState(State::Left);
    descriptor->pushInvitationsifAny(inviteeKey);
    EXPECT_EQ(_hub.pending(), 0);
    EXPECT_TRUE(_eventLog.events().empty());

    // Active again (as a restart would find it): the connection pushes.
    descriptor.reset();
    // The state is worked out anew at loading. The head's list still admits this device, so the
    // move to Left does not outlast the descriptor.
    descriptor = load();
    ASSERT_EQ(descriptor->state(), State::Active);
    // Only the signal this time, with no direct call: it shows that a loaded descriptor listens to
    // the hub, and it accounts for exactly one push.
    emit _hub.connected(inviteeKey, QUrl());
    // Also waits until no call is pending, so that the exchange is over before the event log is
    // checked for errors.
    ASSERT_TRUE(waitUntil([&] { return !pushes().isEmpty() && _hub.pending() == 0; }));
    const QList<QJsonObject> requests = pushes();
    // A push wrongly sent by one of the earlier cases would show up here as a second request.
    ASSERT_EQ(requests.size(), 1);
    const QJsonObject request = requests.at(0);
    // The complete set of fields, in the sorted order in which QJsonObject lists its keys.
    EXPECT_EQ(request.keys(), (QStringList{"member", "realm_key"}));
    // The record travels as URL-safe base64 without padding and must be decoded with the same
    // options.
    const QByteArray memberBytes = QByteArray::fromBase64(request.value("member").toString().toLatin1(),
                                                          QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    EXPECT_EQ(readRecord<AccessControlListMember>(memberBytes, false), member);
    EXPECT_EQ(PublicKey::fromBase64(request.value("realm_key").toString()), realm.peerKey());
    EXPECT_TRUE(_eventLog.events().empty());

    // A peer that does not offer the service is an error event.
    _hub.setFilter(inviteeKey, RPC::Protocol::Filter(SynchronizationService::identifiers(),
                                                     RPC::Protocol::Map::FilterRate));
    descriptor->pushInvitationsifAny(inviteeKey);
    EXPECT_TRUE(eventLogged("Project peer doesn't support SynchronizationService2."));
    // Still the one push from before: the peer without the service was sent nothing.
    EXPECT_EQ(pushes().size(), 1);
}

} // namespace DescriptorInvitationTestLocal
