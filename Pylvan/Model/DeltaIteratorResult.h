#pragma once

#include "Wemba/Model/Record.h"
#include "Wemba/Model/Set.h"

// One page of a version's keys and the id under which the serving side keeps
// the iteration. An empty key set ends the iteration; the empty record means
// the peer did not serve the request.
#define DELTA_ITERATOR_RESULT_FIELDS(F) \
    F(iteratorId, QByteArray)           \
    F(keys, Set<QByteArray>)

class DeltaIteratorResult : public Record<DeltaIteratorResult> {
    WEMBA_RECORD(DeltaIteratorResult, DELTA_ITERATOR_RESULT_FIELDS)

public:
    DeltaIteratorResult(const QByteArray& iteratorIdValue, const Set<QByteArray>& keysValue)
    {
        iteratorId(iteratorIdValue);
        keys(keysValue);
    }
};

Q_DECLARE_METATYPE(DeltaIteratorResult)
