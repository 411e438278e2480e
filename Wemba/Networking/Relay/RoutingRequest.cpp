/*
 * Supplies the out-of-line definitions of the RoutingRequest record, once per program.
 */
#include "Wemba/Networking/Relay/RoutingRequest.h"

WEMBA_RECORD_DEFINE(RoutingRequest, "697681c8558fc62c4d03e8f75bb5f57c")
