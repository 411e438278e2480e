#pragma once

#include "Pylvan/Sync/Key.h"
#include "Wemba/Model/Record.h"

// Asks a peer for the next page of its keys of one project store: the
// project's network uuid hash from the asking device to the peer, the key
// after which the page starts (the empty Key for the first page) and the
// storage domain ("metadata").
#define LIST_KEYS_REQUEST_FIELDS(F) \
    F(uuidHash, QByteArray)         \
    F(key, Key)                     \
    F(storageDomain, QString)

class ListKeysRequest : public Record<ListKeysRequest> {
    WEMBA_RECORD(ListKeysRequest, LIST_KEYS_REQUEST_FIELDS)

public:
    ListKeysRequest(const QByteArray& uuidHashValue, const Key& keyValue, const QString& storageDomainValue)
    {
        uuidHash(uuidHashValue);
        key(keyValue);
        storageDomain(storageDomainValue);
    }
};

Q_DECLARE_METATYPE(ListKeysRequest)
