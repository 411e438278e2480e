#pragma once

// Invitations as this device receives them, for the tests of project
// invitations and their store: a device invitation the device opens with its
// own key, an e-mail invitation it opens only with the invitation key, and a
// fresh key pair's public key as the realm key.

#include "Pylvan/Access/AccessControlMemberFixture.h"
#include "Pylvan/ProjectDatabase/ProjectInvitation.h"

#include <optional>

namespace InvitationFixture {

class InvitationTest : public MemberFixture::MemberTest {
protected:
    // The invitation of this device, opened with its own key.
    ProjectInvitation deviceInvitation(AccessControlListRole role = AccessControlListRole::Participant) const
    {
        return ProjectInvitation(inviteDevice(role).member, realm, invitedDevice, std::nullopt);
    }

    // An e-mail invitation (no device named) with its invitation key.
    ProjectInvitation emailInvitation() const
    {
        const MemberFixture::Invitation invited = inviteWeak();
        return ProjectInvitation(invited.member, realm, invitedDevice, invited.invitationKey);
    }

    // A device invitation whose encrypted payload holds no invitation key.
    MemberFixture::Invitation inviteWithoutPayloadKey() const
    {
        const PrivateKey invitationKey = PrivateKey::random();
        const AccessControlListInvitation payload(
            "project", "inviting user", PublicKeyObject::fromPublicKey(inviterDevice.publicKey()), QByteArray(), {});
        EncryptedByteArray encrypted;
        encrypted.setValue(ModelToBix::convert(payload, true), invitationKey,
                           Set<PublicKey>{inviterDevice.publicKey(), invitationKey.publicKey(),
                                          invitedDevice.publicKey()});
        AccessControlListMember member;
        member.aclUuid(QByteArray(16, 'u'))
            .invitationPublicKey(PublicKeyObject::fromPublicKey(invitationKey.publicKey()))
            .role(AccessControlListRole::Participant)
            .target(DeviceInvitation(PublicKeyObject::fromPublicKey(invitedDevice.publicKey())))
            .validUntil(QDateTime::currentDateTimeUtc().addDays(14))
            .encryptedInvitation(encrypted);
        member.inviterSignature(Signature::sign(member, inviterInvitationKey));
        return {member, invitationKey};
    }

    const PeerKey realm = PrivateKey::random().publicKey();
};

} // namespace InvitationFixture
