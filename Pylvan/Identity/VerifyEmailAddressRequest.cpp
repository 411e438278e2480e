/*
 * Defines the VerifyEmailAddressRequest record type under its fixed identifier.
 */
#include "Pylvan/Identity/VerifyEmailAddressRequest.h"

WEMBA_RECORD_DEFINE(VerifyEmailAddressRequest, "95dbc9e88dc18ccc40c7ccf614b54055")
