/*
 * Supplies the out-of-line definitions of the StartPollingRequest record, once per program.
 */
#include "Wemba/Networking/Relay/StartPollingRequest.h"

WEMBA_RECORD_DEFINE(StartPollingRequest, "42ff2cd263fd7e88ecbf7432244b8dd2")
