/*
 * Holds pending writes in a map ordered by offset and finds the entries a span reaches by binary
 * search. insert() folds those entries into one, while getRange() hands them to readers unclipped.
 * insert() and truncate() adjust the byte count along with every entry they change, because the
 * capacity check relies on it.
 */
#include "Wemba/Serialization/WriteCache.h"

#include "Wemba/Logging/RuntimeException.h"

#include <cstring>
#include <iterator>
#include <limits>

namespace {

// Map may be const, which makes Iterator a const_iterator, so one body serves both equalRange()
// overloads.
template <typename Map, typename Iterator = decltype(std::declval<Map&>().begin())>
std::pair<Iterator, Iterator> rangeIn(Map& entries, uint64_t first, uint64_t last)
{
    // Entries neither overlap nor touch, so their ends ascend with their
    // offsets: the one before the first entry starting after first is the
    // only earlier one that can reach first.
    Iterator begin = entries.upper_bound(first);
    if (begin != entries.begin()) {
        const Iterator previous = std::prev(begin);
        // An entry that ends exactly at first counts too: 4 bytes at offset 0 are in the range for
        // first = 4, which lets insert() join adjacent writes.
        if (previous->first + uint64_t(previous->second.size()) >= first)
            begin = previous;
    }
    Iterator end = entries.upper_bound(last);
    return {begin, end};
}

} // namespace

WriteCache::WriteCache(uint64_t capacity) : _capacity(capacity)
{
}

std::pair<WriteCache::Entries::iterator, WriteCache::Entries::iterator> WriteCache::equalRange(uint64_t first,
                                                                                               uint64_t last)
{
    return rangeIn(_entries, first, last);
}

std::pair<WriteCache::Entries::const_iterator, WriteCache::Entries::const_iterator>
WriteCache::equalRange(uint64_t first, uint64_t last) const
{
    return rangeIn(_entries, first, last);
}

WriteCache::Range WriteCache::getRange(uint64_t offset, uint64_t length) const
{
    return Range(equalRange(offset, offset + length));
}

void WriteCache::insert(uint64_t offset, const QByteArray& data)
{
    if (_cachedByteCount >= _capacity)
        throw RuntimeException(QStringLiteral("maximum cache size has been reached"), {}, HERE);
    const uint64_t length = uint64_t(data.size());
    // Subtracting from the maximum keeps the test itself from wrapping; past it, offset + length
    // is a valid end.
    if (offset > std::numeric_limits<uint64_t>::max() - length)
        throw RuntimeException(QStringLiteral("Write cache offset is out of range"), {}, HERE);

    const auto range = equalRange(offset, offset + length);
    if (range.first == range.second) {
        _entries.emplace(offset, data);
        _cachedByteCount += length;
        return;
    }

    Entries::iterator merged = range.first;
    const uint64_t start = merged->first;
    QByteArray& bytes = merged->second;
    if (start <= offset && offset <= start + uint64_t(bytes.size())) {
        // The write starts inside the first entry or right at its end.
        _cachedByteCount -= uint64_t(bytes.size());
        const int position = int(offset - start);
        // Grows only when the write passes the entry's end; a shorter write inside the entry
        // leaves the bytes behind it in place.
        if (position + data.size() > bytes.size())
            bytes.resize(position + data.size());
        std::memcpy(bytes.data() + position, data.constData(), size_t(data.size()));
        _cachedByteCount += uint64_t(bytes.size());
    } else {
        // The write starts before the first entry it reaches, so its offset is a new key. Adding
        // to a std::map leaves range.second valid for the loop below.
        merged = _entries.emplace(offset, data).first;
        _cachedByteCount += length;
    }

    // Swallow the entries the merged one now overlaps or touches.
    const uint64_t end = merged->first + uint64_t(merged->second.size());
    // With 4 bytes at 0 and 4 at 6, writing 4 at 3 makes the first entry 7 long. The second has 1
    // byte covered, so its last 3 are appended: one entry of 10 bytes. end can stay fixed, since
    // the entry after a swallowed one starts beyond that one's end.
    for (auto next = std::next(merged); next != range.second && next->first <= end;) {
        const int covered = int(end - next->first);
        const QByteArray tail = covered < next->second.size() ? next->second.mid(covered) : QByteArray();
        merged->second.append(tail);
        _cachedByteCount -= uint64_t(next->second.size() - tail.size());
        next = _entries.erase(next);
    }
}

void WriteCache::truncate(uint64_t size)
{
    for (auto entry = _entries.begin(); entry != _entries.end();) {
        const uint64_t entrySize = uint64_t(entry->second.size());
        if (entry->first >= size) {
            _cachedByteCount -= entrySize;
            entry = _entries.erase(entry);
        } else {
            // An entry across the cut keeps its front: 6 bytes at offset 4 cut to size 7 lose 4 +
            // 6 - 7 = 3.
            if (entry->first + entrySize > size) {
                _cachedByteCount -= entry->first + entrySize - size;
                entry->second.truncate(int(size - entry->first));
            }
            ++entry;
        }
    }
}
