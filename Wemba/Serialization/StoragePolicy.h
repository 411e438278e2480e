#pragma once

#include "Wemba/Serialization/Store/UUID.h"
#include "Wemba/Model/List.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

class AsyncStore;

// The process-wide account of stored bytes: every participating store
// registers under its identifier with its usage, reports changes, and asks
// before each write whether the new bytes still fit under the limit.
class StoragePolicy {
public:
    // 0 means no limit.
    explicit StoragePolicy(uint64_t limit);

    uint64_t limit() const;
    void setLimit(const uint64_t& limit);
    uint64_t usedSpace() const;
    void blockPutCalls(bool block);
    bool isBlocked() const;

    // True when there is no limit or the bytes fit into the room left.
    bool mayWrite(const uint64_t& bytes) const;

    void registerStore(const Store::UUID& id, AsyncStore* store, uint64_t usage);
    void unregisterStore(const Store::UUID& id, AsyncStore* store);
    void removeStore(const Store::UUID& id);
    void incUsage(const Store::UUID& id, const uint64_t& bytes);
    void updateUsage(const Store::UUID& id, uint64_t usage);
    void updateTotalUsage();

private:
    uint64_t _limit;
    uint64_t _usedSpace = 0;
    // Recursive: operations that hold it recompute the total, which takes it
    // again. A standard mutex, visible to the thread sanitizer.
    mutable std::recursive_mutex _mutex;
    std::map<Store::UUID, std::pair<List<AsyncStore*>, uint64_t>> _stores;
    bool _blocked = false;
};
