/*
 * Supplies the out-of-line definitions of the StartPollingResponse record, once per program.
 */
#include "Wemba/Networking/Relay/StartPollingResponse.h"

WEMBA_RECORD_DEFINE(StartPollingResponse, "a247e7b011e54d9440c805abc5bf637b")
