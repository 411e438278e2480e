/*
 * Supplies the single out-of-line definition of the KeyOffset record.
 */
#include "Pylvan/Sync/KeyOffset.h"

WEMBA_RECORD_DEFINE(KeyOffset, "8bd9a72ddc85ea3f30b3aebec4c38f89")
