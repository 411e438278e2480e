/*
 * Defines the ServiceVerificationRequest record type under its fixed identifier.
 */
#include "Pylvan/Identity/ServiceVerificationRequest.h"

WEMBA_RECORD_DEFINE(ServiceVerificationRequest, "e8bc97a5204a05628f6a343034019ac6")
