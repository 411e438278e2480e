/*
 * Answers which keys of an ascending list a store holds, mainly by merging them with pages of the
 * store's sorted names. run() lets list() settle a leading stretch when a lister is given and the
 * keys are many enough, then looks up the rest singly. Both append to one answer vector whose
 * length matches the index of the next unsettled key, so the look-ups can take over wherever the
 * listing stops.
 */
#include "Pylvan/Download/ContentPresenceQuery.h"

#include "Wemba/Logging/Exception.h"
#include "Wemba/Logging/Log.h"

#include <algorithm>
#include <utility>

namespace {

// Bytewise over unsigned bytes, a prefix first: the stores' key order.
bool keyLess(const QByteArray& a, const QByteArray& b)
{
    // Plain char may be signed, which would sort byte 0x80 before 0x7f and break the merge in
    // list().
    return std::lexicographical_compare(reinterpret_cast<const unsigned char*>(a.constData()),
                                        reinterpret_cast<const unsigned char*>(a.constData()) + a.size(),
                                        reinterpret_cast<const unsigned char*>(b.constData()),
                                        reinterpret_cast<const unsigned char*>(b.constData()) + b.size());
}

} // namespace

ContentPresenceQuery::ContentPresenceQuery(ListPage listPage, HasKey hasKey)
    : _listPage(std::move(listPage)), _hasKey(std::move(hasKey))
{
}

std::vector<char> ContentPresenceQuery::run(const std::vector<QByteArray>& keys, const std::atomic<bool>& cancelled)
{
    std::vector<char> present;
    present.reserve(keys.size());
    std::size_t next = 0;
    if (_listPage && keys.size() >= listingThreshold)
        next = list(keys, present, cancelled);
    for (; next < keys.size(); ++next) {
        if (cancelled.load())
            break;
        ++_lookups;
        present.push_back(_hasKey && _hasKey(keys[next]) ? 1 : 0);
    }
    return present;
}

std::size_t ContentPresenceQuery::list(const std::vector<QByteArray>& keys, std::vector<char>& present,
                                       const std::atomic<bool>& cancelled)
{
    std::size_t index = 0;
    QByteArray after;
    int page = maximumPage;
    while (index < keys.size()) {
        if (cancelled.load())
            return index;
        // Just below the key asked for: the names in between are skipped.
        const QByteArray& wanted = keys[index];
        QByteArray marker = wanted.left(wanted.size() - 1);
        // For wanted "abd" the marker is "ab"; if the last page ended at "abc", starting there
        // avoids listing the same names again.
        if (keyLess(marker, after))
            marker = after;
        List<QByteArray> names;
        try {
            names = _listPage(marker, page);
        } catch (const Exception& e) {
            // This page has added no answers yet, so present still ends at index and run() resumes
            // with keys[index].
            const QString cause = e.message();
            LOG_NOTICE("Listing the content store failed; the keys left are looked up one by one: {cause}", cause);
            return index;
        }
        ++_listings;
        _namesListed += std::uint64_t(names.size());
        if (names.isEmpty()) {
            // Nothing after the marker: every key left is missing.
            present.resize(keys.size(), 0);
            return keys.size();
        }
        const QByteArray& last = names.last();
        const std::size_t settledBefore = index;
        int name = 0;
        // Only keys up to the last name are settled, as a greater key may be on the next page.
        // Both sequences ascend, so name never moves back.
        while (index < keys.size() && !keyLess(last, keys[index])) {
            while (name < names.size() && keyLess(names.at(name), keys[index]))
                ++name;
            present.push_back(name < names.size() && names.at(name) == keys[index] ? 1 : 0);
            ++index;
        }
        // A page of names past the marker moves the walk on even when it
        // settles nothing.
        if (keyLess(after, last))
            after = last;
        else
            return index;
        // Sparse pages shrink from 10000 to 5000, 2500, 1250 and then 1000, where the floor holds.
        if (index - settledBefore < 2)
            page = std::max(minimumPage, page / 2);
        else
            page = std::min(maximumPage, page * 2);
    }
    return index;
}
