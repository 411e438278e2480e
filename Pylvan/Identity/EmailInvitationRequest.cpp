/*
 * Defines the e-mail invitation record and its check, which tests for emptiness before it looks at
 * the embedded member.
 */
#include "Pylvan/Identity/EmailInvitationRequest.h"

#include "Wemba/Logging/Log.h"

WEMBA_RECORD_DEFINE(EmailInvitationRequest, "4bb269c337635da161edfb1d41bdce95")

bool EmailInvitationRequest::isValid() const
{
    if (INVARIANT_FAILED(isEmpty()))
        return false;
    if (INVARIANT_FAILED(unencryptedInvitation().accessControlListMember().isInvited() == false))
        return false;
    return true;
}
