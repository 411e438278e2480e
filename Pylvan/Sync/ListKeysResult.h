#pragma once

#include "Pylvan/Sync/KeySet.h"
#include "Wemba/Model/Record.h"

// A peer's page of keys, for a listing or a listing by prefix: the project's
// network uuid hash from the peer to the asking device, the keys (an empty
// set ends a listing) and the request's storage domain, echoed.
#define LIST_KEYS_RESULT_FIELDS(F) \
    F(uuidHash, QByteArray)        \
    F(keySet, KeySet)              \
    F(storageDomain, QString)

class ListKeysResult : public Record<ListKeysResult> {
    WEMBA_RECORD(ListKeysResult, LIST_KEYS_RESULT_FIELDS)

public:
    ListKeysResult(const QByteArray& uuidHashValue, const KeySet& keySetValue, const QString& storageDomainValue)
    {
        uuidHash(uuidHashValue);
        keySet(keySetValue);
        storageDomain(storageDomainValue);
    }
};

Q_DECLARE_METATYPE(ListKeysResult)
