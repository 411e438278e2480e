/*
 * Supplies the single out-of-line definition of the KeySet record.
 */
#include "Pylvan/Sync/KeySet.h"

WEMBA_RECORD_DEFINE(KeySet, "e063af7476e780158ba0b0b456597848")
