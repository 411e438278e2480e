/*
 * Binds the request record to the identifier string given here.
 */
#include "Pylvan/Sync/ProveUuidRequest.h"

WEMBA_RECORD_DEFINE(ProveUuidRequest, "e077868134202831fec452321b732a6d")
