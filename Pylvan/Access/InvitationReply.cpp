/*
 * Supplies the reply record's out-of-line definitions under its type identifier.
 */
#include "Pylvan/Access/InvitationReply.h"

WEMBA_RECORD_DEFINE(InvitationReply, "67686cba9c132072ddebdc4b521b45c1")
