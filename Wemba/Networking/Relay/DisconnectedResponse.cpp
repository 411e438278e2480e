/*
 * Defines the record without fields that acknowledges a disconnection.
 */
#include "Wemba/Networking/Relay/DisconnectedResponse.h"

WEMBA_RECORD_DEFINE(DisconnectedResponse, "dc34adc4193767119cf5bced064a78be")
