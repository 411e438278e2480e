#pragma once

// Members as the inviting side makes them, for the tests of member states,
// validity and answers.

#include "Pylvan/Access/AccessControlListInvitation.h"
#include "Pylvan/Access/AccessControlListMember.h"

#include "Wemba/Cryptography/Cryptography.h"
#include "Wemba/Cryptography/PrivateKey.h"
#include "Wemba/Serialization/ModelFromBix.h"
#include "Wemba/Serialization/ModelToBix.h"

#include "Support/LogCapture.h"

#include <gtest/gtest.h>

namespace MemberFixture {

// A member in state Invited and the invitation private key inside it.
struct Invitation {
    AccessControlListMember member;
    PrivateKey invitationKey;
};

inline AccessControlListMember readMember(const QByteArray& bytes)
{
    const ModelObject record = ModelFromBix::read(AccessControlListMember::objectInfo(), bytes, true);
    if (record.constData()->typeId() != AccessControlListMember::Type)
        return AccessControlListMember();
    return AccessControlListMember(static_cast<const AccessControlListMember::Data*>(record.constData().get()));
}

// The member as peers see it: written to bytes and read back.
inline AccessControlListMember throughBytes(const AccessControlListMember& member)
{
    return readMember(ModelToBix::convert(member, true));
}

class MemberTest : public ::testing::Test {
protected:
    void SetUp() override { Cryptography::init(); }

    // An invitation made by the inviting device, signed (layer 1) with the
    // inviter's invitation key. Readers of the encrypted invitation: the
    // inviting device, the new invitation key and, for a device target,
    // the invited device.
    Invitation invite(const InvitationTarget& target, AccessControlListRole role = AccessControlListRole::Participant,
                      const QByteArray& aclUuid = QByteArray(16, 'u')) const
    {
        const PrivateKey invitationKey = PrivateKey::random();
        const AccessControlListInvitation invitation("project", "inviting user",
                                                     PublicKeyObject::fromPublicKey(inviterDevice.publicKey()),
                                                     invitationKey.key().toQByteArray(), {});
        Set<PublicKey> readers{inviterDevice.publicKey(), invitationKey.publicKey()};
        if (target.type() == InvitationTarget::Device)
            readers.insert(DeviceInvitation(target).devicePublicKey().toPublicKey());
        EncryptedByteArray encrypted;
        encrypted.setValue(ModelToBix::convert(invitation, true), invitationKey, readers);

        AccessControlListMember member;
        member.aclUuid(aclUuid)
            .invitationPublicKey(PublicKeyObject::fromPublicKey(invitationKey.publicKey()))
            .role(role)
            .target(target)
            .validUntil(QDateTime::currentDateTimeUtc().addDays(14))
            .encryptedInvitation(encrypted);
        member.inviterSignature(Signature::sign(member, inviterInvitationKey));
        return {member, invitationKey};
    }

    Invitation inviteDevice(AccessControlListRole role = AccessControlListRole::Participant) const
    {
        return invite(DeviceInvitation(PublicKeyObject::fromPublicKey(invitedDevice.publicKey())), role);
    }

    Invitation inviteWeak(const QString& addressee = QStringLiteral("someone@example.org")) const
    {
        return invite(WeakInvitation(addressee));
    }

    // Adds the end signature (layer 4) over the member as it is.
    static AccessControlListMember terminate(const AccessControlListMember& member, const PrivateKey& signer)
    {
        AccessControlListMember ended = member;
        ended.endSignature(Signature::sign(AccessControlListMember(member).endSignature(Signature()), signer));
        return ended;
    }

    const PrivateKey inviterDevice = PrivateKey::random();
    const PrivateKey inviterInvitationKey = PrivateKey::random();
    const PrivateKey invitedDevice = PrivateKey::random();
    const PrivateKey otherDevice = PrivateKey::random();
};

} // namespace MemberFixture
