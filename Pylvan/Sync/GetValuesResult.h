#pragma once

#include "Pylvan/Sync/KeyValueResultSet.h"
#include "Wemba/Model/Record.h"
#include "Wemba/Model/Set.h"

// A peer's answer with values: the project's network uuid hash from the
// answering device to the asking one (32 bytes), one result per key that
// could be read, and the storage domain as the answering side understood it.
#define GET_VALUES_RESULT_FIELDS(F)          \
    F(uuidHash, QByteArray)                  \
    F(keyValueResultSet, KeyValueResultSet)  \
    F(storageDomain, QString)

class GetValuesResult : public Record<GetValuesResult> {
    WEMBA_RECORD(GetValuesResult, GET_VALUES_RESULT_FIELDS)

public:
    GetValuesResult(const QByteArray& uuidHashValue, const KeyValueResultSet& keyValueResultSetValue,
                    const QString& storageDomainValue)
    {
        uuidHash(uuidHashValue);
        keyValueResultSet(keyValueResultSetValue);
        storageDomain(storageDomainValue);
    }

    // Sets field 1 to a KeyValueResultSet holding the results.
    GetValuesResult& keyValueResultSet(const Set<KeyValueResult>& results)
    {
        keyValueResultSet(KeyValueResultSet(results));
        return *this;
    }
};

Q_DECLARE_METATYPE(GetValuesResult)
