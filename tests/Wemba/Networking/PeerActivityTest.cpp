/*
 * Feeds byte counts, ticks and disconnections to a PeerActivity by hand and checks the speeds and
 * times it reports. Bytes go in through addBytes, tickTimer ends a second, and speedFor and
 * totalSpeed divide the bytes still in a ten-second window by the seconds counted so far. The hub
 * of the fixture carries the signal that wipes one device's record. The speeds depend only on the
 * order of addBytes and tickTimer, not on real time. The last test reads on a second thread while
 * the first one feeds.
 */
#include "Support/FakeHub.h"

#include "Wemba/Cryptography/PrivateKey.h"
#include "Wemba/Networking/PeerActivity.h"

#include <gtest/gtest.h>

#include <QThread>

#include <atomic>
#include <chrono>
#include <optional>

namespace PeerActivityTestLocal {

namespace {

class PeerActivityTest : public ::testing::Test {
protected:
    // Declared before _activity, which is built from it: members are destroyed in reverse order,
    // so the hub outlives the object constructed with it.
    FakeHub _hub;
    // Ticks only when the test says so.
    PeerActivity _activity{_hub, nullptr, std::chrono::milliseconds(0)};
    const PeerKey _peer = PrivateKey::random().publicKey();
    const PeerKey _other = PrivateKey::random().publicKey();
};

TEST_F(PeerActivityTest, noTickDividesByOneSecond)
{
    _activity.addBytes(_peer, 500);
    EXPECT_EQ(_activity.speedFor(_peer).toBytesPerSecond(), 500u);
}

TEST_F(PeerActivityTest, steadyTrafficOverTheTenSecondWindow)
{
    _activity.addBytes(_peer, 1000);
    for (int tick = 1; tick <= 20; ++tick) {
        _activity.tickTimer();
        // The window holds ten seconds including the running one. Right after tick 9 it has 9000
        // bytes over 9 seconds, so 1000. Tick 10 drops the oldest 1000 while the divisor reaches
        // 10, so 9000 / 10 = 900.
        const quint64 afterTick = tick < 10 ? 1000 : 900;
        EXPECT_EQ(_activity.speedFor(_peer).toBytesPerSecond(), afterTick) << "right after tick " << tick;
        _activity.addBytes(_peer, 1000);
        // Bytes of the running second count at once: 3000 / 2 = 1500 after tick 2, 10000 / 9 =
        // 1111 after tick 9, and 10000 / 10 = 1000 from tick 10 on.
        EXPECT_EQ(_activity.speedFor(_peer).toBytesPerSecond(), tick < 10 ? 1000u + 1000u / tick : 1000u)
            << "before tick " << tick + 1;
    }
    // The bytes added last leave the window only with the tenth of these ticks.
    for (int tick = 0; tick < 10; ++tick)
        _activity.tickTimer();
    EXPECT_EQ(_activity.speedFor(_peer).toBytesPerSecond(), 0u) << "ten quiet seconds";
}

TEST_F(PeerActivityTest, transferRateIsTotalOverCountedSeconds)
{
    PeerActivity::Transfer transfer;
    // Before the first tick the elapsed time is one second, not zero, which keeps the division in
    // bytesPerSecond defined.
    EXPECT_EQ(transfer.elapsedTimeSeconds(), 1.0f);
    transfer.addBytesTransferred(1000);
    transfer.tickTimer();
    transfer.addBytesTransferred(2000);
    transfer.tickTimer();
    EXPECT_EQ(transfer.elapsedTimeSeconds(), 2.0f);
    EXPECT_EQ(transfer.bytesPerSecond(), 1500u);
}

TEST_F(PeerActivityTest, devicesAreCountedApartAndSummed)
{
    EXPECT_EQ(_activity.speedFor(_peer).toBytesPerSecond(), 0u) << "unknown device";
    EXPECT_EQ(_activity.totalSpeed().toBytesPerSecond(), 0u);
    _activity.addBytes(_peer, 300);
    _activity.addBytes(_other, 700);
    _activity.tickTimer();
    // One tick has passed, so the divisor is still 1 and _other stands at 700 + 100.
    _activity.addBytes(_other, 100);
    EXPECT_EQ(_activity.speedFor(_peer).toBytesPerSecond(), 300u);
    EXPECT_EQ(_activity.speedFor(_other).toBytesPerSecond(), 800u);
    EXPECT_EQ(_activity.totalSpeed().toBytesPerSecond(), 1100u);
}

TEST_F(PeerActivityTest, disconnectedDeviceLosesItsHistory)
{
    _activity.addBytes(_peer, 5000);
    _activity.addBytes(_other, 100);
    _activity.tickTimer();
    // No event loop runs before the checks, so the record has to be gone when emit returns.
    emit _hub.disconnected(_peer);
    EXPECT_EQ(_activity.speedFor(_peer).toBytesPerSecond(), 0u);
    EXPECT_EQ(_activity.totalSpeed().toBytesPerSecond(), 100u);
    _activity.addBytes(_peer, 400);
    EXPECT_EQ(_activity.speedFor(_peer).toBytesPerSecond(), 400u) << "a fresh record, no old ticks";
}

// When each device's bytes were last counted: from the first bytes on,
// moved by every later count of bytes, not by an empty one nor by a tick
// (however quiet the window), and forgotten on a disconnection.
TEST_F(PeerActivityTest, theLastBytesOfEachDeviceAreTimed)
{
    using Clock = std::chrono::steady_clock;
    EXPECT_EQ(_activity.lastBytesFor(_peer), std::nullopt) << "unknown device";
    _activity.addBytes(_peer, 0);
    EXPECT_EQ(_activity.lastBytesFor(_peer), std::nullopt) << "no bytes";

    const Clock::time_point before = Clock::now();
    _activity.addBytes(_peer, 1);
    const std::optional<Clock::time_point> first = _activity.lastBytesFor(_peer);
    ASSERT_TRUE(first.has_value());
    EXPECT_GE(*first, before);
    EXPECT_LE(*first, Clock::now());
    EXPECT_EQ(_activity.lastBytesFor(_other), std::nullopt) << "counted apart";

    for (int tick = 0; tick < 20; ++tick)
        _activity.tickTimer();
    _activity.addBytes(_peer, 0);
    EXPECT_EQ(_activity.lastBytesFor(_peer), first) << "ticks and empty counts leave it";

    // The steady clock must move on visibly, or the strict comparison below could see two equal
    // times.
    QThread::msleep(2);
    _activity.addBytes(_peer, 10);
    const std::optional<Clock::time_point> later = _activity.lastBytesFor(_peer);
    ASSERT_TRUE(later.has_value());
    EXPECT_GT(*later, *first);

    _activity.addBytes(_other, 5);
    emit _hub.disconnected(_peer);
    EXPECT_EQ(_activity.lastBytesFor(_peer), std::nullopt);
    EXPECT_TRUE(_activity.lastBytesFor(_other).has_value());
}

TEST_F(PeerActivityTest, readFromAnotherThreadWhileFed)
{
    std::atomic<bool> stop{false};
    std::atomic<quint64> reads{0};
    QThread* reader = QThread::create([&] {
        while (!stop) {
            _activity.totalSpeed();
            _activity.speedFor(_peer);
            ++reads;
        }
    });
    reader->start();
    for (int i = 0; i < 2000; ++i) {
        _activity.addBytes(i % 2 ? _peer : _other, 10);
        // Ticks and removals change the records under the reader. Only _other is removed, so
        // _peer, fed on odd i, still has bytes in the window at the end.
        if (i % 100 == 0)
            _activity.tickTimer();
        if (i % 500 == 0)
            _activity.remoteDisconnected(_other);
    }
    stop = true;
    // The thread uses stop and the fixture by reference, so it has to finish before either goes
    // away.
    reader->wait();
    delete reader;
    EXPECT_GT(_activity.speedFor(_peer).toBytesPerSecond(), 0u);
}

} // namespace

} // namespace PeerActivityTestLocal
