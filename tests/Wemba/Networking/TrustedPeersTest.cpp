/*
 * Checks who counts as trusted and what follows from it. The first two tests use the trusted set
 * alone, for its sources and its change signal; the third puts a service on a fake hub, and the
 * last two use a real device's hub for filter matches and certificate storage. Trust changes are
 * announced through the event loop, so a test that alters trust pumps events before it expects
 * leases to follow.
 */
#include "Wemba/Networking/TrustedPeers.h"

#include "Support/FakeHub.h"
#include "Support/HubDevice.h"

#include "Wemba/Networking/FilterConnector.h"
#include "Wemba/Networking/NameService.h"
#include "Wemba/Networking/PersistentPeerKeys.h"
#include "Wemba/Networking/RPC/EssentialService.h"
#include "Wemba/Networking/Relay/WantedRouters.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThreadPool>

namespace TrustedPeersTestLocal {

using HubDevices::Device;

namespace {

// Runs the event loop until the condition holds or the time is up.
bool pumpUntil(const std::function<bool()>& condition, int ms = 30000)
{
    // The condition is tested before the clock, so one that already holds succeeds even with no
    // time left. processEvents returns early when nothing is pending, so the loop polls rather
    // than sleeps.
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

PeerKey randomPeer()
{
    return PrivateKey::random().publicKey();
}

RPC::Protocol::Filter naming()
{
    return RPC::Protocol::Filter(NameService::identifiers(), 0.001);
}

} // namespace

TEST(TrustedPeers, TrustsItsKeysTheFollowedSetsAndTheTest)
{
    // Each key but the stranger's gets exactly one route to trust, so a broken route shows up as
    // one wrong key.
    TrustedPeers trusted;
    PersistentPeerKeys persistent;
    Relay::WantedRouters routers;
    const PeerKey configured = randomPeer();
    const PeerKey persistentPeer = randomPeer();
    const PeerKey router = randomPeer();
    const PeerKey member = randomPeer();
    const PeerKey stranger = randomPeer();
    const QList<PeerKey> all{configured, persistentPeer, router, member, stranger};
    for (const PeerKey& key : all)
        EXPECT_FALSE(trusted.contains(key));

    // The persistent and router keys go in before follow(), which shows that entries already
    // present count.
    persistent.insert(persistentPeer);
    routers.insert(router);
    trusted.insert(configured);
    trusted.follow(persistent, routers);
    trusted.setTest([member](const PeerKey& key) { return key == member; });
    for (const PeerKey& key : all)
        EXPECT_EQ(trusted.contains(key), key != stranger);

    // Each route is undone at its own source. The removals from the two followed sets come after
    // follow(), so contains() has to see their present state and not a copy. It must also work
    // with no test set.
    trusted.remove(configured);
    trusted.setTest(nullptr);
    persistent.remove(persistentPeer);
    routers.remove(router);
    for (const PeerKey& key : all)
        EXPECT_FALSE(trusted.contains(key));
}

TEST(TrustedPeers, ChangesAreToldOnceOnTheNextTurn)
{
    TrustedPeers trusted;
    PersistentPeerKeys persistent;
    Relay::WantedRouters routers;
    trusted.follow(persistent, routers);
    int changes = 0;
    QObject::connect(&trusted, &TrustedPeers::changed, [&changes] { ++changes; });
    // follow() may have left a notification waiting. Running it and resetting the counter gives
    // the checks below a known zero.
    QCoreApplication::processEvents();
    changes = 0;

    // Three changes in one turn must merge into one signal: the count stays 0 until events run,
    // then becomes 1.
    trusted.insert(randomPeer());
    trusted.setTest([](const PeerKey&) { return false; });
    trusted.notifyChanged();
    EXPECT_EQ(changes, 0);
    QCoreApplication::processEvents();
    EXPECT_EQ(changes, 1);

    // The wanted routers tell nobody: a look at them finds the change.
    routers.insert(randomPeer());
    // The count goes from 1 to 2 only once the periodic look has run, so the wait allows four of
    // its intervals.
    EXPECT_TRUE(pumpUntil([&] { return changes == 2; }, 4 * TrustedPeers::routerCheckMs));
}

TEST(TrustedPeers, AServiceIsLeasedOnlyFromTrustedDevices)
{
    FakeHub hub;
    const PeerKey server = randomPeer();
    const PeerKey stranger = randomPeer();
    // Both peers offer the same service, which leaves trust as the only difference between them.
    hub.setFilter(server, naming());
    hub.setFilter(stranger, naming());
    RPC::EssentialService<NameService> service(hub, nullptr);

    // Offering the service is no reason to be kept.
    emit hub.protocolsUpdated(server, naming());
    emit hub.protocolsUpdated(stranger, naming());
    EXPECT_TRUE(service.leasedPeers().isEmpty());
    EXPECT_EQ(hub.totalConnectCalls(), 0);

    // Trusted from now on: leased at once, without a new certificate.
    hub.trustedPeers().insert(server);
    // No protocolsUpdated is emitted after the insert, so the service has to react to the trust
    // change and find the offer the hub already holds.
    ASSERT_TRUE(pumpUntil([&] { return hub.scoreboard()->wanted(server); }));
    EXPECT_EQ(service.leasedPeers(), QList<PeerKey>{server});
    EXPECT_EQ(hub.connectCalls(server), 1);

    // No longer trusted: released.
    hub.trustedPeers().remove(server);
    ASSERT_TRUE(pumpUntil([&] { return !hub.scoreboard()->wanted(server); }));
    EXPECT_TRUE(service.leasedPeers().isEmpty());

    // Trusted through the daemon's test, then no longer offering the
    // service: released all the same.
    hub.trustedPeers().setTest([server](const PeerKey& key) { return key == server; });
    ASSERT_TRUE(pumpUntil([&] { return hub.scoreboard()->wanted(server); }));
    // The stored filter is changed before the signal, so a slot that asks the hub gets the same
    // answer as the signal carries. The release is expected at once, without pumping.
    hub.setFilter(server, RPC::Protocol::Filter());
    emit hub.protocolsUpdated(server, RPC::Protocol::Filter());
    EXPECT_FALSE(hub.scoreboard()->wanted(server));
    EXPECT_FALSE(hub.scoreboard()->wanted(stranger));
    EXPECT_EQ(hub.connectCalls(stranger), 0);
}

TEST(TrustedPeers, AFilterMatchIsLeasedOnlyWhileTrusted)
{
    // The pool is declared outside the block so that it outlives the device using it. After the
    // device is gone, leftover events are drained and running tasks awaited before the pool is
    // destroyed.
    QThreadPool pool;
    {
        Device device(pool);
        LocalHub& hub = *device.hub;
        const PrivateKey matched = PrivateKey::random();
        hub.certificates().addCertificate(
            TestCertificates::make(matched, QDateTime::currentDateTimeUtc().addSecs(-10)), false);
        FilterConnector connector(hub, PeerFilter(Set<PeerKey>{matched.publicKey()}, 0.0001));
        // The announced protocol filter is empty, so the match rests on the peer's key alone.
        // Without trust it must bring neither a lease nor a connection.
        emit hub.protocolsUpdated(matched.publicKey(), RPC::Protocol::Filter());
        EXPECT_TRUE(connector.peers().isEmpty());
        EXPECT_EQ(hub.connectionStateFor(matched.publicKey()), Packet::State::Disconnected);

        hub.trustedPeers().insert(matched.publicKey());
        // The comparison is with the whole set, so an extra peer would fail it as well as a
        // missing one.
        ASSERT_TRUE(pumpUntil([&] { return connector.peers() == Set<PeerKey>{matched.publicKey()}; }));
        EXPECT_TRUE(hub.scoreboard()->wanted(matched.publicKey()));

        hub.trustedPeers().remove(matched.publicKey());
        ASSERT_TRUE(pumpUntil([&] { return connector.peers().isEmpty(); }));
        EXPECT_FALSE(hub.scoreboard()->wanted(matched.publicKey()));
    }
    HubDevices::drainEvents();
    pool.waitForDone();
}

TEST(TrustedPeers, TrustedAndLeasedCertificatesOutlastAFlood)
{
    QThreadPool pool;
    {
        Device device(pool);
        LocalHub& hub = *device.hub;
        // Every certificate here gets this same date, so neither protected one can survive by
        // being newer.
        const QDateTime old = QDateTime::currentDateTimeUtc().addSecs(-600);
        const PrivateKey member = PrivateKey::random();
        const PrivateKey leased = PrivateKey::random();
        hub.trustedPeers().insert(member.publicKey());
        ASSERT_TRUE(hub.certificates().addCertificate(TestCertificates::make(member, old), false));
        ASSERT_TRUE(hub.certificates().addCertificate(TestCertificates::make(leased, old), false));
        // The named variable holds the lease to the end of the block, through the flood and the
        // checks. This peer is leased but never trusted, while member is trusted but never leased.
        const Packet::Lease lease = hub.lease(leased.publicKey());

        const PrivateKey first = PrivateKey::random();
        ASSERT_TRUE(hub.certificates().addCertificate(TestCertificates::make(first, old), false));
        // With the three added before, capacity plus three certificates are offered, so at least
        // three cannot be kept. The first stranger must be among those lost.
        for (int i = 0; i < CertificateDatabase::DefaultCapacity; ++i)
            hub.certificates().addCertificate(TestCertificates::make(PrivateKey::random(), old), false);
        EXPECT_LE(hub.certificates().size(), CertificateDatabase::DefaultCapacity);
        // A lookup that finds nothing compares equal to a default PeerCertificate.
        EXPECT_EQ(hub.certificates().getCertificate(first.publicKey()), PeerCertificate())
            << "the oldest stranger went for room";
        EXPECT_NE(hub.certificates().getCertificate(member.publicKey()), PeerCertificate());
        EXPECT_NE(hub.certificates().getCertificate(leased.publicKey()), PeerCertificate());
    }
    HubDevices::drainEvents();
    pool.waitForDone();
}

} // namespace TrustedPeersTestLocal
