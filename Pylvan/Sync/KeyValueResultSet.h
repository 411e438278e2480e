#pragma once

#include "Pylvan/Sync/KeyValueResult.h"
#include "Wemba/Model/Record.h"
#include "Wemba/Model/Set.h"

// The results of one value answer, one per key that could be read, written
// sorted by key length, key bytes, then value, total size and value hash.
#define KEY_VALUE_RESULT_SET_FIELDS(F) F(keyValueResults, Set<KeyValueResult>)

class KeyValueResultSet : public Record<KeyValueResultSet> {
    WEMBA_RECORD(KeyValueResultSet, KEY_VALUE_RESULT_SET_FIELDS)

public:
    explicit KeyValueResultSet(const Set<KeyValueResult>& keyValueResultsValue)
    {
        keyValueResults(keyValueResultsValue);
    }
};

Q_DECLARE_METATYPE(KeyValueResultSet)
