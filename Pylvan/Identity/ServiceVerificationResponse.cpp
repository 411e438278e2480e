/*
 * Defines the ServiceVerificationResponse record type under its fixed identifier.
 */
#include "Pylvan/Identity/ServiceVerificationResponse.h"

WEMBA_RECORD_DEFINE(ServiceVerificationResponse, "85390401ff15e96af5884db0266aa1ee")
