/*
 * Describes one record type to the serialization layer and fills its fields from a full list of
 * values. The field table in objectInfo() and the constructor follow the same field order, so a
 * field added to one has to be added to the other at the same place.
 */
#include "Pylvan/AccessControlListMember.h"

WEMBA_RECORD_DEFINE(AccessControlListMember, "b6b61d256691f05b9c2a8a116eabc3e7")

ObjectInfo AccessControlListMember::objectInfo()
{
    // Built once, on the first call, and shared afterwards. The two lists pair by position: the
    // third name, "role", has the third type, "AccessControlListRole". Both must keep the same
    // length and order.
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

// Nothing is checked here. The last three signatures are adjacent and of one type, so swapping
// them at a call still compiles.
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
