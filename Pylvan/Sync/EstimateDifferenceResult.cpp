/*
 * Supplies the record macro's definition half for the result type.
 */
#include "Pylvan/Sync/EstimateDifferenceResult.h"

WEMBA_RECORD_DEFINE(EstimateDifferenceResult, "569674619d58c29ffe67bfe8660b6b50")
