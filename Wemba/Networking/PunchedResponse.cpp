/*
 * Defines the record whose one field carries the punching outcome.
 */
#include "Wemba/Networking/PunchedResponse.h"

WEMBA_RECORD_DEFINE(PunchedResponse, "34754bf4c5c9d0d963f4485871f24e78")
