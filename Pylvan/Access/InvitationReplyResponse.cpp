/*
 * Turns the answer to an invitation reply into either the member record of a kicked invitee or a
 * valid join kit. The private-key overload forwards to the lazy one, which looks at stripped lists
 * first, then the clear kit, then the sealed entry. A kick therefore outranks a kit sent along
 * with it.
 */
#include "Pylvan/Access/InvitationReplyResponse.h"

#include "Pylvan/Access/AccessControl.h"
#include "Wemba/Logging/RuntimeException.h"

WEMBA_RECORD_DEFINE(InvitationReplyResponse, "817bd41e675d547413a1c81a2800c74b")

const QByteArray InvitationReplyResponse::strippedAclPrefix = QByteArrayLiteral("StrippedACL:");

InvitationReplyResponse::Outcome InvitationReplyResponse::read(const PublicKey& device,
                                                               const PrivateKey& invitationKey) const
{
    return read(device, invitationKey.publicKey(), [&invitationKey] { return invitationKey; });
}

InvitationReplyResponse::Outcome InvitationReplyResponse::read(const PublicKey& device,
                                                               const PublicKey& invitationPublicKey,
                                                               const std::function<PrivateKey()>& invitationKey) const
{
    // One snapshot of the fields.
    const InvitationReplyResponse response(*this);
    if (response == InvitationReplyResponse())
        throw RuntimeException("Empty InvitationReplyResponse from remote.", {}, HERE);
    const Set<QByteArray> entries = response.extensions();
    for (const QByteArray& entry : entries) {
        if (!entry.startsWith(strippedAclPrefix))
            continue;
        // Skips the 12 prefix bytes, so only the serialized list is parsed.
        const std::unique_ptr<AccessControl> stripped =
            AccessControl::deserialize(entry.mid(strippedAclPrefix.size()));
        // A list that still lets the device synchronize shows no kick, so the search goes on.
        if (stripped->maySync(device))
            continue;
        const AccessControlListMember member = stripped->memberByInvitationPublicKey(invitationPublicKey);
        if (member != AccessControlListMember())
            return Outcome{member, JoinKit()};
    }
    JoinKit kit = response.joinKit();
    // A clear kit skips this block, so invitationKey() runs only once a sealed entry has been
    // found.
    if (kit == JoinKit() && !entries.isEmpty()) {
        const QByteArray remainder = JoinKit::fromExtensions(entries, invitationPublicKey);
        if (remainder.isEmpty())
            throw RuntimeException("Could not find encrypted JoinKit in extensions.", {}, HERE);
        const PrivateKey key = invitationKey();
        if (key.publicKey() == invitationPublicKey)
            kit = JoinKit::open(remainder, key, invitationPublicKey);
    }
    // Also catches an empty clear kit that came without entries, which skipped the block above.
    if (!kit.isValid())
        throw RuntimeException("JoinKit is invalid", {}, HERE);
    return Outcome{std::nullopt, kit};
}
