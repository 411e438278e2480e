/*
 * Supplies the out-of-line definition of the invitation request's record type.
 */
#include "Pylvan/Access/PushInvitationRequest.h"

WEMBA_RECORD_DEFINE(PushInvitationRequest, "92aafaa9d87953008a585ae49a04ded4")
