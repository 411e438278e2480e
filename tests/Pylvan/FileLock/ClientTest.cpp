// The lock client on the hub double, with the realm's side of the procedure
// on the double's protocol map and time moved by hand: the lease, offline
// grants, acquire answers, releases, renewals, locks running out and pushed
// updates.
#include "Pylvan/FileLock/Client.h"
#include "Pylvan/FileLock/Constants.h"

#include "Support/FileLockTesting.h"
#include "Pylvan/Realm/Support/ManualRealmClock.h"
#include "Support/FakeHub.h"
#include "Support/LogCapture.h"
#include "Support/Thrown.h"
#include "Wemba/Networking/Support/EventLoop.h"

#include "Wemba/Util/Utilities.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QSemaphore>
#include <QThreadPool>

namespace ClientTestLocal {

using FileLock::Cache;
using FileLock::Client;
using FileLock::Lock;
using FileLock::State;
using FileLockTesting::RealmStandIn;
using FileLockTesting::Signal;
using FileLockTesting::SignalRecorder;
using TestSupport::failureOf;
using TestSupport::LogCapture;

namespace {

// The manual clock advances in milliseconds, while expirations are built in seconds.
constexpr qint64 second = 1000;

// Each test starts with the realm connected and a client whose clock stands still until the test
// advances it. Requests run on the pool, so a test must wait or pump events before it looks at an
// answer.
struct FileLockClientTest : ::testing::Test {
    FileLockClientTest()
    {
        hub.setConnected(realmKey, true);
        client = std::make_unique<Client>(hub, realmKey, nullptr, clock);
        recorder = std::make_unique<SignalRecorder>(*client);
    }
    ~FileLockClientTest() override
    {
        // The recorder goes before the client it listens to. Waiting for the pool then lets
        // running realm handlers finish before the realm double and the map are destroyed, and the
        // last step delivers what they queued.
        recorder.reset();
        client.reset();
        pool.waitForDone();
        drainEvents();
    }

    // Waits for the future (the answer comes through the pool and the
    // event loop).
    template <typename T>
    QFuture<T> settled(QFuture<T> future)
    {
        // An ASSERT cannot be used in a function that returns a value, so a wait that fails is
        // recorded here and the unfinished future is still returned.
        EXPECT_TRUE(pumpUntil([&] { return future.isFinished(); }));
        return future;
    }
    Lock lockOf(const PeerKey& peer, const QString& path, qint64 secondsAhead, State state = State::Locked) const
    {
        // The lock gets the same manual clock as the client, so both judge its expiration by the
        // same time.
        return Lock(peer, project, path, clock.now().addSecs(secondsAhead), state, clock);
    }
    // The request as the realm saw it, without "version".
    static QJsonObject lockPart(QJsonObject request)
    {
        // The parameter is a copy, so the request recorded by the realm double keeps its version.
        request.remove("version");
        return request;
    }
    // Runs the event loop a little, for queued signals and answers.
    void settle()
    {
        // The pool must be empty first, so that its answers are already queued when events are
        // processed. Several passes are made because handling one event can queue another. Tests
        // use this to show that nothing more happens, where there is no condition to wait for.
        pool.waitForDone();
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents();
    }

    QThreadPool pool;
    RPC::Protocol::Map map{pool};
    RealmStandIn realm{map};
    FakeHub hub{&map};
    ManualRealmClock clock;
    PeerKey realmKey = FileLockTesting::newKey();
    PeerKey other = FileLockTesting::newKey();
    QByteArray project = FileLockTesting::uuid('p');
    // Held by pointer so that a test can end the client early and the destructor can choose the
    // order.
    std::unique_ptr<Client> client;
    std::unique_ptr<SignalRecorder> recorder;
};

TEST_F(FileLockClientTest, HoldsOneLeaseOnTheRealmForItsLifetime)
{
    // No lock has been asked for yet, so the lease and the single connect call come from
    // construction alone.
    EXPECT_EQ(hub.leaseCount(realmKey), 1);
    EXPECT_EQ(hub.connectCalls(realmKey), 1);
    client.reset();
    EXPECT_EQ(hub.leaseCount(realmKey), 0);
}

TEST_F(FileLockClientTest, OfflineAcquireIsGrantedLocallyAndNothingIsSentOrKept)
{
    hub.setConnected(realmKey, false);
    LogCapture log;
    // Even an expiration in the past.
    for (const std::optional<QDateTime>& until :
         {std::optional<QDateTime>(), std::optional<QDateTime>(clock.now().addSecs(-5))}) {
        QFuture<bool> granted = client->acquireLock(project, "a.txt", until);
        // No events have been processed since the call: an offline grant has to come back as a
        // finished future. The expiration is not checked on this path, while a connected client
        // refuses even one equal to the current time.
        ASSERT_TRUE(granted.isFinished());
        EXPECT_TRUE(granted.result());
    }
    EXPECT_EQ(log.count(Severity::Notice), 2);
    EXPECT_TRUE(log.contains(Severity::Notice, "Not connected to realm. Acquire lock since we are working offline."));
    client->releaseLock(project, "a.txt");
    hub.setConnected(realmKey, true);
    // Repeated after reconnecting, because the offline grants were never cached and so there is
    // still nothing to release at the realm.
    client->releaseLock(project, "a.txt");
    settle();
    EXPECT_EQ(realm.count(), 0);
    EXPECT_EQ(client->cache().size(), 0);
}

TEST_F(FileLockClientTest, OnlineAcquireSendsTheLockWithVersionAndCachesTheListedLocks)
{
    const Lock others = lockOf(other, "a.txt", 900);
    realm.answerWith([&](const QJsonObject& request) {
        // Both locks are on the same file. They differ by peer, so the cache keeps the two side by
        // side.
        return QJsonObject{{"result", true}, {"locks", QJsonArray{lockPart(request), others.toJson()}}};
    });
    QFuture<bool> granted = settled(client->acquireLock(project, "a.txt"));
    EXPECT_EQ(failureOf(granted), QString());
    EXPECT_TRUE(granted.result());

    ASSERT_EQ(realm.count(), 1);
    const QJsonObject request = realm.requests().first();
    // The six fields are the ones checked below, so an extra field would fail here.
    EXPECT_EQ(request.size(), 6);
    EXPECT_EQ(request.value("version"), QJsonValue("1"));
    EXPECT_EQ(request.value("peer").toString(), hub.peerKey().encodeBase64());
    EXPECT_EQ(request.value("uuid").toString(), toBase64Url(project));
    EXPECT_EQ(request.value("path").toString(), "a.txt");
    // The state travels as a number: 0 for locked, 1 for released.
    EXPECT_EQ(request.value("state"), QJsonValue(0));
    // Without an expiration from the caller, the client asks for the full lease counted from now.
    EXPECT_EQ(request.value("expiration").toString(),
              clock.now().addSecs(FileLock::Constants::lockSeconds).toString(Qt::ISODateWithMs));

    EXPECT_EQ(client->cache().size(), 2);
    EXPECT_TRUE(client->cache().find(Lock::fromJson(lockPart(request), clock)));
    EXPECT_TRUE(client->cache().find(others));
    // One fileLocked: the other device's lock only.
    const std::vector<Signal> expected{{"fileLocked", project, "a.txt", other, realmKey}};
    // A lock the client acquired itself raises no signal, unlike an own lock that the realm
    // pushes.
    EXPECT_EQ(recorder->seen(), expected);

    // The own lock is held: a second acquire asks nobody.
    LogCapture log;
    QFuture<bool> again = client->acquireLock(project, "a.txt");
    ASSERT_TRUE(again.isFinished());
    EXPECT_TRUE(again.result());
    EXPECT_TRUE(log.contains(Severity::Notice, "Already have the lock."));
    settle();
    EXPECT_EQ(realm.count(), 1);
}

TEST_F(FileLockClientTest, AcquireAnswersThatGrantNothing)
{
    const Lock others = lockOf(other, "b.txt", 900);
    struct Case {
        const char* name;
        QJsonObject answer;
    };
    // Only a boolean true grants. In the first three cases the answer also lists another device's
    // lock, and the empty cache shows that the list is ignored when nothing is granted.
    const std::vector<Case> cases{
        {"refused", QJsonObject{{"result", false}, {"locks", QJsonArray{others.toJson()}}}},
        {"no result", QJsonObject{{"locks", QJsonArray{others.toJson()}}}},
        {"text result", QJsonObject{{"result", "true"}, {"locks", QJsonArray{others.toJson()}}}},
        {"empty", QJsonObject{}},
    };
    for (const Case& c : cases) {
        realm.answerWith([&](const QJsonObject&) { return c.answer; });
        QFuture<bool> granted = settled(client->acquireLock(project, "b.txt"));
        // A refusal is an ordinary false result, not a failed future.
        EXPECT_EQ(failureOf(granted), QString()) << c.name;
        EXPECT_FALSE(granted.result()) << c.name;
        EXPECT_EQ(client->cache().size(), 0) << c.name;
    }
    EXPECT_EQ(recorder->count(), 0);
}

TEST_F(FileLockClientTest, AcquireFailuresAndUnreadableLocks)
{
    // The realm's error reaches the caller.
    realm.answerWith([](const QJsonObject&) -> QJsonObject { throw RuntimeException("Quota exceeded", {}, HERE); });
    EXPECT_EQ(failureOf(settled(client->acquireLock(project, "c.txt"))), "Quota exceeded");
    // An expiration not in the future, with the realm connected.
    EXPECT_EQ(failureOf(settled(client->acquireLock(project, "c.txt", clock.now()))),
              "The lock is being initialized with past expiration.");
    EXPECT_EQ(failureOf(settled(client->acquireLock(project, QString(5000, 'x')))), "The lock's path is too long.");
    // The one request is the call the realm failed; the past expiration and the long path were
    // stopped before anything was sent.
    EXPECT_EQ(realm.count(), 1);

    // Unreadable elements are logged with the reason as a value and skipped.
    const Lock others = lockOf(other, "c.txt", 900);
    QJsonObject noState = others.toJson();
    noState.remove("state");
    realm.answerWith([&](const QJsonObject&) {
        // An object without its state, a bare number and one good lock. The two bad elements give
        // the same reason, hence two errors below, and they do not keep the good one from being
        // cached.
        return QJsonObject{{"result", true}, {"locks", QJsonArray{noState, 5, others.toJson()}}};
    });
    LogCapture log;
    QFuture<bool> granted = settled(client->acquireLock(project, "c.txt"));
    EXPECT_TRUE(granted.result());
    // The acquire is granted, yet the caller's own lock is not cached: the cache takes what the
    // answer lists, not what was asked for.
    EXPECT_EQ(client->cache().size(), 1);
    EXPECT_TRUE(client->cache().find(others));
    int errors = 0;
    for (const LogEvent& event : log.events()) {
        if (event.severity != Severity::Error)
            continue;
        ++errors;
        EXPECT_EQ(event.messageTemplate, "Failed to update lock received from server.");
        EXPECT_EQ(event.variables.value("e.message()").toString(), "Json object missing fields.");
    }
    EXPECT_EQ(errors, 2);
}

TEST_F(FileLockClientTest, ReleaseSendsOnlyForAHeldLockAndDropsOthersOnTheFile)
{
    const Lock othersHere = lockOf(other, "d.txt", 900);
    const Lock othersElsewhere = lockOf(other, "e.txt", 900);
    realm.answerWith([&](const QJsonObject& request) {
        return QJsonObject{{"result", true},
                           {"locks", QJsonArray{lockPart(request), othersHere.toJson(), othersElsewhere.toJson()}}};
    });
    ASSERT_TRUE(settled(client->acquireLock(project, "d.txt")).result());
    ASSERT_EQ(client->cache().size(), 3);
    // Compared again at the end: neither a release by this client nor a lock put straight into the
    // cache raises a signal.
    const int signalsBefore = recorder->count();

    // Not held: nothing sent, the other device's lock on that file dropped.
    client->cache().update(lockOf(other, "f.txt", 900));
    // The direct update brought the cache from 3 locks to 4, and this release brings it back to 3.
    client->releaseLock(project, "f.txt");
    settle();
    EXPECT_EQ(realm.count(), 1);
    EXPECT_EQ(client->cache().size(), 3);
    EXPECT_TRUE(client->cache().findByFileInfo(project, "f.txt").isEmpty());

    // Held: the release goes out; both locks on the file leave the cache.
    client->releaseLock(project, "d.txt");
    settle();
    ASSERT_EQ(realm.count(), 2);
    const QJsonObject release = realm.requests().last();
    EXPECT_EQ(release.value("state"), QJsonValue(1));
    EXPECT_EQ(release.value("version"), QJsonValue("1"));
    EXPECT_EQ(release.value("peer").toString(), hub.peerKey().encodeBase64());
    EXPECT_EQ(release.value("path").toString(), "d.txt");
    EXPECT_EQ(release.value("expiration").toString(),
              clock.now().addSecs(FileLock::Constants::lockSeconds).toString(Qt::ISODateWithMs));
    EXPECT_TRUE(client->cache().findByFileInfo(project, "d.txt").isEmpty());
    // Of the three locks, both on d.txt are gone and the one on e.txt stays, so a release reaches
    // no further than its own file.
    EXPECT_EQ(client->cache().size(), 1);
    EXPECT_TRUE(client->cache().find(othersElsewhere));
    EXPECT_EQ(recorder->count(), signalsBefore);
}

TEST_F(FileLockClientTest, AReleaseBeforeTheGrantArrivesUndoesTheGrant)
{
    // The realm answers only when told to, so that the release comes first.
    QSemaphore answer;
    realm.answerWith([&](const QJsonObject& request) {
        // Only acquires wait for a permit. If the release waited too, its handler would block a
        // pool thread and settle() would never return.
        if (request.value("state") == QJsonValue(0))
            answer.acquire();
        return QJsonObject{{"result", true}, {"locks", QJsonArray{lockPart(request)}}};
    });
    QFuture<bool> granted = client->acquireLock(project, "h.txt");
    // The request must have reached the realm before the release is called, otherwise the test
    // would not cover a grant that is still under way.
    ASSERT_TRUE(pumpUntil([&] { return realm.count() == 1; }));
    client->releaseLock(project, "h.txt");
    answer.release();
    // The caller still sees the grant as true, although the release has already undone it.
    ASSERT_TRUE(settled(granted).result());
    settle();

    // The grant is not kept, nor renewed; the realm is told it is released.
    EXPECT_TRUE(client->cache().findByFileInfo(project, "h.txt").isEmpty());
    ASSERT_TRUE(pumpUntil([&] { return realm.count() == 2; }));
    EXPECT_EQ(realm.requests().last().value("state"), QJsonValue(1));
    EXPECT_EQ(realm.requests().last().value("path").toString(), "h.txt");
    // A full lease passes. Had the grant been kept, its renewal would have been due 240 s before
    // this point and the count would exceed 2.
    clock.advance(FileLock::Constants::lockSeconds * second);
    settle();
    EXPECT_EQ(realm.count(), 2);

    // An acquire after that is kept as before.
    answer.release();
    ASSERT_TRUE(settled(client->acquireLock(project, "h.txt")).result());
    EXPECT_FALSE(client->cache().findByFileInfo(project, "h.txt").isEmpty());
}

TEST_F(FileLockClientTest, HeldLockIsRenewedOnce240SecondsBeforeItEnds)
{
    ASSERT_TRUE(settled(client->acquireLock(project, "g.txt")).result());
    const Lock held = client->cache().findByPeerKey(hub.peerKey()).first();
    ASSERT_EQ(held.expiration(), clock.now().addSecs(1800));

    // 1559 s into the lease there are 241 s left and nothing may be sent. One second later, at 240
    // s left, the renewal is due.
    clock.advance((1800 - 241) * second);
    settle();
    EXPECT_EQ(realm.count(), 1);
    clock.advance(second);
    ASSERT_TRUE(pumpUntil([&] { return realm.count() == 2; }));
    // The new end counts from the moment of renewal, 1560 + 1800 = 3360 s after the acquire, and
    // not from the old end, which would give 3600 s.
    const QDateTime renewedUntil = clock.now().addSecs(1800);
    // The realm counts the request before its answer has come back to the client, so the cached
    // expiration needs a wait of its own.
    ASSERT_TRUE(pumpUntil(
        [&] { return client->cache().findByPeerKey(hub.peerKey()).first().expiration() == renewedUntil; }));
    const QJsonObject renewal = realm.requests().last();
    EXPECT_EQ(renewal.value("version"), QJsonValue("1"));
    EXPECT_EQ(renewal.value("state"), QJsonValue(0));
    EXPECT_EQ(renewal.value("path").toString(), "g.txt");
    EXPECT_EQ(renewal.value("expiration").toString(), renewedUntil.toString(Qt::ISODateWithMs));

    // Nothing more until 240 s before the new end.
    clock.advance((1800 - 241) * second);
    settle();
    EXPECT_EQ(realm.count(), 2);
    // This is 3120 s after the acquire, again 240 s before the end at 3360 s. The cycle repeats
    // from the renewed expiration.
    clock.advance(second);
    ASSERT_TRUE(pumpUntil([&] { return realm.count() == 3; }));
    EXPECT_EQ(recorder->count(), 0);
}

TEST_F(FileLockClientTest, UnrenewedLocksRunOut)
{
    ASSERT_TRUE(settled(client->acquireLock(project, "h.txt")).result());
    const Lock held = client->cache().findByPeerKey(hub.peerKey()).first();
    // Given the same 1800 s as the own lock while the clock stands still, so that both end at the
    // same moment.
    client->handleUpdateRequest(realmKey, Client::message(lockOf(other, "i.txt", 1800)));
    const std::vector<Signal> locked{{"fileLocked", project, "i.txt", other, realmKey}};
    EXPECT_EQ(recorder->seen(), locked);

    // The realm refuses the renewal: the old expiration stays.
    realm.answerWith([](const QJsonObject&) { return QJsonObject{{"result", false}}; });
    clock.advance((1800 - 240) * second);
    // The second request is the renewal, sent with 240 s left. Its refusal must neither drop the
    // lock early nor extend it.
    ASSERT_TRUE(pumpUntil([&] { return realm.count() == 2; }));
    settle();
    EXPECT_EQ(client->cache().findByPeerKey(hub.peerKey()).first().expiration(), held.expiration());

    // A warning while the realm is away: only a Notice.
    hub.setConnected(realmKey, false);
    LogCapture log;
    // Called directly, since the clock has already given its warning for this lease. The saved
    // copy stands for the lock that is still cached.
    client->onLockAboutToExpire(held);
    EXPECT_TRUE(
        log.contains(Severity::Notice, "Failed to update lease for file \"h.txt\" since not connected to realm."));
    EXPECT_EQ(recorder->count(), 1);

    // Both run out at the same firing, reported in table order.
    clock.advance(240 * second);
    ASSERT_TRUE(pumpUntil([&] { return recorder->count() == 3; }));
    const Signal released{"fileReleased", project, "i.txt", other, realmKey};
    // Losing an own lock is reported differently from another device's: it has its own signal,
    // with neither peer nor realm filled in.
    const Signal forced{"forceReleaseLock", project, "h.txt", {}, {}};
    const std::vector<Signal> seen = recorder->seen();
    // The order follows the peer keys, and these are made anew for each run, so either lock may
    // come first.
    if (hub.peerKey() < other)
        EXPECT_EQ(seen, (std::vector<Signal>{locked[0], forced, released}));
    else
        EXPECT_EQ(seen, (std::vector<Signal>{locked[0], released, forced}));
    EXPECT_EQ(client->cache().size(), 0);
    settle();
    // Still the acquire and the one refused renewal: a refusal is not tried again, and running out
    // sends no release.
    EXPECT_EQ(realm.count(), 2);
    EXPECT_EQ(recorder->count(), 3);

    // A warning for a lock no longer held.
    LogCapture gone;
    client->onLockAboutToExpire(lockOf(hub.peerKey(), "j.txt", 100));
    EXPECT_TRUE(gone.contains(Severity::Error, "No lock found for file \"j.txt\""));
    // Other devices' locks are never renewed.
    client->onLockAboutToExpire(lockOf(other, "j.txt", 100));
    // The other device's lock is not cached either, but it adds no error: whose lock it is gets
    // decided before the look-up can complain.
    EXPECT_EQ(gone.count(Severity::Error), 1);
}

TEST_F(FileLockClientTest, PushedUpdatesChangeTheCacheAndSaySo)
{
    const Lock own = lockOf(hub.peerKey(), "k.txt", 600);
    EXPECT_EQ(client->handleUpdateRequest(realmKey, Client::message(own)), QJsonObject());
    EXPECT_TRUE(client->cache().find(own));
    // The same again, and a release of a lock not held: nothing to say.
    client->handleUpdateRequest(realmKey, Client::message(own));
    // The own lock on the same file is cached at this point. It must survive, because a release
    // matches by peer as well as by path.
    client->handleUpdateRequest(realmKey, Client::message(lockOf(other, "k.txt", 600, State::Released)));
    Lock released = own;
    // Changed on a copy, so that the look-up below can still use the lock as it was pushed.
    released.setState(State::Released);
    client->handleUpdateRequest(realmKey, Client::message(released));
    EXPECT_FALSE(client->cache().find(own));
    const std::vector<Signal> expected{{"fileLocked", project, "k.txt", hub.peerKey(), realmKey},
                                       {"fileReleased", project, "k.txt", hub.peerKey(), realmKey}};
    EXPECT_EQ(recorder->seen(), expected);

    // Unreadable: logged with the reason as a value, answered {}.
    LogCapture log;
    QJsonObject bad = Client::message(own);
    // Text shaped like log and QString placeholders, and no valid key. The event must keep its
    // fixed template, with the reason only among the variables.
    bad["peer"] = "{e.message()}{0}%1";
    EXPECT_EQ(client->handleUpdateRequest(realmKey, bad), QJsonObject());
    const QList<LogEvent> events = log.events();
    ASSERT_EQ(events.size(), 1);
    EXPECT_EQ(events[0].severity, Severity::Error);
    EXPECT_EQ(events[0].messageTemplate, "Failed to read the lock of a pushed update.");
    EXPECT_EQ(events[0].variables.value("e.message()").toString(), "Invalid size byte array for public key");
    EXPECT_EQ(recorder->count(), 2);
}

TEST_F(FileLockClientTest, PendingAcquireEndsWhenTheClientGoes)
{
    // The realm answers only once the client is gone.
    QSemaphore gate;
    realm.answerWith([&](const QJsonObject& request) {
        // Holds a pool thread until the gate opens. It has to be opened before the test ends,
        // since the fixture's destructor waits for the pool.
        gate.acquire();
        return RealmStandIn::grant(request);
    });
    QFuture<bool> pending = client->acquireLock(project, "l.txt");
    // Makes sure the request is already with the realm, so the client goes away while an answer is
    // still owed.
    ASSERT_TRUE(pumpUntil([&] { return realm.count() == 1; }));
    recorder.reset();
    client.reset();
    gate.release();
    ASSERT_TRUE(pumpUntil([&] { return pending.isFinished(); }));
    // The realm did grant the lock, but with no client left to take the answer the caller gets a
    // failure instead of a future that never finishes.
    EXPECT_EQ(failureOf(pending), "The promise was destroyed before it finished.");
}

} // namespace

} // namespace ClientTestLocal
