// The lock cache: how update merges a lock, the table's order and look-ups,
// and its clock: warnings, expiries, skipped instants, the clock stopping
// once nothing is queued and the bounds of its runs, the table and the
// queue.
#include "Pylvan/FileLock/Cache.h"
#include "Pylvan/FileLock/Constants.h"
#include "Wemba/Cryptography/PrivateKey.h"

#include "Pylvan/Realm/Support/ManualRealmClock.h"
#include "Wemba/Networking/Support/EventLoop.h"

#include "Pylvan/Realm/Timer.h"

#include <gtest/gtest.h>

#include <QThread>

#include <atomic>

namespace CacheTestLocal {

using FileLock::Cache;
using FileLock::Lock;
using FileLock::State;

namespace {

constexpr qint64 second = 1000;

struct FileLockCacheTest : ::testing::Test {
    FileLockCacheTest()
    {
        QObject::connect(&cache, &Cache::lockAboutToExpire, [this](const Lock& lock) {
            reports.push_back({"aboutToExpire", lock, clock.msecs() - start});
        });
        QObject::connect(&cache, &Cache::lockExpired, [this](const Lock& lock) {
            reports.push_back({"expired", lock, clock.msecs() - start});
        });
    }

    struct Report {
        QString kind;
        Lock lock;
        qint64 at; // ms after the fixture's start
    };

    Lock lock(const PeerKey& peer, const QString& path, qint64 secondsAhead, State state = State::Locked,
              char project = 'u') const
    {
        return Lock(peer, QByteArray(16, project), path, clock.now().addMSecs(secondsAhead * second), state, clock);
    }
    Realm::Timer& timer() { return *cache.findChild<Realm::Timer*>(); }

    ManualRealmClock clock;
    const qint64 start = clock.msecs();
    Cache cache{nullptr, clock};
    PeerKey a = PrivateKey::random().publicKey();
    PeerKey b = PrivateKey::random().publicKey();
    std::vector<Report> reports;
};

TEST_F(FileLockCacheTest, UpdateResultsTable)
{
    const Lock held = lock(a, "f", 600);
    EXPECT_EQ(cache.update(held), Cache::Added);
    EXPECT_EQ(cache.queuedInstants(), 2);
    // The same five fields: nothing changes, nothing is queued.
    EXPECT_EQ(cache.update(held), Cache::Unchanged);
    EXPECT_EQ(cache.queuedInstants(), 2);

    // A later and then an earlier future expiration replace the held one.
    Lock later = held;
    later.updateExpiration(clock.now().addSecs(1200), clock);
    EXPECT_EQ(cache.update(later), Cache::Updated);
    EXPECT_EQ(cache.getAboutToExpireLocks(clock.now().addSecs(1000)).size(), 1);
    EXPECT_EQ(cache.getAboutToExpireLocks(clock.now().addSecs(1000)).first().expiration(), later.expiration());
    EXPECT_EQ(cache.getAboutToExpireLocks(clock.now().addSecs(300)).size(), 0);
    EXPECT_EQ(cache.queuedInstants(), 4);
    Lock earlier = held;
    earlier.updateExpiration(clock.now().addSecs(300), clock);
    EXPECT_EQ(cache.update(earlier), Cache::Updated);
    EXPECT_EQ(cache.getAboutToExpireLocks(clock.now().addSecs(60)).size(), 1);

    // A held lock given a past expiration keeps its own.
    clock.advance(100 * second);
    const Lock past = lock(a, "g", 1);
    clock.advance(2 * second);
    EXPECT_EQ(cache.update(past), Cache::Expired);
    EXPECT_FALSE(cache.find(past));
    Lock pastOfHeld = lock(a, "f", 1);
    clock.advance(2 * second);
    EXPECT_EQ(cache.update(pastOfHeld), Cache::Expired);
    EXPECT_EQ(cache.findByFileInfo(QByteArray(16, 'u'), "f").first().expiration(), earlier.expiration());

    // Released: removes a held lock, leaves an unknown one alone.
    EXPECT_EQ(cache.update(lock(b, "f", 60, State::Released)), Cache::Unchanged);
    EXPECT_EQ(cache.update(lock(a, "f", 60, State(7))), Cache::Unchanged);
    EXPECT_EQ(cache.update(lock(a, "new", 60, State(7))), Cache::Unchanged);
    EXPECT_EQ(cache.update(lock(a, "f", 60, State::Released)), Cache::Removed);
    EXPECT_EQ(cache.size(), 0);
    EXPECT_EQ(cache.update(lock(a, "f", 60, State::Released)), Cache::Unchanged);
}

TEST_F(FileLockCacheTest, TableOrderAndLookups)
{
    const PeerKey low = std::min(a, b);
    const PeerKey high = std::max(a, b);
    // Added out of order: the table orders by peer, uuid, then path.
    const std::vector<Lock> locks{lock(high, "b", 60, State::Locked, 'x'), lock(low, "b", 60, State::Locked, 'x'),
                                  lock(high, "a", 60, State::Locked, 'x'), lock(low, "b", 60, State::Locked, 'w'),
                                  lock(high, "B", 60, State::Locked, 'x')};
    for (const Lock& one : locks)
        EXPECT_EQ(cache.update(one), Cache::Added);

    const QList<Lock> onFile = cache.findByFileInfo(QByteArray(16, 'x'), "b");
    ASSERT_EQ(onFile.size(), 2);
    EXPECT_EQ(onFile[0].peer(), low);
    EXPECT_EQ(onFile[1].peer(), high);

    const QList<Lock> ofHigh = cache.findByPeerKey(high);
    ASSERT_EQ(ofHigh.size(), 3);
    EXPECT_EQ(ofHigh[0].path(), "B");
    EXPECT_EQ(ofHigh[1].path(), "a");
    EXPECT_EQ(ofHigh[2].path(), "b");
    const QList<Lock> ofLow = cache.findByPeerKey(low);
    ASSERT_EQ(ofLow.size(), 2);
    EXPECT_EQ(ofLow[0].projectUuid(), QByteArray(16, 'w'));

    // Identity ignores expiration and state.
    Lock other = locks[0];
    other.updateExpiration(clock.now().addSecs(9999), clock);
    other.setState(State::Released);
    EXPECT_TRUE(cache.find(other));
    EXPECT_FALSE(cache.find(lock(high, "c", 60, State::Locked, 'x')));

    Cache::FileLockComparator less;
    EXPECT_TRUE(less(Lock(), lock(low, "a", 60)));
    EXPECT_FALSE(less(lock(low, "a", 60), lock(low, "a", 9)));
}

TEST_F(FileLockCacheTest, WarnsTwoSecondsAfterALockEndingIn242Seconds)
{
    cache.update(lock(a, "f", 242));
    EXPECT_TRUE(timer().isActive());
    EXPECT_EQ(timer().interval(), 2 * second);
    clock.advance(2 * second);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].kind, "aboutToExpire");
    EXPECT_EQ(reports[0].at, 2 * second);
    EXPECT_EQ(reports[0].lock.path(), "f");
    // Next: the expiration itself, where the lock is reported ended.
    EXPECT_EQ(timer().interval(), 240 * second);
    clock.advance(240 * second);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1].kind, "expired");
    EXPECT_EQ(reports[1].at, 242 * second);
}

TEST_F(FileLockCacheTest, ReportsExpiredWithOneSecondSlackAndStopsOnceTheQueueIsEmpty)
{
    cache.update(lock(a, "ending", 3));
    // The warning instant is past already: the first firing is at the end.
    EXPECT_EQ(timer().interval(), 3 * second);
    clock.advance(3 * second);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].kind, "expired");
    EXPECT_EQ(reports[0].at, 3 * second);

    // Nothing is queued any more: the clock is stopped and never fires
    // again, though the lock stays in the table.
    EXPECT_EQ(cache.queuedInstants(), 0);
    EXPECT_FALSE(timer().isActive());
    clock.advance(48 * 3600 * second);
    EXPECT_EQ(reports.size(), 1u);
    EXPECT_EQ(cache.size(), 1);

    // At a firing, a lock ending within 1 s counts as ended, one ending
    // within 241 s as about to end; a held lock is reported at every firing.
    reports.clear();
    cache.update(lock(b, "soon", 301));
    cache.update(lock(b, "sooner", 61));
    EXPECT_EQ(timer().interval(), 61 * second);
    clock.advance(60 * second);
    ASSERT_EQ(reports.size(), 0u);
    clock.advance(second);
    // Firing at 61 s: "sooner" ends now, "soon" 240 s ahead, "ending" long ago.
    ASSERT_EQ(reports.size(), 3u);
    int expired = 0, aboutToExpire = 0;
    for (const Report& report : reports) {
        if (report.kind == "expired")
            ++expired;
        else
            ++aboutToExpire;
    }
    EXPECT_EQ(expired, 2);
    EXPECT_EQ(aboutToExpire, 1);
}

TEST_F(FileLockCacheTest, PastInstantsAreSkippedAndTheEarliestFutureOneArmsTheClock)
{
    cache.addToExpirationQueue(clock.now().addSecs(-10));
    EXPECT_FALSE(timer().isActive());
    EXPECT_EQ(cache.queuedInstants(), 0);
    cache.addToExpirationQueue(clock.now().addSecs(250));
    // 250 s and 10 s ahead: the clock waits for the earlier.
    EXPECT_EQ(timer().interval(), 10 * second);
    cache.addToExpirationQueue(clock.now().addSecs(245));
    EXPECT_EQ(timer().interval(), 5 * second);
    clock.advance(5 * second);
    EXPECT_EQ(timer().interval(), 5 * second);
    EXPECT_EQ(cache.queuedInstants(), 3);
}

TEST_F(FileLockCacheTest, ClockRunsAreClampedBetweenOneMillisecondAndOneDay)
{
    // Two months ahead: no run longer than a day, and the warning still
    // comes at its instant.
    cache.update(lock(a, "far", 60LL * 24 * 3600));
    EXPECT_EQ(timer().interval(), FileLock::Constants::maxTimerMs);
    clock.advance(24 * 3600 * second);
    EXPECT_TRUE(timer().isActive());
    EXPECT_EQ(timer().interval(), FileLock::Constants::maxTimerMs);
    EXPECT_TRUE(reports.empty());
    clock.advance(59LL * 24 * 3600 * second - 241 * second);
    EXPECT_TRUE(reports.empty());
    clock.advance(second);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].kind, "aboutToExpire");

    // An instant less than a millisecond ahead arms a 1 ms run, not 0.
    const QDateTime soon = QDateTime::fromMSecsSinceEpoch(clock.msecs() + 1, Qt::UTC);
    cache.addToExpirationQueue(soon);
    EXPECT_EQ(timer().interval(), 1);
}

TEST_F(FileLockCacheTest, TableIsBoundedAndQueueDoesNotGrowWithChanges)
{
    Cache small(nullptr, clock, 3);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(small.update(lock(a, QString::number(i), 600)), Cache::Added);
    EXPECT_EQ(small.update(lock(a, "one more", 600)), Cache::Refused);
    EXPECT_EQ(small.size(), 3);
    // Held locks still change and leave.
    EXPECT_EQ(small.update(lock(a, "0", 700)), Cache::Updated);
    EXPECT_EQ(small.update(lock(a, "0", 700, State::Released)), Cache::Removed);
    EXPECT_EQ(small.update(lock(a, "one more", 600)), Cache::Added);

    // A realm moving one expiration again and again.
    for (int i = 0; i < 5000; ++i)
        small.update(lock(a, "1", 1000 + i));
    EXPECT_LE(small.queuedInstants(), 4 * 64 + 2);
    // The last expiration of every lock is still queued with its warning.
    bool warned = false;
    QObject::connect(&small, &Cache::lockAboutToExpire, [&](const Lock& lock) { warned |= lock.path() == "1"; });
    clock.advance((1000 + 4999 - 243) * second);
    EXPECT_FALSE(warned);
    clock.advance(3 * second);
    EXPECT_TRUE(warned);

    // The daemon's bound.
    Cache full(nullptr, clock);
    for (int i = 0; i < FileLock::Constants::maxLocksPerRealm; ++i)
        ASSERT_EQ(full.update(lock(b, QString::number(i), 600)), Cache::Added);
    EXPECT_EQ(full.update(lock(b, "last", 600)), Cache::Refused);
    EXPECT_EQ(full.size(), FileLock::Constants::maxLocksPerRealm);
}

TEST_F(FileLockCacheTest, UpdatesFromAnotherThreadArmTheClockOnTheCachesThread)
{
    std::atomic<bool> touchedElsewhere{false};
    QThread* other = QThread::create([&] {
        cache.update(lock(a, "f", 300));
        touchedElsewhere = timer().isActive();
    });
    other->start();
    ASSERT_TRUE(other->wait(30000));
    delete other;
    EXPECT_FALSE(touchedElsewhere);
    EXPECT_FALSE(timer().isActive());
    // The queued start runs here.
    ASSERT_TRUE(pumpUntil([&] { return timer().isActive(); }));
    EXPECT_EQ(timer().interval(), 60 * second);
}

} // namespace

} // namespace CacheTestLocal
