/*
 * Serves a project's access-control lists from a hash in memory and goes to the metadata store on
 * a miss. One mutex covers lookup, load and insertion, and a list enters the hash only after it
 * has parsed and its uuid matches.
 */
#include "Pylvan/Access/AccessControlCache.h"

#include "Wemba/Logging/NotFoundException.h"
#include "Wemba/Logging/RuntimeException.h"

AccessControlCache::AccessControlCache(const QByteArray& uuid, Merkle::Reader reader)
    : _uuid(uuid), _reader(std::move(reader))
{
}

std::shared_ptr<const AccessControl> AccessControlCache::get(const QByteArray& key)
{
    QMutexLocker locker(&_mutex);
    const auto found = _cache.constFind(key);
    if (found != _cache.constEnd())
        return found.value();

    // A store that cannot answer (closed, say) is not a missing list.
    if (!_reader.contains(key))
        throw NotFoundException("Project acl not found in meta store.", {}, HERE);
    const QByteArray bytes = _reader.get(key);
    if (bytes.isEmpty())
        throw RuntimeException("Failed to get acl from meta store.", {}, HERE);
    std::shared_ptr<const AccessControl> accessControl = AccessControl::deserialize(bytes);
    // A list can be valid in itself and still belong to another project, so its uuid is compared
    // before it is shared.
    if (accessControl->uuid() != _uuid)
        throw RuntimeException("Acl uuid mismatch.", {}, HERE);
    _cache.insert(key, accessControl);
    return accessControl;
}
