/*
 * Defines the VerifyEmailAddressResponse record type under its fixed identifier.
 */
#include "Pylvan/Identity/VerifyEmailAddressResponse.h"

WEMBA_RECORD_DEFINE(VerifyEmailAddressResponse, "a50826e3b591ebdac398a6d1059f2174")
