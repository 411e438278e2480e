/*
 * Supplies the out-of-line definitions of the RoutingResponse record, once per program.
 */
#include "Wemba/Networking/Relay/RoutingResponse.h"

WEMBA_RECORD_DEFINE(RoutingResponse, "5adb959d305e8f7fa311589428128e35")
