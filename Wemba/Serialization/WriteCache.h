#pragma once

#include <QByteArray>

#include <cstdint>
#include <iterator>
#include <map>
#include <utility>

// Pending overwrites of a stream: bytes keyed by the stream offset they belong
// at. Writes that overlap or touch are merged into one entry, so no two
// entries overlap or touch, and the cached byte count is the sum of the entry
// sizes. A plain value; not thread-safe.
class WriteCache {
public:
    using Entries = std::map<uint64_t, QByteArray>;

    // The entries in ascending offset: (offset, a copy of the bytes).
    class ConstIterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = std::pair<uint64_t, QByteArray>;
        using difference_type = std::ptrdiff_t;
        using pointer = const value_type*;
        using reference = value_type;

        explicit ConstIterator(Entries::const_iterator iterator) : _iterator(iterator) {}

        value_type operator*() const { return {_iterator->first, _iterator->second}; }
        ConstIterator& operator++()
        {
            ++_iterator;
            return *this;
        }
        ConstIterator operator++(int)
        {
            ConstIterator previous = *this;
            ++_iterator;
            return previous;
        }
        bool operator==(const ConstIterator& other) const { return _iterator == other._iterator; }
        bool operator!=(const ConstIterator& other) const { return _iterator != other._iterator; }

    private:
        Entries::const_iterator _iterator;
    };

    class Range {
    public:
        explicit Range(std::pair<Entries::const_iterator, Entries::const_iterator> range)
            : _begin(range.first), _end(range.second)
        {
        }
        Range(ConstIterator begin, ConstIterator end) : _begin(begin), _end(end) {}

        ConstIterator begin() const { return _begin; }
        ConstIterator end() const { return _end; }
        bool empty() const { return _begin == _end; }

    private:
        ConstIterator _begin;
        ConstIterator _end;
    };

    explicit WriteCache(uint64_t capacity);

    // Records that the bytes belong at the offset, replacing pending bytes
    // there and merging with the entries they overlap or touch. Throws
    // "maximum cache size has been reached" (changing nothing) when the cached
    // byte count is already at or above the capacity, so one insert may take
    // it past the capacity.
    void insert(uint64_t offset, const QByteArray& data);
    // Drops every pending byte at or beyond the size.
    void truncate(uint64_t size);

    // The entries touching [first, last]: from the first one that ends at or
    // after first to the last one that starts at or before last.
    std::pair<Entries::iterator, Entries::iterator> equalRange(uint64_t first, uint64_t last);
    std::pair<Entries::const_iterator, Entries::const_iterator> equalRange(uint64_t first, uint64_t last) const;
    // equalRange(offset, offset + length): readers clip each entry themselves.
    Range getRange(uint64_t offset, uint64_t length) const;

    ConstIterator begin() const { return ConstIterator(_entries.cbegin()); }
    ConstIterator end() const { return ConstIterator(_entries.cend()); }

    uint64_t capacity() const { return _capacity; }
    uint64_t cachedByteCount() const { return _cachedByteCount; }

private:
    Entries _entries;
    uint64_t _capacity;
    uint64_t _cachedByteCount = 0;
};
