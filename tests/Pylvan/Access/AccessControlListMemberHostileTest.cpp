// Members as a peer may send them: wrong key sizes, missing signature layers
// and signatures in the wrong place. None of them may throw out of the
// checks a list runs on every member, and none is valid.
#include "AccessControlMemberFixture.h"

#include "Wemba/Logging/RuntimeException.h"

#include <functional>

namespace AccessControlListMemberHostileTestLocal {

using MemberFixture::Invitation;
using MemberFixture::MemberTest;
using MemberFixture::readMember;
using TestSupport::LogCapture;

namespace {

// One way to spoil a member. `make` receives three genuine members and returns the altered one, so
// a table row can also combine parts of several.
struct HostileCase {
    const char* name;
    // Being a function, the alteration runs inside the test loop under the trace of its case name,
    // and not while the table is filled.
    std::function<AccessControlListMember(const AccessControlListMember& pending,
                                          const AccessControlListMember& accepted,
                                          const AccessControlListMember& rejected)>
        make;
};

// Runs every query a list or a caller runs on a member from a peer.
void queryAll(const AccessControlListMember& member)
{
    (void)member.isValid();
    (void)member.deviceKey();
    (void)member.generateAclUuid();
    (void)member.isKicked();
    (void)member.isTerminated();
    (void)member.isInvited();
    (void)member.isInvitationAccepted();
    (void)member.isInvitationRejected();
    (void)member.target().type();
}

// The signature is taken by value, so the caller's own keeps its extensions.
Signature withoutExtensions(Signature signature)
{
    return signature.extensions(Set<QByteArray>());
}

// Reduces a member to what the signature layers cover, so that two members can be compared on that
// alone. The three layers lose their extensions and otherwise stay, while the end signature is
// dropped as a whole.
AccessControlListMember unsignedPartsCleared(AccessControlListMember member)
{
    return member.inviterSignature(withoutExtensions(member.inviterSignature()))
        .responseDeviceSignature(withoutExtensions(member.responseDeviceSignature()))
        .responseInvitationSignature(withoutExtensions(member.responseInvitationSignature()))
        .endSignature(Signature());
}

// Exchanges the key and leaves the rest of the signature as it is, which gives a signature that
// looks complete but names a key it was not made with.
Signature withKey(Signature signature, const QByteArray& key)
{
    return signature.publicKey(key);
}

} // namespace

class HostileMembers : public MemberTest {};

// Each case alters a genuine member, sends it through the encoder and decoder as if it came from a
// peer, and then expects three things: the queries do not throw, the member is not valid, and an
// attempt to answer it is refused with a known message.
TEST_F(HostileMembers, NoneThrowsPastTheValidityCheck)
{
    const Invitation device = inviteDevice();
    // Both answers are made from the same pending invitation, so the three members share their
    // early fields and parts can be moved between them.
    const AccessControlListMember accepted =
        replyInvitation(device.member, device.invitationKey, InvitationResponse::Accepted, invitedDevice);
    const AccessControlListMember rejected =
        replyInvitation(device.member, device.invitationKey, InvitationResponse::Rejected, invitedDevice);
    // The starting members must be valid, otherwise the later failures would not show that the
    // alteration caused them.
    ASSERT_TRUE(accepted.isValid());
    ASSERT_TRUE(rejected.isValid());

    using M = AccessControlListMember;
    std::vector<HostileCase> cases;
    // The sizes surround the 32 bytes of a real key: nothing, one byte, one too few, one too many,
    // double, and far too long. The fill byte varies with the size, for example 31 % 7 = 3 gives
    // 0x43.
    for (int size : {0, 1, 31, 33, 64, 1000}) {
        const QByteArray key(size, char(0x40 + size % 7));
        // The key is captured by value because the lambda runs long after this round of the loop
        // has ended. `M(a)` makes a copy to alter, since the setters change their object and `a`
        // is const.
        cases.push_back({"invitation key of a wrong size", [key](const M&, const M& a, const M&) {
                             return M(a).invitationPublicKey(PublicKeyObject(key));
                         }});
        cases.push_back({"pending, invitation key of a wrong size", [key](const M& p, const M&, const M&) {
                             return M(p).invitationPublicKey(PublicKeyObject(key));
                         }});
        cases.push_back({"device target of a wrong size", [key](const M&, const M& a, const M&) {
                             return M(a).target(DeviceInvitation(PublicKeyObject(key)));
                         }});
        cases.push_back({"pending, device target of a wrong size", [key](const M& p, const M&, const M&) {
                             return M(p).target(DeviceInvitation(PublicKeyObject(key)));
                         }});
        cases.push_back({"device signature key of a wrong size", [key](const M&, const M& a, const M&) {
                             return M(a).responseDeviceSignature(withKey(a.responseDeviceSignature(), key));
                         }});
        cases.push_back({"inviter signature key of a wrong size", [key](const M&, const M&, const M& r) {
                             return M(r).inviterSignature(withKey(r.inviterSignature(), key));
                         }});
        cases.push_back({"invitation signature key of a wrong size", [key](const M&, const M&, const M& r) {
                             return M(r).responseInvitationSignature(withKey(r.responseInvitationSignature(), key));
                         }});
        // A real end signature is made first, with an unrelated key, and then the key is
        // exchanged. The record is thus terminated in form, with a signer of a wrong size.
        cases.push_back({"end signature key of a wrong size", [key](const M& p, const M&, const M&) {
                             return M(p).endSignature(withKey(Signature::sign(p, PrivateKey::random()), key));
                         }});
        // A weak target names no device, so the key in the response signature is the one left to
        // identify it. The wrong size then reaches the member by another way than in the device
        // target cases.
        cases.push_back({"weak target, accepted by a device key of a wrong size",
                         [key](const M&, const M& a, const M&) {
                             return M(a)
                                 .target(WeakInvitation("someone"))
                                 .responseDeviceSignature(withKey(a.responseDeviceSignature(), key));
                         }});
        // The set of readers is taken out, extended and put back, so the genuine readers stay and
        // one with a malformed key joins them.
        cases.push_back({"reader of a wrong size", [key](const M&, const M& a, const M&) {
                             EncryptedByteArray encrypted = a.encryptedInvitation();
                             Set<AddressedEncryptedByteArray> readers = encrypted.encryptedDatas();
                             readers.insert(AddressedEncryptedByteArray(key, QByteArray(48, 'b')));
                             encrypted.encryptedDatas(readers);
                             return M(a).encryptedInvitation(encrypted);
                         }});
        cases.push_back({"creator key of a wrong size", [key](const M&, const M& a, const M&) {
                             EncryptedByteArray encrypted = a.encryptedInvitation();
                             encrypted.creatorPublicKey(PublicKeyObject(key));
                             return M(a).encryptedInvitation(encrypted);
                         }});
    }
    // These cases keep the key sizes right and break the structure instead. Layer 1 is the
    // inviter's signature, layer 2 that of the answering device and layer 3 that of the invitation
    // key. They do not depend on a size, so they stand outside the loop.
    const std::vector<HostileCase> layers = {
        {"accepted without layer 3",
         [](const M&, const M& a, const M&) { return M(a).responseInvitationSignature(Signature()); }},
        {"accepted without layers 2 and 3",
         [](const M&, const M& a, const M&) {
             return M(a).responseDeviceSignature(Signature()).responseInvitationSignature(Signature());
         }},
        {"accepted without layer 1", [](const M&, const M& a, const M&) { return M(a).inviterSignature(Signature()); }},
        {"accepted without the sealed key",
         [](const M&, const M& a, const M&) { return M(a).encryptedInvitationKey(QByteArray()); }},
        {"rejected without layer 3",
         [](const M&, const M&, const M& r) { return M(r).responseInvitationSignature(Signature()); }},
        {"layers 2 and 3 swapped",
         [](const M&, const M& a, const M&) {
             return M(a)
                 .responseDeviceSignature(a.responseInvitationSignature())
                 .responseInvitationSignature(a.responseDeviceSignature());
         }},
        {"layer 1 as layer 3",
         [](const M&, const M& a, const M&) { return M(a).responseInvitationSignature(a.inviterSignature()); }},
        {"layer 3 as the end signature",
         [](const M&, const M& a, const M&) { return M(a).endSignature(a.responseInvitationSignature()); }},
        {"pending with layer 1 as the end signature",
         [](const M& p, const M&, const M&) { return M(p).endSignature(p.inviterSignature()); }},
        {"rejected with the accepted layer 3",
         [](const M&, const M& a, const M& r) { return M(r).responseInvitationSignature(a.responseInvitationSignature()); }},
        {"accepted answer moved to another member",
         [this](const M&, const M& a, const M&) {
             // The second invitation is genuine and so is the answer, but the answer was signed
             // for another record. The lambda captures `this` because it calls the fixture's
             // `inviteDevice`.
             const Invitation other = inviteDevice();
             return M(other.member)
                 .response(InvitationResponse::Accepted)
                 .encryptedInvitationKey(a.encryptedInvitationKey())
                 .responseDeviceSignature(a.responseDeviceSignature())
                 .responseInvitationSignature(a.responseInvitationSignature());
         }},
        {"signature bytes cut short",
         [](const M&, const M& a, const M&) {
             // Key and time stay as they were and the signature itself is cut to 10 bytes, so the
             // check meets a wrong length behind a well-formed key.
             return M(a).responseDeviceSignature(
                 a.responseDeviceSignature().signature(a.responseDeviceSignature().signature().left(10)));
         }},
        {"response number outside the table",
         [](const M& p, const M&, const M&) { return M(p).response(InvitationResponse(1000)); }},
        {"role number outside the table",
         [](const M&, const M& a, const M&) { return M(a).role(AccessControlListRole(77)); }},
    };
    // Six sizes with 11 cases each and the 14 structural ones give 80 members to try.
    cases.insert(cases.end(), layers.begin(), layers.end());

    for (const HostileCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The member is written with its type identifier and read back, so the queries run on what
        // the decoder makes of it and not on the object built above.
        const QByteArray bytes = ModelToBix::convert(c.make(device.member, accepted, rejected), true);
        const AccessControlListMember member = readMember(bytes);
        ASSERT_EQ(member.constData()->typeId(), AccessControlListMember::Type);
        LogCapture capture;
        EXPECT_NO_THROW(queryAll(member));
        EXPECT_FALSE(member.isValid());
        // The answer refuses what is not valid, before it touches a key.
        try {
            // Returning normally is a failure, which the next line records. Two messages are
            // accepted because a case may be stopped as invalid or as already answered; an
            // exception of another type is not caught here and fails the test.
            replyInvitation(member, device.invitationKey, InvitationResponse::Accepted, invitedDevice);
            ADD_FAILURE() << "answered a hostile member";
        } catch (const RuntimeException& e) {
            EXPECT_TRUE(e.message() == "Invalid ACL member" || e.message() == "Member is not invited")
                << e.message().toStdString();
        }
    }
}

// Damages the encoded form instead of chosen fields, first by cutting it at many lengths, then by
// changing one byte at a time. The queries must survive whatever the decoder returns, an empty
// member included.
TEST_F(HostileMembers, CutAndFlippedBytesNeverThrow)
{
    const Invitation device = inviteDevice();
    const AccessControlListMember accepted = device.member.accept(invitedDevice);
    // Accepting and then ending the membership fills all signature layers and the end signature,
    // so the damage below reaches each of them.
    const AccessControlListMember ended = terminate(accepted, inviterInvitationKey);
    const QByteArray bytes = ModelToBix::convert(ended, true);
    ASSERT_TRUE(readMember(bytes).isValid());

    LogCapture capture;
    int decoded = 0;
    // The first 16 bytes are the type identifier and are left whole in both loops. The lengths
    // tried are 16, 19, 22 and so on, always short of the full record.
    for (int cut = 16; cut < bytes.size(); cut += 3) {
        const AccessControlListMember member = readMember(bytes.left(cut));
        decoded += member.isEmpty() ? 0 : 1;
        EXPECT_NO_THROW(queryAll(member)) << cut;
    }
    for (int at = 16; at < bytes.size(); ++at) {
        // Starting from the intact bytes each time keeps it to one changed byte. XOR with a value
        // other than zero is certain to change it: 0x00 becomes 0x5a and 0x5a becomes 0x00.
        QByteArray flipped = bytes;
        flipped[at] = char(flipped.at(at) ^ 0x5a);
        const AccessControlListMember member = readMember(flipped);
        EXPECT_NO_THROW(queryAll(member)) << at;
        // Every signed byte of an answered member is covered: a valid
        // member read from changed bytes differs from the original at most
        // in what no later layer covers (the end signature, which a peer can
        // always leave out, and a signature's own extensions). A pending
        // member's inviter signature is not checked, so a change that leaves
        // a pending member may leave a valid one.
        const bool pending = member.isInvited() && member.responseDeviceSignature().isEmpty() &&
                             member.responseInvitationSignature().isEmpty() && !member.isTerminated();
        if (!pending && member.isValid()) {
            // Both sides are reduced in the same way, so a change within the end signature passes,
            // while a changed role in a member that still counts as valid would be reported with
            // its position.
            EXPECT_EQ(unsignedPartsCleared(member), unsignedPartsCleared(ended)) << at;
        }
    }
    // Guards against an empty proof: if no cut form decoded to anything, the first loop would have
    // queried nothing but empty members.
    EXPECT_GT(decoded, 0);
}

} // namespace AccessControlListMemberHostileTestLocal
