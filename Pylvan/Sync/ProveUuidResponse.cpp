/*
 * Binds the response record to the identifier string given here.
 */
#include "Pylvan/Sync/ProveUuidResponse.h"

WEMBA_RECORD_DEFINE(ProveUuidResponse, "db84af2a3e21882574b19702f475435a")
