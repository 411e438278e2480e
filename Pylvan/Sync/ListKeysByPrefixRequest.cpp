/*
 * Supplies the record definition for the request that lists keys by prefix.
 */
#include "Pylvan/Sync/ListKeysByPrefixRequest.h"

WEMBA_RECORD_DEFINE(ListKeysByPrefixRequest, "a73b5a11d536e5d13477b725b67d0dcf")
