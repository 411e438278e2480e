/*
 * Counts keys by 64-bit prefix, repeats included. The counts live in a sorted vector with one
 * entry per copy, plus a map of net changes since the last merge; a prefix's true count is the sum
 * of both. change() updates the map and the estimator and merges once the map grows too large,
 * while filter() builds its result from both parts without merging.
 */
#include "Wemba/Serialization/KeyValue/KeySummary.h"

#include <algorithm>

namespace KeyValue {

namespace {

// Recent changes are merged once they outnumber an eighth of the sorted
// prefixes (and this many), so that merging costs a constant per change.
constexpr std::size_t keySummaryMinimumRecent = 4096;

} // namespace

// The first byte ends up highest. Shorter keys are right-aligned: bytes 01 02 give 0x0102, which
// prefixBytes() turns into six zero bytes, 01, 02.
uint64_t KeySummary::prefixOf(const QByteArray& key)
{
    const int n = std::min(key.size(), 8);
    uint64_t value = 0;
    for (int i = 0; i < n; ++i)
        value = (value << 8) | uint8_t(key.at(i));
    return value;
}

QByteArray KeySummary::prefixBytes(uint64_t prefix)
{
    QByteArray bytes(8, '\0');
    for (int i = 7; i >= 0; --i) {
        bytes[i] = char(prefix & 0xff);
        prefix >>= 8;
    }
    return bytes;
}

void KeySummary::change(uint64_t prefix, long long times)
{
    // Removal is capped at the copies present: -5 with a count of 2 becomes -2. So a negative
    // entry in _recent never exceeds the copies in _sorted.
    if (times < 0)
        times = -std::min(-times, count(prefix));
    if (times == 0)
        return;
    for (long long i = 0; i < times; ++i)
        _estimator.insert(prefix);
    for (long long i = 0; i < -times; ++i)
        _estimator.remove(prefix);
    _size += times;
    long long& recent = _recent[prefix];
    recent += times;
    if (recent == 0)
        _recent.erase(prefix);
    // With 80000 sorted entries the merge comes at 10001 changed prefixes; up to 32768 entries,
    // the minimum of 4096 decides.
    if (_recent.size() > std::max(keySummaryMinimumRecent, _sorted.size() / 8))
        merge();
}

long long KeySummary::count(uint64_t prefix) const
{
    const auto range = std::equal_range(_sorted.begin(), _sorted.end(), prefix);
    long long n = range.second - range.first;
    const auto recent = _recent.find(prefix);
    if (recent != _recent.end())
        n += recent->second;
    return n;
}

InvertibleBloomFilter KeySummary::filter(unsigned int expectedDifference) const
{
    InvertibleBloomFilter result(expectedDifference);
    for (const uint64_t prefix : _sorted) {
        const auto recent = _recent.find(prefix);
        // Removed ones are skipped by the count below.
        if (recent != _recent.end() && recent->second < 0)
            continue;
        result.insert(prefix);
    }
    for (const auto& [prefix, times] : _recent) {
        if (times >= 0) {
            for (long long i = 0; i < times; ++i)
                result.insert(prefix);
        } else {
            // The sorted copies less the removed ones.
            const auto range = std::equal_range(_sorted.begin(), _sorted.end(), prefix);
            // times is negative here: three sorted copies and -1 leave two, all inserted now
            // because the first loop skipped that prefix.
            const long long kept = (range.second - range.first) + times;
            for (long long i = 0; i < kept; ++i)
                result.insert(prefix);
        }
    }
    return result;
}

void KeySummary::merge()
{
    std::vector<uint64_t> added;
    std::vector<uint64_t> merged;
    merged.reserve(std::size_t(std::max<long long>(_size, 0)));
    for (const auto& [prefix, times] : _recent)
        for (long long i = 0; i < times; ++i)
            added.push_back(prefix);
    // std::merge needs both inputs sorted, and equal_range relies on the sorted result.
    std::sort(added.begin(), added.end());
    std::merge(_sorted.begin(), _sorted.end(), added.begin(), added.end(), std::back_inserter(merged));
    // Removals: drop that many copies of each.
    for (const auto& [prefix, times] : _recent) {
        if (times >= 0)
            continue;
        auto range = std::equal_range(merged.begin(), merged.end(), prefix);
        const long long drop = std::min<long long>(-times, range.second - range.first);
        merged.erase(range.first, range.first + drop);
    }
    _sorted = std::move(merged);
    _recent.clear();
}

} // namespace KeyValue
