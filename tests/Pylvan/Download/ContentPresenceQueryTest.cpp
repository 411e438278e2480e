#include "Pylvan/Download/ContentPresenceQuery.h"

#include "Wemba/Logging/RuntimeException.h"

#include <QCryptographicHash>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <vector>

namespace ContentPresenceQueryTestLocal {

namespace {

// The n-th storage key: 32 bytes spread over the key space like hashes.
QByteArray keyNumber(int n)
{
    return QCryptographicHash::hash(QByteArray::number(n), QCryptographicHash::Sha256);
}

struct Less {
    bool operator()(const QByteArray& a, const QByteArray& b) const
    {
        return std::lexicographical_compare(reinterpret_cast<const unsigned char*>(a.constData()),
                                            reinterpret_cast<const unsigned char*>(a.constData()) + a.size(),
                                            reinterpret_cast<const unsigned char*>(b.constData()),
                                            reinterpret_cast<const unsigned char*>(b.constData()) + b.size());
    }
};

// A remote store stand-in: sorted names, a listing that gives at most
// pageCap names whatever is asked (an S3 listing's 1000), and a listing
// that fails from its failAt-th call on.
struct FakeStore {
    std::set<QByteArray, Less> names;
    int pageCap = 1 << 30;
    int failAt = -1;
    int listCalls = 0;
    int hasCalls = 0;

    ContentPresenceQuery query()
    {
        return ContentPresenceQuery(
            [this](const QByteArray& after, int count) {
                if (failAt >= 0 && listCalls >= failAt)
                    throw RuntimeException(QStringLiteral("503 Service Unavailable"), {}, HERE);
                ++listCalls;
                List<QByteArray> page;
                for (auto it = names.upper_bound(after); it != names.end() && page.size() < std::min(count, pageCap);
                     ++it)
                    page.append(*it);
                return page;
            },
            [this](const QByteArray& key) {
                ++hasCalls;
                return names.count(key) != 0;
            });
    }
};

struct Case {
    const char* name;
    int stored;        // keys 0..stored-1 are in the store
    int askedFrom;     // asked: every step-th key of [askedFrom, askedTo)
    int askedTo;
    int step;
    int pageCap;
    int failAt;
    // Bounds on the requests made.
    int maxListings;
    int maxLookups;
};

class ContentPresenceQueryTest : public ::testing::TestWithParam<Case> {};

} // namespace

TEST_P(ContentPresenceQueryTest, AnswersEveryKeyExactlyWithFewRequests)
{
    const Case c = GetParam();
    FakeStore store;
    for (int n = 0; n < c.stored; ++n)
        store.names.insert(keyNumber(n));
    store.pageCap = c.pageCap;
    store.failAt = c.failAt;
    std::vector<QByteArray> keys;
    for (int n = c.askedFrom; n < c.askedTo; n += c.step)
        keys.push_back(keyNumber(n));
    std::sort(keys.begin(), keys.end(), Less());

    ContentPresenceQuery query = store.query();
    const std::atomic<bool> cancelled{false};
    const std::vector<char> present = query.run(keys, cancelled);
    ASSERT_EQ(present.size(), keys.size());
    int wrong = 0;
    for (std::size_t i = 0; i < keys.size(); ++i)
        wrong += (present[i] != 0) != (store.names.count(keys[i]) != 0);
    EXPECT_EQ(wrong, 0);
    EXPECT_LE(store.listCalls, c.maxListings);
    EXPECT_LE(store.hasCalls, c.maxLookups);
    EXPECT_EQ(query.listings(), std::uint64_t(store.listCalls));
    EXPECT_EQ(query.lookups(), std::uint64_t(store.hasCalls));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ContentPresenceQueryTest,
    ::testing::Values(
        // 30,000 files all stored, a Swift page of 10,000: three pages and
        // the empty one that ends the listing.
        Case{"EveryFileOfAFullStore", 30000, 0, 30000, 1, 1 << 30, -1, 4, 0},
        // The same at S3's 1000 names a page.
        Case{"EveryFileAtOneThousandAPage", 30000, 0, 30000, 1, 1000, -1, 31, 0},
        // Half of the files asked are missing (the store lost them).
        Case{"HalfMissing", 5000, 2500, 7500, 1, 1 << 30, -1, 3, 0},
        // Twenty files among 100,000 objects: the listing jumps from key to
        // key, never more requests than keys.
        Case{"SparseAmongMany", 100000, 0, 100000, 5000, 1 << 30, -1, 21, 0},
        // Too few keys for a listing: one look-up each.
        Case{"FewKeysByLookups", 1000, 0, 10, 1, 1 << 30, -1, 0, 10},
        // Nothing stored: one empty listing settles every key.
        Case{"EmptyStore", 0, 0, 500, 1, 1 << 30, -1, 1, 0},
        // The listing fails after its first page: the rest by look-ups.
        Case{"FailingListingFallsBackToLookups", 3000, 0, 3000, 1, 1000, 1, 1, 2000}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(ContentPresenceQueryCancel, StopsAtTheNextRequestWithAnswersCutShort)
{
    FakeStore store;
    for (int n = 0; n < 5000; ++n)
        store.names.insert(keyNumber(n));
    store.pageCap = 1000;
    std::vector<QByteArray> keys;
    for (int n = 0; n < 5000; ++n)
        keys.push_back(keyNumber(n));
    std::sort(keys.begin(), keys.end(), Less());
    std::atomic<bool> cancelled{false};
    int pages = 0;
    ContentPresenceQuery query(
        [&](const QByteArray& after, int count) {
            if (++pages == 2)
                cancelled = true;
            List<QByteArray> page;
            for (auto it = store.names.upper_bound(after); it != store.names.end() && page.size() < std::min(count, 1000);
                 ++it)
                page.append(*it);
            return page;
        },
        [](const QByteArray&) { return true; });
    const std::vector<char> present = query.run(keys, cancelled);
    EXPECT_EQ(pages, 2);
    EXPECT_LT(present.size(), keys.size());
    EXPECT_GT(present.size(), 0u);
    EXPECT_EQ(query.lookups(), 0u);
}

} // namespace ContentPresenceQueryTestLocal
