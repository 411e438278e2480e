/*
 * Checks the records exchanged when an invitation is answered or pushed, and how the invitee reads
 * the response. The fixture plays the real sequence on a live list: the owner invites a device,
 * the device decrypts its invitation key and accepts, and the list merges the result. The tests
 * then assemble responses by hand from join kits and stripped lists. Reading one takes the
 * device's public key and the invitation's private key and ends in a kit, in the member's own
 * ended record, or in an exception.
 */
#include "Pylvan/Access/InvitationReply.h"
#include "Pylvan/Access/InvitationReplyResponse.h"
#include "Pylvan/Access/PushInvitationRequest.h"

#include "Pylvan/Access/AccessControl.h"
#include "Pylvan/RecordBytes.h"
#include "Pylvan/Sync/SynchronizationService.h"
#include "Support/Thrown.h"
#include "Wemba/Cryptography/Cryptography.h"
#include "Wemba/Networking/RPC/Payload.h"

#include <gtest/gtest.h>

#include <type_traits>

namespace InvitationReplyTestLocal {

namespace {

using TestSupport::thrownMessage;

// A project list with an invited and accepted device, and that device's
// invitation key.
class InvitationReplyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Cryptography::init();
        const AccessControlListMember invited =
            acl.deviceInvitation("owner", "project", AccessControlListRole::Participant, device.publicKey(), owner);
        // Only the invited device can decrypt this key. It is kept because sealed kits are
        // addressed to the invitation key and not to the device key; the optional is needed since
        // the key exists only after the invitation does.
        invitationKey.emplace(ByteArray(invited.decryptInvitation(device).privateKey()));
        member = invited.accept(device);
        // A fatal failure in SetUp keeps the test body from running, so no test works on a list
        // that lacks the member.
        ASSERT_TRUE(acl.merge(member));
    }

    // Kits made here differ only in their access control bytes, which makes them easy to tell
    // apart. Those bytes need not be a real list: reading a response hands them on without parsing
    // them.
    JoinKit kitNamed(const QByteArray& accessControl) const
    {
        return JoinKit(ProjectVersionObject(), accessControl, ProjectVersionInfo(), QByteArray(32, 'c'),
                       QByteArray(32, 'm'), {JoinKit::dataVersionExtension(1)});
    }

    const PrivateKey owner = PrivateKey::random();
    const PrivateKey device = PrivateKey::random();
    AccessControl acl{owner};
    AccessControlListMember member;
    std::optional<PrivateKey> invitationKey;
};

TEST_F(InvitationReplyTest, RecordsTravelAsBixWithoutTypeIdentifier)
{
    using Reply = SynchronizationService::PushInvitationReply;
    using Push = SynchronizationService::PushInvitation;
    // Identifiers are compared with literals because both ends of a connection have to agree on
    // them; a renamed or altered call would otherwise go unnoticed.
    EXPECT_EQ(Reply::identifierBytes().toHex(), "06c49cac45da4820c0f6c5cfa258fa04");
    EXPECT_EQ(Push::identifierBytes().toHex(), "f4600074cd1fd3785ea3ae7111c733a1");
    // Request and response types are checked while compiling, so a mismatch stops the build
    // instead of failing a test.
    static_assert(std::is_same<Reply::RequestType, InvitationReply>::value);
    static_assert(std::is_same<Reply::ResponseType, InvitationReplyResponse>::value);
    static_assert(std::is_same<Push::RequestType, PushInvitationRequest>::value);
    static_assert(std::is_same<Push::ResponseType, PylvanNone>::value);
    EXPECT_EQ(InvitationReply::TypeIdentifier.toHex(), "67686cba9c132072ddebdc4b521b45c1");
    EXPECT_EQ(InvitationReplyResponse::TypeIdentifier.toHex(), "817bd41e675d547413a1c81a2800c74b");
    EXPECT_EQ(PushInvitationRequest::TypeIdentifier.toHex(), "92aafaa9d87953008a585ae49a04ded4");

    const InvitationReply reply(QByteArray(32, 'h'), member, {});
    const QByteArray wire = RPC::Payload<InvitationReply>::encode(reply);
    EXPECT_EQ(wire, ModelToBix::convert(reply, false));
    EXPECT_FALSE(wire.contains(InvitationReply::TypeIdentifier));
    EXPECT_EQ(RPC::Payload<InvitationReply>::decode(wire), reply);

    const InvitationReplyResponse response(kitNamed("acl"), QByteArray(32, 'g'), {"StrippedACL:x"});
    const QByteArray answer = RPC::Payload<InvitationReplyResponse>::encode(response);
    EXPECT_FALSE(answer.startsWith(InvitationReplyResponse::TypeIdentifier));
    EXPECT_EQ(RPC::Payload<InvitationReplyResponse>::decode(answer), response);

    const PushInvitationRequest push(member, "anything");
    EXPECT_EQ(RPC::Payload<PushInvitationRequest>::decode(RPC::Payload<PushInvitationRequest>::encode(push)), push);
    // A request with no fields set has to survive the trip as well and come back equal to a
    // default one.
    EXPECT_EQ(RPC::Payload<PushInvitationRequest>::decode(RPC::Payload<PushInvitationRequest>::encode({})),
              PushInvitationRequest());
}

TEST_F(InvitationReplyTest, TheInviteeReadsAPlainKitBeforeASealedOne)
{
    const JoinKit plain = kitNamed("plain");
    const JoinKit sealed = kitNamed("sealed");
    // Sealed for the invitation's public key, so finding and opening it needs the matching private
    // key.
    const QByteArray entry = sealed.asEncryptedExtension(invitationKey->publicKey());

    // Both: the plain kit, the entry never opened (another key would fail).
    InvitationReplyResponse both(plain, {}, {entry});
    EXPECT_EQ(both.read(device.publicKey(), *invitationKey).kit, plain);
    // A random key could neither find nor open the entry, as the last check of this test shows.
    // That it succeeds here proves that the plain kit is taken first.
    EXPECT_EQ(both.read(device.publicKey(), PrivateKey::random()).kit, plain);

    const InvitationReplyResponse sealedOnly(JoinKit(), QByteArray(32, 'h'), {entry});
    const InvitationReplyResponse::Outcome outcome = sealedOnly.read(device.publicKey(), *invitationKey);
    EXPECT_EQ(outcome.kit, sealed);
    EXPECT_FALSE(outcome.kickedMember.has_value());
    EXPECT_EQ(thrownMessage([&] { sealedOnly.read(device.publicKey(), PrivateKey::random()); }),
              "Could not find encrypted JoinKit in extensions.");
}

TEST_F(InvitationReplyTest, AnswersWithoutAUsableKitAreRefused)
{
    // The device is still a member in this list, so the stripped form ends nothing and reading
    // goes on to look for a kit.
    const auto stripped = acl.toStrippedAcl(device.publicKey());
    const QByteArray stillSyncing = InvitationReplyResponse::strippedAclPrefix + stripped->serialize();
    // The refusal depends on what the response holds. With nothing at all it counts as empty; with
    // some field but no entries the plain kit is judged invalid; with entries, a sealed kit is
    // searched for and missed. The last row is addressed correctly, but after the recipient only
    // 10 bytes follow where a 32-byte ephemeral key must start.
    const struct {
        InvitationReplyResponse response;
        QString refusal;
    } cases[] = {
        {InvitationReplyResponse(), "Empty InvitationReplyResponse from remote."},
        {InvitationReplyResponse(JoinKit(), QByteArray(32, 'h'), {}), "JoinKit is invalid"},
        {InvitationReplyResponse(JoinKit(), {}, {stillSyncing}), "Could not find encrypted JoinKit in extensions."},
        {InvitationReplyResponse(JoinKit().metadataKey("m"), {}, {}), "JoinKit is invalid"},
        {InvitationReplyResponse(JoinKit(), {}, {"StrippedACL:garbage"}), "Failed to deserialize acl."},
        {InvitationReplyResponse(JoinKit(), {},
                                 {"joinKit:" + invitationKey->publicKey().encode() + QByteArray(10, 'x')}),
         "Invalid size byte array for public key"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(thrownMessage([&] { c.response.read(device.publicKey(), *invitationKey); }), c.refusal);
}

TEST_F(InvitationReplyTest, AStrippedListThatEndsTheMemberHandsItsRecordBack)
{
    ASSERT_TRUE(acl.kick(member, owner));
    // Looked up again after the kick, because the record to be handed back is the one that carries
    // the end signature.
    const AccessControlListMember kicked = acl.memberByInvitationPublicKey(invitationKey->publicKey());
    ASSERT_FALSE(kicked.endSignature().isEmpty());
    const auto stripped = acl.toStrippedAcl(kicked);
    // The response also carries a usable plain kit. The ended membership takes precedence, so the
    // outcome holds the kicked record and an empty kit.
    const InvitationReplyResponse response(kitNamed("kit"), {},
                                           {InvitationReplyResponse::strippedAclPrefix + stripped->serialize()});
    const InvitationReplyResponse::Outcome outcome = response.read(device.publicKey(), *invitationKey);
    ASSERT_TRUE(outcome.kickedMember.has_value());
    EXPECT_EQ(*outcome.kickedMember, kicked);
    EXPECT_EQ(outcome.kit, JoinKit());
}

} // namespace

} // namespace InvitationReplyTestLocal
