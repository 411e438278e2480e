/*
 * Supplies the out-of-line definitions of the MediationResponse record, once per program.
 */
#include "Wemba/Networking/Relay/MediationResponse.h"

WEMBA_RECORD_DEFINE(MediationResponse, "752912c09d6a6cec7a25f2ddddb0f3a1")
