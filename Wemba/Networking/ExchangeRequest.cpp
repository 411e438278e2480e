/*
 * Expands the record's definition macro with the identifier of ExchangeRequest.
 */
#include "Wemba/Networking/ExchangeRequest.h"

WEMBA_RECORD_DEFINE(ExchangeRequest, "280d05a8b096d432a34f1dc12a227098")
