#include "Wemba/HTTP/LoginThrottle.h"

#include "Support/LogCapture.h"

#include <gtest/gtest.h>

namespace LoginThrottleTestLocal {

namespace {

using HTTP::LoginThrottle;

struct Fixture {
    explicit Fixture(LoginThrottle::Limits limits) : throttle(QStringLiteral("test"), limits, [this] { return now; })
    {
    }
    qint64 now = 1000000;
    LoginThrottle throttle;
};

LoginThrottle::Limits smallLimits()
{
    LoginThrottle::Limits limits;
    limits.freeFailures = 2;
    limits.firstDelayMs = 100;
    limits.maximumDelayMs = 800;
    limits.maximumWaitMs = 2000;
    limits.forgetAfterMs = 60000;
    limits.maximumSources = 3;
    return limits;
}

const QHostAddress a(QStringLiteral("192.0.2.1"));
const QHostAddress b(QStringLiteral("192.0.2.2"));

TEST(HttpLoginThrottle, sourcesCountByAddressOrIPv6Network)
{
    const struct {
        QString address;
        QString key;
    } cases[] = {
        {"192.0.2.1", "192.0.2.1"},
        {"::ffff:192.0.2.1", "192.0.2.1"},
        {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
        {"2001:db8:1:2:ffff::1", "2001:db8:1:2::/64"},
        {"::1", "::/64"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LoginThrottle::sourceKey(QHostAddress(c.address)), c.key) << c.address.toStdString();
}

TEST(HttpLoginThrottle, delaysDoubleToTheirCapAndFollowEachOther)
{
    Fixture f(smallLimits());
    // Two free, then 100, 200, 400, 800, 800: all at one instant, so each
    // answer goes out after the previous one.
    const qint64 holds[] = {0, 0, 100, 300, 700, 1500, 2300};
    for (qint64 hold : holds) {
        ASSERT_TRUE(f.throttle.admit(a).check);
        EXPECT_EQ(f.throttle.failed(a), hold);
    }
    // Now 2300 ms ahead, past the 2000 allowed: no check for 300 ms.
    const LoginThrottle::Admission refused = f.throttle.admit(a);
    EXPECT_FALSE(refused.check);
    EXPECT_EQ(refused.retryAfterMs, 300);
    EXPECT_TRUE(f.throttle.admit(b).check);
    EXPECT_EQ(f.throttle.failed(b), 0);
    f.now += 300;
    EXPECT_TRUE(f.throttle.admit(a).check);
    // Once the held answers are out, the next waits only its own delay.
    f.now += 5000;
    EXPECT_EQ(f.throttle.failed(a), 800);
}

TEST(HttpLoginThrottle, sourcesAreForgottenAndBounded)
{
    Fixture f(smallLimits());
    for (int i = 0; i < 2; ++i)
        f.throttle.failed(a);
    EXPECT_EQ(f.throttle.failed(a), 100);
    f.now += 1000;
    EXPECT_EQ(f.throttle.failed(a), 200);
    f.now += 59999;
    EXPECT_EQ(f.throttle.failed(a), 400);
    f.now += 60000;
    EXPECT_EQ(f.throttle.failed(a), 0);
    EXPECT_EQ(f.throttle.sources(), 1);

    // Three places: a fourth source pushes out the one whose last failure is
    // oldest.
    f.now += 1;
    for (int i = 0; i < 3; ++i)
        f.throttle.failed(b);
    f.now += 1;
    f.throttle.failed(QHostAddress(QStringLiteral("192.0.2.3")));
    f.now += 1;
    f.throttle.failed(QHostAddress(QStringLiteral("192.0.2.4")));
    EXPECT_EQ(f.throttle.sources(), 3);
    f.now += 1000;
    // a went; b kept its count.
    EXPECT_EQ(f.throttle.failed(b), 200);
    EXPECT_EQ(f.throttle.failed(QHostAddress(QStringLiteral("192.0.2.5"))), 0);
    EXPECT_EQ(f.throttle.failed(a), 0);
}

TEST(HttpLoginThrottle, warningsLimitedPerSourceAndInAll)
{
    TestSupport::LogCapture capture;
    LoginThrottle::Limits limits = smallLimits();
    limits.maximumSources = 100;
    limits.maximumLinesPerMinute = 3;
    limits.forgetAfterMs = 3600000;
    Fixture f(limits);
    for (int i = 0; i < 50; ++i)
        f.throttle.failed(a);
    EXPECT_EQ(capture.count(Severity::Warning), 1);
    f.now += 60000;
    f.throttle.failed(a);
    EXPECT_TRUE(capture.contains(Severity::Warning,
                                 "Failed login to the \"test\" from \"192.0.2.1\" (50 since the last "
                                 "report of it, 51 in all)"))
        << capture.messages().join('\n').toStdString();
    for (int i = 10; i < 20; ++i)
        f.throttle.failed(QHostAddress(QStringLiteral("192.0.2.%1").arg(i)));
    // Three lines in this minute: a's and two of the ten others.
    EXPECT_EQ(capture.count(Severity::Warning), 4) << capture.messages().join('\n').toStdString();
}

// 5,000 rotating addresses, a wrong password every 2 ms from the next one:
// across them, no second holds more than the budget's checks, and a second
// never goes by without them.
TEST(HttpLoginThrottle, allSourcesTogetherCheckAtMostTheBudgetEachSecond)
{
    TestSupport::LogCapture capture;
    LoginThrottle::Limits limits;
    limits.maximumFailuresPerSecond = 100;
    Fixture f(limits);
    const qint64 start = f.now;
    std::vector<int> checkedPerSecond(30, 0);
    qint64 refusedWait = 0;
    for (int i = 0; i < 15000; ++i) {
        const QHostAddress from(quint32(0x7f000000u + 1 + quint32(i % 5000)));
        const LoginThrottle::Admission admission = f.throttle.admit(from);
        if (admission.check) {
            ++checkedPerSecond[size_t((f.now - start) / 1000)];
            f.throttle.failed(from);
        } else {
            EXPECT_TRUE(admission.flood);
            refusedWait = std::max(refusedWait, admission.retryAfterMs);
        }
        f.now += 2;
    }
    for (size_t second = 0; second < checkedPerSecond.size(); ++second)
        EXPECT_EQ(checkedPerSecond[second], 100) << second;
    EXPECT_GT(refusedWait, 0);
    EXPECT_LE(refusedWait, 1000);
    // One Warning a minute names the flood, counting the refusals since the
    // one before.
    QStringList flood;
    for (const QString& message : capture.messages()) {
        if (message.contains(QLatin1String("Login flood")))
            flood << message;
    }
    ASSERT_EQ(flood.size(), 1) << capture.messages().join('\n').toStdString();
    EXPECT_TRUE(flood.front().contains(QLatin1String("Login flood at the \"test\": 100 failed logins a second")))
        << flood.front().toStdString();
    f.now += 60000;
    for (int i = 0; i < 101; ++i)
        f.throttle.failed(a);
    EXPECT_FALSE(f.throttle.admit(b).check);
    int lines = 0;
    for (const QString& message : capture.messages())
        lines += message.contains(QLatin1String("Login flood")) ? 1 : 0;
    EXPECT_EQ(lines, 2);

    // In any one-second span too, not just in whole seconds.
    Fixture g(limits);
    int checked = 0;
    for (int i = 0; i < 100; ++i) {
        const QHostAddress from(quint32(0x7f000000u + 1 + quint32(i)));
        if (g.throttle.admit(from).check) {
            g.throttle.failed(from);
            ++checked;
        }
        g.now += 9;
    }
    EXPECT_EQ(checked, 100);
    g.now += 1000 - 9 * 100 - 1;
    EXPECT_FALSE(g.throttle.admit(a).check);
    g.now += 1;
    EXPECT_TRUE(g.throttle.admit(a).check);
}

// A source whose last login succeeded is still checked while the budget is
// spent, until its next failure.
TEST(HttpLoginThrottle, aSourceLoggedInKeepsItsChecksDuringAFlood)
{
    LoginThrottle::Limits limits;
    limits.maximumFailuresPerSecond = 10;
    limits.maximumTrustedSources = 2;
    Fixture f(limits);
    const QHostAddress c(QStringLiteral("192.0.2.3"));
    f.throttle.succeeded(a);
    for (int i = 0; i < 10; ++i)
        f.throttle.failed(QHostAddress(quint32(0x7f000001u + quint32(i))));
    EXPECT_FALSE(f.throttle.admit(b).check);
    EXPECT_TRUE(f.throttle.admit(a).check);
    f.throttle.failed(a);
    EXPECT_FALSE(f.throttle.admit(a).check);
    // Two places: the oldest success gives way.
    f.throttle.succeeded(a);
    f.now += 1;
    f.throttle.succeeded(b);
    f.now += 1;
    f.throttle.succeeded(c);
    f.throttle.failed(QHostAddress(QStringLiteral("127.1.0.1")));
    EXPECT_FALSE(f.throttle.admit(a).check);
    EXPECT_TRUE(f.throttle.admit(b).check);
    EXPECT_TRUE(f.throttle.admit(c).check);
}

} // namespace

} // namespace LoginThrottleTestLocal
