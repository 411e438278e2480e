#include "Wemba/Serialization/SetDifferenceEstimator.h"

void SetDifferenceEstimator::insert(uint64_t key)
{
    if (key == 0)
        return;
    _keys.append(key);
}

void SetDifferenceEstimator::insert(const QByteArray& key)
{
    uint64_t value = 0;
    const int size = key.size() < 8 ? key.size() : 8;
    for (int i = 0; i < size; ++i)
        value = (value << 8) | uint8_t(key[i]);
    insert(value);
}
