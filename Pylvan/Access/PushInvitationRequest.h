#pragma once

#include "Pylvan/Access/AccessControlListMember.h"
#include "Wemba/Model/Record.h"

// The request of a procedure this system serves with the empty answer and
// never sends: an invitation's member record and a free-text kind of
// invitation, for which no values are defined. It has no extensions.
#define PUSH_INVITATION_REQUEST_FIELDS(F)       \
    F(invitedMember, AccessControlListMember)   \
    F(invitationType, QString)

class PushInvitationRequest : public Record<PushInvitationRequest> {
    WEMBA_RECORD(PushInvitationRequest, PUSH_INVITATION_REQUEST_FIELDS)

public:
    PushInvitationRequest(const AccessControlListMember& invitedMemberValue, const QString& invitationTypeValue)
    {
        invitedMember(invitedMemberValue);
        invitationType(invitationTypeValue);
    }
};

Q_DECLARE_METATYPE(PushInvitationRequest)
