/*
 * Defines the record that names a connection that is gone.
 */
#include "Wemba/Networking/Relay/DisconnectedRequest.h"

WEMBA_RECORD_DEFINE(DisconnectedRequest, "abf480a766e069078d8515cd27f512eb")
