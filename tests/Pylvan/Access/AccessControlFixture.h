#pragma once

// Access-control lists of a few devices, built as the inviting and answering
// devices build them, for the tests of lists, permissions and stripping.

#include "Pylvan/Access/AccessControl.h"
#include "Pylvan/Access/AccessControlListInvitation.h"

#include "Wemba/Cryptography/Cryptography.h"
#include "Wemba/Serialization/ModelToBix.h"

#include <gtest/gtest.h>

#include <optional>

namespace AclFixture {

// A member and its invitation private key.
struct Invited {
    AccessControlListMember member;
    PrivateKey invitationKey;
};

class AclTest : public ::testing::Test {
protected:
    void SetUp() override { Cryptography::init(); }

    // An invitation of the device signed by the inviter's invitation key, or
    // by its own invitation key when there is no inviter.
    static Invited invite(const std::optional<PrivateKey>& inviterKey, const PrivateKey& device,
                          AccessControlListRole role, const QByteArray& aclUuid)
    {
        const PrivateKey invitationKey = PrivateKey::random();
        const AccessControlListInvitation invitation("project", "user", PublicKeyObject(),
                                                     invitationKey.key().toQByteArray(), {});
        EncryptedByteArray encrypted;
        encrypted.setValue(ModelToBix::convert(invitation, true), invitationKey,
                           Set<PublicKey>{invitationKey.publicKey(), device.publicKey()});
        AccessControlListMember member;
        member.aclUuid(aclUuid)
            .invitationPublicKey(PublicKeyObject::fromPublicKey(invitationKey.publicKey()))
            .role(role)
            .target(DeviceInvitation(PublicKeyObject::fromPublicKey(device.publicKey())))
            .validUntil(QDateTime::currentDateTimeUtc().addDays(14))
            .encryptedInvitation(encrypted);
        member.inviterSignature(Signature::sign(member, inviterKey ? *inviterKey : invitationKey));
        return {member, invitationKey};
    }

    // The invitation of the device by the inviter, accepted.
    static Invited join(const std::optional<PrivateKey>& inviterKey, const PrivateKey& device, AccessControlListRole role,
                        const QByteArray& aclUuid)
    {
        Invited invited = invite(inviterKey, device, role, aclUuid);
        invited.member = invited.member.accept(device);
        return invited;
    }

    // The member ended by the signer: left when it is its own invitation key,
    // kicked otherwise.
    static AccessControlListMember end(const AccessControlListMember& member, const PrivateKey& signer)
    {
        AccessControlListMember ended = member;
        ended.endSignature(Signature::sign(AccessControlListMember(member).endSignature(Signature()), signer));
        return ended;
    }

    static AccessControl listOf(const QByteArray& uuid, const Set<AccessControlListMember>& members)
    {
        return AccessControl(AccessControlList(uuid, members, {}));
    }

    // The device invited through the list by the inviting device and its
    // acceptance merged back in, as the invitee's answer arrives; the
    // accepted record.
    static AccessControlListMember admit(AccessControl& acl, const PrivateKey& inviter, const PrivateKey& device,
                                         AccessControlListRole role)
    {
        const AccessControlListMember invited =
            acl.deviceInvitation("inviting user", "project", role, device.publicKey(), inviter);
        const AccessControlListMember accepted = invited.accept(device);
        EXPECT_TRUE(acl.merge(accepted));
        return accepted;
    }

    const PrivateKey owner = PrivateKey::random();
    const AccessControl created{owner};
    const AccessControlListMember root = created.creator();
    const PrivateKey rootKey = *created.myInvitationPrivateKey(owner);
    const QByteArray uuid = created.uuid();
};

} // namespace AclFixture
