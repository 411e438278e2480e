/*
 * Serves key-value calls from an ordered map, with each access to the map under one lock and the
 * results returned as finished futures. The exception is the future from markForDestruction(),
 * which stays pending until the store is deleted. clean() is the one operation that works in
 * several locked steps, building its result aside and swapping it in at the end.
 */
#include "Wemba/Serialization/MemoryStore.h"

#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Serialization/Success.h"


MemoryStore::MemoryStore(QObject* parent)
    : AsyncLocalStore(parent), _destructionPromise("The promise was destroyed before it finished.")
{
}

// With nothing on disk to remove, destruction has no way to fail and reports an empty result. An
// unmarked store leaves the promise unfinished.
MemoryStore::~MemoryStore()
{
    if (_marked.load())
        _destructionPromise.setResult(Store::DestructionResult());
}

QFuture<bool> MemoryStore::has(const QByteArray& key) const
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    return success<bool>(_entries.count(key) != 0);
}

QFuture<QByteArray> MemoryStore::get(const QByteArray& key) const
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    auto it = _entries.find(key);
    return success<QByteArray>(it == _entries.end() ? QByteArray() : it->second);
}

// With overwrite the value is replaced; without it emplace() leaves an existing entry alone. Both
// cases report success, so the caller does not learn whether the key was there.
QFuture<void> MemoryStore::put(const QByteArray& key, const QByteArray& value, bool overwrite)
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    if (overwrite)
        _entries[key] = value;
    else
        _entries.emplace(key, value);
    return success();
}

QFuture<long long> MemoryStore::keyCount() const
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    return success<long long>((long long)_entries.size());
}

// upper_bound() excludes the given key itself, so a caller can pass the last key of one page to
// get the next. An empty result means no greater key exists, or a bound of zero.
QFuture<List<QByteArray>> MemoryStore::nextKeys(const QByteArray& key, unsigned long count) const
{
    const int bound = boundedCount(count);
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    List<QByteArray> result;
    for (auto it = _entries.upper_bound(key); it != _entries.end() && result.size() < bound; ++it)
        result.append(it->first);
    return success<List<QByteArray>>(result);
}

QFuture<List<QByteArray>> MemoryStore::keys() const
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    List<QByteArray> result;
    for (const auto& entry : _entries)
        result.append(entry.first);
    return success<List<QByteArray>>(result);
}

QFuture<void> MemoryStore::commit()
{
    return success();
}

// Keeps only the entries whose keys the iterator names. With a, b and c stored and an iterator
// yielding a and then c, the kept map holds a and c, and the swap drops b. A key named twice does
// no harm, as it just writes the same slot again.
QFuture<void> MemoryStore::clean(std::shared_ptr<AsyncStore::IteratorInterface> keep)
{
    if (!keep)
        return failure<void>(RuntimeException("Cleanup needs an iterator", {}, HERE));
    std::map<QByteArray, QByteArray> kept;
    try {
        for (;;) {
            // The iterator runs without the lock: it may take its time.
            const List<QByteArray> batch = keep->nextKeys(1);
            std::lock_guard<std::recursive_mutex> lock(_mutex);
            if (batch.isEmpty()) {
                // An empty batch marks the iterator's end. Only here does the store change, so
                // each failure before it leaves the entries as they were.
                _entries.swap(kept);
                return success();
            }
            for (const QByteArray& key : batch) {
                auto it = _entries.find(key);
                if (it == _entries.end())
                    return failure<void>(RuntimeException("Key meant to be kept doesn't exist", {}, HERE));
                kept[key] = it->second;
            }
        }
    } catch (const Exception& e) {
        // An exception from the iterator becomes a failed future, so callers meet it the same way
        // as the other failures.
        return failure<void>(e);
    }
}

QFuture<Store::DestructionResult> MemoryStore::markForDestruction()
{
    _marked.store(true);
    return _destructionPromise.future();
}

QFuture<unsigned long> MemoryStore::rawStorageUsed() const
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    unsigned long total = 0;
    for (const auto& entry : _entries)
        total += (unsigned long)(entry.first.size() + entry.second.size());
    return success<unsigned long>(total);
}
