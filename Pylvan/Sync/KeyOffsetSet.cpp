/*
 * Supplies the single out-of-line definition of the KeyOffsetSet record.
 */
#include "Pylvan/Sync/KeyOffsetSet.h"

WEMBA_RECORD_DEFINE(KeyOffsetSet, "c823bb6bef97b30f8fee7d64719752ab")
