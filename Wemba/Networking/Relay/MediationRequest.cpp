/*
 * Defines the record that asks a router to pass a handshake request to a target.
 */
#include "Wemba/Networking/Relay/MediationRequest.h"

WEMBA_RECORD_DEFINE(MediationRequest, "d8a6f818aae316db30749278bf96b633")
