/*
 * Defines the Extension record type under the identifier that names it in stored documents.
 */
#include "Wemba/Model/Extension.h"

WEMBA_RECORD_DEFINE(Extension, "5e355010642608ac47cbf5cc8d4ce9b8")
