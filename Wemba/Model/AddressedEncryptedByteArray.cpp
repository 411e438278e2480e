/*
 * Expands the record's definition macro outside the header, in one source file.
 */
#include "Wemba/Model/AddressedEncryptedByteArray.h"

WEMBA_RECORD_DEFINE(AddressedEncryptedByteArray, "fedec5be4715c0499de704c1195778ee")
