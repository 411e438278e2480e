/*
 * Defines the record that returns the called device's handshake answer.
 */
#include "Wemba/Networking/Relay/ConnectionResponse.h"

WEMBA_RECORD_DEFINE(ConnectionResponse, "008628d51b6750e8800e2ee17efc8616")
