/*
 * Expands the record's definition macro with the identifier of FilterRequest.
 */
#include "Wemba/Networking/FilterRequest.h"

WEMBA_RECORD_DEFINE(FilterRequest, "e1bc5b6f5b2ff553db03667d33627bea")
