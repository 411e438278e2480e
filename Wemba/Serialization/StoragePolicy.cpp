/*
 * Keeps a usage figure per store identifier and their sum, which mayWrite weighs against the
 * limit. A store registers, then reports growth through incUsage or a new absolute figure through
 * updateUsage; its bytes leave the sum with removeStore. One mutex guards all of this state.
 */
#include "Wemba/Serialization/StoragePolicy.h"

#include "Wemba/Logging/Log.h"


StoragePolicy::StoragePolicy(uint64_t limit) : _limit(limit) {}

uint64_t StoragePolicy::limit() const
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    return _limit;
}

void StoragePolicy::setLimit(const uint64_t& limit)
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    _limit = limit;
}

uint64_t StoragePolicy::usedSpace() const
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    return _usedSpace;
}

// Only records the flag: mayWrite does not consult it, so callers ask isBlocked separately.
void StoragePolicy::blockPutCalls(bool block)
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    _blocked = block;
}

bool StoragePolicy::isBlocked() const
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    return _blocked;
}

// Reserves nothing: the bytes count once incUsage or updateUsage reports them. With a limit of 100
// and 90 used, 10 bytes pass and 11 do not.
bool StoragePolicy::mayWrite(const uint64_t& bytes) const
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    if (_limit == 0)
        return true;
    // Compared as room left, so a sum beyond 2^64 cannot wrap into "fits".
    if (_usedSpace > _limit)
        return false;
    return bytes <= _limit - _usedSpace;
}

void StoragePolicy::registerStore(const Store::UUID& id, AsyncStore* store, uint64_t usage)
{
    if (!store) {
        LOG_ERROR("Invalid store reference");
        return;
    }
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    auto it = _stores.find(id);
    if (it == _stores.end()) {
        List<AsyncStore*> list;
        list.append(store);
        _stores.emplace(id, std::make_pair(list, usage));
        _usedSpace += usage;
        return;
    }
    // Another store object under a known identifier joins the list; its usage argument is ignored,
    // so the same bytes are not counted twice.
    it->second.first.append(store);
    updateTotalUsage();
}

// The entry and its usage stay even when the list becomes empty, so the bytes keep counting until
// removeStore.
void StoragePolicy::unregisterStore(const Store::UUID& id, AsyncStore* store)
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    auto it = _stores.find(id);
    if (it != _stores.end())
        it->second.first.removeAll(store);
}

void StoragePolicy::removeStore(const Store::UUID& id)
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    auto it = _stores.find(id);
    if (it == _stores.end())
        return;
    _stores.erase(it);
    updateTotalUsage();
}

// An unknown identifier is ignored, so a store must be registered before its growth counts.
void StoragePolicy::incUsage(const Store::UUID& id, const uint64_t& bytes)
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    auto it = _stores.find(id);
    if (it == _stores.end())
        return;
    it->second.second += bytes;
    _usedSpace += bytes;
}

void StoragePolicy::updateUsage(const Store::UUID& id, uint64_t usage)
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    auto it = _stores.find(id);
    if (it == _stores.end())
        return;
    it->second.second = usage;
    updateTotalUsage();
}

void StoragePolicy::updateTotalUsage()
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    uint64_t total = 0;
    for (const auto& entry : _stores)
        total += entry.second.second;
    _usedSpace = total;
}
