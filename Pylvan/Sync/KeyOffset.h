#pragma once

#include "Wemba/Model/Record.h"

// One key whose value is wanted, and the byte position from which the answer
// is to carry the value (0: the whole value). The same key with two offsets
// is two different set elements.
#define KEY_OFFSET_FIELDS(F) \
    F(key, QByteArray)       \
    F(offset, qint64)

class KeyOffset : public Record<KeyOffset> {
    WEMBA_RECORD(KeyOffset, KEY_OFFSET_FIELDS)

public:
    KeyOffset(const QByteArray& keyValue, long long offsetValue)
    {
        key(keyValue);
        offset(offsetValue);
    }
};

Q_DECLARE_METATYPE(KeyOffset)
