#pragma once

#include "Pylvan/Access/AccessControlListInvitation.h"
#include "Pylvan/Access/AccessControlListRole.h"
#include "Pylvan/Access/DeviceInvitation.h"
#include "Pylvan/Access/InvitationResponse.h"
#include "Pylvan/Access/InvitationTarget.h"
#include "Pylvan/Access/ReferenceInvitation.h"
#include "Pylvan/Access/WeakInvitation.h"
#include "Wemba/Model/EncryptedByteArray.h"
#include "Wemba/Model/PublicKeyObject.h"
#include "Wemba/Model/Record.h"
#include "Wemba/Model/Set.h"
#include "Wemba/Model/Signature.h"

#include <QDateTime>

#include <optional>

// One invitation into a project's access-control list and what happens to it
// afterwards: the invited party's answer and the end of the membership. The
// member is named by its invitation key pair, made for this invitation alone:
// invitationPublicKey is its identity in the list, and the private half
// travels inside encryptedInvitation. The device that accepts keeps that
// private half sealed to itself in encryptedInvitationKey (104 bytes: nonce,
// authenticator and the 64 key bytes) and signs as this member from then on.
//
// Each step adds one signature over the member as it was at that moment,
// every later field at its default:
//   1 inviterSignature: aclUuid, invitationPublicKey, role, target,
//     validUntil, encryptedInvitation, response Invited; made with the
//     inviting member's invitation key;
//   2 responseDeviceSignature (Accepted only): layer 1's fields and
//     inviterSignature, response, encryptedInvitationKey; made with the
//     accepting device's key;
//   3 responseInvitationSignature (Accepted or Rejected): layer 2's fields
//     and responseDeviceSignature; made with this member's invitation key;
//   4 endSignature (leave or kick): every other field, extensions included.
// Devices check these exact values, so they are part of the stored and
// transmitted format.
class AccessControlListMember : public Record<AccessControlListMember> {
public:
    using Target = Union<DeviceInvitation, ReferenceInvitation, WeakInvitation>;
    using Data = ::RecordData<AccessControlListMember, QByteArray, PublicKeyObject, AccessControlListRole, Target,
                              QDateTime, EncryptedByteArray, Signature, InvitationResponse, QByteArray, Signature,
                              Signature, Signature, Set<QByteArray>>;
    enum FieldIndex : int {
        Field_aclUuid,
        Field_invitationPublicKey,
        Field_role,
        Field_target,
        Field_validUntil,
        Field_encryptedInvitation,
        Field_inviterSignature,
        Field_response,
        Field_encryptedInvitationKey,
        Field_responseDeviceSignature,
        Field_responseInvitationSignature,
        Field_endSignature,
        Field_extensions,
    };

    static const int Type;
    static const QByteArray TypeIdentifier;
    static ::ObjectInfo objectInfo();

    // The size of a list uuid, and the longest addressee of a valid weak
    // invitation (UTF-16 code units).
    static constexpr int aclUuidBytes = 16;
    static constexpr int maximumAddresseeLength = 200;

    AccessControlListMember() = default;
    explicit AccessControlListMember(const Data* data) : ::Record<AccessControlListMember>(data) {}
    AccessControlListMember(const QByteArray& aclUuidValue, const PublicKeyObject& invitationPublicKeyValue,
                            AccessControlListRole roleValue, const InvitationTarget& targetValue,
                            const QDateTime& validUntilValue, const EncryptedByteArray& encryptedInvitationValue,
                            const Signature& inviterSignatureValue, InvitationResponse responseValue,
                            const QByteArray& encryptedInvitationKeyValue,
                            const Signature& responseDeviceSignatureValue,
                            const Signature& responseInvitationSignatureValue, const Signature& endSignatureValue,
                            const Set<QByteArray>& extensionsValue);

    ::ModelObject::RefCntPointer<Data> data() { return ::ModelObject::data().cast<Data>(); }
    ::ModelObject::RefCntPointer<const Data> data() const { return constData().cast<const Data>(); }

    QByteArray aclUuid() const { return data()->field<Field_aclUuid>(); }
    AccessControlListMember& aclUuid(const QByteArray& value) { return set<Field_aclUuid>(value); }
    AccessControlListMember& aclUuid(QByteArray&& value) { return set<Field_aclUuid>(std::move(value)); }

    PublicKeyObject invitationPublicKey() const { return data()->field<Field_invitationPublicKey>(); }
    AccessControlListMember& invitationPublicKey(const PublicKeyObject& value)
    {
        return set<Field_invitationPublicKey>(value);
    }
    AccessControlListMember& invitationPublicKey(PublicKeyObject&& value)
    {
        return set<Field_invitationPublicKey>(std::move(value));
    }

    AccessControlListRole role() const { return data()->field<Field_role>(); }
    AccessControlListMember& role(const AccessControlListRole& value) { return set<Field_role>(value); }
    AccessControlListMember& role(AccessControlListRole&& value) { return set<Field_role>(std::move(value)); }

    InvitationTarget target() const { return InvitationTarget(data()->field<Field_target>()); }
    AccessControlListMember& target(const InvitationTarget& value) { return set<Field_target>(value.value()); }
    AccessControlListMember& target(InvitationTarget&& value) { return set<Field_target>(value.value()); }

    QDateTime validUntil() const { return data()->field<Field_validUntil>(); }
    // Always stored in UTC.
    AccessControlListMember& validUntil(const QDateTime& value) { return set<Field_validUntil>(value.toUTC()); }
    // Converted when its offset from UTC is not zero.
    AccessControlListMember& validUntil(QDateTime&& value)
    {
        if (value.offsetFromUtc() != 0)
            value = value.toUTC();
        return set<Field_validUntil>(std::move(value));
    }

    EncryptedByteArray encryptedInvitation() const { return data()->field<Field_encryptedInvitation>(); }
    AccessControlListMember& encryptedInvitation(const EncryptedByteArray& value)
    {
        return set<Field_encryptedInvitation>(value);
    }
    AccessControlListMember& encryptedInvitation(EncryptedByteArray&& value)
    {
        return set<Field_encryptedInvitation>(std::move(value));
    }

    Signature inviterSignature() const { return data()->field<Field_inviterSignature>(); }
    AccessControlListMember& inviterSignature(const Signature& value) { return set<Field_inviterSignature>(value); }
    AccessControlListMember& inviterSignature(Signature&& value)
    {
        return set<Field_inviterSignature>(std::move(value));
    }

    InvitationResponse response() const { return data()->field<Field_response>(); }
    AccessControlListMember& response(const InvitationResponse& value) { return set<Field_response>(value); }
    AccessControlListMember& response(InvitationResponse&& value) { return set<Field_response>(std::move(value)); }

    QByteArray encryptedInvitationKey() const { return data()->field<Field_encryptedInvitationKey>(); }
    AccessControlListMember& encryptedInvitationKey(const QByteArray& value)
    {
        return set<Field_encryptedInvitationKey>(value);
    }
    AccessControlListMember& encryptedInvitationKey(QByteArray&& value)
    {
        return set<Field_encryptedInvitationKey>(std::move(value));
    }

    Signature responseDeviceSignature() const { return data()->field<Field_responseDeviceSignature>(); }
    AccessControlListMember& responseDeviceSignature(const Signature& value)
    {
        return set<Field_responseDeviceSignature>(value);
    }
    AccessControlListMember& responseDeviceSignature(Signature&& value)
    {
        return set<Field_responseDeviceSignature>(std::move(value));
    }

    Signature responseInvitationSignature() const { return data()->field<Field_responseInvitationSignature>(); }
    AccessControlListMember& responseInvitationSignature(const Signature& value)
    {
        return set<Field_responseInvitationSignature>(value);
    }
    AccessControlListMember& responseInvitationSignature(Signature&& value)
    {
        return set<Field_responseInvitationSignature>(std::move(value));
    }

    Signature endSignature() const { return data()->field<Field_endSignature>(); }
    AccessControlListMember& endSignature(const Signature& value) { return set<Field_endSignature>(value); }
    AccessControlListMember& endSignature(Signature&& value) { return set<Field_endSignature>(std::move(value)); }

    Set<QByteArray> extensions() const { return data()->field<Field_extensions>(); }
    AccessControlListMember& extensions(const Set<QByteArray>& value) { return set<Field_extensions>(value); }
    AccessControlListMember& extensions(Set<QByteArray>&& value) { return set<Field_extensions>(std::move(value)); }

    // The state, from response and endSignature alone.
    bool isInvited() const { return response() == InvitationResponse::Invited; }
    bool isInvitationAccepted() const { return response() == InvitationResponse::Accepted; }
    bool isInvitationRejected() const { return response() == InvitationResponse::Rejected; }
    // Left or kicked: the end signature is not empty.
    bool isTerminated() const;
    // Terminated by a signer other than the member itself: the end
    // signature's key bytes differ from invitationPublicKey's (no key is
    // parsed).
    bool isKicked() const;
    // The key carried by inviterSignature. Throws RuntimeException "Invalid
    // size byte array for public key" unless it carries 32 bytes.
    PublicKey invitedBy() const;
    // The device this member stands for: the invited device of a device
    // invitation, else the device whose signature accepted it, else the null
    // key. Never throws: a key of the wrong size (from a peer) is logged at
    // Error and gives the null key.
    PublicKey deviceKey() const;
    // The 16-byte list uuid derived from invitationPublicKey and deviceKey()
    // (not from aclUuid); empty, after an Error line, when either is missing.
    QByteArray generateAclUuid() const;
    // Whether the member is well-formed and its signature layers verify over
    // the values they cover. Each failure is logged (Warning unless said
    // otherwise) and gives false; it never throws, whatever the member
    // holds. A pending member's inviter signature is not verified, and no
    // signer identity is compared except the accepting device of a device
    // invitation.
    bool isValid() const;

    // The member's invitation private key, which the device that accepted
    // sealed to itself. Throws RuntimeException when encryptedInvitationKey
    // does not open with the device key, does not hold 64 bytes, or holds
    // the key of another invitation.
    PrivateKey decryptInvitationKey(const PrivateKey& devicePrivateKey) const;
    // The invitation inside encryptedInvitation, opened with the given
    // invitation key, else with the key decryptInvitationKey gives when the
    // member has an encryptedInvitationKey (its exceptions pass through),
    // else with the device key. The empty record, after an Error line, when
    // the opening key is not a reader or nothing decrypts; throws what
    // opening the box throws.
    AccessControlListInvitation
    decryptInvitation(const PrivateKey& devicePrivateKey,
                      const std::optional<PrivateKey>& invitationPrivateKey = std::nullopt) const;
    // The member answered with the invitation key read from the invitation
    // this device can open. Throws RuntimeException when there is none and
    // whatever replyInvitation throws.
    AccessControlListMember accept(const PrivateKey& devicePrivateKey) const;
    AccessControlListMember reject(const PrivateKey& devicePrivateKey) const;

private:
    // A copy with every field after the ones layer 1 covers at its default.
    AccessControlListMember inviterLayer() const;

    template <int I, typename V>
    AccessControlListMember& set(V&& value)
    {
        data()->field<I>() = std::forward<V>(value);
        return *this;
    }
};

Q_DECLARE_METATYPE(AccessControlListMember)

// The member answered Accepted or Rejected by the device: for Accepted,
// encryptedInvitationKey and the device's signature (layer 2); for both, the
// signature with the invitation key (layer 3). Throws RuntimeException
// "Invalid ACL member" for a member that is not valid, "Member is not
// invited" for one that is already answered or terminated, "Can't reply to
// this invitation because the invitation keys don't match", and "Invitation
// response must be Accepted or Rejected." for any other response. The member
// itself is not changed.
AccessControlListMember replyInvitation(const AccessControlListMember& member, const PrivateKey& invitationPrivateKey,
                                        InvitationResponse response, const PrivateKey& devicePrivateKey);
