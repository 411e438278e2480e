/*
 * Defines the GetIdentityResponse record under its fixed identifier.
 */
#include "Pylvan/Identity/GetIdentityResponse.h"

WEMBA_RECORD_DEFINE(GetIdentityResponse, "8b3005c44df473f6d32289d473b9e10b")
