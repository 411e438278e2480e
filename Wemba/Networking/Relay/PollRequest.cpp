/*
 * Supplies the out-of-line definitions of the PollRequest record, once per program.
 */
#include "Wemba/Networking/Relay/PollRequest.h"

WEMBA_RECORD_DEFINE(PollRequest, "8c1efbbcd447346b14d159b40cea63b4")
