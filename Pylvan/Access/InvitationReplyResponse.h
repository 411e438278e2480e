#pragma once

#include "Pylvan/Access/AccessControlListMember.h"
#include "Pylvan/Access/JoinKit.h"
#include "Wemba/Cryptography/PrivateKey.h"
#include "Wemba/Cryptography/PublicKey.h"
#include "Wemba/Model/Record.h"
#include "Wemba/Model/Set.h"

#include <functional>
#include <optional>

// The answer to an invitation reply: a join kit in the clear (or the empty
// kit), the project's network uuid hash from the answering device to the
// replying one, and raw entries recognised by their leading bytes: a kit
// sealed to the invitee's invitation key ("joinKit:", see JoinKit) and, for a
// kicked member, the stripped access-control list that shows it
// ("StrippedACL:" then the list as AccessControl::serialize writes it).
#define INVITATION_REPLY_RESPONSE_FIELDS(F) \
    F(joinKit, JoinKit)                     \
    F(hashedUuid, QByteArray)               \
    F(extensions, Set<QByteArray>)

class InvitationReplyResponse : public Record<InvitationReplyResponse> {
    WEMBA_RECORD(InvitationReplyResponse, INVITATION_REPLY_RESPONSE_FIELDS)

public:
    InvitationReplyResponse(const JoinKit& joinKitValue, const QByteArray& hashedUuidValue,
                            const Set<QByteArray>& extensionsValue)
    {
        joinKit(joinKitValue);
        hashedUuid(hashedUuidValue);
        extensions(extensionsValue);
    }

    // The leading bytes of a stripped-list entry.
    static const QByteArray strippedAclPrefix;

    // What the invitee learns from the answer: either the member record a
    // stripped list holds for it (it has been kicked), or a valid kit.
    struct Outcome {
        std::optional<AccessControlListMember> kickedMember;
        JoinKit kit;
    };

    // Reads the answer for the invitee's device and invitation key. A
    // stripped list under which the device may not synchronize gives the
    // member it holds for the invitation key. Otherwise the kit in the clear,
    // or when that is empty and there are entries, the sealed entry for the
    // invitation key, opened. Throws RuntimeException "Empty
    // InvitationReplyResponse from remote.", "Could not find encrypted
    // JoinKit in extensions.", "JoinKit is invalid", and the failures of
    // reading a stripped list and of opening the entry.
    Outcome read(const PublicKey& device, const PrivateKey& invitationKey) const;
    // The same for an invitee that names its invitation by the public key
    // and obtains the private key only when a sealed entry for that key has
    // to be opened: invitationKey() is called then, and what it throws
    // passes through. A key that is not the one of invitationPublicKey
    // opens nothing, and the answer reads as "JoinKit is invalid".
    Outcome read(const PublicKey& device, const PublicKey& invitationPublicKey,
                 const std::function<PrivateKey()>& invitationKey) const;
};

Q_DECLARE_METATYPE(InvitationReplyResponse)
