/*
 * Defines the record that carries one sealed packet to an end.
 */
#include "Wemba/Networking/Relay/DeliverRequest.h"

WEMBA_RECORD_DEFINE(DeliverRequest, "ecf184868d386393db1c096190cb1d41")
