/*
 * Supplies the out-of-line definitions of the PollResponse record, once per program.
 */
#include "Wemba/Networking/Relay/PollResponse.h"

WEMBA_RECORD_DEFINE(PollResponse, "18743617ac9fd5c3755f736b38a6bf71")
