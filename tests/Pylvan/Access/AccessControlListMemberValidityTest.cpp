/*
 * Checks which access control list members count as valid, and which log line explains a refusal.
 * The tests build a pending member with real keys, answer or terminate it, change one field on a
 * copy, and then call isValid() while a LogCapture records the output. Four signatures matter and
 * build on one another: the inviter's, the answering device's, the invitation key's and the end
 * signature, referred to as layers 1 to 4. Because a later layer covers the earlier ones, the
 * order of signing decides which check fails first. Many members also go through bytes first, so
 * that the verdict is the one a peer would reach.
 */
#include "AccessControlMemberFixture.h"

#include "Wemba/Cryptography/Hash.h"
#include "Wemba/Logging/RuntimeException.h"

#include "Support/Thrown.h"

#include <functional>

namespace AccessControlListMemberValidityTestLocal {

using MemberFixture::Invitation;
using MemberFixture::MemberTest;
using MemberFixture::throughBytes;
using TestSupport::LogCapture;
using TestSupport::thrownMessage;

namespace {

// A member that is not valid, the severity and message of the line that
// says why, and no other Warning, Error or Bug line.
struct RuleCase {
    // Shown as the trace of a failing row, so it has to tell the rows apart.
    const char* name;
    // Gets both base members and returns a changed copy of one, or a newly made member that
    // ignores them. The bases are shared by the whole table, so a row must not modify them.
    std::function<AccessControlListMember(const AccessControlListMember& pending,
                                          const AccessControlListMember& accepted)>
        make;
    Severity severity;
    const char* message;
};

// 32 bytes that are no usable public key.
const QByteArray notAKey = QByteArray::fromHex("02") + QByteArray(31, '\0');

// Flips the lowest bit of the first signature byte, for example 0x41 becomes 0x40, so the result
// differs from the input whatever the byte was. The signature must not be empty, since byte 0 is
// read. Only the signature bytes are replaced.
Signature tampered(Signature signature)
{
    QByteArray bytes = signature.signature();
    bytes[0] = char(bytes.at(0) ^ 1);
    return signature.signature(bytes);
}

} // namespace

// Adds nothing to the fixture but its own suite name. The test framework constructs a new object
// for each test, so the four device and inviter keys are fresh random ones every time.
class MemberValidity : public MemberTest {};

// While nobody has answered, only the fields themselves are judged, so a missing or altered
// inviter signature goes unnoticed. The same removal makes the member invalid once it carries an
// answer.
TEST_F(MemberValidity, PendingMembersAreValidWithoutVerifyingTheInviter)
{
    const Invitation device = inviteDevice();
    const Invitation weak = inviteWeak();
    LogCapture capture;
    EXPECT_TRUE(device.member.isValid());
    EXPECT_TRUE(weak.member.isValid());
    EXPECT_TRUE(throughBytes(device.member).isValid());
    // The inviter signature of a pending member is not checked.
    EXPECT_TRUE(AccessControlListMember(device.member).inviterSignature(Signature()).isValid());
    EXPECT_TRUE(AccessControlListMember(device.member).inviterSignature(tampered(device.member.inviterSignature())).isValid());
    // Has to stand before the answered member is checked below, because that check logs a warning
    // into the same capture.
    EXPECT_EQ(capture.count(Severity::Warning) + capture.count(Severity::Error), 0);

    EXPECT_TRUE(device.member.isInvited());
    EXPECT_FALSE(device.member.isInvitationAccepted());
    EXPECT_FALSE(device.member.isInvitationRejected());
    EXPECT_FALSE(device.member.isTerminated());
    EXPECT_FALSE(device.member.isKicked());
    // The inviter is read from the inviter signature, so this is the key that signed layer 1, not
    // the inviting device's key.
    EXPECT_EQ(device.member.invitedBy(), inviterInvitationKey.publicKey());
    EXPECT_EQ(device.member.deviceKey(), invitedDevice.publicKey());
    // A weak invitation names only an addressee, so there is no device key until some device
    // answers.
    EXPECT_TRUE(weak.member.deviceKey().isNull());
    EXPECT_FALSE(weak.member.deviceKey().isValid());

    // Once answered, the inviter signature counts.
    const AccessControlListMember answered =
        replyInvitation(device.member, device.invitationKey, InvitationResponse::Accepted, invitedDevice);
    // Works on a copy named with a trailing underscore because the plain word is a C++ keyword.
    AccessControlListMember unsigned_ = answered;
    unsigned_.inviterSignature(Signature());
    EXPECT_FALSE(unsigned_.isValid());
    EXPECT_TRUE(capture.contains(Severity::Warning, "Inviter signature is invalid."));
}

// Each row breaks one rule and expects exactly one line of Warning, Error or Bug for it. A row
// that trips a second rule, or is caught by a different one first, fails.
TEST_F(MemberValidity, EachRuleRefusesWithItsOwnLine)
{
    const Invitation device = inviteDevice();
    const AccessControlListMember accepted =
        replyInvitation(device.member, device.invitationKey, InvitationResponse::Accepted, invitedDevice);
    // The rows change one thing in this member, so they prove something only if it is valid to
    // begin with. The assertion ends the test here otherwise.
    ASSERT_TRUE(accepted.isValid());

    using M = AccessControlListMember;
    // The setters change the object they are called on, hence the copies M(p) and M(a). Rows on
    // the pending member need no new inviter signature, as it is not checked there. Rows on the
    // accepted member leave stale signatures behind, yet expect the line about the field: a 17
    // byte uuid must be reported as a wrong size, so the field rules have to come before the
    // signature checks.
    const std::vector<RuleCase> cases = {
        {"aclUuid of 15 bytes", [](const M& p, const M&) { return M(p).aclUuid(QByteArray(15, 'u')); },
         Severity::Warning, "Acl uuid with a wrong size."},
        {"aclUuid of 17 bytes", [](const M&, const M& a) { return M(a).aclUuid(QByteArray(17, 'u')); },
         Severity::Warning, "Acl uuid with a wrong size."},
        {"invitation key that is no key",
         [](const M& p, const M&) { return M(p).invitationPublicKey(PublicKeyObject(notAKey)); }, Severity::Warning,
         "Invitation public key is invalid."},
        {"invited device key that is no key",
         [](const M& p, const M&) { return M(p).target(DeviceInvitation(PublicKeyObject(notAKey))); },
         Severity::Error, "Invited public key is not valid."},
        {"invited device not a reader",
         [&](const M& p, const M&) {
             // The invitation was encrypted for the inviting device, the invitation key and
             // invitedDevice. Naming otherDevice gives a well-formed key that is missing from
             // those readers, so only the reader rule can object.
             return M(p).target(DeviceInvitation(PublicKeyObject::fromPublicKey(otherDevice.publicKey())));
         },
         Severity::Warning, "Invited device public key is not a reader of the encrypted invitation field."},
        {"addressee of 201 characters", [&](const M&, const M&) { return inviteWeak(QString(201, 'a')).member; },
         Severity::Warning, "Supplied addressee is too long."},
        {"reference target", [](const M& p, const M&) { return M(p).target(ReferenceInvitation(QByteArray(16, 'r'))); },
         Severity::Bug, "Reference invitations are not supported yet."},
        {"no target", [](const M& p, const M&) { return M(p).target(InvitationTarget()); }, Severity::Bug,
         "Unknown invitation target."},
        {"role Uninvited, every signature correct",
         [&](const M&, const M&) {
             // Made from scratch rather than by changing the role of an existing member, so that
             // the inviter signature covers the role Uninvited and the role is the only thing
             // wrong.
             const Invitation uninvited = invite(
                 DeviceInvitation(PublicKeyObject::fromPublicKey(invitedDevice.publicKey())),
                 AccessControlListRole::Uninvited);
             // Signed as a valid member would be, bypassing the answer's own check.
             M answered = M(uninvited.member).response(InvitationResponse::Rejected);
             // The argument is evaluated first, so the signature is made while this field is still
             // empty. A rejection needs no device signature, which makes this the only one to add.
             answered.responseInvitationSignature(Signature::sign(answered, uninvited.invitationKey));
             return answered;
         },
         Severity::Warning, "Role is invalid."},
        {"role beyond Administrator", [](const M& p, const M&) { return M(p).role(AccessControlListRole(5)); },
         Severity::Warning, "Role is invalid."},
        {"response number outside the table",
         [](const M&, const M& a) { return M(a).response(InvitationResponse(7)); }, Severity::Warning,
         "Response is neither Accepted nor Rejected."},
        {"Invited with response signatures",
         [](const M&, const M& a) { return M(a).response(InvitationResponse::Invited); }, Severity::Warning,
         "Response is neither Accepted nor Rejected."},
        {"accepted with a wrong inviter signature",
         [](const M&, const M& a) { return M(a).inviterSignature(tampered(a.inviterSignature())); },
         Severity::Warning, "Inviter signature is invalid."},
        {"accepted without device signature",
         [](const M&, const M& a) { return M(a).responseDeviceSignature(Signature()); }, Severity::Warning,
         "response device signature is empty."},
        {"accepted with a changed invitation key box",
         [](const M&, const M& a) { return M(a).encryptedInvitationKey(QByteArray(104, 'x')); }, Severity::Warning,
         "response device signature is invalid."},
        {"accepted with a wrong invitation signature",
         [](const M&, const M& a) {
             // Layer 3 is signed after layer 2, so altering it leaves the device signature correct
             // and the complaint falls on the invitation signature alone.
             return M(a).responseInvitationSignature(tampered(a.responseInvitationSignature()));
         },
         Severity::Warning, "Invitation signature is invalid."},
        {"accepted with a wrong end signature",
         [](const M&, const M& a) { return M(a).endSignature(tampered(a.responseInvitationSignature())); },
         Severity::Warning, "End signature is invalid."},
    };
    for (const RuleCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Built and sent through bytes before the capture starts, so that only lines logged by
        // isValid() are counted. It also shows that the bad value survives writing and reading.
        const AccessControlListMember member = throughBytes(c.make(device.member, accepted));
        LogCapture capture;
        // Starts as true so that an exception, which would skip the assignment, also fails the
        // expectation that the member is invalid.
        bool valid = true;
        EXPECT_NO_THROW(valid = member.isValid());
        EXPECT_FALSE(valid);
        EXPECT_TRUE(capture.contains(c.severity, c.message)) << capture.messages().join("\n").toStdString();
        // Together with the line found above, a sum of 1 means no other line of these three
        // severities was logged. Lower severities are not counted.
        EXPECT_EQ(capture.count(Severity::Warning) + capture.count(Severity::Error) + capture.count(Severity::Bug),
                  1)
            << capture.messages().join("\n").toStdString();
    }
}

// The log line must also carry the offending size as a variable, stored under the text of the
// checked expression. Renaming such an expression in the validation breaks these lookups.
TEST_F(MemberValidity, WrongSizeNamedValues)
{
    // 15 and 17 lie directly on either side of the valid 16 bytes; 0 and 32 cover an empty and a
    // doubled value.
    for (int size : {0, 15, 17, 32}) {
        SCOPED_TRACE(size);
        LogCapture capture;
        EXPECT_FALSE(AccessControlListMember(inviteWeak().member).aclUuid(QByteArray(size, 'u')).isValid());
        // Counts events of any severity, and making the invitation falls within the capture too,
        // so neither step may log anything else. It must be an assertion because first() needs a
        // non-empty list.
        ASSERT_EQ(capture.events().size(), 1);
        EXPECT_EQ(capture.events().first().variables.value("aclUuid().size()").toInt(), size);
    }
    LogCapture capture;
    EXPECT_FALSE(inviteWeak(QString(201, 'a')).member.isValid());
    ASSERT_EQ(capture.events().size(), 1);
    EXPECT_EQ(capture.events().first().variables.value("weakInvite.addressee().size()").toInt(), 201);
}

TEST_F(MemberValidity, AddresseeOfTwoHundredCharactersPasses)
{
    // The limit counts characters, not encoded bytes: 200 times U+00E9 would be 400 bytes in UTF-8
    // and must still pass.
    const Invitation longest = inviteWeak(QString(200, QChar(0x00e9)));
    EXPECT_TRUE(longest.member.isValid());
    // Stored and written like any other, only not valid.
    const Invitation tooLong = inviteWeak(QString(201, 'a'));
    const AccessControlListMember read = throughBytes(tooLong.member);
    EXPECT_EQ(read, tooLong.member);
    EXPECT_EQ(WeakInvitation(read.target()).addressee().size(), 201);
    EXPECT_FALSE(read.isValid());
}

// With a device invitation, the device that signs the answer has to be the one named in the
// target. With a weak invitation the answering device is free.
TEST_F(MemberValidity, AcceptedDeviceMustBeTheInvitedOne)
{
    const Invitation device = inviteDevice();
    // Making the answer with the wrong device succeeds; the mismatch comes to light only in
    // isValid().
    const AccessControlListMember byOther =
        replyInvitation(device.member, device.invitationKey, InvitationResponse::Accepted, otherDevice);
    LogCapture capture;
    EXPECT_FALSE(byOther.isValid());
    EXPECT_TRUE(capture.contains(Severity::Warning, "Accepted device is not same as invited device."));
    // The target names the device, whoever signed.
    EXPECT_EQ(byOther.deviceKey(), invitedDevice.publicKey());

    // A weak invitation takes any device, which becomes the member's device.
    const Invitation weak = inviteWeak();
    const AccessControlListMember accepted =
        replyInvitation(weak.member, weak.invitationKey, InvitationResponse::Accepted, otherDevice);
    // otherDevice is not among the readers of the weak invitation's encrypted field, so the reader
    // rule for device targets must not apply here.
    EXPECT_TRUE(accepted.isValid());
    EXPECT_EQ(accepted.deviceKey(), otherDevice.publicKey());
}

// A rejection is signed with the invitation key alone. The device signature and the encrypted
// invitation key stay empty, and a filled in device signature makes the member invalid.
TEST_F(MemberValidity, RejectedMembersCarryNoDeviceSignature)
{
    const Invitation device = inviteDevice();
    const AccessControlListMember rejected =
        replyInvitation(device.member, device.invitationKey, InvitationResponse::Rejected, invitedDevice);
    EXPECT_TRUE(rejected.isInvitationRejected());
    EXPECT_TRUE(rejected.responseDeviceSignature().isEmpty());
    EXPECT_TRUE(rejected.encryptedInvitationKey().isEmpty());
    EXPECT_FALSE(rejected.responseInvitationSignature().isEmpty());
    // The signature holds its public key as encoded bytes, hence the encode() on the other side.
    EXPECT_EQ(rejected.responseInvitationSignature().publicKey(), device.invitationKey.publicKey().encode());
    EXPECT_TRUE(rejected.isValid());
    EXPECT_TRUE(throughBytes(rejected).isValid());

    // A device signature over the rejected member's layer 2 value.
    AccessControlListMember withDeviceSignature = rejected;
    // The invitation signature is emptied on a copy before signing, because layer 2 is made before
    // layer 3 exists. The device signature is thus made over the proper value, and its mere
    // presence is what gets refused.
    withDeviceSignature.responseDeviceSignature(Signature::sign(
        AccessControlListMember(rejected).responseInvitationSignature(Signature()), invitedDevice));
    LogCapture capture;
    EXPECT_FALSE(withDeviceSignature.isValid());
    EXPECT_TRUE(capture.contains(Severity::Warning, "Response device signature is filled in while Rejected."));
}

// The end signature's key decides how a member went: the invitation key means that the member
// left, another key that it was kicked. Either is valid for pending, accepted and rejected
// members.
TEST_F(MemberValidity, LeavingAndKicking)
{
    const Invitation device = inviteDevice();
    const AccessControlListMember accepted =
        replyInvitation(device.member, device.invitationKey, InvitationResponse::Accepted, invitedDevice);
    const Invitation weak = inviteWeak();
    const AccessControlListMember rejected =
        replyInvitation(weak.member, weak.invitationKey, InvitationResponse::Rejected, otherDevice);

    struct EndCase {
        const char* name;
        AccessControlListMember member;
        // A reference to a fixture key or to the key inside one of the invitations above, which
        // therefore have to outlive the table.
        const PrivateKey& signer;
        bool kicked;
    };
    const std::vector<EndCase> cases = {
        {"pending, left", device.member, device.invitationKey, false},
        {"pending, kicked", device.member, inviterInvitationKey, true},
        {"accepted, left", accepted, device.invitationKey, false},
        {"accepted, kicked", accepted, inviterInvitationKey, true},
        {"rejected, left", rejected, weak.invitationKey, false},
        {"rejected, kicked by a device key", rejected, otherDevice, true},
    };
    for (const EndCase& c : cases) {
        SCOPED_TRACE(c.name);
        const AccessControlListMember ended = throughBytes(terminate(c.member, c.signer));
        EXPECT_TRUE(ended.isTerminated());
        EXPECT_EQ(ended.isKicked(), c.kicked);
        EXPECT_TRUE(ended.isValid());
        // Ending a member adds a signature but keeps its answer, so a rejected member still reads
        // as rejected.
        EXPECT_EQ(ended.response(), c.member.response());

        // A terminated member is never changed again.
        LogCapture capture;
        // The end signature was made over the old role, so the change is noticed even for the
        // pending rows.
        EXPECT_FALSE(AccessControlListMember(ended).role(AccessControlListRole::Administrator).isValid());
    }
    // The end signature over a pending member is verified, silently.
    LogCapture capture;
    AccessControlListMember pendingEnded = terminate(device.member, device.invitationKey);
    pendingEnded.endSignature(tampered(pendingEnded.endSignature()));
    EXPECT_FALSE(pendingEnded.isValid());
    // Differs from an accepted member, where a wrong end signature logs "End signature is
    // invalid." as a warning.
    EXPECT_EQ(capture.count(Severity::Warning), 0);
}

// Extensions are signed by whoever signs the whole member, but are left out when the earlier
// layers are rebuilt for checking. Hence the moment at which an extension is added decides whether
// the member stays valid.
TEST_F(MemberValidity, ExtensionsAtTheAnswerBreakItAndLaterOnesDoNot)
{
    const Invitation device = inviteDevice();
    // Answered while carrying an extension: layers 2 and 3 sign it, and the
    // rebuilt values leave it out.
    AccessControlListMember withExtension = device.member;
    // Added after the inviter signed. That does no harm to layer 1: the answered member below is
    // refused for its device signature, not for the inviter's.
    withExtension.extensions(Set<QByteArray>{"extension"});
    ASSERT_TRUE(withExtension.isValid());
    const AccessControlListMember answered =
        replyInvitation(withExtension, device.invitationKey, InvitationResponse::Accepted, invitedDevice);
    LogCapture capture;
    EXPECT_FALSE(answered.isValid());
    EXPECT_TRUE(capture.contains(Severity::Warning, "response device signature is invalid."));

    // A rejection has no layer 2, so the same extension first shows up as a mismatch in layer 3.
    AccessControlListMember rejectedWith = replyInvitation(withExtension, device.invitationKey,
                                                           InvitationResponse::Rejected, invitedDevice);
    capture.clear();
    EXPECT_FALSE(rejectedWith.isValid());
    EXPECT_TRUE(capture.contains(Severity::Warning, "Invitation signature is invalid."));

    // Added after the answer: layers 1 to 3 stay valid, and an end signature
    // made afterwards covers the extension.
    AccessControlListMember later =
        replyInvitation(device.member, device.invitationKey, InvitationResponse::Accepted, invitedDevice);
    later.extensions(Set<QByteArray>{"extension"});
    EXPECT_TRUE(later.isValid());
    const AccessControlListMember ended = terminate(later, device.invitationKey);
    EXPECT_TRUE(ended.isValid());
    capture.clear();
    // Replacing the extension leaves layers 1 to 3 intact, and only the end signature, made with
    // "extension" in place, no longer matches.
    EXPECT_FALSE(AccessControlListMember(ended).extensions(Set<QByteArray>{"other"}).isValid());
    EXPECT_TRUE(capture.contains(Severity::Warning, "End signature is invalid."));
}

TEST_F(MemberValidity, TerminatedWhileInvitedAndAnsweredAnywayIsInvalid)
{
    const Invitation device = inviteDevice();
    const AccessControlListMember ended = terminate(device.member, inviterInvitationKey);
    ASSERT_TRUE(ended.isValid());

    // The answer refuses a terminated member.
    for (InvitationResponse response : {InvitationResponse::Accepted, InvitationResponse::Rejected}) {
        EXPECT_EQ(thrownMessage([&] { replyInvitation(ended, device.invitationKey, response, invitedDevice); }),
                  "Member is not invited");
    }

    // Answered by hand all the same: the response signatures cover the end
    // signature, which the rebuilt layers leave out.
    AccessControlListMember accepted = AccessControlListMember(ended).response(InvitationResponse::Accepted);
    // The order matters: the encrypted key must be in place before the device signs, and the
    // device signature before the invitation key signs, since each signature covers what is
    // already there.
    accepted.encryptedInvitationKey(invitedDevice.encrypt(device.invitationKey.key()).toQByteArray());
    accepted.responseDeviceSignature(Signature::sign(accepted, invitedDevice));
    accepted.responseInvitationSignature(Signature::sign(accepted, device.invitationKey));
    LogCapture capture;
    EXPECT_FALSE(accepted.isValid());
    EXPECT_TRUE(capture.contains(Severity::Warning, "response device signature is invalid."));

    AccessControlListMember rejected = AccessControlListMember(ended).response(InvitationResponse::Rejected);
    // Without a device signature in a rejection, the invitation signature is the first to be found
    // wrong.
    rejected.responseInvitationSignature(Signature::sign(rejected, device.invitationKey));
    capture.clear();
    EXPECT_FALSE(rejected.isValid());
    EXPECT_TRUE(capture.contains(Severity::Warning, "Invitation signature is invalid."));
}

// The uuid is a 16 byte hash of the invitation public key followed by the encoded device key, so
// both must be known. If either is missing, the result is empty and an Error line names the
// missing one.
TEST_F(MemberValidity, AclUuidFromInvitationAndDeviceKeys)
{
    const Hash expected(QByteArray(), 16, false);
    const Invitation device = inviteDevice();
    const QByteArray uuid = device.member.generateAclUuid();
    EXPECT_EQ(uuid.size(), 16);
    EXPECT_EQ(uuid, expected.hash(device.member.invitationPublicKey().byteArray() + invitedDevice.publicKey().encode()));
    // Independent of aclUuid and of the answer.
    EXPECT_EQ(AccessControlListMember(device.member).aclUuid(QByteArray(16, 'x')).generateAclUuid(), uuid);
    // For a device invitation the target already supplies the device key, so accepting changes
    // nothing in the hash input.
    EXPECT_EQ(replyInvitation(device.member, device.invitationKey, InvitationResponse::Accepted, invitedDevice)
                  .generateAclUuid(),
              uuid);

    // A pending weak invitation has no device yet.
    const Invitation weak = inviteWeak();
    LogCapture capture;
    EXPECT_TRUE(weak.member.generateAclUuid().isEmpty());
    EXPECT_TRUE(capture.contains(Severity::Error, "Invalid creator devicekey for generating a acl uuid."));
    const AccessControlListMember accepted =
        replyInvitation(weak.member, weak.invitationKey, InvitationResponse::Accepted, otherDevice);
    // The accepting device supplies the key that the pending weak invitation lacked, and with it a
    // uuid can be made.
    EXPECT_EQ(accepted.generateAclUuid(),
              expected.hash(weak.member.invitationPublicKey().byteArray() + otherDevice.publicKey().encode()));

    capture.clear();
    EXPECT_TRUE(AccessControlListMember(device.member).invitationPublicKey(PublicKeyObject()).generateAclUuid().isEmpty());
    EXPECT_TRUE(capture.contains(Severity::Error, "Invalid creator invitationPublicKey for generating a acl uuid."));
}

// Keys of a wrong length can arrive in bytes from a peer, so isValid() and deviceKey() must report
// them in the log instead of throwing. invitedBy() does throw.
TEST_F(MemberValidity, WrongSizeKeysAreInvalidInsteadOfThrowing)
{
    const Invitation device = inviteDevice();
    const AccessControlListMember accepted =
        replyInvitation(device.member, device.invitationKey, InvitationResponse::Accepted, invitedDevice);
    // A usable key has 32 bytes; 31 and 33 are its direct neighbours, 0 is empty and 64 is double
    // the length.
    for (int size : {0, 31, 33, 64}) {
        SCOPED_TRACE(size);
        const QByteArray wrong(size, 'k');
        LogCapture capture;

        const AccessControlListMember badInvitationKey =
            throughBytes(AccessControlListMember(accepted).invitationPublicKey(PublicKeyObject(wrong)));
        EXPECT_FALSE(badInvitationKey.isValid());
        EXPECT_TRUE(capture.contains(Severity::Warning, "Invitation public key is invalid."));
        // Reads the last event, so the size must be attached to the final line that isValid()
        // logged.
        EXPECT_EQ(capture.events().last().variables.value("invitationKeyBytes.size()").toInt(), size);

        const AccessControlListMember badDevice =
            throughBytes(AccessControlListMember(accepted).target(DeviceInvitation(PublicKeyObject(wrong))));
        capture.clear();
        bool valid = true;
        EXPECT_NO_THROW(valid = badDevice.isValid());
        EXPECT_FALSE(valid);
        EXPECT_TRUE(capture.contains(Severity::Error, "Invited public key is not valid."));

        capture.clear();
        // Starts as a real key, so that the null check below proves that deviceKey() returned a
        // null key.
        PublicKey key = invitedDevice.publicKey();
        EXPECT_NO_THROW(key = badDevice.deviceKey());
        EXPECT_TRUE(key.isNull());
        EXPECT_TRUE(capture.contains(Severity::Error, "Invalid size byte array for public key"));
        // Follows from the null device key: with no device to hash, no uuid is made.
        EXPECT_TRUE(badDevice.generateAclUuid().isEmpty());
    }
    // The inviter is read with the throwing conversion, as callers expect.
    EXPECT_EQ(thrownMessage([&] { AccessControlListMember(accepted).inviterSignature(Signature()).invitedBy(); }),
              "Invalid size byte array for public key");
}

} // namespace AccessControlListMemberValidityTestLocal
