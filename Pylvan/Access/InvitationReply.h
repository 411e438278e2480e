#pragma once

#include "Pylvan/Access/AccessControlListMember.h"
#include "Pylvan/Access/InvitationReplyResponse.h"
#include "Wemba/Model/Record.h"
#include "Wemba/Model/Set.h"

// An invited device's answer to an invitation, sent to a device of the
// project: the project's network uuid hash from the replying device to the
// device asked (32 bytes), and the invitee's member record with its answer
// (Accepted or Rejected, with the answer signatures). The extensions are sent
// empty and not read.
#define INVITATION_REPLY_FIELDS(F)                       \
    F(hashedUuid, QByteArray)                            \
    F(accessControlListMember, AccessControlListMember)  \
    F(extensions, Set<QByteArray>)

class InvitationReply : public Record<InvitationReply> {
    WEMBA_RECORD(InvitationReply, INVITATION_REPLY_FIELDS)

public:
    InvitationReply(const QByteArray& hashedUuidValue, const AccessControlListMember& accessControlListMemberValue,
                    const Set<QByteArray>& extensionsValue)
    {
        hashedUuid(hashedUuidValue);
        accessControlListMember(accessControlListMemberValue);
        extensions(extensionsValue);
    }
};

Q_DECLARE_METATYPE(InvitationReply)
