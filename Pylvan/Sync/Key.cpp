/*
 * Defines the Key record and folds a key's leading bytes into a number.
 */
#include "Pylvan/Sync/Key.h"

#include <algorithm>

WEMBA_RECORD_DEFINE(Key, "867c357c5764a107207f66b4da13e1fd")

long long Key::prefix(const QByteArray& key)
{
    const int n = std::min(key.size(), 8);
    // Unsigned while shifting, signed only on return: eight FF bytes give -1.
    unsigned long long value = 0;
    for (int i = 0; i < n; ++i)
        value = (value << 8) | static_cast<unsigned char>(key[i]);
    return static_cast<long long>(value);
}
