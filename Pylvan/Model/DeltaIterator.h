#pragma once

#include "Pylvan/Model/DeltaType.h"
#include "Wemba/Model/Record.h"

// One request of a paged listing of a version's keys. The first request of
// an iteration names the version (and asks for a Diff) with an empty iterator
// id; each following one carries the iterator id of the previous answer, an
// empty version id and the default Full. The uuid hash is the project's
// network uuid hash for the direction from the asking device to the asked
// peer. The domain is carried but not read.
#define DELTA_ITERATOR_FIELDS(F) \
    F(uuidHash, QByteArray)      \
    F(versionId, QByteArray)     \
    F(domain, QString)           \
    F(iteratorId, QByteArray)    \
    F(type, DeltaType)

class DeltaIterator : public Record<DeltaIterator> {
    WEMBA_RECORD(DeltaIterator, DELTA_ITERATOR_FIELDS)

public:
    DeltaIterator(const QByteArray& uuidHashValue, const QByteArray& versionIdValue, const QString& domainValue,
                  const QByteArray& iteratorIdValue, DeltaType typeValue)
    {
        uuidHash(uuidHashValue);
        versionId(versionIdValue);
        domain(domainValue);
        iteratorId(iteratorIdValue);
        type(typeValue);
    }
};

Q_DECLARE_METATYPE(DeltaIterator)
