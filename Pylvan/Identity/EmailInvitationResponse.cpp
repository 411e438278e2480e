/*
 * Defines the EmailInvitationResponse record under its fixed identifier.
 */
#include "Pylvan/Identity/EmailInvitationResponse.h"

WEMBA_RECORD_DEFINE(EmailInvitationResponse, "3690b43141b5c71372a81ab09af685bb")
