/*
 * Defines the record that brings a caller's handshake request to the called device.
 */
#include "Wemba/Networking/Relay/ConnectionRequest.h"

WEMBA_RECORD_DEFINE(ConnectionRequest, "19ef8a5885a8baf7e12efb31ad54bc55")
