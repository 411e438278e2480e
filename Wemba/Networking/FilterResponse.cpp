/*
 * Expands the record's definition macro with the identifier of FilterResponse.
 */
#include "Wemba/Networking/FilterResponse.h"

WEMBA_RECORD_DEFINE(FilterResponse, "90166222e0507c30e08008ec51dfdfc0")
