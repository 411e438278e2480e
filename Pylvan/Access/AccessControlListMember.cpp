/*
 * Checks, opens and answers the signed record of one member. replyInvitation builds an answer by
 * adding signatures one on top of another, each over the fields filled so far; isValid strips an
 * answered record and adds the same fields back in the same order to verify them, so the two have
 * to change together. accept and reject first take the invitation private key out of the encrypted
 * invitation and then call replyInvitation, which returns a new record and leaves the given one as
 * it was.
 */
#include "Pylvan/Access/AccessControlListMember.h"
#include "Pylvan/Access/PublicKeyCache.h"

#include "Wemba/Cryptography/Hash.h"
#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Serialization/ModelFromBix.h"

WEMBA_RECORD_DEFINE(AccessControlListMember, "b6b61d256691f05b9c2a8a116eabc3e7")

ObjectInfo AccessControlListMember::objectInfo()
{
    // Names and types pair up by position: the seventh name, inviterSignature, has the seventh
    // type, Signature. A field added to one list needs its type at the same place in the other.
    static const ObjectInfo info(
        QStringLiteral("AccessControlListMember"), AccessControlListMember(), TypeIdentifier,
        Data::fieldInfos({{"aclUuid", "invitationPublicKey", "role", "target", "validUntil", "encryptedInvitation",
                           "inviterSignature", "response", "encryptedInvitationKey", "responseDeviceSignature",
                           "responseInvitationSignature", "endSignature", "extensions"}},
                         {{"QByteArray", "PublicKeyObject", "AccessControlListRole", "InvitationTarget", "QDateTime",
                           "EncryptedByteArray", "Signature", "InvitationResponse", "QByteArray", "Signature",
                           "Signature", "Signature", "Set<QByteArray>"}}));
    return info;
}

// Takes the values unchecked; isValid judges the finished record.
AccessControlListMember::AccessControlListMember(
    const QByteArray& aclUuidValue, const PublicKeyObject& invitationPublicKeyValue, AccessControlListRole roleValue,
    const InvitationTarget& targetValue, const QDateTime& validUntilValue,
    const EncryptedByteArray& encryptedInvitationValue, const Signature& inviterSignatureValue,
    InvitationResponse responseValue, const QByteArray& encryptedInvitationKeyValue,
    const Signature& responseDeviceSignatureValue, const Signature& responseInvitationSignatureValue,
    const Signature& endSignatureValue, const Set<QByteArray>& extensionsValue)
{
    aclUuid(aclUuidValue);
    invitationPublicKey(invitationPublicKeyValue);
    role(roleValue);
    target(targetValue);
    validUntil(validUntilValue);
    encryptedInvitation(encryptedInvitationValue);
    inviterSignature(inviterSignatureValue);
    response(responseValue);
    encryptedInvitationKey(encryptedInvitationKeyValue);
    responseDeviceSignature(responseDeviceSignatureValue);
    responseInvitationSignature(responseInvitationSignatureValue);
    endSignature(endSignatureValue);
    extensions(extensionsValue);
}

bool AccessControlListMember::isTerminated() const
{
    // The presence of a signature is enough here; verifying it is left to isValid.
    return !endSignature().isEmpty();
}

bool AccessControlListMember::isKicked() const
{
    // A member that leaves signs with its own invitation key, so another signer means it was
    // kicked. An invitation withdrawn by an Administrator counts as kicked as well.
    return isTerminated() && endSignature().publicKey() != invitationPublicKey().byteArray();
}

PublicKey AccessControlListMember::invitedBy() const
{
    const QByteArray inviter = inviterSignature().publicKey();
    if (const std::optional<PublicKey> key = PublicKeyCache::from(inviter))
        return *key;
    // When the cache yields no key, PublicKey::from is left to throw, so a caller that needs a
    // plain result has to catch, as the list check does. deviceKey differs: it returns a null key.
    return PublicKey::from(inviter);
}

// Only a device invitation names its device from the start. For other targets the device is known
// once it has signed an acceptance; a pending or rejected e-mail invitation gives a null key, so
// callers have to check the result.
PublicKey AccessControlListMember::deviceKey() const
{
    const InvitationTarget invitationTarget = target();
    if (invitationTarget.type() == InvitationTarget::Device) {
        const QByteArray deviceBytes = DeviceInvitation(invitationTarget).devicePublicKey().byteArray();
        const std::optional<PublicKey> key = PublicKeyCache::from(deviceBytes);
        if (!key) {
            LOG_ERROR("Invalid size byte array for public key", deviceBytes.size());
            return PublicKey();
        }
        return *key;
    }
    const QByteArray signer = responseDeviceSignature().publicKey();
    if (!signer.isEmpty()) {
        if (const std::optional<PublicKey> key = PublicKeyCache::from(signer))
            return *key;
    }
    return PublicKey();
}

QByteArray AccessControlListMember::generateAclUuid() const
{
    const PublicKeyObject invitationKey = invitationPublicKey();
    if (invitationKey.isEmpty()) {
        LOG_ERROR("Invalid creator invitationPublicKey for generating a acl uuid.");
        return QByteArray();
    }
    const PublicKey device = deviceKey();
    if (!device.isValid()) {
        LOG_ERROR("Invalid creator devicekey for generating a acl uuid.");
        return QByteArray();
    }
    static const Hash hash(QByteArray(), aclUuidBytes, false);
    // The order of the two keys is part of the result. Swapped, they would give another uuid, and
    // existing lists would fail the comparison with their root in AccessControlList::isValid.
    return hash.hash(invitationKey.byteArray() + device.encode());
}

// Gives the record with everything that follows the invitation itself set back to its empty value,
// the inviter's signature included because it cannot cover itself. It works on a copy, to which
// isValid then adds the fields back layer by layer.
AccessControlListMember AccessControlListMember::inviterLayer() const
{
    AccessControlListMember layer = *this;
    layer.inviterSignature(Signature())
        .response(InvitationResponse::Invited)
        .encryptedInvitationKey(QByteArray())
        .responseDeviceSignature(Signature())
        .responseInvitationSignature(Signature())
        .endSignature(Signature())
        .extensions(Set<QByteArray>());
    return layer;
}

bool AccessControlListMember::isValid() const
{
    if (aclUuid().size() != aclUuidBytes) {
        LOG_WARNING("Acl uuid with a wrong size.", aclUuid().size());
        return false;
    }

    // Keys of the wrong size come from peers too: they make the member
    // invalid instead of throwing out of every list check.
    const QByteArray invitationKeyBytes = invitationPublicKey().byteArray();
    const std::optional<PublicKey> invitationKey = PublicKeyCache::from(invitationKeyBytes);
    if (!invitationKey || !invitationKey->isValid()) {
        LOG_WARNING("Invitation public key is invalid.", invitationKeyBytes.size());
        return false;
    }

    const InvitationTarget invitationTarget = target();
    // Stays empty for an e-mail invitation, which names no device; for a device invitation the
    // signer of an acceptance is compared with it below.
    std::optional<PublicKey> invitedDevice;
    switch (invitationTarget.type()) {
    case InvitationTarget::Device: {
        const QByteArray deviceBytes = DeviceInvitation(invitationTarget).devicePublicKey().byteArray();
        invitedDevice = PublicKeyCache::from(deviceBytes);
        if (!invitedDevice || !invitedDevice->isValid()) {
            LOG_ERROR("Invited public key is not valid.", deviceBytes.size());
            return false;
        }
        // Without its key among the readers the device could not open the invitation, and so could
        // not get the invitation private key it needs to answer.
        if (!encryptedInvitation().hasKey(*invitedDevice)) {
            LOG_WARNING("Invited device public key is not a reader of the encrypted invitation field.");
            return false;
        }
        break;
    }
    case InvitationTarget::Weak: {
        const WeakInvitation weakInvite(invitationTarget);
        if (weakInvite.addressee().size() > maximumAddresseeLength) {
            LOG_WARNING("Supplied addressee is too long.", weakInvite.addressee().size());
            return false;
        }
        break;
    }
    case InvitationTarget::Reference:
        LOG_BUG("Reference invitations are not supported yet.");
        return false;
    case InvitationTarget::None:
        LOG_BUG("Unknown invitation target.");
        return false;
    }

    const AccessControlListRole memberRole = role();
    // Relies on the numeric order of the enum: a new role has to lie between these two to pass,
    // and a value outside the range is refused.
    if (memberRole < AccessControlListRole::Facilitator || memberRole > AccessControlListRole::Administrator) {
        LOG_WARNING("Role is invalid.");
        return false;
    }

    const InvitationResponse memberResponse = response();
    const Signature deviceSignature = responseDeviceSignature();
    const Signature invitationSignature = responseInvitationSignature();
    const Signature end = endSignature();
    if (memberResponse == InvitationResponse::Invited && deviceSignature.isEmpty() && invitationSignature.isEmpty()) {
        if (end.isEmpty())
            return true;
        // A withdrawn invitation: the end signature covers the record with only that signature
        // left out.
        return end.verify(AccessControlListMember(*this).endSignature(Signature()));
    }
    // An Invited record that already carries a response signature also gets here and is refused.
    if (memberResponse != InvitationResponse::Accepted && memberResponse != InvitationResponse::Rejected) {
        LOG_WARNING("Response is neither Accepted nor Rejected.");
        return false;
    }

    AccessControlListMember layer = inviterLayer();
    if (!inviterSignature().verify(layer)) {
        LOG_WARNING("Inviter signature is invalid.");
        return false;
    }
    // The device's signature covers the inviter's signature, the response and the sealed
    // invitation key, so these three go back in before it is checked. The two response signatures
    // are still empty at this point, as they were when the device signed.
    layer.inviterSignature(inviterSignature()).response(memberResponse).encryptedInvitationKey(encryptedInvitationKey());

    if (memberResponse == InvitationResponse::Accepted) {
        if (deviceSignature.isEmpty()) {
            LOG_WARNING("response device signature is empty.");
            return false;
        }
        if (!deviceSignature.verify(layer)) {
            LOG_WARNING("response device signature is invalid.");
            return false;
        }
        if (invitedDevice) {
            const std::optional<PublicKey> signer = PublicKeyCache::from(deviceSignature.publicKey());
            if (!signer || *signer != *invitedDevice) {
                LOG_WARNING("Accepted device is not same as invited device.");
                return false;
            }
        }
    } else if (!deviceSignature.isEmpty()) {
        // replyInvitation signs a rejection with the invitation key alone, so a rejected record
        // with a device signature does not follow the format.
        LOG_WARNING("Response device signature is filled in while Rejected.");
        return false;
    }

    // The invitation signature comes last in an answer and covers the device signature too; for a
    // rejection that one is empty.
    layer.responseDeviceSignature(deviceSignature);
    if (!invitationSignature.verify(layer)) {
        LOG_WARNING("Invitation signature is invalid.");
        return false;
    }

    if (end.isEmpty())
        return true;
    // The end signature covers the complete answered record, so the check starts from the whole
    // member and not from the layer, which lacks the invitation signature and the extensions.
    if (!end.verify(AccessControlListMember(*this).endSignature(Signature()))) {
        LOG_WARNING("End signature is invalid.");
        return false;
    }
    return true;
}

PrivateKey AccessControlListMember::decryptInvitationKey(const PrivateKey& devicePrivateKey) const
{
    // Undoes the sealing in replyInvitation, where the device encrypted the key to itself on
    // accepting.
    const PrivateKey invitationKey(devicePrivateKey.decrypt(ByteArray(encryptedInvitationKey())));
    // Being able to open the key does not show that it belongs to this record, so its public half
    // is compared with the key that identifies the member.
    if (invitationKey.publicKey() != invitationPublicKey().toPublicKey())
        throw RuntimeException("Invitation public key doesn't match local invitation public key.", {}, HERE);
    return invitationKey;
}

AccessControlListInvitation
AccessControlListMember::decryptInvitation(const PrivateKey& devicePrivateKey,
                                           const std::optional<PrivateKey>& invitationPrivateKey) const
{
    // The keys are chosen in this order: the caller's, then the invitation key sealed at
    // acceptance, then the device's own key, which has to be a reader of a device invitation. A
    // pending invitation that is not encrypted to the device key needs the key from the caller.
    std::optional<PrivateKey> openingKey = invitationPrivateKey;
    if (!openingKey) {
        if (!encryptedInvitationKey().isEmpty())
            openingKey = decryptInvitationKey(devicePrivateKey);
        else
            openingKey = devicePrivateKey;
    }

    const EncryptedByteArray invitation = encryptedInvitation();
    // A key that is no reader gives an empty invitation instead of an exception; answer recognizes
    // that by the empty private key.
    if (!invitation.publicKeys().contains(openingKey->publicKey())) {
        LOG_ERROR("eba doesn't contain public key");
        return AccessControlListInvitation();
    }
    const QByteArray bixEncodedContent = invitation.decrypted(*openingKey);
    if (INVARIANT_FAILED(bixEncodedContent.isEmpty())) {
        LOG_ERROR("no bix data");
        return AccessControlListInvitation();
    }
    const ModelObject record = ModelFromBix::read(AccessControlListInvitation::objectInfo(), bixEncodedContent, true);
    // The cast below does not check the type, so a record of another type has to be turned away
    // first.
    if (record.constData()->typeId() != AccessControlListInvitation::Type)
        return AccessControlListInvitation();
    return AccessControlListInvitation(
        static_cast<const AccessControlListInvitation::Data*>(record.constData().get()));
}

namespace {

// Common part of accept and reject. It passes no invitation key, so the device's own or sealed key
// has to open the invitation; when that yields no private key, the caller's message is thrown.
AccessControlListMember answer(const AccessControlListMember& member, const PrivateKey& devicePrivateKey,
                               InvitationResponse response, const char* unreadable)
{
    const AccessControlListInvitation invitation = member.decryptInvitation(devicePrivateKey);
    if (invitation.privateKey().isEmpty())
        throw RuntimeException(unreadable, {}, HERE);
    const PrivateKey invitationPrivateKey{ByteArray(invitation.privateKey())};
    return replyInvitation(member, invitationPrivateKey, response, devicePrivateKey);
}

} // namespace

AccessControlListMember AccessControlListMember::accept(const PrivateKey& devicePrivateKey) const
{
    return answer(*this, devicePrivateKey, InvitationResponse::Accepted,
                  "Can't find and decrypt invitation from given member");
}

AccessControlListMember AccessControlListMember::reject(const PrivateKey& devicePrivateKey) const
{
    return answer(*this, devicePrivateKey, InvitationResponse::Rejected,
                  "Can't find and decrypt acl invitation from given member");
}

AccessControlListMember replyInvitation(const AccessControlListMember& member, const PrivateKey& invitationPrivateKey,
                                        InvitationResponse response, const PrivateKey& devicePrivateKey)
{
    if (response != InvitationResponse::Accepted && response != InvitationResponse::Rejected)
        throw RuntimeException("Invitation response must be Accepted or Rejected.", {}, HERE);
    if (!member.isValid())
        throw RuntimeException("Invalid ACL member", {}, HERE);
    // A terminated member is never answered: its response signatures would
    // cover the end signature, which no check leaves in, so the answer
    // would be invalid.
    if (!member.isInvited() || member.isTerminated())
        throw RuntimeException("Member is not invited", {}, HERE);
    // The answer is signed with this private key, so it has to be the counterpart of the key that
    // identifies the member.
    if (member.invitationPublicKey() != invitationPrivateKey.publicKey())
        throw RuntimeException("Can't reply to this invitation because the invitation keys don't match", {}, HERE);

    AccessControlListMember answered = member;
    answered.response(response);
    if (response == InvitationResponse::Accepted) {
        // Sealed to the device itself, so that decryptInvitationKey can recover the key later from
        // the record and the device key alone.
        answered.encryptedInvitationKey(
            devicePrivateKey.encrypt(invitationPrivateKey.key()).toQByteArray());
        // The order matters. The device signs while both response signatures are still empty, then
        // the invitation key signs with the device signature in place. isValid verifies in these
        // same two steps, and signing the other way round would fail both checks.
        answered.responseDeviceSignature(Signature::sign(answered, devicePrivateKey));
    }
    // For a rejection this is the only signature added, and no key is sealed, so the record does
    // not tell which device declined an e-mail invitation.
    answered.responseInvitationSignature(Signature::sign(answered, invitationPrivateKey));
    return answered;
}
