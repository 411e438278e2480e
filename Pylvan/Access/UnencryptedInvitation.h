#pragma once

#include "Pylvan/Access/AccessControlListMember.h"
#include "Pylvan/Access/PendingInvitation.h"
#include "Wemba/Cryptography/PrivateKey.h"
#include "Wemba/Model/Record.h"

#include <QString>

// An invitation together with its invitation private key in clear (the 64
// bytes PrivateKey::key gives): whoever holds it can answer the invitation
// and open the join kits sealed to it. Inviting returns one; for an e-mail
// invitation the key is handed to the person outside the list.
#define UNENCRYPTED_INVITATION_FIELDS(F)                   \
    F(accessControlListMember, AccessControlListMember)    \
    F(unencryptedInvitationKey, QByteArray)

class UnencryptedInvitation : public Record<UnencryptedInvitation> {
    WEMBA_RECORD(UnencryptedInvitation, UNENCRYPTED_INVITATION_FIELDS)

public:
    UnencryptedInvitation(const AccessControlListMember& memberValue, const QByteArray& invitationKeyValue)
    {
        accessControlListMember(memberValue);
        unencryptedInvitationKey(invitationKeyValue);
    }

    // The text form: the Bix form without type identifier in base64url,
    // without "=".
    QString toBase64Encoded() const;
    // The record of a text form; bytes after the record are ignored. Throws
    // Exception "Could not deserialize ModelObject" when no record can be
    // read; a record of another type gives the empty invitation.
    static UnencryptedInvitation fromBase64Encoded(const QString& text);

    // The member answered with the carried key. Throws RuntimeException
    // "Invalid size for private key" unless the key has 64 bytes, and what
    // answering throws. This record is not changed.
    AccessControlListMember accept(const PrivateKey& devicePrivateKey) const;
    AccessControlListMember reject(const PrivateKey& devicePrivateKey) const;

    // The member with an "invitationKey" entry holding the key bytes as they
    // are.
    PendingInvitation toPendingInvitation() const;
};

Q_DECLARE_METATYPE(UnencryptedInvitation)
