/*
 * Defines the IdentityUpdatedEvent record type under its fixed identifier.
 */
#include "Pylvan/Identity/IdentityUpdatedEvent.h"

WEMBA_RECORD_DEFINE(IdentityUpdatedEvent, "6459eafd83d4662e0826a16f356cbc8a")
