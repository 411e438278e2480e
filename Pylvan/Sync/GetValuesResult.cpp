/*
 * Supplies the single out-of-line definition of the GetValuesResult record.
 */
#include "Pylvan/Sync/GetValuesResult.h"

WEMBA_RECORD_DEFINE(GetValuesResult, "4bb9041b708d3389a397bae8b5573a82")
