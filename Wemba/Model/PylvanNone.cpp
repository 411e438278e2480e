/*
 * Defines the type number and 16-byte identifier of the record without fields.
 */
#include "Wemba/Model/PylvanNone.h"

WEMBA_RECORD_DEFINE(PylvanNone, "058a961e5823fbc98bb2e05824b65ec1")
