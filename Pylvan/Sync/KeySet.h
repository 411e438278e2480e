#pragma once

#include "Pylvan/Sync/Key.h"
#include "Wemba/Model/Record.h"
#include "Wemba/Model/Set.h"

// A set of store keys: one page of a key listing. Equal whatever the order
// of insertion; an empty set ends a listing.
#define KEY_SET_FIELDS(F) F(keys, Set<Key>)

class KeySet : public Record<KeySet> {
    WEMBA_RECORD(KeySet, KEY_SET_FIELDS)

public:
    explicit KeySet(const Set<Key>& keysValue) { keys(keysValue); }
};

Q_DECLARE_METATYPE(KeySet)
