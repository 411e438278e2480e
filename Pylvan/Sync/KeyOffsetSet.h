#pragma once

#include "Pylvan/Sync/KeyOffset.h"
#include "Wemba/Model/Record.h"
#include "Wemba/Model/Set.h"

// The keys of one value request with their offsets, written sorted by key
// length, key bytes, then offset.
#define KEY_OFFSET_SET_FIELDS(F) F(keyOffsets, Set<KeyOffset>)

class KeyOffsetSet : public Record<KeyOffsetSet> {
    WEMBA_RECORD(KeyOffsetSet, KEY_OFFSET_SET_FIELDS)

public:
    explicit KeyOffsetSet(const Set<KeyOffset>& keyOffsetsValue) { keyOffsets(keyOffsetsValue); }
};

Q_DECLARE_METATYPE(KeyOffsetSet)
