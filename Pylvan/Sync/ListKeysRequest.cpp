/*
 * Supplies the record definition for the request for a key page.
 */
#include "Pylvan/Sync/ListKeysRequest.h"

WEMBA_RECORD_DEFINE(ListKeysRequest, "14ed5f3f3cc1e2fabdd069f1c063cbce")
