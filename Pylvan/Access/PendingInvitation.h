#pragma once

#include "Pylvan/Access/AccessControlListMember.h"
#include "Wemba/Cryptography/PeerKey.h"
#include "Wemba/Cryptography/PrivateKey.h"
#include "Wemba/Model/Record.h"
#include "Wemba/Model/Set.h"

#include <optional>

// An invitation as delivered to an invitee that has not answered yet: the
// invited member record, hints on peers to contact (carried, never filled or
// read here) and extension entries, each an Extension record (mandatory 0)
// in Bix with its type identifier:
//   "realmKey"      the 32 bytes of the public key of the realm server peer
//                   through which the invitation comes;
//   "invitationKey" the 64-byte invitation private key; without it the key
//                   is read from the member's encrypted invitation with the
//                   device key.
// Adding an entry never removes an earlier one of the same name; with two
// of one name the getter returns one of them.
#define PENDING_INVITATION_FIELDS(F)          \
    F(member, AccessControlListMember)        \
    F(peerHints, QByteArray)                  \
    F(extensions, Set<QByteArray>)

class PendingInvitation : public Record<PendingInvitation> {
    WEMBA_RECORD(PendingInvitation, PENDING_INVITATION_FIELDS)

public:
    PendingInvitation(const AccessControlListMember& memberValue, const QByteArray& peerHintsValue,
                      const Set<QByteArray>& extensionsValue)
    {
        member(memberValue);
        peerHints(peerHintsValue);
        extensions(extensionsValue);
    }

    // The "realmKey" entry. Throws RuntimeException "Could not construct
    // PublicKey with wrong size" unless it holds 32 bytes.
    std::optional<PeerKey> realmKey() const;
    PendingInvitation& realmKey(const PeerKey& key);
    // The "invitationKey" entry. Throws RuntimeException "Invalid size for
    // private key" unless it holds 64 bytes.
    std::optional<PrivateKey> invitationKey() const;
    // Adds the entry with the bytes as they are.
    PendingInvitation& invitationKey(const QByteArray& keyBytes);
    PendingInvitation& invitationKey(const PrivateKey& key);
    // The member's list uuid: the project's uuid.
    QByteArray projectUuid() const { return member().aclUuid(); }

    // The member answered with the carried invitation key, else with the one
    // the device reads from the member's encrypted invitation. Throws what
    // answering throws; this record is not changed.
    AccessControlListMember accept(const PrivateKey& devicePrivateKey) const;
    AccessControlListMember reject(const PrivateKey& devicePrivateKey) const;

    // The names of the extension entries.
    static const QString realmKeyName;
    static const QString invitationKeyName;

private:
    // The value of the first entry of that name, if any.
    std::optional<QByteArray> entry(const QString& name) const;
    PendingInvitation& addEntry(const QString& name, const QByteArray& value);
};

Q_DECLARE_METATYPE(PendingInvitation)
