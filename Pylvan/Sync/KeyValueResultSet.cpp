/*
 * Supplies the record definition for a value answer's result set.
 */
#include "Pylvan/Sync/KeyValueResultSet.h"

WEMBA_RECORD_DEFINE(KeyValueResultSet, "060fc9a7a57915bf3366df251510bdde")
