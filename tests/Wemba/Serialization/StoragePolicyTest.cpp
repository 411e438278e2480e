/*
 * Tests the two parts that keep stored data within a byte limit. StoragePolicy records the usage
 * of each store under its UUID, keeps the total and answers whether a write still fits.
 * StorageLimiter spaces out the usage checks: the less room is left, the fewer calls pass between
 * two of them. In both, a limit of 0 means no limit. Both are also called from several threads at
 * once, and the totals must still be exact.
 */
#include "Wemba/Serialization/StoragePolicy.h"

#include "Wemba/Serialization/MemoryStore.h"
#include "Wemba/Serialization/Store/StorageLimiter.h"
#include "Support/LogCapture.h"

#include <gtest/gtest.h>

#include <thread>

namespace StoragePolicyTestLocal {

namespace {

// Identifiers differ only in their first byte, so different arguments give different stores.
Store::UUID uuid(char first)
{
    QByteArray bytes(16, '\0');
    bytes[0] = first;
    return Store::UUID(bytes);
}

TEST(StoragePolicy, MayWriteWhileTheBytesFitTheRoomLeft)
{
    MemoryStore store;
    StoragePolicy policy(1000);
    policy.registerStore(uuid(1), &store, 900);
    EXPECT_EQ(policy.usedSpace(), 900u);
    EXPECT_TRUE(policy.mayWrite(100));
    EXPECT_FALSE(policy.mayWrite(101));
    // A sum beyond 2^64 must not wrap into "fits".
    EXPECT_FALSE(policy.mayWrite(UINT64_MAX));
    // 900 + (2^64 - 900) is exactly 2^64, which would wrap to 0 and seem to fit.
    EXPECT_FALSE(policy.mayWrite(UINT64_MAX - 899));

    // Over the limit (it was lowered): nothing fits, not even 0 bytes.
    policy.setLimit(800);
    EXPECT_FALSE(policy.mayWrite(0));
    // Computing the room as 800 - 900 would wrap to 2^64 - 100, and this request of 2^64 - 900
    // would then pass.
    EXPECT_FALSE(policy.mayWrite(UINT64_MAX - 899));
}

TEST(StoragePolicy, NoLimitAllowsAnyWriteAndStillCounts)
{
    MemoryStore a;
    MemoryStore b;
    StoragePolicy policy(0);
    policy.registerStore(uuid(1), &a, 100);
    policy.registerStore(uuid(2), &b, 50);
    EXPECT_TRUE(policy.mayWrite(UINT64_MAX));
    EXPECT_EQ(policy.usedSpace(), 150u);
    // incUsage adds to the store's figure and updateUsage replaces it: 50 + 25 = 75 for the second
    // store, then 100 becomes 10 for the first, which makes 85.
    policy.incUsage(uuid(2), 25);
    EXPECT_EQ(policy.usedSpace(), 175u);
    policy.updateUsage(uuid(1), 10);
    EXPECT_EQ(policy.usedSpace(), 85u);
}

TEST(StoragePolicy, SecondRegistrationKeepsTheRecordedUsageUntilRemoved)
{
    MemoryStore a;
    MemoryStore b;
    StoragePolicy policy(0);
    policy.registerStore(uuid(1), &a, 100);
    // The figure of 7777 is dropped because the identifier already has a usage. Unregistering both
    // stores keeps that usage and it can still grow; only removeStore clears it.
    policy.registerStore(uuid(1), &b, 7777);
    EXPECT_EQ(policy.usedSpace(), 100u);
    policy.unregisterStore(uuid(1), &a);
    policy.unregisterStore(uuid(1), &b);
    EXPECT_EQ(policy.usedSpace(), 100u);
    policy.incUsage(uuid(1), 1);
    EXPECT_EQ(policy.usedSpace(), 101u);
    policy.removeStore(uuid(1));
    EXPECT_EQ(policy.usedSpace(), 0u);
}

TEST(StoragePolicy, UnknownIdentifiersChangeNothing)
{
    MemoryStore a;
    StoragePolicy policy(0);
    policy.registerStore(uuid(1), &a, 100);
    policy.incUsage(uuid(2), 5);
    policy.updateUsage(uuid(2), 5);
    policy.removeStore(uuid(2));
    policy.unregisterStore(uuid(2), &a);
    EXPECT_EQ(policy.usedSpace(), 100u);
    // Adding up the recorded figures again must give the same total, which shows that the unknown
    // identifier left no record behind.
    policy.updateTotalUsage();
    EXPECT_EQ(policy.usedSpace(), 100u);
}

TEST(StoragePolicy, NullStoreIsLoggedAndIgnored)
{
    TestSupport::LogCapture capture;
    StoragePolicy policy(0);
    policy.registerStore(uuid(1), nullptr, 100);
    EXPECT_TRUE(capture.contains(Severity::Error, "Invalid store reference"));
    EXPECT_EQ(policy.usedSpace(), 0u);
    // The refused registration must not have created an entry for this identifier, or the 5 bytes
    // would be counted.
    policy.incUsage(uuid(1), 5);
    EXPECT_EQ(policy.usedSpace(), 0u);
}

TEST(StoragePolicy, BlockedFlagIsOnlyReported)
{
    StoragePolicy policy(10);
    EXPECT_FALSE(policy.isBlocked());
    policy.blockPutCalls(true);
    EXPECT_TRUE(policy.isBlocked());
    // Blocking does not enter into mayWrite, so a caller that must respect the flag has to ask
    // isBlocked itself.
    EXPECT_TRUE(policy.mayWrite(10));
    policy.blockPutCalls(false);
    EXPECT_FALSE(policy.isBlocked());
    EXPECT_EQ(policy.limit(), 10u);
}

TEST(StoragePolicy, ConcurrentUsageReportsAddUp)
{
    MemoryStore a;
    StoragePolicy policy(0);
    policy.registerStore(uuid(1), &a, 0);
    policy.registerStore(uuid(2), &a, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&policy, t]() {
            for (int i = 0; i < 1000; ++i) {
                // Two threads share each identifier, so updates collide on one record as well as
                // on the total. The mayWrite calls add readers in between.
                policy.incUsage(uuid(char(1 + t % 2)), 1);
                policy.mayWrite(1);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(policy.usedSpace(), 4000u);
    // The running total is compared with one summed again from the two records of 2000 each.
    policy.updateTotalUsage();
    EXPECT_EQ(policy.usedSpace(), 4000u);
}

constexpr uint64_t GiB = uint64_t(1) << 30;

// Calls isCheckNeeded until it grants a check; returns the number of calls.
int callsUntilCheck(Store::StorageLimiter& limiter)
{
    // Each call moves the limiter's counter, so a granted check starts the next interval. The
    // bound lies above the longest interval, 5001 calls; -1 means that no check came.
    for (int calls = 1; calls < 10000; ++calls) {
        if (limiter.isCheckNeeded())
            return calls;
    }
    return -1;
}

TEST(StorageLimiter, FirstCheckIsGrantedThenTheRoomSetsTheInterval)
{
    Store::StorageLimiter limiter(GiB);
    EXPECT_EQ(limiter.limit(), GiB);
    EXPECT_TRUE(limiter.isCheckNeeded());
    // Reporting the usage also sets the interval. With 1 GiB of room the frequency is 500, so 500
    // calls are refused and the 501st is granted.
    EXPECT_FALSE(limiter.isLimitReached(0));
    EXPECT_EQ(callsUntilCheck(limiter), 501);
    EXPECT_EQ(callsUntilCheck(limiter), 501);
}

TEST(StorageLimiter, IntervalFollowsTheRoomLeft)
{
    const uint64_t limit = 20 * GiB;
    struct Case {
        uint64_t used;
        uint64_t frequency;
    };
    // The steps lie at 10 GiB and 1 GiB of room, and exactly that much still belongs to the longer
    // interval. At or above the limit the frequency is 0, so every call is granted.
    const std::vector<Case> cases = {
        {0, 5000},
        {limit - 10 * GiB, 5000},
        {limit - 10 * GiB + 1, 500},
        {limit - GiB, 500},
        {limit - GiB + 1, 100},
        {limit - 1, 100},
        {limit, 0},
        {limit + 1, 0},
    };
    for (const Case& c : cases) {
        Store::StorageLimiter limiter(limit);
        // Setting the frequency also replaces the immediate first grant of a new limiter, so the
        // full interval passes before a check.
        limiter.updateCallFrequency(c.used);
        EXPECT_EQ(limiter.callFrequency(), c.frequency) << c.used;
        EXPECT_EQ(callsUntilCheck(limiter), int(c.frequency) + 1) << c.used;
    }
}

TEST(StorageLimiter, ReachedLimitChecksEveryPut)
{
    Store::StorageLimiter limiter(1000);
    EXPECT_TRUE(limiter.isLimitReached(1000));
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(limiter.isCheckNeeded());
    EXPECT_FALSE(limiter.isLimitReached(999));
    EXPECT_EQ(callsUntilCheck(limiter), 101);
}

TEST(StorageLimiter, NoLimitIsNeverReached)
{
    Store::StorageLimiter limiter(0);
    EXPECT_FALSE(limiter.isLimitReached(UINT64_MAX));
    EXPECT_EQ(limiter.callFrequency(), 5000u);
    // If the first call is not granted it still counts, so 5000 more calls complete the interval
    // of 5001.
    EXPECT_TRUE(limiter.isCheckNeeded() || callsUntilCheck(limiter) == 5000);
}

TEST(StorageLimiter, ConcurrentCallersGrantChecksInTurn)
{
    Store::StorageLimiter limiter(GiB);
    limiter.updateCallFrequency(GiB - 1); // frequency 100: a check every 101 calls
    std::atomic<int> granted{0};
    std::vector<std::thread> threads;
    // 4 * 10100 = 40400 = 400 * 101. No usage is reported meanwhile, so the interval stays fixed,
    // and a lost or doubled count would change the result.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&]() {
            for (int i = 0; i < 10100; ++i) {
                if (limiter.isCheckNeeded())
                    ++granted;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    // 40400 calls: exactly one check in every 101.
    EXPECT_EQ(granted.load(), 400);
}

} // namespace

} // namespace StoragePolicyTestLocal
