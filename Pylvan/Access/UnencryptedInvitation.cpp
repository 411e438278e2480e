/*
 * Turns an invitation with its clear key into text and back, and answers it. accept and reject
 * share one helper, which differs only in the response passed on.
 */
#include "Pylvan/Access/UnencryptedInvitation.h"

#include "Wemba/Serialization/ModelToBix.h"
#include "Wemba/Serialization/Serialization.h"
#include "Wemba/Util/Utilities.h"

WEMBA_RECORD_DEFINE(UnencryptedInvitation, "99e669b7c31af80528c724f10c5194ce")

QString UnencryptedInvitation::toBase64Encoded() const
{
    return toBase64Url(ModelToBix::convert(*this, false));
}

UnencryptedInvitation UnencryptedInvitation::fromBase64Encoded(const QString& text)
{
    quint64 offset = 0;
    // The text carries no type identifier, so the template argument alone says which record to
    // decode.
    return Serialization::For<UnencryptedInvitation>::decode(fromBase64Url(text), offset);
}

namespace {

AccessControlListMember answer(const UnencryptedInvitation& invitation, InvitationResponse response,
                               const PrivateKey& devicePrivateKey)
{
    // The key is built before the reply, so a wrong length throws before anything is answered.
    const PrivateKey invitationKey{ByteArray(invitation.unencryptedInvitationKey())};
    return replyInvitation(invitation.accessControlListMember(), invitationKey, response, devicePrivateKey);
}

} // namespace

AccessControlListMember UnencryptedInvitation::accept(const PrivateKey& devicePrivateKey) const
{
    return answer(*this, InvitationResponse::Accepted, devicePrivateKey);
}

AccessControlListMember UnencryptedInvitation::reject(const PrivateKey& devicePrivateKey) const
{
    return answer(*this, InvitationResponse::Rejected, devicePrivateKey);
}

PendingInvitation UnencryptedInvitation::toPendingInvitation() const
{
    PendingInvitation pending;
    pending.member(accessControlListMember());
    // No length check happens here; PendingInvitation::invitationKey throws later for bad bytes.
    pending.invitationKey(unencryptedInvitationKey());
    return pending;
}
