/*
 * Decides whether a project's member records form one consistent tree of invitations. isValid
 * works in two passes: the first checks each record alone and indexes it by invitation key,
 * finding the root on the way; the second follows inviters through that index and checks who
 * invited and who ended each member. The helpers turn unreadable keys and broken links into a
 * failed result, so that a malformed record is refused instead of throwing.
 */
#include "Pylvan/Access/AccessControlList.h"
#include "Pylvan/Access/PublicKeyCache.h"

#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/RuntimeException.h"

#include <QHash>

#include <optional>

WEMBA_RECORD_DEFINE(AccessControlList, "7ae0a255a5ccc276f8759741f0cdf0f2")

namespace {

// The creator invited itself, so the key that made its inviter signature is its own invitation
// key.
bool isRootEntry(const AccessControlListMember& member)
{
    return member.inviterSignature().publicKey() == member.invitationPublicKey().byteArray();
}

// The inviter key's encoding, or the exception's message.
std::optional<QByteArray> inviterKey(const AccessControlListMember& member, QString& error)
{
    // invitedBy throws for bytes that form no key; it is caught here because isValid has to answer
    // false instead of throwing.
    try {
        return member.invitedBy().encode();
    } catch (const RuntimeException& e) {
        error = e.message();
        return std::nullopt;
    }
}

// Follows the member's inviters up to the root; false after an Error line
// when a link is unreadable, missing or loops.
bool reachesRoot(const AccessControlListMember& member, const AccessControlListMember& root,
                 const QHash<QByteArray, AccessControlListMember>& byInvitationKey)
{
    QSet<QByteArray> met;
    AccessControlListMember current = member;
    // The root is its own inviter, so the walk has to stop on reaching it; following its inviter
    // would only lead back to the root.
    while (!(current == root)) {
        QString error;
        const std::optional<QByteArray> key = inviterKey(current, error);
        if (!key) {
            LOG_ERROR("Failed to get inviter from member. {error}", error);
            return false;
        }
        const auto found = byInvitationKey.constFind(*key);
        if (found == byInvitationKey.constEnd()) {
            const QString deviceTag = member.deviceKey().toTag();
            const QString inviterTag = PublicKey::from(*key).toTag();
            const int memberCount = byInvitationKey.size();
            LOG_ERROR("Dangling invitation.", deviceTag, inviterTag, memberCount);
            return false;
        }
        // If A was invited by B and B by A, the walk from A records B, then A, and then finds B
        // recorded. Without this check it would not end.
        if (met.contains(*key)) {
            LOG_ERROR("Invitations contains a cycle.");
            return false;
        }
        met.insert(*key);
        current = found.value();
    }
    return true;
}

} // namespace

bool AccessControlList::isValid() const
{
    if (isEmpty())
        return false;
    const QByteArray listUuid = uuid();
    if (listUuid.size() != AccessControlListMember::aclUuidBytes) {
        const int uuidSize = listUuid.size();
        LOG_ERROR("Acl uuid wrong size.", uuidSize);
        return false;
    }
    const Set<AccessControlListMember> all = members();
    if (all.isEmpty()) {
        LOG_ERROR("No members in AccessControlList.");
        return false;
    }

    // Filled completely before any inviter is looked up, because the order of the set says nothing
    // about who invited whom.
    QHash<QByteArray, AccessControlListMember> byInvitationKey;
    std::optional<AccessControlListMember> root;
    for (const AccessControlListMember& member : all) {
        if (!member.isValid()) {
            LOG_ERROR("Acl member invalid.");
            return false;
        }
        if (member.aclUuid() != listUuid) {
            const QByteArray memberUuid = member.aclUuid().toHex();
            const QByteArray aclUuid = listUuid.toHex();
            LOG_ERROR("Acli uuid mismatch.", memberUuid, aclUuid);
            return false;
        }
        const std::optional<PublicKey> invitationKey =
            PublicKeyCache::from(member.invitationPublicKey().byteArray());
        if (!invitationKey || !invitationKey->isValid()) {
            LOG_ERROR("Invitation key for node invalid.");
            return false;
        }
        const QByteArray keyBytes = invitationKey->encode();
        // Inviters and enders are named by invitation key, so two records with one key would make
        // those links ambiguous.
        if (byInvitationKey.contains(keyBytes)) {
            LOG_ERROR("Duplicate invitation key.");
            return false;
        }
        byInvitationKey.insert(keyBytes, member);
        if (isRootEntry(member)) {
            if (root) {
                LOG_ERROR("More than one creator node found for access control list");
                return false;
            }
            root = member;
        }
    }

    if (!root) {
        const int memberCount = all.size();
        LOG_ERROR("No root member found.", memberCount);
        return false;
    }
    // The uuid is derived from the creator's invitation and device keys, which ties the list to
    // this root. generateAclUuid gives an empty array when one of the keys is unusable; that
    // differs from the 16-byte uuid and is refused here too.
    if (root->generateAclUuid() != listUuid) {
        LOG_ERROR("Root member acl uuid does not match acl uuid.");
        return false;
    }
    if (root->role() != AccessControlListRole::Administrator) {
        LOG_ERROR("Root member should be Administrator.");
        return false;
    }

    for (const AccessControlListMember& member : all) {
        // This walks the member's whole chain, while the role check below looks only at its direct
        // inviter. As the loop visits all members, each link of a chain still gets its role check.
        if (!reachesRoot(member, *root, byInvitationKey)) {
            const QString deviceTag = member.deviceKey().toTag();
            LOG_ERROR("Access control list member doesn't go back to creator.", deviceTag);
            return false;
        }

        QString error;
        const std::optional<QByteArray> inviter = inviterKey(member, error);
        if (!inviter) {
            LOG_ERROR("Failed to get inviter from acl member. {error}", error);
            return false;
        }
        // The root passes as its own inviter, having been checked as Administrator above. Only the
        // role counts here, so a member stays valid after its inviter's record has ended.
        const auto invitedBy = byInvitationKey.constFind(*inviter);
        if (invitedBy == byInvitationKey.constEnd() || invitedBy->role() != AccessControlListRole::Administrator) {
            LOG_ERROR("Member invited by non-Administrator.");
            return false;
        }

        if (!member.isTerminated())
            continue;
        // The member's own isValid has already verified the end signature; what is left is who
        // made it, and that is named by invitation key.
        const QByteArray enderBytes = member.endSignature().publicKey();
        const std::optional<PublicKey> ender = PublicKeyCache::from(enderBytes);
        if (!ender || !ender->isValid()) {
            LOG_ERROR("Invalid ender public key");
            return false;
        }
        // Signed with the member's own invitation key: it left by itself, which needs no
        // particular role.
        if (ender->encode() == member.invitationPublicKey().byteArray())
            continue;
        const auto owner = byInvitationKey.constFind(ender->encode());
        if (owner == byInvitationKey.constEnd()) {
            LOG_ERROR("Owner of end signature not found.");
            return false;
        }
        if (owner->role() != AccessControlListRole::Administrator) {
            const QString enderTag = ender->toTag();
            const QString memberTag = member.invitationPublicKey().toPublicKey().toTag();
            LOG_ERROR("End signature owner must be from yourself or an Administrator.", enderTag, memberTag);
            return false;
        }
    }
    return true;
}
