/*
 * Expands the definition half of NameResponseBody, the part NameResponse signs.
 */
#include "Wemba/Networking/NameResponseBody.h"

WEMBA_RECORD_DEFINE(NameResponseBody, "dbcd6dd2ec72631e233f1336e28f8acd")
