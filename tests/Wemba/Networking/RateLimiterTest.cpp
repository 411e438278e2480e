/*
 * Checks sliding-window rate limiting, first for one limiter and then for a map of limiters kept
 * per device key. checkTick asks whether an event would be admitted, while addTick also records it
 * if it is. Most tests pass in a clock they move by hand, so window edges are hit to the
 * millisecond without sleeping. The last test lets several threads share one map.
 */
#include "Wemba/Cryptography/PrivateKey.h"
#include "Wemba/Networking/PeerRateLimiter.h"
#include "Wemba/Networking/RateLimiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace RateLimiterTestLocal {

using namespace std::chrono_literals;

namespace {

// A clock the test moves by hand.
struct ManualClock {
    // Shared with the closures from clock(), so a change made by the test is seen by a limiter
    // that already holds its clock.
    std::shared_ptr<qint64> now = std::make_shared<qint64>(0);
    RateLimiter::Clock clock() const
    {
        auto shared = now;
        return [shared] { return *shared; };
    }
};

TEST(RateLimiter, windowBoundaryCountsTheOldEvent)
{
    ManualClock time;
    RateLimiter limiter(1, 5000ms, time.clock());
    struct Step {
        qint64 at;
        bool admitted;
    };
    // With one event per 5000 ms, the event at 0 still counts at exactly 5000 and is gone at 5001.
    // The refused attempts at 4999 and 5000 must not be recorded, or they would block the one at
    // 5001.
    for (const Step& step : {Step{0, true}, Step{4999, false}, Step{5000, false}, Step{5001, true}}) {
        *time.now = step.at;
        EXPECT_EQ(limiter.addTick(), step.admitted) << "at " << step.at << " ms";
    }
}

TEST(RateLimiter, checkTickRecordsNothing)
{
    ManualClock time;
    RateLimiter limiter(2, 1000ms, time.clock());
    EXPECT_TRUE(limiter.checkTick());
    EXPECT_TRUE(limiter.checkTick()) << "an empty limiter stays empty";
    EXPECT_TRUE(limiter.addTick());
    *time.now = 10;
    EXPECT_TRUE(limiter.addTick());
    EXPECT_FALSE(limiter.checkTick());
    // A refused tick leaves no trace. Had this one been stored at 10 ms, two events would still be
    // in the window at 1001 and the next check would fail.
    EXPECT_FALSE(limiter.addTick());
    *time.now = 1001;
    EXPECT_TRUE(limiter.checkTick()) << "the first event is pruned";
    // The window now holds the events at 10 and 1001, which is the maximum of 2 again.
    EXPECT_TRUE(limiter.addTick());
    EXPECT_FALSE(limiter.checkTick()) << "the event at 10 ms is still counted";
}

TEST(RateLimiter, zeroOrNegativeMaximumAdmitsNothing)
{
    for (int maximum : {0, -1}) {
        ManualClock time;
        RateLimiter limiter(maximum, 1000ms, time.clock());
        // The times lie far more than one window apart, so waiting does not open a limiter whose
        // maximum is zero or less.
        for (qint64 at : {0, 5000, 100000}) {
            *time.now = at;
            EXPECT_FALSE(limiter.checkTick());
            EXPECT_FALSE(limiter.addTick());
        }
    }
}

TEST(RateLimiter, realClockAdmitsUpToTheMaximum)
{
    // No clock is passed, so real time is used. The window is an hour long, so no event can expire
    // while the test runs.
    RateLimiter limiter(3, 3600000ms);
    EXPECT_TRUE(limiter.addTick());
    EXPECT_TRUE(limiter.addTick());
    EXPECT_TRUE(limiter.addTick());
    EXPECT_FALSE(limiter.addTick());
}

TEST(PeerRateLimiter, countsDevicesApart)
{
    ManualClock time;
    PeerRateLimiter limiter(2, time.clock());
    const PeerKey first = PrivateKey::random().publicKey();
    const PeerKey second = PrivateKey::random().publicKey();
    EXPECT_TRUE(limiter.addTick(first));
    EXPECT_TRUE(limiter.addTick(first));
    EXPECT_FALSE(limiter.addTick(first));
    EXPECT_FALSE(limiter.checkTick(first));
    // The first device has used up its two events, which must not cost the second one anything.
    EXPECT_TRUE(limiter.checkTick(second));
    EXPECT_TRUE(limiter.addTick(second));
    EXPECT_TRUE(limiter.addTick(second));
    EXPECT_FALSE(limiter.addTick(second));
    EXPECT_EQ(limiter.rateLimiterFor(first), limiter.rateLimiterFor(first)) << "one limiter per device";

    *time.now = 60000;
    EXPECT_FALSE(limiter.addTick(first)) << "the window is a minute, inclusive";
    *time.now = 60001;
    EXPECT_TRUE(limiter.addTick(first));
}

TEST(PeerRateLimiter, keysNamedOnceDoNotPileUp)
{
    ManualClock time;
    PeerRateLimiter limiter(3, time.clock());
    // Writes n into the first two bytes, low byte first, so n = 300 gives 0x2c and 0x01. Keys are
    // distinct for every n below 65536.
    auto key = [](int n) {
        QByteArray bytes(32, '\0');
        bytes[0] = char(n & 0xff);
        bytes[1] = char(n >> 8);
        return *PeerKey::from(bytes, std::nothrow);
    };
    // Asking makes no limiter.
    for (int n = 0; n < 5000; ++n)
        EXPECT_TRUE(limiter.checkTick(key(n)));
    EXPECT_EQ(limiter.size(), 0u);

    // Keys ticked once each: idle ones are swept as the map grows, the ones
    // ticked within the window stay with their counts.
    const int keys = 3 * int(PeerRateLimiter::sweepThreshold);
    // Keys come 100 ms apart and the window is 60000 ms inclusive, so at most 601 of them are live
    // at any moment. The others are idle and may be swept.
    for (int n = 0; n < keys; ++n) {
        *time.now = n * 100;
        EXPECT_TRUE(limiter.addTick(key(n)));
    }
    EXPECT_LT(limiter.size(), 2 * PeerRateLimiter::sweepThreshold);
    const int recent = keys - 1;
    // The newest key has one tick from the loop; two more reach the maximum of 3 and the fourth is
    // refused. If a sweep had dropped its count, that fourth tick would be admitted.
    EXPECT_TRUE(limiter.addTick(key(recent)));
    EXPECT_TRUE(limiter.addTick(key(recent)));
    EXPECT_FALSE(limiter.addTick(key(recent))) << "a swept map keeps the live counts";
}

} // namespace

namespace {

TEST(PeerRateLimiter, threadsSharingOneLimiterAdmitExactlyTheMaximumPerDevice)
{
    // The clock stands still, so the window never moves: every device gets
    // exactly its maximum, however the threads interleave.
    ManualClock time;
    PeerRateLimiter limiter(50, time.clock());
    std::vector<PeerKey> devices;
    for (int i = 0; i < 4; ++i)
        devices.push_back(PrivateKey::random().publicKey());
    std::atomic<int> admitted{0};
    std::vector<std::thread> threads;
    // Each thread spreads 200 ticks over 4 devices, 50 for each. With 8 threads that makes 400
    // attempts per device, of which 50 may pass, so 200 are admitted in total.
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                const PeerKey& device = devices[(t + i) % devices.size()];
                // The answer is ignored; the call is there to mix lookups with the recording done
                // by other threads.
                limiter.checkTick(device);
                admitted += limiter.addTick(device);
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(admitted, 50 * int(devices.size()));
}

} // namespace

} // namespace RateLimiterTestLocal
