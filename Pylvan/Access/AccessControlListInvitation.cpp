/*
 * Defines the record type whose serialized form travels encrypted inside a member.
 */
#include "Pylvan/Access/AccessControlListInvitation.h"

WEMBA_RECORD_DEFINE(AccessControlListInvitation, "0b83deb389925edafc68c95d15c6a151")
