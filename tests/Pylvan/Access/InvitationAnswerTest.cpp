/*
 * Answers invitations and opens them again with different keys. A pending member carries the
 * invitation key inside an encrypted invitation; accepting it seals that key to the answering
 * device and adds signatures by both keys, while rejecting adds just the one by the invitation
 * key. From then on the accepting device first opens its sealed key and uses it to open the
 * invitation. An invitation can be answered once, and an invitation without a named reader needs
 * its key handed over by another way.
 */
#include "AccessControlMemberFixture.h"

#include "Wemba/Logging/RuntimeException.h"

#include "Support/Thrown.h"

namespace InvitationAnswerTestLocal {

using MemberFixture::Invitation;
using MemberFixture::MemberTest;
using MemberFixture::throughBytes;
using TestSupport::LogCapture;
using TestSupport::thrownMessage;

class InvitationAnswer : public MemberTest {};

TEST_F(InvitationAnswer, AcceptSealsTheInvitationKeyToTheDevice)
{
    const Invitation device = inviteDevice(AccessControlListRole::Administrator);
    const AccessControlListMember accepted = throughBytes(device.member.accept(invitedDevice));

    EXPECT_TRUE(accepted.isInvitationAccepted());
    EXPECT_EQ(accepted.encryptedInvitationKey().size(), 104);
    EXPECT_TRUE(accepted.isValid());
    // The answer is signed twice. One signature shows which device answered, the other that it
    // held the invitation key.
    EXPECT_EQ(accepted.responseDeviceSignature().publicKey(), invitedDevice.publicKey().encode());
    EXPECT_EQ(accepted.responseInvitationSignature().publicKey(), device.invitationKey.publicKey().encode());
    EXPECT_EQ(accepted.deviceKey(), invitedDevice.publicKey());

    // The key must fit the public key in the member and also equal the one the invitation was made
    // with.
    const PrivateKey recovered = accepted.decryptInvitationKey(invitedDevice);
    EXPECT_EQ(recovered.publicKey(), accepted.invitationPublicKey().toPublicKey());
    EXPECT_EQ(recovered, device.invitationKey);

    // The rest of the member is as it was.
    AccessControlListMember layer1 = accepted;
    // Taking back the four fields that an answer sets must give the original member again, which
    // shows that accept changes nothing else.
    layer1.response(InvitationResponse::Invited)
        .encryptedInvitationKey(QByteArray())
        .responseDeviceSignature(Signature())
        .responseInvitationSignature(Signature());
    EXPECT_EQ(layer1, device.member);

    // Answering again is refused, by either answer.
    EXPECT_EQ(thrownMessage([&] { accepted.accept(invitedDevice); }), "Member is not invited");
    // The right invitation key is passed, so the refusal comes from the state of the member: only
    // a pending one can be answered, whether by accept, reject or replyInvitation.
    EXPECT_EQ(thrownMessage([&] {
                  replyInvitation(accepted, device.invitationKey, InvitationResponse::Rejected, invitedDevice);
              }),
              "Member is not invited");
    EXPECT_EQ(thrownMessage([&] {
                  replyInvitation(accepted, device.invitationKey, InvitationResponse::Accepted, invitedDevice);
              }),
              "Member is not invited");
}

// A rejecting device needs no access later on, so no key is sealed to it, and the record does not
// carry a signature by its device key.
TEST_F(InvitationAnswer, RejectSignsOnlyWithTheInvitationKey)
{
    const Invitation device = inviteDevice();
    const AccessControlListMember rejected = device.member.reject(invitedDevice);
    EXPECT_TRUE(rejected.isInvitationRejected());
    EXPECT_TRUE(rejected.encryptedInvitationKey().isEmpty());
    EXPECT_TRUE(rejected.responseDeviceSignature().isEmpty());
    EXPECT_TRUE(rejected.isValid());
    EXPECT_EQ(thrownMessage([&] { rejected.reject(invitedDevice); }), "Member is not invited");
    // The inviting device still opens its invitation.
    EXPECT_EQ(rejected.decryptInvitation(inviterDevice).privateKey(), device.invitationKey.key().toQByteArray());
}

TEST_F(InvitationAnswer, RefusalsOfTheAnswer)
{
    const Invitation device = inviteDevice();
    // A second invitation to the same device, so that in the first case the invitation key is all
    // that does not fit.
    const Invitation other = inviteDevice();
    EXPECT_EQ(thrownMessage([&] {
                  replyInvitation(device.member, other.invitationKey, InvitationResponse::Accepted, invitedDevice);
              }),
              "Can't reply to this invitation because the invitation keys don't match");
    EXPECT_EQ(thrownMessage([&] {
                  replyInvitation(AccessControlListMember(device.member).role(AccessControlListRole::Uninvited),
                                  device.invitationKey, InvitationResponse::Accepted, invitedDevice);
              }),
              "Invalid ACL member");
    EXPECT_EQ(thrownMessage([&] {
                  replyInvitation(device.member, device.invitationKey, InvitationResponse::Invited, invitedDevice);
              }),
              "Invitation response must be Accepted or Rejected.");
    // The number is cast to the enum to show that a value other than the expected answers is
    // refused, and not just Invited.
    EXPECT_EQ(thrownMessage([&] {
                  replyInvitation(device.member, device.invitationKey, InvitationResponse(9), invitedDevice);
              }),
              "Invitation response must be Accepted or Rejected.");
    // A device that is not a reader of a device invitation finds nothing to answer with.
    LogCapture capture;
    EXPECT_EQ(thrownMessage([&] { device.member.accept(otherDevice); }),
              "Can't find and decrypt invitation from given member");
    EXPECT_EQ(thrownMessage([&] { device.member.reject(otherDevice); }),
              "Can't find and decrypt acl invitation from given member");
    // One error for each of the two failed attempts: opening the invitation logs it, then accept
    // or reject throws its own message.
    EXPECT_EQ(capture.count(Severity::Error), 2);
}

// This invitation lists no device that could open it, so accept has no way to find the key and
// fails. replyInvitation takes the key as an argument instead, and whichever device holds it can
// answer; the accepted member then belongs to that device.
TEST_F(InvitationAnswer, WeakInvitationIsAnsweredWithTheHandedOverKey)
{
    const Invitation weak = inviteWeak();
    LogCapture capture;
    EXPECT_EQ(thrownMessage([&] { weak.member.accept(otherDevice); }),
              "Can't find and decrypt invitation from given member");
    EXPECT_TRUE(capture.contains(Severity::Error, "eba doesn't contain public key"));

    // With the key handed over outside the list.
    const AccessControlListInvitation invitation = weak.member.decryptInvitation(otherDevice, weak.invitationKey);
    EXPECT_EQ(invitation.aclName(), "project");
    EXPECT_EQ(invitation.creatorName(), "inviting user");
    EXPECT_EQ(invitation.creatorDeviceKey(), inviterDevice.publicKey());
    EXPECT_EQ(invitation.privateKey(), weak.invitationKey.key().toQByteArray());

    const AccessControlListMember accepted =
        replyInvitation(weak.member, weak.invitationKey, InvitationResponse::Accepted, otherDevice);
    EXPECT_TRUE(accepted.isValid());
    EXPECT_EQ(accepted.deviceKey(), otherDevice.publicKey());
    // After the answer the device no longer needs the key from outside: it gets it back from its
    // own sealed copy.
    EXPECT_EQ(accepted.decryptInvitationKey(otherDevice), weak.invitationKey);
}

// The way in depends on the state of the member. While it is pending, the device key opens the
// invitation directly, and a wrong key gives an empty invitation and a logged error. Once it is
// accepted, the sealed key is opened first, and a wrong key throws.
TEST_F(InvitationAnswer, WhichKeyOpensTheInvitation)
{
    const Invitation device = inviteDevice();
    // Pending: the inviting and the invited device open with their own keys.
    EXPECT_EQ(device.member.decryptInvitation(inviterDevice).privateKey(), device.invitationKey.key().toQByteArray());
    EXPECT_EQ(device.member.decryptInvitation(invitedDevice).privateKey(), device.invitationKey.key().toQByteArray());
    {
        LogCapture capture;
        EXPECT_TRUE(device.member.decryptInvitation(otherDevice).isEmpty());
        EXPECT_TRUE(capture.contains(Severity::Error, "eba doesn't contain public key"));
    }

    // Accepted: the accepting device opens through its sealed key; any other
    // device key fails at once on the sealed key, even the inviter's.
    const AccessControlListMember accepted = device.member.accept(invitedDevice);
    EXPECT_EQ(accepted.decryptInvitation(invitedDevice).creatorName(), "inviting user");
    EXPECT_EQ(thrownMessage([&] { accepted.decryptInvitation(inviterDevice); }), "Could not decrypt message");
    EXPECT_EQ(thrownMessage([&] { accepted.decryptInvitation(otherDevice); }), "Could not decrypt message");
    // A key passed in is used as it is.
    EXPECT_EQ(accepted.decryptInvitation(inviterDevice, device.invitationKey).privateKey(),
              device.invitationKey.key().toQByteArray());
}

// Opening the sealed key can fail at three stages: the box itself, the size of what was in it, and
// the match with the member's public key.
TEST_F(InvitationAnswer, SealedKeyFailures)
{
    const Invitation device = inviteDevice();
    // The member is still pending, so no key has been sealed yet and there are no bytes to open.
    EXPECT_EQ(thrownMessage([&] { device.member.decryptInvitationKey(invitedDevice); }),
              "box is too small for encrypted data");

    // A sealed key of another invitation.
    const Invitation other = inviteDevice();
    AccessControlListMember foreign = device.member;
    // The box opens and holds a proper private key, but its public half belongs to the other
    // invitation. Without that comparison a wrong key would be returned as if it were this
    // member's.
    foreign.encryptedInvitationKey(invitedDevice.encrypt(other.invitationKey.key()).toQByteArray());
    EXPECT_EQ(thrownMessage([&] { foreign.decryptInvitationKey(invitedDevice); }),
              "Invitation public key doesn't match local invitation public key.");

    // Sealed bytes that are no private key.
    AccessControlListMember shortKey = device.member;
    // Sealed to the right device, so decryption succeeds; the 32 bytes then fail when they are
    // turned into a private key.
    shortKey.encryptedInvitationKey(invitedDevice.encrypt(QByteArray(32, 'k')));
    EXPECT_EQ(thrownMessage([&] { shortKey.decryptInvitationKey(invitedDevice); }), "Invalid size for private key");
}

// Content that cannot be read leads to an empty invitation and not to an exception, so callers
// have to check isEmpty after decrypting.
TEST_F(InvitationAnswer, UnreadableInvitationContent)
{
    const Invitation weak = inviteWeak();
    // The box opens, but holds no Bix record of an invitation.
    struct ContentCase {
        const char* name;
        QByteArray content;
    };
    // The second case is well-formed Bix of a different record type, the third is no Bix at all.
    const std::vector<ContentCase> cases = {
        {"empty", QByteArray()},
        {"another record", ModelToBix::convert(WeakInvitation("x"), true)},
        {"garbage", QByteArray("\x01\x02\x03 not bix at all")},
    };
    for (const ContentCase& c : cases) {
        SCOPED_TRACE(c.name);
        EncryptedByteArray encrypted;
        // The invitation key both writes the box and is its only reader, so decryption works in
        // all three cases and just the content is at fault.
        encrypted.setValue(c.content, weak.invitationKey, Set<PublicKey>{weak.invitationKey.publicKey()});
        const AccessControlListMember member = AccessControlListMember(weak.member).encryptedInvitation(encrypted);
        LogCapture capture;
        // Filled with values beforehand, so that the check for an empty result proves that
        // decryptInvitation returned one.
        AccessControlListInvitation read = AccessControlListInvitation("x", "y", {}, "z", {});
        EXPECT_NO_THROW(read = member.decryptInvitation(otherDevice, weak.invitationKey));
        EXPECT_TRUE(read.isEmpty());
        // Empty content is the one case whose log is checked: a single failed invariant, reported
        // under its condition, and an error besides. The other two cases just have to come back
        // empty.
        if (c.content.isEmpty()) {
            ASSERT_EQ(capture.count(Severity::Bug), 1);
            EXPECT_EQ(capture.events().first().messageTemplate, "Invariant {condition} failed");
            EXPECT_EQ(capture.events().first().variables.value("condition").toString(), "bixEncodedContent.isEmpty()");
            EXPECT_TRUE(capture.contains(Severity::Error, "no bix data"));
        }
    }
}

} // namespace InvitationAnswerTestLocal
