// Inviting devices and addressees into a list, kicking, withdrawing and
// leaving, through AccessControl's own operations.
#include "Pylvan/Access/AccessControl.h"

#include "AccessControlFixture.h"
#include "Support/LogCapture.h"
#include "Support/Thrown.h"

#include <gtest/gtest.h>

namespace AccessControlInviteTestLocal {

namespace {

using AclFixture::AclTest;
using TestSupport::LogCapture;
using TestSupport::thrownMessage;

using Role = AccessControlListRole;

// The list holding the creator, an accepted Participant and a pending
// Observer invitation.
class InviteTest : public AclTest {
protected:
    // Builds the starting state on top of the base fixture, whose own set-up has to run first
    // because the steps below use what it provides. The two assertions fix what the tests count
    // from: a list that checks, with three records in it. A fatal failure here keeps the test body
    // from running, so later sizes such as 3 + 1 can rely on it.
    void SetUp() override
    {
        AclTest::SetUp();
        acl = created;
        participantRecord = admit(acl, owner, participant, Role::Participant);
        pendingRecord = acl.deviceInvitation("owner", "project", Role::Observer, pending.publicKey(), owner);
        ASSERT_TRUE(acl.isValid());
        ASSERT_EQ(acl.members().size(), 3);
    }

    // GoogleTest builds a new fixture object for each test, so these keys differ from test to test
    // and no change to `acl` carries over.
    const PrivateKey participant = PrivateKey::random();
    const PrivateKey pending = PrivateKey::random();
    AccessControl acl{owner};
    // Both records are kept as they were when they entered the list. A test can then check an end
    // signature against the earlier version, or answer the invitation without the list knowing of
    // it.
    AccessControlListMember participantRecord;
    AccessControlListMember pendingRecord;
};

// Two tables drive the refusals: the first goes through `invite`, which looks at role, rights and
// target, the second straight to `deviceInvitation`, which has argument checks of its own. A
// refusal is an exception with a fixed text, and comparing the copy with `acl` afterwards shows
// that nothing was half applied.
TEST_F(InviteTest, RefusalsThrowAndLeaveTheListAsItWas)
{
    // A key that was real and then cleared serves as the invalid inviter. Through `invite` it is
    // refused for lacking rights, while `deviceInvitation` reports the key itself, so the same key
    // expects a different text in each table.
    PrivateKey cleared = PrivateKey::random();
    cleared.clear();
    const PublicKey newcomer = PrivateKey::random().publicKey();
    // One well-formed target is shared by the rows about roles and rights, so that the target
    // cannot be the reason for their refusal. The later rows use the owner, who has the rights,
    // and vary the target instead.
    const InvitationTarget toNewcomer = DeviceInvitation(PublicKeyObject::fromPublicKey(newcomer));
    const struct {
        const char* name;
        Role role;
        InvitationTarget target;
        PrivateKey inviter;
        QString message;
    } cases[] = {
        // The role is checked before the caller's rights.
        {"uninvited role by a participant", Role::Uninvited, toNewcomer, participant,
         "Role 'Uninvited' is not supported."},
        {"uninvited role by the owner", Role::Uninvited, toNewcomer, owner, "Role 'Uninvited' is not supported."},
        {"participant inviting", Role::Observer, toNewcomer, participant, "My device may not invite/manage users."},
        {"pending device inviting", Role::Observer, toNewcomer, pending, "My device may not invite/manage users."},
        {"stranger inviting", Role::Observer, toNewcomer, PrivateKey::random(),
         "My device may not invite/manage users."},
        {"invalid inviter key", Role::Observer, toNewcomer, cleared, "My device may not invite/manage users."},
        {"pending device", Role::Participant, DeviceInvitation(PublicKeyObject::fromPublicKey(pending.publicKey())),
         owner, "Device is already present and active in AccessControlList."},
        {"active device", Role::Administrator,
         DeviceInvitation(PublicKeyObject::fromPublicKey(participant.publicKey())), owner,
         "Device is already present and active in AccessControlList."},
        {"the inviter itself", Role::Observer, DeviceInvitation(PublicKeyObject::fromPublicKey(owner.publicKey())),
         owner, "Device is already present and active in AccessControlList."},
        {"short device key", Role::Observer, DeviceInvitation(PublicKeyObject(QByteArray(31, 'k'))), owner,
         "Trying to invite an invalid public key to acl."},
        {"reference target", Role::Observer, ReferenceInvitation(), owner,
         "Reference invitations are not supported yet."},
        {"no target", Role::Observer, InvitationTarget(), owner, "Unknown invitation target."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each row keeps the rows independent: if one refusal did alter the list,
        // the next row would still start from the intact one.
        AccessControl copy = acl;
        EXPECT_EQ(thrownMessage([&] { copy.invite("owner", "project", c.role, c.target, c.inviter); }), c.message);
        EXPECT_EQ(copy, acl);
        EXPECT_TRUE(copy.isValid());
    }

    // These rows pass a bare public key instead of a target. `Role(5)` is a cast to a number that
    // is no role, which shows that the check covers more than the named value Uninvited.
    const struct {
        const char* name;
        Role role;
        PublicKey invitee;
        PrivateKey inviter;
        QString message;
    } deviceCases[] = {
        {"null invitee", Role::Observer, PublicKey(), owner, "DeviceInvitation: Invitee public device key is invalid."},
        {"invalid inviter", Role::Observer, newcomer, cleared, "DeviceInvitation: Inviter device key is invalid."},
        {"uninvited role", Role::Uninvited, newcomer, owner, "Invalid role specified for device invitation."},
        {"role out of range", Role(5), newcomer, owner, "Invalid role specified for device invitation."},
    };
    for (const auto& c : deviceCases) {
        SCOPED_TRACE(c.name);
        AccessControl copy = acl;
        EXPECT_EQ(thrownMessage([&] { copy.deviceInvitation("owner", "project", c.role, c.invitee, c.inviter); }),
                  c.message);
        EXPECT_EQ(copy, acl);
    }
}

// Follows one device invitation from creation to answer: first the record in the list, then the
// sealed part as its readers see it, then the merge of the invitee's reply.
TEST_F(InviteTest, ADeviceInvitationIsSignedByTheInviterAndOpensForTheInvitee)
{
    const PrivateKey invitee = PrivateKey::random();
    // The expiry is computed from the clock inside the call, so its exact value is unknown here.
    // Taking the time before and after gives bounds instead: the expiry must lie between `before`
    // + 14 days and `after` + 14 days.
    const QDateTime before = QDateTime::currentDateTimeUtc();
    AccessControl copy = acl;
    // The creator name is 250 characters long on purpose. The call accepts it, and the sealed
    // invitation opened further down holds the first 200, so an overlong name is cut and not
    // refused.
    const AccessControlListMember member =
        copy.deviceInvitation(QString(250, QLatin1Char('n')), "project", Role::Observer, invitee.publicKey(), owner);
    const QDateTime after = QDateTime::currentDateTimeUtc();

    EXPECT_TRUE(copy.isValid());
    EXPECT_TRUE(copy.list().isValid());
    EXPECT_EQ(copy.members().size(), acl.members().size() + 1);
    EXPECT_TRUE(copy.members().contains(member));
    EXPECT_TRUE(member.isInvited());
    EXPECT_FALSE(member.isTerminated());
    EXPECT_TRUE(member.isValid());
    EXPECT_EQ(member.aclUuid(), uuid);
    EXPECT_EQ(member.role(), Role::Observer);
    EXPECT_EQ(member.deviceKey(), invitee.publicKey());
    // The record names `rootKey` as the inviter and not the owner's device key. The device key
    // appears inside the sealed invitation, as `creatorDeviceKey`.
    EXPECT_EQ(member.invitedBy(), rootKey.publicKey());
    // A signature cannot cover itself, so it is verified against a copy of the member with the
    // inviter signature emptied. The copy is needed because the setter changes the object it is
    // called on.
    EXPECT_TRUE(member.inviterSignature().verify(AccessControlListMember(member).inviterSignature(Signature())));
    EXPECT_GE(member.validUntil(), before.addDays(14));
    EXPECT_LE(member.validUntil(), after.addDays(14));
    EXPECT_EQ(member.validUntil().timeSpec(), Qt::UTC);

    // Readers: the invitee, the inviting device and the invitation key.
    const AccessControlListInvitation opened = member.decryptInvitation(invitee);
    EXPECT_EQ(opened.aclName(), "project");
    EXPECT_EQ(opened.creatorName(), QString(200, QLatin1Char('n')));
    EXPECT_EQ(opened.creatorDeviceKey(), owner.publicKey());
    // The private half of the invitation key travels inside the sealed part and its public half
    // stands openly in the record. Deriving one from the other shows that the two belong together.
    const PrivateKey invitationKey{ByteArray(opened.privateKey())};
    EXPECT_EQ(invitationKey.publicKey(), member.invitationPublicKey().toPublicKey());
    EXPECT_EQ(member.decryptInvitation(owner), opened);
    EXPECT_EQ(member.decryptInvitation(owner, invitationKey), opened);
    EXPECT_EQ(member.encryptedInvitation().publicKeys(),
              (Set<PublicKey>{invitee.publicKey(), owner.publicKey(), invitationKey.publicKey()}));

    // The invitee answers; the answer merged in makes it an Observer.
    EXPECT_FALSE(copy.maySync(invitee.publicKey()));
    // The answer is a new version of the same record. Merging it replaces the pending version,
    // which is why the size stays at one more than in `acl` and does not grow by two.
    ASSERT_TRUE(copy.merge(member.accept(invitee)));
    EXPECT_EQ(copy.members().size(), acl.members().size() + 1);
    EXPECT_EQ(copy.activeRoleForDevice(invitee.publicKey()), Role::Observer);
}

// The same invitation is made for four roles, and the opened content differs for one of them: a
// Facilitator gets an empty list name, though still the creator's name. Each round starts from its
// own copy of the list.
TEST_F(InviteTest, AFacilitatorInvitationDoesNotNameTheProject)
{
    for (const Role role : {Role::Facilitator, Role::Observer, Role::Participant, Role::Administrator}) {
        SCOPED_TRACE(Enum::toString(role).toStdString());
        AccessControl copy = acl;
        const PrivateKey invitee = PrivateKey::random();
        const AccessControlListMember member =
            copy.deviceInvitation("owner", "project", role, invitee.publicKey(), owner);
        const AccessControlListInvitation opened = member.decryptInvitation(invitee);
        EXPECT_EQ(opened.creatorName(), "owner");
        EXPECT_EQ(opened.aclName(), role == Role::Facilitator ? QString() : QStringLiteral("project"));
    }
}

TEST_F(InviteTest, AnOverlongAddresseeIsCutTo200Characters)
{
    QString addressee;
    // The letters cycle through the alphabet so that the comparison with `left(200)` checks which
    // characters survive. With one repeated letter it would show no more than the length.
    for (int i = 0; i < 250; ++i)
        addressee += QLatin1Char(char('a' + i % 26));
    LogCapture capture;
    AccessControl copy = acl;
    const UnencryptedInvitation invitation =
        copy.emailInvitation("owner", "project", Role::Participant, addressee, owner);
    // Cutting the addressee is reported as a Bug log line, exactly one for the call, and the
    // invitation is still made.
    EXPECT_EQ(capture.count(Severity::Bug), 1);
    EXPECT_TRUE(capture.contains(
        Severity::Bug, "Given `addressee` string for invitation is too long (max is 200). Chopping it to 200."));

    // The call returns the list record together with the unencrypted key. The record's target
    // holds the addressee and no device, so the device key stays invalid until somebody answers.
    const AccessControlListMember member = invitation.accessControlListMember();
    EXPECT_EQ(WeakInvitation(member.target()).addressee(), addressee.left(200));
    EXPECT_TRUE(copy.members().contains(member));
    EXPECT_TRUE(copy.isValid());
    EXPECT_FALSE(member.deviceKey().isValid());

    // The key travels outside the list; whichever device holds it answers.
    ASSERT_EQ(invitation.unencryptedInvitationKey().size(), 64);
    const PrivateKey invitationKey{ByteArray(invitation.unencryptedInvitationKey())};
    EXPECT_EQ(invitationKey.publicKey(), member.invitationPublicKey().toPublicKey());
    // Two readers instead of the three of a device invitation, since no invitee device is known
    // yet to seal the content for.
    EXPECT_EQ(member.encryptedInvitation().publicKeys(),
              (Set<PublicKey>{owner.publicKey(), invitationKey.publicKey()}));
    EXPECT_EQ(member.decryptInvitation(owner, invitationKey).aclName(), "project");
    const PrivateKey person = PrivateKey::random();
    // Accepting supplies the missing device: `person` was not named anywhere before, and after the
    // merge its key has the invited role.
    ASSERT_TRUE(copy.merge(invitation.accept(person)));
    EXPECT_EQ(copy.activeRoleForDevice(person.publicKey()), Role::Participant);

    // A short addressee is kept as it is, without a log line.
    capture.clear();
    const UnencryptedInvitation plain = copy.emailInvitation("owner", "project", Role::Observer, "a@b.c", owner);
    EXPECT_EQ(WeakInvitation(plain.accessControlListMember().target()).addressee(), "a@b.c");
    EXPECT_EQ(capture.count(Severity::Bug), 0);
}

// Mended: the member used to be added before the check of the whole list,
// which left a refused invitation in the object.
TEST_F(InviteTest, AnInvitationIntoAListThatDoesNotCheckLeavesTheObjectUnchanged)
{
    // A member whose inviter is no member of the list: the list is invalid,
    // but the owner's record still gives it the right to invite.
    const AccessControlListMember dangling =
        invite(PrivateKey::random(), PrivateKey::random(), Role::Observer, uuid).member;
    ASSERT_TRUE(dangling.isValid());
    Set<AccessControlListMember> members = acl.members();
    members.insert(dangling);
    AccessControl broken = listOf(uuid, members);
    ASSERT_FALSE(broken.isValid());
    ASSERT_TRUE(broken.mayManageUsers(owner.publicKey()));
    const AccessControl before = broken;

    const PublicKey newcomer = PrivateKey::random().publicKey();
    EXPECT_EQ(thrownMessage([&] { broken.deviceInvitation("owner", "project", Role::Observer, newcomer, owner); }),
              "Updated acl is invalid.");
    EXPECT_EQ(broken, before);
    // The three records from SetUp plus the dangling one make 4; a newcomer left behind would make
    // 5.
    EXPECT_EQ(broken.members().size(), 4);
    EXPECT_TRUE(broken.getMember(newcomer).isEmpty());
    EXPECT_FALSE(broken.isValid());
    // The two ways of asking for validity must agree after the refusal, so the object does not
    // carry an answer that belongs to the rejected list.
    EXPECT_EQ(broken.isValid(), broken.updateIsValid());

    EXPECT_EQ(thrownMessage([&] { broken.emailInvitation("owner", "project", Role::Observer, "x@y.z", owner); }),
              "Updated acl is invalid.");
    EXPECT_EQ(broken, before);
}

TEST_F(InviteTest, AnAdministratorsKickEndsTheMembership)
{
    ASSERT_TRUE(acl.maySync(participant.publicKey()));
    // The kick by device key replaces the participant's record with an ended version. The size
    // therefore stays 3 and the old version is no longer contained.
    ASSERT_TRUE(acl.kick(participant.publicKey(), owner));
    const AccessControlListMember kicked = acl.mostOpportune(participant.publicKey());
    EXPECT_EQ(kicked.invitationPublicKey(), participantRecord.invitationPublicKey());
    EXPECT_TRUE(kicked.isTerminated());
    EXPECT_TRUE(kicked.isKicked());
    EXPECT_EQ(kicked.endSignature().publicKey(), rootKey.publicKey().encode());
    // The end signature is made over the record as it stood before it ended, so it verifies
    // against the version saved in SetUp.
    EXPECT_TRUE(kicked.endSignature().verify(participantRecord));
    EXPECT_TRUE(kicked.isValid());
    EXPECT_TRUE(acl.isValid());
    EXPECT_TRUE(acl.list().isValid());
    EXPECT_EQ(acl.members().size(), 3);
    EXPECT_FALSE(acl.members().contains(participantRecord));
    EXPECT_FALSE(acl.maySync(participant.publicKey()));
    EXPECT_EQ(acl.activeRoleForDevice(participant.publicKey()), Role::Uninvited);
    EXPECT_TRUE(acl.mayBeInvited(participant.publicKey()));

    // An ended record is final.
    LogCapture capture;
    const AccessControl afterKick = acl;
    // This overload takes a record instead of a key. A refused kick returns false and writes a log
    // line, where a refused invitation throws.
    EXPECT_FALSE(acl.kick(kicked, owner));
    EXPECT_TRUE(capture.contains(
        Severity::Bug, "Trying to remove a access control list member that already has an end signature."));
    EXPECT_EQ(acl, afterKick);

    // The device can be invited again: a second record for it.
    const AccessControlListMember again =
        acl.deviceInvitation("owner", "project", Role::Observer, participant.publicKey(), owner);
    EXPECT_EQ(acl.members().size(), 4);
    // The device now has two records, one ended and one pending, and the lookup by key has to
    // prefer the pending one.
    EXPECT_EQ(acl.mostOpportune(participant.publicKey()), again);
    EXPECT_TRUE(acl.isValid());
}

TEST_F(InviteTest, ALeavingMemberEndsItsRecordWithItsOwnKey)
{
    // Leaving ends the record with the member's own invitation key, while a kick carries the key
    // of the one who kicks. That difference is what `isKicked` reports, so it is false here
    // although the record is terminated.
    ASSERT_TRUE(acl.leave(participant));
    const AccessControlListMember left = acl.mostOpportune(participant.publicKey());
    EXPECT_TRUE(left.isTerminated());
    EXPECT_FALSE(left.isKicked());
    EXPECT_EQ(left.endSignature().publicKey(), participantRecord.invitationPublicKey().byteArray());
    EXPECT_TRUE(acl.isValid());
    EXPECT_FALSE(acl.maySync(participant.publicKey()));

    LogCapture capture;
    const AccessControl afterLeave = acl;
    EXPECT_FALSE(acl.leave(participant));
    EXPECT_TRUE(capture.contains(
        Severity::Bug, "Trying to remove a access control list member that already has an end signature."));
    EXPECT_EQ(acl, afterLeave);

    // The creator can leave too; the list stays valid without an active root.
    ASSERT_TRUE(acl.leave(owner));
    EXPECT_TRUE(acl.creator().isTerminated());
    EXPECT_FALSE(acl.creator().isKicked());
    EXPECT_TRUE(acl.isValid());
    EXPECT_TRUE(acl.activeMembers().isEmpty());
}

TEST_F(InviteTest, OnlyAnAdministratorEndsAnotherMembersRecord)
{
    const PrivateKey second = PrivateKey::random();
    const AccessControlListMember secondRecord = admit(acl, owner, second, Role::Participant);
    const AccessControl before = acl;

    LogCapture capture;
    // A participant is active but lacks the right, which is logged as an Error. The callers
    // further down are not active at all and get a Bug line with another text.
    EXPECT_FALSE(acl.kick(secondRecord, participant));
    EXPECT_TRUE(capture.contains(Severity::Error, "My device may not remove/manage users."));
    EXPECT_FALSE(acl.kick(owner.publicKey(), participant));
    EXPECT_EQ(acl, before);

    // A device that is no active member kicks nothing, its own pending
    // invitation included.
    capture.clear();
    EXPECT_FALSE(acl.kick(secondRecord, pending));
    EXPECT_FALSE(acl.leave(pending));
    EXPECT_FALSE(acl.kick(secondRecord, PrivateKey::random()));
    // Three calls, three log lines: a kick by the pending device, its attempt to leave, and a kick
    // by a stranger.
    EXPECT_EQ(capture.count(Severity::Bug), 3);
    EXPECT_TRUE(capture.contains(Severity::Bug, "My device is not an active member."));
    EXPECT_EQ(acl, before);

    // A second Administrator may end the creator's record.
    const PrivateKey admin = PrivateKey::random();
    admit(acl, owner, admin, Role::Administrator);
    ASSERT_TRUE(acl.kick(owner.publicKey(), admin));
    EXPECT_TRUE(acl.creator().isKicked());
    EXPECT_TRUE(acl.isValid());
    EXPECT_FALSE(acl.mayManageUsers(owner.publicKey()));
}

TEST_F(InviteTest, KickingAPendingInvitationWithdrawsIt)
{
    EXPECT_FALSE(acl.mayBeInvited(pending.publicKey()));
    // A pending record is ended in the same way as an active one. It still counts as invited
    // afterwards, because the response field is untouched; code that looks for open invitations
    // has to ask for termination as well.
    ASSERT_TRUE(acl.kick(pending.publicKey(), owner));
    const AccessControlListMember withdrawn = acl.mostOpportune(pending.publicKey());
    EXPECT_TRUE(withdrawn.isInvited());
    EXPECT_TRUE(withdrawn.isTerminated());
    EXPECT_TRUE(withdrawn.isKicked());
    EXPECT_TRUE(acl.mayBeInvited(pending.publicKey()));
    EXPECT_TRUE(acl.isValid());
    // A withdrawn invitation cannot be answered any more.
    EXPECT_EQ(thrownMessage([&] { withdrawn.accept(pending); }), "Member is not invited");
}

TEST_F(InviteTest, KickingWhatIsNotInTheListIsRefused)
{
    const AccessControl before = acl;
    // A device without a record: its empty record carries no key.
    EXPECT_EQ(thrownMessage([&] { acl.kick(PrivateKey::random().publicKey(), owner); }),
              "Invalid size byte array for public key");
    EXPECT_EQ(acl, before);

    // A well-formed record of another copy of the list.
    AccessControl other = acl;
    // The invitation is made in a copy, so the record is genuine but `acl` has not seen it.
    const AccessControlListMember elsewhere =
        other.deviceInvitation("owner", "project", Role::Observer, PrivateKey::random().publicKey(), owner);
    LogCapture capture;
    EXPECT_FALSE(acl.kick(elsewhere, owner));
    EXPECT_TRUE(capture.contains(Severity::Bug, "This members is not present in this access control list."));
    // A newer version of a record than the list holds.
    capture.clear();
    // The list does hold this invitation, but in its pending version. A kick by record needs
    // exactly the version that the list contains, so an answer that was not merged yet is refused.
    EXPECT_FALSE(acl.kick(pendingRecord.accept(pending), owner));
    EXPECT_TRUE(capture.contains(Severity::Bug, "This members is not present in this access control list."));
    EXPECT_EQ(acl, before);
}

} // namespace

} // namespace AccessControlInviteTestLocal
