// This device's view of one invitation: its document, its refusals, its
// answers and how copies of it merge and order.
#include "Pylvan/ProjectDatabase/ProjectInvitation.h"

#include "InvitationFixture.h"
#include "Support/LogCapture.h"
#include "Support/Thrown.h"
#include "Wemba/Util/Utilities.h"

#include <QJsonDocument>

#include <functional>
#include <set>

namespace ProjectInvitationTestLocal {

namespace {

using InvitationFixture::InvitationTest;
using Role = AccessControlListRole;
using TestSupport::thrownMessage;

using ProjectInvitationTest = InvitationTest;

// The document, written and read back as the invitation store does.
QJsonObject throughText(const QJsonObject& json)
{
    // An unparsable text would come back as an empty object, so a lossy round trip shows up in the
    // callers' comparisons.
    return QJsonDocument::fromJson(QJsonDocument(json).toJson()).object();
}

// Builds the same invitation with and without its key, checks the exact keys and encodings of the
// document, then reads it back with only the device key added.
TEST_F(ProjectInvitationTest, TheDocumentHoldsMemberRealmAndKeyOnlyWhenKnown)
{
    const MemberFixture::Invitation invited = inviteDevice();
    for (const bool withKey : {false, true}) {
        SCOPED_TRACE(withKey ? "with the invitation key" : "without the invitation key");
        const std::optional<PrivateKey> key = withKey ? std::optional<PrivateKey>(invited.invitationKey) : std::nullopt;
        const ProjectInvitation invitation(invited.member, realm, invitedDevice, key);

        const QJsonObject json = invitation.toJson();
        // QJsonObject::keys() returns the names sorted, so the expected list must be alphabetical;
        // "invitationPrivateKey" sorts before "member" and therefore goes in at index 0.
        QStringList expectedKeys{"member", "realm_key", "version"};
        if (withKey)
            expectedKeys.insert(0, "invitationPrivateKey");
        EXPECT_EQ(json.keys(), expectedKeys);
        EXPECT_EQ(json.value("version"), QJsonValue(1));
        EXPECT_EQ(json.value("member").toString(), toBase64Url(ModelToBix::convert(invited.member, false)));
        EXPECT_FALSE(json.value("member").toString().contains('='));
        EXPECT_EQ(json.value("realm_key").toString(), realm.encodeBase64());
        // 43 characters of unpadded Base64 hold 32 bytes: ten groups of three bytes give 40
        // characters, and the last two bytes give 3 more.
        EXPECT_EQ(json.value("realm_key").toString().size(), 43);
        if (withKey) {
            EXPECT_EQ(json.value("invitationPrivateKey").toString(), invited.invitationKey.keyBase64());
            // 86 characters hold 64 bytes: 21 groups of three bytes give 84, and the one byte left
            // over gives 2 more.
            EXPECT_EQ(json.value("invitationPrivateKey").toString().size(), 86);
        }

        const ProjectInvitation read(throughText(json), invitedDevice);
        EXPECT_EQ(read, invitation);
        // In the pass without the key this also shows that reading does not add one: opening the
        // member with the device key leaves "invitationPrivateKey" out of the document.
        EXPECT_EQ(read.toJson(), json);
        // The document has no field for the name, so it has to come out of the member when that is
        // opened again.
        EXPECT_EQ(read.projectName(), "project");
    }
}

TEST_F(ProjectInvitationTest, ReportsWhatThePayloadAndTheMemberSay)
{
    const MemberFixture::Invitation invited = inviteDevice(Role::Observer);
    const ProjectInvitation invitation(invited.member, realm, invitedDevice, std::nullopt);
    EXPECT_EQ(invitation.projectUuid(), QByteArray(16, 'u'));
    EXPECT_EQ(invitation.realmPeerKey(), realm);
    EXPECT_EQ(invitation.inviter(), inviterDevice.publicKey());
    EXPECT_EQ(invitation.inviterName(), "inviting user");
    EXPECT_EQ(invitation.projectName(), "project");
    EXPECT_EQ(invitation.projectRole(), "Observer");
    // The time is that of the inviter's signature on the member; the invitation has no time field
    // of its own in the document.
    EXPECT_EQ(invitation.invitationDateTime(), invited.member.inviterSignature().timestamp());
    // The public half is known although no private key was passed in.
    EXPECT_EQ(invitation.invitationPublicKey(), invited.invitationKey.publicKey());
    EXPECT_EQ(invitation.aclMember(), invited.member);
    EXPECT_TRUE(invitation.isAddressedInvitation());
    EXPECT_FALSE(invitation.isReplied());
    EXPECT_FALSE(invitation.isTerminated());
    EXPECT_FALSE(emailInvitation().isAddressedInvitation());

    // A Facilitator's project is never shown by the name it carries.
    EXPECT_EQ(deviceInvitation(Role::Facilitator).projectName(), "Facilitator project");
    EXPECT_EQ(deviceInvitation(Role::Facilitator).projectRole(), "Facilitator");

    // The pending form carries the member, the realm key and the key when
    // known, and reads back to the same invitation.
    for (const ProjectInvitation& original : {invitation, emailInvitation()}) {
        const PendingInvitation pending = original.toPendingInvitation();
        EXPECT_EQ(pending.member(), original.aclMember());
        EXPECT_EQ(pending.realmKey(), std::optional<PeerKey>(realm));
        // Both outputs have to agree on whether a key is known; a key present in only one of them
        // would be lost or invented on the way.
        EXPECT_EQ(pending.invitationKey().has_value(), original.toJson().contains("invitationPrivateKey"));
        // The pending form is opened with the device key passed in again, as the document is.
        EXPECT_EQ(ProjectInvitation(pending, invitedDevice), original);
    }
}

TEST_F(ProjectInvitationTest, EveryConstructorRefusesWhatItCanMeet)
{
    const MemberFixture::Invitation device = inviteDevice();
    const MemberFixture::Invitation email = inviteWeak();
    AccessControlListMember shortUuid = device.member;
    // One byte short of the 16 that a project uuid has in this fixture, which is enough to make
    // the member invalid while its other fields stay as they were.
    shortUuid.aclUuid(QByteArray(15, 'u'));

    struct Case {
        const char* name;
        AccessControlListMember member;
        PeerKey realmKey;
        const PrivateKey* deviceKey;
        std::optional<PrivateKey> invitationKey;
        QString expected;
        bool fromDocument; // the document's reader does not test the realm key
    };
    // Each row is one refusal with its exact message. The last row passes the right invitation key
    // and is still refused: for a member that names a device, holding the key does not replace
    // being that device.
    const std::vector<Case> cases{
        {"no realm key", device.member, PeerKey(), &invitedDevice, std::nullopt, "Invalid Realm PeerKey", false},
        {"invalid member", shortUuid, realm, &invitedDevice, std::nullopt, "Invalid Acl member", true},
        // A foreign key does not decrypt either, but is refused for what it is.
        {"foreign invitation key", email.member, realm, &invitedDevice, PrivateKey::random(),
         "Invitation key mismatch", true},
        {"no reader key", email.member, realm, &invitedDevice, std::nullopt, "Failed to decrypt ACL invitation", true},
        {"another device's invitation", device.member, realm, &otherDevice, device.invitationKey,
         "Invitation is not for this device", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The first of up to three ways in: from the parts, from the pending form and from the
        // document. All must refuse a row with the same message.
        EXPECT_EQ(thrownMessage([&] { ProjectInvitation(c.member, c.realmKey, *c.deviceKey, c.invitationKey); }),
                  c.expected);

        PendingInvitation pending;
        pending.member(c.member);
        // A null realm key is left unset here, so the row without one reaches this constructor as
        // an absent value rather than as an empty key.
        if (!c.realmKey.isNull())
            pending.realmKey(c.realmKey);
        if (c.invitationKey)
            pending.invitationKey(*c.invitationKey);
        EXPECT_EQ(thrownMessage([&] { ProjectInvitation(pending, *c.deviceKey); }), c.expected);

        if (!c.fromDocument)
            continue;
        // The document is put together by hand because the refused parts never become an
        // invitation whose toJson() could write it.
        QJsonObject json{{"version", 1},
                         {"member", toBase64Url(ModelToBix::convert(c.member, false))},
                         {"realm_key", c.realmKey.encodeBase64()}};
        if (c.invitationKey)
            json.insert("invitationPrivateKey", c.invitationKey->keyBase64());
        EXPECT_EQ(thrownMessage([&] { ProjectInvitation(json, *c.deviceKey); }), c.expected);
    }

    // A member without a device opens on any device holding its key.
    EXPECT_NO_THROW(ProjectInvitation(email.member, realm, otherDevice, email.invitationKey));
}

TEST_F(ProjectInvitationTest, TheDocumentsVersionIsTestedOnlyAfterDecryption)
{
    const QJsonObject device = deviceInvitation().toJson();
    QJsonObject undecryptable = device;
    // Swaps in the member of an invitation that this device's key does not open, while the realm
    // key of the readable document stays valid.
    undecryptable.insert("member", toBase64Url(ModelToBix::convert(inviteWeak().member, false)));

    struct Case {
        const char* name;
        QJsonObject document;
        QJsonValue version; // undefined: no "version"
        QString expected;   // empty: accepted
    };
    // The second row fixes the order of the tests: with both faults present, the decryption
    // failure is the one reported. The last three rows show that 0, a missing version and a
    // version stored as text are accepted as well.
    const std::vector<Case> cases{
        {"version 2", device, 2, "Unsupported ProjectInvitation version"},
        {"version 2, undecryptable", undecryptable, 2, "Failed to decrypt ACL invitation"},
        {"version 1", device, 1, ""},
        {"version 0", device, 0, ""},
        {"no version", device, QJsonValue(QJsonValue::Undefined), ""},
        {"version as text", device, "1", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QJsonObject json = c.document;
        // Taken out first, so that the row with an undefined version really has no such key.
        json.remove("version");
        if (!c.version.isUndefined())
            json.insert("version", c.version);
        // Caught here instead of through thrownMessage, because the event inside the exception is
        // examined too.
        try {
            const ProjectInvitation read(json, invitedDevice);
            // Reached only when the constructor did not throw, so a row that expects a message
            // fails here.
            EXPECT_TRUE(c.expected.isEmpty()) << "accepted";
            // Whatever version was read, 0 or none included, the invitation is written back as
            // version 1.
            EXPECT_EQ(read.toJson().value("version"), QJsonValue(1));
        } catch (const Exception& e) {
            EXPECT_EQ(e.message(), c.expected);
            if (c.expected == "Unsupported ProjectInvitation version") {
                // The refused number travels as a parameter of the event's first frame, in text
                // form, and not in the message itself.
                const auto values = e.event().frames().first().parameters();
                EXPECT_EQ(values, (std::map<QString, QString>{{"version", "2"}}));
            }
        }
    }
}

TEST_F(ProjectInvitationTest, AMalformedDocumentIsRefused)
{
    // Each row spoils one field of a document that otherwise reads, so the refusal can only come
    // from that field.
    const QJsonObject good = emailInvitation().toJson();
    struct Case {
        const char* name;
        QString key;
        QJsonValue value; // undefined: removed
    };
    const std::vector<Case> cases{
        {"no member", "member", QJsonValue(QJsonValue::Undefined)},
        {"member not a record", "member", "AAAA"},
        {"member of another type", "member", toBase64Url(ModelToBix::convert(Signature(), false))},
        {"no realm key", "realm_key", QJsonValue(QJsonValue::Undefined)},
        {"short realm key", "realm_key", "AAAA"},
        {"short invitation key", "invitationPrivateKey", "AAAA"},
        {"invitation key not text", "invitationPrivateKey", 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QJsonObject json = good;
        json.remove(c.key);
        if (!c.value.isUndefined())
            json.insert(c.key, c.value);
        // thrownMessage gives this text when the call returns normally. The check accepts any
        // refusal and does not fix its wording.
        EXPECT_NE(thrownMessage([&] { ProjectInvitation(json, invitedDevice); }), "<nothing thrown>");
    }
}

TEST_F(ProjectInvitationTest, AnswersWithTheKnownKeyOrThePayloadsKey)
{
    for (const bool accept : {true, false}) {
        // Taken by value: answering changes the invitation, and the elements of an initializer
        // list are const.
        for (ProjectInvitation invitation : {deviceInvitation(), emailInvitation()}) {
            SCOPED_TRACE(accept ? "accept" : "reject");
            const ProjectInvitation before = invitation;
            accept ? invitation.accept() : invitation.reject();
            EXPECT_EQ(invitation.isAccepted(), accept);
            EXPECT_EQ(invitation.isRejected(), !accept);
            EXPECT_TRUE(invitation.isReplied());
            EXPECT_TRUE(invitation.aclMember().isValid());
            if (accept) {
                // Accepting binds the member to the answering device. For the email invitation,
                // whose member names no device beforehand, this is where the device key comes in.
                EXPECT_EQ(invitation.aclMember().deviceKey(), invitedDevice.publicKey());
            }

            // A second answer is refused and changes nothing.
            const ProjectInvitation answered = invitation;
            // Accepting is tried after a rejection as well, so a rejected invitation cannot be
            // turned into an accepted one.
            EXPECT_EQ(thrownMessage([&] { invitation.accept(); }), "Member is not invited");
            EXPECT_EQ(invitation, answered);
            // Shows that the first answer did change the invitation; otherwise the unchanged state
            // after the second would prove little.
            EXPECT_NE(answered, before);
        }
    }
}

TEST_F(ProjectInvitationTest, LeavingRejectsAnUnansweredInvitationAndSignsTheEndWithTheInvitationKey)
{
    const MemberFixture::Invitation invited = inviteDevice();
    // Three starting points: unanswered for this device, unanswered by email, and already accepted
    // with no key passed in.
    for (ProjectInvitation invitation : {deviceInvitation(), emailInvitation(),
                                         ProjectInvitation(invited.member.accept(invitedDevice), realm, invitedDevice,
                                                           std::nullopt)}) {
        // Read before leaving, because leaving an unanswered invitation also answers it. An
        // accepted one keeps its answer and only gains the end.
        const bool wasAccepted = invitation.isAccepted();
        invitation.leaveIfNotTerminated();
        const AccessControlListMember left = invitation.aclMember();
        EXPECT_EQ(invitation.isRejected(), !wasAccepted);
        EXPECT_TRUE(invitation.isTerminated());
        EXPECT_FALSE(invitation.isKicked());
        EXPECT_TRUE(left.isValid());
        EXPECT_EQ(left.endSignature().publicKey(), invitation.invitationPublicKey().encode());
        // The signature covers the member as it was before the end signature was set, so a copy
        // with that field emptied is what it must verify against.
        EXPECT_TRUE(left.endSignature().verify(AccessControlListMember(left).endSignature(Signature())));
        // The key found for leaving is kept.
        EXPECT_TRUE(invitation.toJson().contains("invitationPrivateKey"));

        // An ended membership stays as it ended.
        const ProjectInvitation ended = invitation;
        invitation.leaveIfNotTerminated();
        EXPECT_EQ(invitation, ended);
    }

    // A kicked member is not left again.
    const AccessControlListMember kicked = terminate(invited.member, inviterInvitationKey);
    ProjectInvitation kickedInvitation(kicked, realm, invitedDevice, std::nullopt);
    EXPECT_TRUE(kickedInvitation.isKicked());
    kickedInvitation.leaveIfNotTerminated();
    // Neither a rejection nor a second end signature was added.
    EXPECT_EQ(kickedInvitation.aclMember(), kicked);
}

TEST_F(ProjectInvitationTest, LeavingWithoutAnyInvitationKeyIsRefusedAndChangesNothing)
{
    // The payload carries no key and none is passed in below, so there is nothing to sign an
    // answer or an end with.
    const MemberFixture::Invitation invited = inviteWithoutPayloadKey();
    const AccessControlListMember rejected =
        replyInvitation(invited.member, invited.invitationKey, InvitationResponse::Rejected, invitedDevice);
    // The two members stop at different steps: the unanswered one at the rejection, the rejected
    // one at signing the end. The message tells which step refused.
    for (const AccessControlListMember& member : {invited.member, rejected}) {
        ProjectInvitation invitation(member, realm, invitedDevice, std::nullopt);
        const ProjectInvitation before = invitation;
        const QString message = thrownMessage([&] { invitation.leaveIfNotTerminated(); });
        // Unanswered, the rejection fails first.
        EXPECT_EQ(message, member.isInvited() ? "Can't find and decrypt acl invitation from given member"
                                              : "Can't find and decrypt invitation from given member.");
        EXPECT_EQ(invitation, before);
        EXPECT_FALSE(invitation.isTerminated());
    }

    // With the key it leaves.
    ProjectInvitation keyed(invited.member, realm, invitedDevice, invited.invitationKey);
    keyed.leaveIfNotTerminated();
    EXPECT_TRUE(keyed.isTerminated());
    EXPECT_FALSE(keyed.isKicked());
}

TEST_F(ProjectInvitationTest, UpdateTakesTheFittestMemberAndAMissingKey)
{
    const MemberFixture::Invitation invited = inviteDevice();
    // The two copies share member, realm and device and differ only in whether the key is known.
    const ProjectInvitation keyless(invited.member, realm, invitedDevice, std::nullopt);
    const ProjectInvitation keyed(invited.member, realm, invitedDevice, invited.invitationKey);

    // Equal: nothing changes.
    ProjectInvitation same = keyless;
    // The result tells whether anything changed, so an equal copy gives false.
    EXPECT_FALSE(same.update(keyless));
    EXPECT_EQ(same, keyless);

    // The other brings the key.
    ProjectInvitation gainsKey = keyless;
    EXPECT_TRUE(gainsKey.update(keyed));
    EXPECT_EQ(gainsKey, keyed);
    // A copy without the key takes nothing away.
    EXPECT_FALSE(gainsKey.update(keyless));
    EXPECT_EQ(gainsKey, keyed);

    // An answered copy wins; the own key stays.
    ProjectInvitation accepted = keyless;
    // Answers with the key from the payload, as no other was passed in.
    accepted.accept();
    ProjectInvitation keeper = keyed;
    // The two copies are fit in different ways, one by its answer and one by its key, and the
    // merge has to combine them.
    EXPECT_TRUE(keeper.update(accepted));
    EXPECT_TRUE(keeper.isAccepted());
    EXPECT_EQ(keeper.toJson().value("invitationPrivateKey"), keyed.toJson().value("invitationPrivateKey"));
    // The older copy does not undo the answer.
    EXPECT_FALSE(keeper.update(keyed));
    EXPECT_TRUE(keeper.isAccepted());
}

TEST_F(ProjectInvitationTest, UpdateRefusesAnotherInvitationAndChangesNothing)
{
    const MemberFixture::Invitation invited = inviteDevice();
    const ProjectInvitation stored(invited.member, realm, invitedDevice, std::nullopt);
    // Each copy is fitter than the stored one (it is answered or carries the
    // key), so a refusal after a first change would show.
    ProjectInvitation otherRealm(invited.member, PrivateKey::random().publicKey(), invitedDevice,
                                 invited.invitationKey);
    otherRealm.accept();
    // A second invitation for the same device and realm, with an invitation key of its own; only
    // that key tells the two apart.
    const MemberFixture::Invitation sameDevice = inviteDevice();
    ProjectInvitation otherInvitation(sameDevice.member, realm, invitedDevice, sameDevice.invitationKey);
    otherInvitation.accept();
    const MemberFixture::Invitation email = inviteWeak();
    const ProjectInvitation onThisDevice(email.member, realm, invitedDevice, email.invitationKey);
    // Without a device in the member, both devices can open the same invitation with its key, so
    // the two copies differ in the device that holds them.
    ProjectInvitation onOtherDevice(email.member, realm, otherDevice, email.invitationKey);
    onOtherDevice.accept();

    struct Case {
        const char* name;
        ProjectInvitation mine;
        ProjectInvitation other;
        QString expected;
    };
    const std::vector<Case> cases{
        {"another realm", stored, otherRealm, "Update: Realm key mismatch"},
        {"another invitation", stored, otherInvitation, "Update: Invitation key mismatch"},
        {"another device", onThisDevice, onOtherDevice, "Update: Device key mismatch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A working copy, so that the row's own invitation remains as the state to compare with
        // after the refusal.
        ProjectInvitation mine = c.mine;
        EXPECT_EQ(thrownMessage([&] { mine.update(c.other); }), c.expected);
        EXPECT_EQ(mine, c.mine);
        EXPECT_EQ(mine.toJson(), c.mine.toJson());
    }
}

TEST_F(ProjectInvitationTest, AKeylessInvitationSortsFirst)
{
    const MemberFixture::Invitation invited = inviteDevice();
    const ProjectInvitation keyless(invited.member, realm, invitedDevice, std::nullopt);
    const ProjectInvitation keyed(invited.member, realm, invitedDevice, invited.invitationKey);
    EXPECT_TRUE(keyless < keyed);
    EXPECT_FALSE(keyed < keyless);
    // Nothing sorts before itself, with or without a key; std::set relies on this strict ordering.
    EXPECT_FALSE(keyless < keyless);
    EXPECT_FALSE(keyed < keyed);

    // The member decides before the realm key, the realm key before the key.
    const ProjectInvitation otherRealm(invited.member, PrivateKey::random().publicKey(), invitedDevice, std::nullopt);
    // The realm key is random, so which side comes first varies between runs. The check asks only
    // that exactly one of the two comparisons holds.
    EXPECT_NE(keyless < otherRealm, otherRealm < keyless);
    // If the invitation key were compared first, the keyed copy would always come after the
    // keyless otherRealm. Giving the same result as the keyless copy means the realm key has
    // already decided.
    EXPECT_EQ(keyed < otherRealm, keyless < otherRealm);

    const ProjectInvitation another = deviceInvitation();
    // Which of the two members is smaller is not fixed, so the expected order is taken from the
    // members' own comparison.
    const bool memberOrder = invited.member.compare(another.aclMember()) < 0;
    EXPECT_EQ(keyed < another, memberOrder);
    EXPECT_EQ(keyless < another, memberOrder);

    const std::set<ProjectInvitation> set{keyed, another, keyless};
    // All three are kept: two copies that differ only in the key are not equivalent for the set.
    ASSERT_EQ(set.size(), 3u);
    const auto keylessAt = std::distance(set.begin(), set.find(keyless));
    const auto keyedAt = std::distance(set.begin(), set.find(keyed));
    // Both copies have the same member, so the other invitation sorts before or after the pair but
    // not between them. The keyless copy is at 0 or 1, and the keyed one directly follows at 1 or
    // 2.
    EXPECT_EQ(keyedAt, keylessAt + 1);
}

} // namespace

} // namespace ProjectInvitationTestLocal
