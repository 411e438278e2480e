/*
 * Supplies the definitions for the records declared in the header, one macro line per record, with
 * a different 32-digit hex string for each.
 */
#include "BixTestRecords.h"

WEMBA_RECORD_DEFINE(BixInner, "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf")
WEMBA_RECORD_DEFINE(BixPair, "b0b1b2b3b4b5b6b7b8b9babbbcbdbebf")
WEMBA_RECORD_DEFINE(BixA, "c0c1c2c3c4c5c6c7c8c9cacbcccdcecf")
WEMBA_RECORD_DEFINE(BixB, "d0d1d2d3d4d5d6d7d8d9dadbdcdddedf")
WEMBA_RECORD_DEFINE(BixChoice, "e0e1e2e3e4e5e6e7e8e9eaebecedeeef")
WEMBA_RECORD_DEFINE(BixNone, "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff")
WEMBA_RECORD_DEFINE(BixAll, "0f1f2f3f4f5f6f7f8f9fafbfcfdfeff0")
