/*
 * Expands the definition half of NameRequest, the question NameClient sends.
 */
#include "Wemba/Networking/NameRequest.h"

WEMBA_RECORD_DEFINE(NameRequest, "836e014f35daef13383ce8ebfb485149")
