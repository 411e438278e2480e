// Project database: the projects of this device and the invitations that
// lead into them. A ProjectInvitation is this device's view of one
// invitation, a copyable value named by its invitation public key; each
// project keeps its invitations in an InvitationStore, one file per
// invitation sealed to the device's own key:
//   ProjectInvitation invitation(member, realmKey, devicePrivateKey, invitationKey);
//   InvitationStore store(QDir(projectPath).filePath("invitations"), devicePrivateKey);
//   store.addOrUpdate(invitation);
//   invitation.accept();
//   store.addOrUpdate(invitation);
//
#pragma once

#include "Pylvan/Access/AccessControlListInvitation.h"
#include "Pylvan/Access/AccessControlListMember.h"
#include "Pylvan/Access/PendingInvitation.h"
#include "Wemba/Cryptography/PeerKey.h"
#include "Wemba/Cryptography/PrivateKey.h"
#include "Wemba/Cryptography/PublicKey.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QString>

#include <optional>

// One invitation as this device holds it: the invitation's member record, the
// peer key of the realm it came through, this device's private key and, when
// known, the invitation's own private key. Construction decrypts the
// invitation's payload (project name, inviter, invitation key) with the
// device's key and refuses, with RuntimeException, an invitation that is
// malformed or meant for another device; every constructed invitation
// decrypts, and names this device when it names a device at all.
//
// The JSON form (the invitation document) is
//   {"version": 1, "member": <base64url of the member's Bix form without type
//    identifier>, "realm_key": <43 characters>, "invitationPrivateKey": <86
//    characters, only when the invitation key is known>}
// It never holds the device's key: the reader supplies it and the payload is
// decrypted again.
//
// A plain value without a lock: copies may be read on several threads, one
// instance is changed by one thread at a time.
class ProjectInvitation {
public:
    // The longest invitation document text a reader parses, in bytes. A
    // member a device makes is a few kilobytes (keys, four signatures and an
    // invitation sealed for three readers); the bound leaves a wide margin
    // and keeps a hostile file or message from taking unbounded memory.
    // Documents above it are neither written nor read.
    static constexpr int maximumDocumentBytes = 1024 * 1024;

    // A received invitation. Refuses, in this order: "Invalid Realm
    // PeerKey", "Invalid Acl member", "Invitation key mismatch" (a key that
    // is not the member's), "Failed to decrypt ACL invitation" and
    // "Invitation is not for this device"; throws what decrypting throws.
    ProjectInvitation(const AccessControlListMember& member, const PeerKey& realmPeerKey,
                      const PrivateKey& privateKey, std::optional<PrivateKey> invitationPrivateKey);
    // The pending-invitation record of earlier releases; one without a realm
    // key is refused as "Invalid Realm PeerKey". Same refusals as above, and
    // what reading its entries throws.
    ProjectInvitation(const PendingInvitation& pending, const PrivateKey& privateKey);
    // The invitation document. Throws what decoding the member, the realm key
    // and the invitation key throws, then refuses "Invitation key mismatch",
    // "Failed to decrypt ACL invitation", "Unsupported ProjectInvitation
    // version" (a "version" above 1; named value "version"), "Failed to
    // decode Acl member", "Invalid Acl member" and "Invitation is not for
    // this device". The realm key's validity is not tested.
    ProjectInvitation(const QJsonObject& json, const PrivateKey& privateKey);

    ProjectInvitation(const ProjectInvitation&) = default;
    ProjectInvitation& operator=(const ProjectInvitation&) = default;

    QJsonObject toJson() const;

    AccessControlListMember aclMember() const { return _member; }
    // The member's list uuid: the 16-byte project uuid.
    QByteArray projectUuid() const { return _member.aclUuid(); }
    PeerKey realmPeerKey() const { return _realmPeerKey; }
    // The inviting device, as the payload names it. Throws RuntimeException
    // when the payload carries no 32-byte key.
    PeerKey inviter() const;
    // The name of the member's role; "Uninvited" for a value beyond the roles.
    QString projectRole() const;
    QString inviterName() const { return _invitation.creatorName(); }
    // "Facilitator project" for a Facilitator invitation, else the payload's
    // project name.
    QString projectName() const;
    QDateTime invitationDateTime() const;
    PublicKey invitationPublicKey() const;

    bool isAccepted() const { return _member.isInvitationAccepted(); }
    bool isRejected() const { return _member.isInvitationRejected(); }
    bool isReplied() const { return isAccepted() || isRejected(); }
    bool isKicked() const { return _member.isKicked(); }
    // Left or kicked.
    bool isTerminated() const { return _member.isTerminated(); }
    // Addressed to one device (a device target).
    bool isAddressedInvitation() const;

    // A pending invitation of the member, the realm key and, when known, the
    // invitation key.
    PendingInvitation toPendingInvitation() const;

    // Answer the invitation with the invitation key when known, else with the
    // key read from the payload, and keep the answered member. Throw what
    // answering throws, and then the invitation is unchanged.
    void accept();
    void reject();
    // Ends the membership, unless it has ended already: an unanswered
    // invitation is rejected first, then the member is end-signed by its own
    // invitation key (it left, it was not kicked). Without a known invitation
    // key the key is read from the payload; when there is none, refuses "Can't
    // find and decrypt invitation from given member.". On any refusal the
    // invitation is unchanged.
    void leaveIfNotTerminated();
    // Merges another copy of the same invitation: the fittest member record
    // of the two, and the other's invitation key when this one has none. True
    // when this invitation changed. Refuses a copy of another invitation,
    // realm, device or payload ("Update: Invitation key mismatch", "Update:
    // Realm key mismatch", "Update: Device key mismatch", "Update:
    // Invitation mismatch", "Update: ACL uuid mismatch", "Update: Invitation
    // public key mismatch") and a different or foreign invitation key
    // ("Update: Invitation private key mismatch", "Other has mismatching
    // invitation private key"). Everything is checked before anything
    // changes, so a refusal leaves the invitation as it was; a key this
    // invitation holds is never replaced.
    bool update(const ProjectInvitation& other);

    // The member, the realm key and the invitation key (the device key and
    // the payload take no part).
    bool operator==(const ProjectInvitation& other) const;
    bool operator!=(const ProjectInvitation& other) const { return !(*this == other); }
    // By member record, then realm key, then invitation key (none first).
    bool operator<(const ProjectInvitation& other) const;

private:
    // The checks every constructor shares.
    void requireValidRealmKey() const;
    void requireValidMember() const;
    void requireMatchingInvitationKey() const;
    void requireDecrypted() const;
    void requireThisDevice() const;

    AccessControlListMember _member;
    PeerKey _realmPeerKey;
    PrivateKey _privateKey;
    std::optional<PrivateKey> _invitationPrivateKey;
    AccessControlListInvitation _invitation;
};
