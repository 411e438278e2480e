/*
 * Keeps a least-recently-used cache from a list in order of use and an index of iterators into it.
 * Both change together under the mutex, so each entry has exactly one index element.
 */
#include "Pylvan/Sync/NetworkUuidHashCache.h"

NetworkUuidHashCache::NetworkUuidHashCache(std::size_t capacity) : _capacity(capacity)
{
    _index.reserve(capacity);
}

std::optional<QByteArray> NetworkUuidHashCache::find(const QByteArray& input)
{
    std::lock_guard<std::mutex> lock(_mutex);
    const auto it = _index.find(input);
    if (it == _index.end())
        return std::nullopt;
    // splice relinks the node without copying it, so the iterator held in the index stays valid.
    _order.splice(_order.begin(), _order, it->second);
    return it->second->second;
}

void NetworkUuidHashCache::insert(const QByteArray& input, const QByteArray& result)
{
    if (_capacity == 0)
        return;
    std::lock_guard<std::mutex> lock(_mutex);
    const auto it = _index.find(input);
    if (it != _index.end()) {
        it->second->second = result;
        _order.splice(_order.begin(), _order, it->second);
        return;
    }
    if (_index.size() >= _capacity) {
        // The index goes first, because its lookup key is read from the list entry that pop_back
        // destroys.
        _index.erase(_order.back().first);
        _order.pop_back();
    }
    _order.emplace_front(input, result);
    // The index's key shares the entry's bytes.
    _index.emplace(_order.front().first, _order.begin());
}

bool NetworkUuidHashCache::contains(const QByteArray& input) const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _index.find(input) != _index.end();
}

std::size_t NetworkUuidHashCache::size() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _index.size();
}
