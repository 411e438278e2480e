/*
 * Expands the definition half of the StatResponse record once, in one translation unit.
 */
#include "Pylvan/Statistics/StatResponse.h"

WEMBA_RECORD_DEFINE(StatResponse, "04b98153b879181458c6210af82673b0")
