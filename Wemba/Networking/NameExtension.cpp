/*
 * Expands the definition half of NameExtension, whose fields the header lists.
 */
#include "Wemba/Networking/NameExtension.h"

WEMBA_RECORD_DEFINE(NameExtension, "81d66e0e8067de68700bdc344116bba9")
