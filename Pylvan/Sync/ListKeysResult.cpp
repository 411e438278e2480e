/*
 * Supplies the record definition for a peer's page of keys.
 */
#include "Pylvan/Sync/ListKeysResult.h"

WEMBA_RECORD_DEFINE(ListKeysResult, "1dc201882ff15d4d694dbfa98c7d3165")
