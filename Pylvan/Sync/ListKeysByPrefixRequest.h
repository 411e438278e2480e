#pragma once

#include "Wemba/Model/Record.h"
#include "Wemba/Model/Set.h"

// Asks a peer for every key of one project store whose 64-bit prefix
// (Key::prefix) is one of the given ones: the project's network uuid hash
// from the asking device to the peer, the prefixes (written in ascending
// signed order) and the storage domain ("metadata").
#define LIST_KEYS_BY_PREFIX_REQUEST_FIELDS(F) \
    F(uuidHash, QByteArray)                   \
    F(prefixes, Set<qint64>)                  \
    F(storageDomain, QString)

class ListKeysByPrefixRequest : public Record<ListKeysByPrefixRequest> {
    WEMBA_RECORD(ListKeysByPrefixRequest, LIST_KEYS_BY_PREFIX_REQUEST_FIELDS)

public:
    ListKeysByPrefixRequest(const QByteArray& uuidHashValue, const Set<qint64>& prefixesValue,
                            const QString& storageDomainValue)
    {
        uuidHash(uuidHashValue);
        prefixes(prefixesValue);
        storageDomain(storageDomainValue);
    }
};

Q_DECLARE_METATYPE(ListKeysByPrefixRequest)
