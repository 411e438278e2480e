#pragma once

#include "Pylvan/Sync/KeyOffsetSet.h"
#include "Wemba/Model/Record.h"

// Asks a peer for values of one project store: the project's network uuid
// hash from the asking device to the peer (32 bytes), the wanted keys with
// their offsets, and the storage domain, "metadata" or "content".
#define GET_VALUES_REQUEST_FIELDS(F) \
    F(uuidHash, QByteArray)          \
    F(keyOffsetSet, KeyOffsetSet)    \
    F(storageDomain, QString)

class GetValuesRequest : public Record<GetValuesRequest> {
    WEMBA_RECORD(GetValuesRequest, GET_VALUES_REQUEST_FIELDS)

public:
    GetValuesRequest(const QByteArray& uuidHashValue, const KeyOffsetSet& keyOffsetSetValue,
                     const QString& storageDomainValue)
    {
        uuidHash(uuidHashValue);
        keyOffsetSet(keyOffsetSetValue);
        storageDomain(storageDomainValue);
    }
};

Q_DECLARE_METATYPE(GetValuesRequest)
