#pragma once

#include <QByteArray>
#include <QHash>

#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

// A bounded map from the input of a network uuid hash to its 32-byte result:
// at most capacity() entries, each counting 1. A hit makes its entry the most
// recently used; an insertion into a full cache drops the least recently used
// entry. Every member takes the cache's own mutex and calls nothing else while
// holding it, so the cache may be used from any thread at once.
class NetworkUuidHashCache {
public:
    explicit NetworkUuidHashCache(std::size_t capacity);
    NetworkUuidHashCache(const NetworkUuidHashCache&) = delete;
    NetworkUuidHashCache& operator=(const NetworkUuidHashCache&) = delete;

    // The cached result, made the most recently used; empty on a miss.
    std::optional<QByteArray> find(const QByteArray& input);
    // Stores the result as the most recently used entry, replacing one held
    // for the same input; drops the least recently used entry beyond capacity.
    void insert(const QByteArray& input, const QByteArray& result);

    // Whether the input is cached, without touching its place in the order.
    bool contains(const QByteArray& input) const;
    std::size_t size() const;
    std::size_t capacity() const { return _capacity; }

private:
    struct InputHash {
        std::size_t operator()(const QByteArray& input) const noexcept { return qHash(input); }
    };
    using Entry = std::pair<QByteArray, QByteArray>;
    using Order = std::list<Entry>;

    const std::size_t _capacity;
    mutable std::mutex _mutex;
    // Most recently used first.
    Order _order;
    std::unordered_map<QByteArray, Order::iterator, InputHash> _index;
};
