#pragma once

#include "Pylvan/Access/InvitationTarget.h"
#include "Wemba/Model/Record.h"

// An invitation that names another access-control list by its uuid. No such
// invitation is ever made or accepted: inviting and member validity refuse it.
#define REFERENCE_INVITATION_FIELDS(F) F(accessControlListUuid, QByteArray)

class ReferenceInvitation : public Record<ReferenceInvitation> {
    WEMBA_RECORD(ReferenceInvitation, REFERENCE_INVITATION_FIELDS)

public:
    explicit ReferenceInvitation(const QByteArray& accessControlListUuidValue) { accessControlListUuid(accessControlListUuidValue); }
    // The target's value when it is a ReferenceInvitation, else the empty record.
    explicit ReferenceInvitation(const InvitationTarget& target);
};

Q_DECLARE_METATYPE(ReferenceInvitation)
