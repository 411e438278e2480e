/*
 * Expands the record's definition macro with the identifier of ExchangeResponse.
 */
#include "Wemba/Networking/ExchangeResponse.h"

WEMBA_RECORD_DEFINE(ExchangeResponse, "fd1006c172a1c9bf4ec56d6c4d7e3868")
