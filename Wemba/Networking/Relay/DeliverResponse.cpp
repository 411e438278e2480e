/*
 * Defines the record that reports whether an end took a packet.
 */
#include "Wemba/Networking/Relay/DeliverResponse.h"

WEMBA_RECORD_DEFINE(DeliverResponse, "d33386220fd2a155933d09c4071c64e5")
