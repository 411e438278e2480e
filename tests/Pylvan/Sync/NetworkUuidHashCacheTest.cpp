// The bounded cache of network uuid hashes on its own, at small capacities:
// which entry goes when it is full.
#include "Pylvan/Sync/NetworkUuidHashCache.h"

#include <gtest/gtest.h>

namespace NetworkUuidHashCacheTestLocal {

namespace {

QByteArray name(int i)
{
    return QByteArray::number(i);
}

} // namespace

TEST(NetworkUuidHashCache, EvictsTheLeastRecentlyUsed)
{
    NetworkUuidHashCache cache(3);
    cache.insert(name(1), "one");
    cache.insert(name(2), "two");
    cache.insert(name(3), "three");
    EXPECT_EQ(cache.size(), 3u);

    // A hit makes 1 the most recently used: 2 goes next.
    EXPECT_EQ(cache.find(name(1)), QByteArray("one"));
    cache.insert(name(4), "four");
    EXPECT_EQ(cache.size(), 3u);
    EXPECT_FALSE(cache.contains(name(2)));
    EXPECT_FALSE(cache.find(name(2)).has_value());
    EXPECT_TRUE(cache.contains(name(1)));

    // contains() does not touch the order: 3 is now the oldest.
    EXPECT_TRUE(cache.contains(name(3)));
    cache.insert(name(5), "five");
    EXPECT_FALSE(cache.contains(name(3)));
    EXPECT_TRUE(cache.contains(name(1)));
    EXPECT_TRUE(cache.contains(name(4)));
    EXPECT_TRUE(cache.contains(name(5)));
}

TEST(NetworkUuidHashCache, InsertingAgainReplacesWithoutGrowing)
{
    NetworkUuidHashCache cache(2);
    cache.insert(name(1), "old");
    cache.insert(name(2), "two");
    cache.insert(name(1), "new");
    EXPECT_EQ(cache.size(), 2u);
    EXPECT_EQ(cache.find(name(1)), QByteArray("new"));
    // The second insertion of 1 made it the most recent: 2 goes first.
    cache.insert(name(3), "three");
    EXPECT_FALSE(cache.contains(name(2)));
    EXPECT_TRUE(cache.contains(name(1)));
}

TEST(NetworkUuidHashCache, CapacityOneAndZero)
{
    NetworkUuidHashCache one(1);
    one.insert(name(1), "one");
    one.insert(name(2), "two");
    EXPECT_EQ(one.size(), 1u);
    EXPECT_EQ(one.find(name(2)), QByteArray("two"));
    EXPECT_FALSE(one.contains(name(1)));

    NetworkUuidHashCache none(0);
    none.insert(name(1), "one");
    EXPECT_EQ(none.size(), 0u);
    EXPECT_FALSE(none.find(name(1)).has_value());
}

} // namespace NetworkUuidHashCacheTestLocal
