/*
 * Supplies the single out-of-line definition of the GetValuesRequest record.
 */
#include "Pylvan/Sync/GetValuesRequest.h"

WEMBA_RECORD_DEFINE(GetValuesRequest, "be445f33dbb4ab07e020ae59197ad790")
