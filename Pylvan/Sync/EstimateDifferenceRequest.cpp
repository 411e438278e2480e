/*
 * Supplies the record macro's definition half for the request type.
 */
#include "Pylvan/Sync/EstimateDifferenceRequest.h"

WEMBA_RECORD_DEFINE(EstimateDifferenceRequest, "81b2b6a88b051c71f9b1562b60410ac7")
