/*
 * Defines the GetIdentityRequest record under its fixed identifier.
 */
#include "Pylvan/Identity/GetIdentityRequest.h"

WEMBA_RECORD_DEFINE(GetIdentityRequest, "98d585e3d695abacbd32fdca8d19c993")
