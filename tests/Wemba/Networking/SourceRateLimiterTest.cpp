#include "Wemba/Networking/SourceRateLimiter.h"

#include <gtest/gtest.h>

#include <memory>

namespace SourceRateLimiterTestLocal {

namespace {

// A clock the test moves by hand.
struct ManualClock {
    std::shared_ptr<qint64> now = std::make_shared<qint64>(0);
    SourceRateLimiter::Clock clock() const
    {
        auto shared = now;
        return [shared] { return *shared; };
    }
};

QHostAddress ipv4(quint32 n) { return QHostAddress(quint32(0x0a000000) + n); }

TEST(SourceRateLimiter, eachSourceSpendsItsBurstThenRegainsOnePerInterval)
{
    ManualClock time;
    SourceRateLimiter limiter({3, 1000}, {100, 1}, 16, time.clock());
    const QHostAddress a(QStringLiteral("192.0.2.1")), b(QStringLiteral("2001:db8::1"));
    struct Step {
        qint64 at;
        const QHostAddress* source;
        bool admitted;
    };
    const Step steps[] = {
        {0, &a, true},    {0, &a, true},    {0, &a, true},    {0, &a, false}, // the burst
        {0, &b, true},                                                        // another source
        {999, &a, false}, {1000, &a, true}, {1000, &a, false},                // one regained
        {5000, &a, true}, {5000, &a, true}, {5000, &a, true},  {5000, &a, false},
    };
    for (const Step& step : steps) {
        *time.now = step.at;
        EXPECT_EQ(limiter.admit(*step.source), step.admitted) << step.source->toString().toStdString() << " at "
                                                                << step.at;
    }
    // An IPv4 address and its IPv4-mapped IPv6 form are one source.
    *time.now = 20000;
    SourceRateLimiter one({1, 1000}, {100, 1}, 16, time.clock());
    EXPECT_TRUE(one.admit(QHostAddress(QStringLiteral("192.0.2.9"))));
    EXPECT_FALSE(one.admit(QHostAddress(QStringLiteral("::ffff:192.0.2.9"))));
}

TEST(SourceRateLimiter, allSourcesTogetherKeepWithinTheTotalAndTheTableStaysBounded)
{
    ManualClock time;
    const std::size_t maxSources = 64;
    SourceRateLimiter limiter({2, 1000}, {20, 100}, maxSources, time.clock());
    int admitted = 0;
    // A second of a spoofed flood, ten thousand addresses.
    for (quint32 i = 0; i < 10000; ++i) {
        *time.now = i / 10;
        if (limiter.admit(ipv4(i)))
            ++admitted;
        ASSERT_LE(limiter.sources(), maxSources);
    }
    EXPECT_EQ(admitted, 20 + 9) << "the total burst, then one per 100 ms";
    // A refused event charged nothing: the first source is still fresh once
    // the total allows.
    *time.now = 100000;
    EXPECT_TRUE(limiter.admit(ipv4(5000)));
    EXPECT_TRUE(limiter.admit(ipv4(5000)));
    EXPECT_FALSE(limiter.admit(ipv4(5000)));
}

} // namespace

} // namespace SourceRateLimiterTestLocal
