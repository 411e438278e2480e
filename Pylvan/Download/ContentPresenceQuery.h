#pragma once

#include "Wemba/Model/List.h"

#include <QByteArray>

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

// Which of many storage keys a content store holds, asked in bulk where the
// store can list its keys and one key at a time where it cannot. Meant for a
// worker thread: every call blocks on the store.
//
//   ContentPresenceQuery query(listPage, hasKey);     // listPage may be empty
//   std::vector<char> present = query.run(sortedKeys, cancelled);
//
// The listing walks the keys in ascending order next to the store's own
// (sorted) listing. A page starts after the larger of the last name seen and
// a bound just below the next key asked for, so that stretches of the store
// with no asked key are jumped over: every listing request settles at least
// one asked key, and the request count is at most the smaller of the asked
// keys' count and (objects between the first and last asked key) / page
// size, plus one per jump. Pages whose names settle fewer than two asked
// keys halve the next page (down to minimumPage); denser ones double it (up
// to maximumPage), which bounds the bytes listed for sparse questions.
//
// A listing that fails settles the keys left by single look-ups. Memory: the
// caller's keys and one answer byte per key, plus one page of names.
class ContentPresenceQuery {
public:
    // Up to count keys strictly greater than after, ascending; throws
    // Exception when the store cannot list.
    using ListPage = std::function<List<QByteArray>(const QByteArray& after, int count)>;
    // Whether the store holds the key; false when it cannot tell.
    using HasKey = std::function<bool(const QByteArray& key)>;

    // The most names one listing request asks for (a Swift container
    // listing gives up to 10000, an S3 listing up to 1000 whatever is asked).
    static constexpr int maximumPage = 10000;
    static constexpr int minimumPage = 1000;
    // Fewer asked keys than this go by single look-ups.
    static constexpr std::size_t listingThreshold = 16;

    ContentPresenceQuery(ListPage listPage, HasKey hasKey);

    // One answer (0 or 1) per key, in order. keys must be ascending and
    // distinct. When cancelled turns true the query stops at its next
    // request and the answers are cut short (fewer than keys).
    std::vector<char> run(const std::vector<QByteArray>& keys, const std::atomic<bool>& cancelled);

    // Requests made so far; for tests and benchmarks.
    std::uint64_t listings() const { return _listings; }
    std::uint64_t lookups() const { return _lookups; }
    std::uint64_t namesListed() const { return _namesListed; }

private:
    // Settles keys from index on by the listing; gives the index of the first
    // key left unsettled (keys.size() when all are).
    std::size_t list(const std::vector<QByteArray>& keys, std::vector<char>& present,
                     const std::atomic<bool>& cancelled);

    ListPage _listPage;
    HasKey _hasKey;
    std::uint64_t _listings = 0;
    std::uint64_t _lookups = 0;
    std::uint64_t _namesListed = 0;
};
