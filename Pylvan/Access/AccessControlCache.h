#pragma once

#include "Pylvan/Access/AccessControl.h"
#include "Wemba/Serialization/Merkle/Reader.h"

#include <QByteArray>
#include <QHash>
#include <QMutex>

#include <memory>

// A project's access-control lists by list key (the root key of the list's
// object in the metadata store), each read, parsed and checked once and then
// shared, immutable, by every version that names it. Entries stay for the
// cache's lifetime.
class AccessControlCache {
public:
    AccessControlCache(const QByteArray& uuid, Merkle::Reader reader);

    // The shared list; never null. Throws NotFoundException "Project acl not
    // found in meta store." for a key the store lacks, RuntimeException "Failed
    // to get acl from meta store." when nothing can be read, the parse failures
    // of AccessControl::deserialize, and "Acl uuid mismatch." for another
    // project's list. Nothing is cached for a failed key.
    //
    // The whole call, read and parse included, runs under the cache's lock, so
    // concurrent requests for one key read the store once.
    std::shared_ptr<const AccessControl> get(const QByteArray& key);

private:
    QByteArray _uuid;
    Merkle::Reader _reader;
    QHash<QByteArray, std::shared_ptr<const AccessControl>> _cache;
    QMutex _mutex;
};
