// Merging replicas of one list, merging single records, comparing replicas,
// and the stripped list of a kicked member.
#include "Pylvan/Access/AccessControl.h"

#include "AccessControlFixture.h"
#include "Support/LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>

namespace AccessControlMergeTestLocal {

namespace {

using AclFixture::AclTest;
using AclFixture::Invited;
using TestSupport::LogCapture;

using Role = AccessControlListRole;
using Action = AccessControl::AccessControlAction;

// Keeps the order in which diff listed the events, so that a sequence such as Invite, Accept can
// be compared in one assertion.
List<Action> actionsOf(const List<AccessControl::Event>& events)
{
    List<Action> actions;
    for (const AccessControl::Event& event : events)
        actions.append(event.action);
    return actions;
}

// Looks a record up by its invitation key, which stays the same when the invitation is answered or
// ended. A record kept from before such a change therefore still finds its current version in the
// list.
AccessControlListMember withKey(const AccessControl& acl, const AccessControlListMember& member)
{
    return acl.memberByInvitationPublicKey(member.invitationPublicKey().toPublicKey());
}

TEST_F(AclTest, MergingAnEqualReplicaChangesNothing)
{
    AccessControl acl = created;
    admit(acl, owner, PrivateKey::random(), Role::Participant);
    const AccessControl before = acl;
    // Source and target are the same object here, so merge has to cope with reading the list it is
    // writing to.
    EXPECT_TRUE(acl.merge(acl));
    EXPECT_TRUE(acl.merge(before));
    EXPECT_EQ(acl, before);
    EXPECT_TRUE(acl.isValid());
    // An older replica holds nothing new.
    EXPECT_TRUE(acl.merge(created));
    EXPECT_EQ(acl, before);
    // diff reports what the argument has beyond this list, not the reverse: acl has one member
    // more than created, and still the result is empty.
    EXPECT_TRUE(acl.diff(before).isEmpty());
    EXPECT_TRUE(acl.diff(created).isEmpty());
}

// Both replicas start from a base of two members, the creator and y. One adds x, the other ends y.
// A kick keeps the ended record in the list, so the merged list has three members and not two.
TEST_F(AclTest, AnInvitationAndAConcurrentKickMergeToOneListEitherWay)
{
    AccessControl base = created;
    const PrivateKey y = PrivateKey::random();
    admit(base, owner, y, Role::Participant);
    base.setExtensions({"StrippedACL:base"});

    AccessControl a = base;
    const PrivateKey x = PrivateKey::random();
    const AccessControlListMember invitedX =
        a.deviceInvitation("owner", "project", Role::Observer, x.publicKey(), owner);
    a.setExtensions({"StrippedACL:base", "StrippedACL:a"});
    AccessControl b = base;
    ASSERT_TRUE(b.kick(y.publicKey(), owner));

    const std::shared_ptr<AccessControl> ab = a.merged(b);
    const std::shared_ptr<AccessControl> ba = b.merged(a);
    ASSERT_TRUE(ab);
    ASSERT_TRUE(ba);
    EXPECT_EQ(*ab, *ba);
    // The bytes are compared besides the objects because two equal sets could still be written out
    // in a different order.
    EXPECT_EQ(ab->serialize(), ba->serialize());
    EXPECT_TRUE(ab->isValid());
    EXPECT_EQ(ab->members().size(), 3);
    EXPECT_TRUE(ab->members().contains(invitedX));
    EXPECT_TRUE(ab->mostOpportune(y.publicKey()).isKicked());
    EXPECT_EQ(ab->extensions(), (Set<QByteArray>{"StrippedACL:base", "StrippedACL:a"}));
    // merged leaves both replicas as they were.
    EXPECT_EQ(a.members().size(), 3);
    EXPECT_FALSE(b.members().contains(invitedX));

    // The kicked record, and the kick, survive merging the older base again.
    AccessControl again = *ab;
    EXPECT_TRUE(again.merge(base));
    EXPECT_EQ(again, *ab);
}

// Three versions of one invitation grow from the same base: pending, accepted and withdrawn.
// Accepted must win over pending and withdrawn over accepted, whichever replica is the target of
// the merge.
TEST_F(AclTest, AnsweredAndEndedVersionsOfAMemberWin)
{
    AccessControl base = created;
    const PrivateKey x = PrivateKey::random();
    const AccessControlListMember invited =
        base.deviceInvitation("owner", "project", Role::Participant, x.publicKey(), owner);

    AccessControl accepted = base;
    // accept returns a new record and leaves the list alone; the merge is what puts it in place of
    // the pending one. The number of members therefore stays the same.
    ASSERT_TRUE(accepted.merge(invited.accept(x)));
    EXPECT_EQ(accepted.members().size(), base.members().size());
    AccessControl withdrawn = base;
    ASSERT_TRUE(withdrawn.kick(invited, owner));

    // The first pass merges the acceptance into the pending list. The second merges the pending
    // record into the accepted list, where the older version must not overwrite the newer one.
    for (const bool forward : {true, false}) {
        SCOPED_TRACE(forward);
        AccessControl merged = forward ? base : accepted;
        ASSERT_TRUE(merged.merge(forward ? accepted : base));
        EXPECT_TRUE(withKey(merged, invited).isInvitationAccepted());
        EXPECT_TRUE(merged.maySync(x.publicKey()));
    }
    // The withdrawn invitation beats its acceptance: the device is out.
    const std::shared_ptr<AccessControl> one = accepted.merged(withdrawn);
    const std::shared_ptr<AccessControl> two = withdrawn.merged(accepted);
    ASSERT_TRUE(one);
    ASSERT_TRUE(two);
    EXPECT_EQ(*one, *two);
    EXPECT_TRUE(withKey(*one, invited).isTerminated());
    EXPECT_FALSE(one->maySync(x.publicKey()));
}

// Each refused merge must leave its target exactly as it was. For acl this is compared once at the
// end, after all the refusals; withAdmin is a separate copy with its own snapshot.
TEST_F(AclTest, ReplicasThatCannotBeMergedLeaveTheListUnchanged)
{
    AccessControl acl = created;
    admit(acl, owner, PrivateKey::random(), Role::Observer);
    const AccessControl before = acl;
    LogCapture capture;

    // Another project.
    const AccessControl unrelated{PrivateKey::random()};
    EXPECT_FALSE(acl.merge(unrelated));
    EXPECT_TRUE(capture.contains(Severity::Bug, "AccessControlList uuids don't match."));
    // merged signals a refusal with a null pointer, so callers have to test the result before they
    // use it.
    EXPECT_FALSE(acl.merged(unrelated));

    // A replica that does not check.
    const AccessControl invalid =
        listOf(uuid, {root, invite(PrivateKey::random(), PrivateKey::random(), Role::Observer, uuid).member});
    // The record is invited by a fresh key that belongs to no member of the list. Asserting this
    // first makes sure that the merge below is really given an invalid replica.
    ASSERT_FALSE(invalid.isValid());
    EXPECT_FALSE(acl.merge(invalid));

    // A member invited by an Administrator whose own invitation was never
    // accepted cannot be traced.
    const Invited admin = invite(rootKey, PrivateKey::random(), Role::Administrator, uuid);
    // The inviter is named by its invitation key, not by a device key. That is why a record can be
    // made here in the name of an administrator that no device has accepted yet.
    const Invited invitedByAdmin = invite(admin.invitationKey, PrivateKey::random(), Role::Observer, uuid);
    AccessControl withAdmin = acl;
    ASSERT_TRUE(withAdmin.merge(admin.member));
    const AccessControl disconnected =
        listOf(uuid, withAdmin.members() + Set<AccessControlListMember>{invitedByAdmin.member});
    // The list counts as valid although the inviter is still pending. Validity alone thus does not
    // promise that a merge will succeed: merge also has to trace each new member to an inviter it
    // accepts.
    ASSERT_TRUE(disconnected.isValid());
    // Drops the messages of the earlier refusals, so that the error looked for next must come from
    // the merge that follows.
    capture.clear();
    const AccessControl withAdminBefore = withAdmin;
    EXPECT_FALSE(withAdmin.merge(disconnected));
    EXPECT_TRUE(
        capture.contains(Severity::Error, "Could not merge all members. Other member tree seems disconnected."));
    EXPECT_EQ(withAdmin, withAdminBefore);
    // The same record is refused when it comes alone, so the rule cannot be passed by handing
    // records over one at a time.
    EXPECT_FALSE(withAdmin.merge(invitedByAdmin.member));
    EXPECT_EQ(withAdmin, withAdminBefore);

    EXPECT_EQ(acl, before);
    // An empty diff has two meanings: nothing new, or lists that cannot be merged. Only the log
    // message tells the second case from the first.
    EXPECT_TRUE(acl.diff(unrelated).isEmpty());
    EXPECT_TRUE(capture.contains(Severity::Bug, "Can't create a diff of an unmergeable AccessControl."));
}

// Here the result depends on the direction. One branch has the administrator invite a newcomer,
// the other has the owner kick that administrator. Merging the first into the second is refused,
// while merging the second into the first succeeds and keeps both the newcomer and the kick.
TEST_F(AclTest, AnAdministratorEndedHereBringsInNoOneFromAnotherReplica)
{
    AccessControl base = created;
    const PrivateKey admin = PrivateKey::random();
    admit(base, owner, admin, Role::Administrator);

    AccessControl invitedByAdmin = base;
    const PrivateKey newcomer = PrivateKey::random();
    const AccessControlListMember newRecord =
        invitedByAdmin.deviceInvitation("admin", "project", Role::Observer, newcomer.publicKey(), admin);
    AccessControl adminKicked = base;
    ASSERT_TRUE(adminKicked.kick(admin.publicKey(), owner));

    LogCapture capture;
    // The refusal covers the whole replica: the target must equal this snapshot afterwards, with
    // no part of the other list taken over.
    const AccessControl before = adminKicked;
    EXPECT_FALSE(adminKicked.merge(invitedByAdmin));
    EXPECT_TRUE(capture.contains(Severity::Error, "Inviter found. Status is NOT ok. FAILED merge."));
    EXPECT_EQ(adminKicked, before);
    // A single record comes without the other replica, so nothing tells
    // that its invitation was made after the end: it is taken.
    AccessControl single = adminKicked;
    EXPECT_TRUE(single.merge(newRecord));
    EXPECT_TRUE(single.members().contains(newRecord));

    // Learning of the end only from the other replica keeps the invitation.
    ASSERT_TRUE(invitedByAdmin.merge(adminKicked));
    EXPECT_TRUE(invitedByAdmin.members().contains(newRecord));
    EXPECT_TRUE(invitedByAdmin.mostOpportune(admin.publicKey()).isKicked());
    // The newcomer's inviter is now kicked and the list still checks, so ending a member does not
    // invalidate the invitations it made before.
    EXPECT_TRUE(invitedByAdmin.isValid());
}

TEST_F(AclTest, SingleRecordsMergeAsNewMembersOrNewerVersions)
{
    AccessControl acl = created;
    // The invitation is made on a second replica, so that acl first learns of it through merge.
    // The count then goes from 1 to 2 with the invitation and stays at 2 with the acceptance,
    // which replaces the pending record.
    AccessControl elsewhere = created;
    const PrivateKey x = PrivateKey::random();
    const AccessControlListMember invited =
        elsewhere.deviceInvitation("owner", "project", Role::Participant, x.publicKey(), owner);

    ASSERT_TRUE(acl.merge(invited));
    EXPECT_EQ(acl.members().size(), 2);
    ASSERT_TRUE(acl.merge(invited.accept(x)));
    EXPECT_EQ(acl.members().size(), 2);
    EXPECT_TRUE(acl.maySync(x.publicKey()));
    // An older version changes nothing.
    const AccessControl before = acl;
    EXPECT_TRUE(acl.merge(invited));
    EXPECT_EQ(acl, before);

    // An empty record is refused and not treated as having nothing to merge, unlike an older
    // version, which returns true without any change.
    EXPECT_FALSE(acl.merge(AccessControlListMember()));
    // Of another list, or invited by no member.
    EXPECT_FALSE(acl.merge(invite(rootKey, PrivateKey::random(), Role::Observer, QByteArray(16, 'o')).member));
    EXPECT_FALSE(acl.merge(invite(PrivateKey::random(), PrivateKey::random(), Role::Observer, uuid).member));
    // Invited by a Participant.
    const Invited byParticipant = invite(*acl.myInvitationPrivateKey(x), PrivateKey::random(), Role::Observer, uuid);
    // This inviter is found in the list, as x uses the invitation key recovered from its accepted
    // record. What differs from the case before is its role, which does not let it invite.
    EXPECT_FALSE(acl.merge(byParticipant.member));
    EXPECT_EQ(acl, before);
}

// diff is called on the list before the change and given the list after it. Each branch below
// starts from the same base, where x is pending and y has accepted, and changes a single record,
// so one event is expected.
TEST_F(AclTest, DiffNamesWhatTheOtherReplicaDid)
{
    AccessControl base = created;
    const PrivateKey x = PrivateKey::random();
    const AccessControlListMember invited =
        base.deviceInvitation("owner", "project", Role::Participant, x.publicKey(), owner);
    const PrivateKey y = PrivateKey::random();
    admit(base, owner, y, Role::Observer);

    // An answer.
    AccessControl answered = base;
    ASSERT_TRUE(answered.merge(invited.accept(x)));
    const List<AccessControl::Event> accept = base.diff(answered);
    ASSERT_EQ(accept.size(), 1);
    EXPECT_EQ(accept.at(0).action, Action::Accept);
    EXPECT_EQ(accept.at(0).actor, x.publicKey());
    // Actor and device are the same for an answer, since the device acts for itself. In the kick
    // further down they differ: the actor is the owner and the device is y.
    EXPECT_EQ(accept.at(0).deviceKey, x.publicKey());
    EXPECT_EQ(accept.at(0).invitationKey, invited.invitationPublicKey().toPublicKey());
    EXPECT_TRUE(accept.at(0).addressee.isEmpty());
    EXPECT_EQ(AccessControl::prettyPrintDiff(accept), "Accept");
    // An older version of a record names no action.
    const List<AccessControl::Event> older = answered.diff(base);
    // This differs from a replica that lacks the record altogether, which yields no event. Here
    // both lists hold the record, the versions differ, and the step from newer to older matches no
    // known action.
    ASSERT_EQ(actionsOf(older), List<Action>{Action::Unknown});
    EXPECT_TRUE(older.at(0).actor.isNull());

    // A rejection, a kick and a leave.
    AccessControl rejected = base;
    ASSERT_TRUE(rejected.merge(invited.reject(x)));
    EXPECT_EQ(AccessControl::prettyPrintDiff(base.diff(rejected)), "Reject");
    AccessControl kicked = base;
    ASSERT_TRUE(kicked.kick(y.publicKey(), owner));
    const List<AccessControl::Event> kick = base.diff(kicked);
    ASSERT_EQ(actionsOf(kick), List<Action>{Action::Kick});
    EXPECT_EQ(kick.at(0).actor, owner.publicKey());
    EXPECT_EQ(kick.at(0).deviceKey, y.publicKey());
    AccessControl left = base;
    ASSERT_TRUE(left.leave(y));
    const List<AccessControl::Event> leave = base.diff(left);
    ASSERT_EQ(actionsOf(leave), List<Action>{Action::Leave});
    EXPECT_EQ(leave.at(0).actor, y.publicKey());

    // A new member that also answered: Invite by the inviter, then Accept
    // by the member.
    AccessControl grown = answered;
    const PrivateKey z = PrivateKey::random();
    admit(grown, owner, z, Role::Facilitator);
    // The new record reaches the other list already accepted, so one difference between the lists
    // is split into two events with different actors.
    const List<AccessControl::Event> join = answered.diff(grown);
    ASSERT_EQ(actionsOf(join), (List<Action>{Action::Invite, Action::Accept}));
    EXPECT_EQ(join.at(0).actor, owner.publicKey());
    EXPECT_EQ(join.at(1).actor, z.publicKey());
    EXPECT_EQ(join.at(0).deviceKey, z.publicKey());
    EXPECT_EQ(AccessControl::prettyPrintDiff(join), "Invite\nAccept");
}

// base holds the first invitation pending, ended holds it kicked, and other holds the kicked one
// plus a second to the same address. From base to other there are two changed records, which diff
// folds into a single Reinvite event that carries the key of the second invitation.
TEST_F(AclTest, AnEndedEmailInvitationFollowedByANewOneIsAReinvite)
{
    // Members are compared in their sorted order: the new invitation must
    // come after the ended one. Both are drawn anew until they do, so that
    // each try succeeds with even odds (a first invitation that sorts near
    // the end would leave a fixed one few chances).
    AccessControl base = created, ended = created, other = created;
    AccessControlListMember first, second;
    // With even odds per try, all 64 tries fail with a chance of about 1 in 2 to the power of 64.
    // The assertion after the loop still checks the order, because the loop can also end without a
    // break.
    for (int attempt = 0; attempt < 64; ++attempt) {
        base = created;
        first = base.emailInvitation("owner", "project", Role::Observer, "guest@example.org", owner)
                    .accessControlListMember();
        ended = base;
        ASSERT_TRUE(ended.kick(first, owner));
        other = ended;
        second = other.emailInvitation("owner", "project", Role::Observer, "guest@example.org", owner)
                     .accessControlListMember();
        if (first < second)
            break;
    }
    ASSERT_TRUE(first < second);

    const List<AccessControl::Event> events = base.diff(other);
    ASSERT_EQ(actionsOf(events), List<Action>{Action::Reinvite});
    EXPECT_EQ(events.at(0).invitationKey, second.invitationPublicKey().toPublicKey());
    EXPECT_EQ(events.at(0).addressee, "guest@example.org");
    EXPECT_EQ(events.at(0).actor, owner.publicKey());
    // No device has answered the invitation yet, so the event can name the address but not a
    // device.
    EXPECT_FALSE(events.at(0).deviceKey.isValid());
    EXPECT_EQ(AccessControl::prettyPrintDiff(events), "Reinvite");

    // Without a new invitation the end is a kick.
    EXPECT_EQ(AccessControl::prettyPrintDiff(base.diff(ended)), "Kick");
}

// The owner invites admin and member, admin invites subAdmin and bystander, and subAdmin kicks
// member. The stripped list needs the kicked record, its kicker, and the inviters of both up to
// the creator. That makes four of the five records; the bystander is left out.
TEST_F(AclTest, TheStrippedListOfAKickedMemberHoldsItsChainAndTheKickers)
{
    AccessControl acl = created;
    const PrivateKey admin = PrivateKey::random();
    const AccessControlListMember adminRecord = admit(acl, owner, admin, Role::Administrator);
    const PrivateKey subAdmin = PrivateKey::random();
    const AccessControlListMember subAdminRecord = admit(acl, admin, subAdmin, Role::Administrator);
    const PrivateKey member = PrivateKey::random();
    admit(acl, owner, member, Role::Participant);
    const PrivateKey bystander = PrivateKey::random();
    admit(acl, admin, bystander, Role::Observer);
    ASSERT_TRUE(acl.kick(member.publicKey(), subAdmin));

    // The record is fetched again after the kick, because stripped wants the version the list
    // holds now and not the one that was there when the member was admitted.
    const AccessControlListMember kicked = acl.mostOpportune(member.publicKey());
    ASSERT_TRUE(kicked.isKicked());
    EXPECT_EQ(acl.stripped(kicked), (Set<AccessControlListMember>{root, kicked, adminRecord, subAdminRecord}));
    const std::unique_ptr<AccessControl> strippedAcl = acl.toStrippedAcl(kicked);
    ASSERT_TRUE(strippedAcl);
    EXPECT_TRUE(strippedAcl->isValid());
    EXPECT_EQ(strippedAcl->uuid(), uuid);
    EXPECT_EQ(strippedAcl->members().size(), 4);
    EXPECT_FALSE(strippedAcl->maySync(member.publicKey()));
    // The stripped list merges back into the whole.
    AccessControl whole = acl;
    EXPECT_TRUE(whole.merge(*strippedAcl));
    EXPECT_EQ(whole, acl);
}

// Three devices, each with its replica of the list, invite, answer, kick,
// leave and merge one another's replicas at random. Administrators are never
// ended: an Administrator ended on one replica while it invites on another
// is refused by merging on the replica that knew of the end first.
class MergeHistory {
public:
    // All replicas begin as copies of the same list, and replica i belongs to device i. The seed
    // fixes the random number generator but not the keys, which are drawn anew in each run, so a
    // seed that failed need not replay the same history.
    MergeHistory(unsigned seed, const std::array<PrivateKey, 3>& devices, const AccessControl& created)
        : _random(seed), _devices(devices)
    {
        for (int i = 0; i < 3; ++i)
            _replicas.push_back(created);
        for (int i = 0; i < 2; ++i)
            _outsiders.push_back(PrivateKey::random());
    }

    // Runs one random action of one device on its own replica. Actions the device may not take are
    // skipped, so many steps change nothing. A failed ASSERT only returns from this method, which
    // is why the caller has to ask for fatal failures itself.
    void step()
    {
        const int i = pick(3);
        AccessControl& replica = _replicas[size_t(i)];
        const PrivateKey& device = _devices[size_t(i)];
        // Merging has two of the seven cases. One time in three it picks the device's own replica
        // and does nothing, so about 4 steps in 21 merge another replica.
        switch (pick(7)) {
        case 0:
        case 1: {
            const int j = pick(3);
            if (j != i) {
                ASSERT_TRUE(replica.merge(_replicas[size_t(j)])) << "sync " << j << " into " << i;
            }
            break;
        }
        case 2: {
            // The right is read from the device's own replica, which may not know yet what the
            // others have done. Such differences are what the later merges have to settle.
            if (!replica.mayManageUsers(device.publicKey()))
                break;
            // Values 0 to 2 choose one of the devices, 3 and 4 an outsider: k = 4 gives
            // _outsiders[1].
            const int k = pick(5);
            const PrivateKey& invitee = k < 3 ? _devices[size_t(k)] : _outsiders[size_t(k - 3)];
            if (!replica.mayBeInvited(invitee.publicKey()))
                break;
            const Role role = Role(1 + pick(4));
            const AccessControlListMember invited =
                replica.deviceInvitation("user", "project", role, invitee.publicKey(), device);
            // Outsiders keep no replica: they answer at once or never.
            if (k >= 3 && pick(2) == 0) {
                ASSERT_TRUE(replica.merge(invited.accept(invitee)));
            }
            break;
        }
        case 3: {
            if (!replica.mayManageUsers(device.publicKey()))
                break;
            const UnencryptedInvitation invitation =
                replica.emailInvitation("user", "project", Role(1 + pick(3)), "guest", device);
            // The invitation is not bound to a device key, so either outsider can answer it. In
            // the other half of the cases it stays pending and may be kicked later.
            if (pick(2) == 0) {
                ASSERT_TRUE(replica.merge(invitation.accept(_outsiders[size_t(pick(2))])));
            }
            break;
        }
        case 4: {
            const AccessControlListMember own = replica.mostOpportune(device.publicKey());
            // A device answers once and only while its invitation is open. Accepting or rejecting
            // a record that is already answered throws, and an empty record means that this
            // replica does not know the device.
            if (own.isEmpty() || !own.isInvited() || own.isTerminated())
                break;
            const AccessControlListMember answered = pick(4) == 0 ? own.reject(device) : own.accept(device);
            ASSERT_TRUE(replica.merge(answered));
            break;
        }
        case 5: {
            if (!replica.mayManageUsers(device.publicKey()))
                break;
            List<AccessControlListMember> endable;
            // Sorting gives the picked index a defined meaning, independent of the order in which
            // the set happens to be walked.
            for (const AccessControlListMember& member : replica.members().sorted()) {
                if (!member.isTerminated() && member.role() != Role::Administrator)
                    endable.append(member);
            }
            // The check must come before pick: for an empty list pick(0) would ask for a range
            // from 0 to -1, which the distribution does not allow.
            if (!endable.isEmpty()) {
                ASSERT_TRUE(replica.kick(endable.at(pick(endable.size())), device));
            }
            break;
        }
        case 6: {
            // Leaving ends a member just as a kick does, so the exclusion of administrators has to
            // be repeated here.
            if (replica.maySync(device.publicKey()) &&
                replica.activeRoleForDevice(device.publicKey()) != Role::Administrator) {
                ASSERT_TRUE(replica.leave(device));
            }
            break;
        }
        }
        // Checked after each step, so that a broken list shows up at the action that caused it and
        // not in a later merge.
        ASSERT_TRUE(replica.isValid());
    }

    const std::vector<AccessControl>& replicas() const { return _replicas; }

private:
    // Both ends of the distribution are included, so the result lies between 0 and n - 1 and n
    // must be at least 1.
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(_random); }

    std::mt19937 _random;
    std::array<PrivateKey, 3> _devices;
    std::vector<PrivateKey> _outsiders;
    // Runs parallel to _devices: the same index gives a device and its replica.
    std::vector<AccessControl> _replicas;
};

// Checks that merging neither depends on the order of the replicas nor on their grouping. For each
// seed the three replicas are merged in all orders, once one after the other and once with the
// last two joined first, and the bytes must agree.
TEST_F(AclTest, MergingRandomHistoriesGivesTheSameBytesInEveryOrder)
{
    // The owner comes first and is the only one of the three already in the created list; the
    // other two take part once they are invited.
    const std::array<PrivateKey, 3> devices{owner, PrivateKey::random(), PrivateKey::random()};
    for (unsigned seed = 1; seed <= 12; ++seed) {
        SCOPED_TRACE(seed);
        MergeHistory history(seed, devices, created);
        for (int i = 0; i < 40 && !::testing::Test::HasFatalFailure(); ++i)
            history.step();
        ASSERT_FALSE(::testing::Test::HasFatalFailure());

        // next_permutation visits all orders only when it starts from the sorted one, and returns
        // false when it wraps around. Three replicas give 3 * 2 * 1 = 6 orders, which the counter
        // confirms.
        std::array<int, 3> order{0, 1, 2};
        QByteArray expected;
        int orders = 0;
        do {
            AccessControl merged = history.replicas()[size_t(order[0])];
            ASSERT_TRUE(merged.merge(history.replicas()[size_t(order[1])]));
            ASSERT_TRUE(merged.merge(history.replicas()[size_t(order[2])]));
            ASSERT_TRUE(merged.isValid());
            // The first order sets the bytes that the remaining five are measured against.
            if (expected.isEmpty())
                expected = merged.serialize();
            EXPECT_EQ(merged.serialize(), expected) << order[0] << order[1] << order[2];
            // The last two merged first give the same list as well.
            AccessControl pair = history.replicas()[size_t(order[1])];
            ASSERT_TRUE(pair.merge(history.replicas()[size_t(order[2])]));
            AccessControl nested = history.replicas()[size_t(order[0])];
            ASSERT_TRUE(nested.merge(pair));
            EXPECT_EQ(nested.serialize(), expected);
            ++orders;
        } while (std::next_permutation(order.begin(), order.end()));
        EXPECT_EQ(orders, 6);

        // Every replica's members are in the merged list, as they are or
        // in a later version.
        const std::unique_ptr<AccessControl> all = AccessControl::deserialize(expected);
        // The diff at the end of this loop is called just to run it over random histories; its
        // result depends on the history and is dropped.
        for (const AccessControl& replica : history.replicas()) {
            for (const AccessControlListMember& member : replica.members())
                EXPECT_TRUE(all->containsInvitationKey(member.invitationPublicKey().toPublicKey()));
            (void)replica.diff(*all);
        }
    }
}

} // namespace

} // namespace AccessControlMergeTestLocal
