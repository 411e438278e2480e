/*
 * Expands the definition half of the StatRequest record once, in one translation unit.
 */
#include "Pylvan/Statistics/StatRequest.h"

WEMBA_RECORD_DEFINE(StatRequest, "c5c7fa0f7a04cc79d8b16b23642bfa4a")
