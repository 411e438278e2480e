/*
 * Drives whole hubs through their public calls and signals, with memory networks, recording
 * connectors and manual clocks in place of real ones. The fixture builds devices on one shared
 * thread pool, and the tests then add certificates, take leases or send calls and watch the
 * resulting state. Much of the work finishes only when the event loop turns, so tests spin or
 * drain events before checking it. Checks made without that step show on purpose what happens
 * inside the call itself. The last test derives its own hub to probe which locks are held during a
 * callback.
 */
#include "Wemba/Networking/LocalHub.h"

#include "Support/Certificates.h"
#include "Support/HubDevice.h"
#include "Support/FakeCandidate.h"
#include "Support/MemoryNetwork.h"
#include "Support/RecordingConnector.h"
#include "Support/TestProcedures.h"
#include "Support/Thrown.h"

#include "Wemba/Networking/NetworkMonitor.h"
#include "Wemba/Networking/RPC/ProtocolMap.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QEventLoop>
#include <QPointer>
#include <QThreadPool>
#include <QtConcurrent>

#include <functional>
#include <future>

namespace LocalHubTestLocal {

using namespace TestProcedures;
using TestCertificates::id;
using namespace HubDevices;
using HubDevices::drainEvents; // not EventLoop.h's, which another source of the unity build may include

namespace {

class LocalHubTest : public ::testing::Test {
protected:
    // The order matters: devices go first, then the deletions they deferred get their turn in the
    // event loop, and last the pool finishes its running tasks while it still exists.
    ~LocalHubTest() override
    {
        _devices.clear();
        drainEvents();
        _pool.waitForDone();
    }

    // The reference stays valid when further devices are added, because the vector moves only the
    // owning pointers when it grows.
    Device& device()
    {
        _devices.push_back(std::make_unique<Device>(_pool));
        return *_devices.back();
    }

    QThreadPool _pool;
    std::vector<std::unique_ptr<Device>> _devices;
};

} // namespace

TEST_F(LocalHubTest, StartsConnectedToItself)
{
    // The slots below capture locals of this test, while the hub lives on until the fixture is
    // destroyed. Tying them to this object cuts the connections when the test body ends.
    QObject context;
    Device& a = device();
    LocalHub& hub = *a.hub;
    QList<PeerKey> connected;
    QObject::connect(&hub, &Packet::Hub::connected, &context, [&](const PeerKey& peer, const QUrl&) { connected.append(peer); });

    EXPECT_EQ(hub.peerKey(), a.peer());
    EXPECT_EQ(hub.connectionStateFor(a.peer()), Packet::State::Connected);
    EXPECT_TRUE(hub.isConnectedTo(a.peer()));
    // The flag decides whether the hub's own key is listed among the connected peers.
    EXPECT_TRUE(hub.connectedPeers(true).contains(a.peer()));
    EXPECT_FALSE(hub.connectedPeers(false).contains(a.peer()));
    // The state is Connected from the start, but the signal waits for the event loop. Whoever
    // connects to it right after construction therefore still receives it.
    EXPECT_TRUE(connected.isEmpty());
    QCoreApplication::processEvents();
    EXPECT_EQ(connected, QList<PeerKey>{a.peer()});

    // The own key is never dialled nor dropped.
    QList<PeerKey> disconnected;
    QObject::connect(&hub, &Packet::Hub::disconnected, &context, [&](const PeerKey& peer) { disconnected.append(peer); });
    hub.connect(a.peer());
    hub.disconnect(a.peer());
    drainEvents();
    EXPECT_EQ(hub.connectionStateFor(a.peer()), Packet::State::Connected);
    EXPECT_TRUE(disconnected.isEmpty());
}

TEST_F(LocalHubTest, InvalidPrivateKeyIsRefused)
{
    QThreadPool pool;
    RPC::Protocol::Map map(pool);
    PrivateKey key = PrivateKey::random();
    key.clear();
    // The constructor itself refuses the cleared key, so no hub ever exists with one.
    EXPECT_EQ(TestSupport::thrownMessage([&] { LocalHub hub(key, map, nullptr, new NetworkMonitor); }),
              QStringLiteral("Invalid private key"));
}

TEST_F(LocalHubTest, SendToRunsOnlyWhenTheEventLoopTurns)
{
    Device& a = device();
    // Even a call to the own key, which needs no network, finishes later and not inside send. An
    // unusable key is likewise reported through the future and not thrown at the caller.
    QFuture<PylvanNone> toSelf = a.hub->send<None>(a.peer(), PylvanNone());
    QFuture<PylvanNone> toNobody = a.hub->send<None>(PeerKey(), PylvanNone());
    EXPECT_FALSE(toSelf.isFinished());
    EXPECT_FALSE(toNobody.isFinished());
    spinUntil([&] { return toSelf.isFinished() && toNobody.isFinished(); });
    EXPECT_EQ(TestSupport::failureOf(toSelf), QString());
    EXPECT_EQ(TestSupport::failureOf(toNobody), QStringLiteral("Not connected"));
}

TEST_F(LocalHubTest, CallToAKnownDeviceWithoutSessionFailsAndStartsAnAttempt)
{
    Device& a = device();
    QList<QUrl> dialled;
    // Takes the place of a real tcp connector and notes each address it is asked to dial.
    a.hub->connectMultiplexer().addConnector("tcp", std::make_unique<RecordingConnector>(&dialled));
    const PrivateKey other = PrivateKey::random();
    a.hub->certificates().addCertificate(
        TestCertificates::make(other, QDateTime::currentDateTimeUtc().addSecs(-10), {}, {"tcp://127.0.0.1:9"}), false);

    // The call does not wait for a session: it fails at once when its turn comes, yet it leaves
    // behind a dial to the address from the certificate.
    QFuture<PylvanNone> call = a.hub->send<None>(other.publicKey(), PylvanNone());
    spinUntil([&] { return call.isFinished(); });
    EXPECT_EQ(TestSupport::failureOf(call), QStringLiteral("Not connected"));
    EXPECT_EQ(dialled, QList<QUrl>{QUrl("tcp://127.0.0.1:9")});
}

TEST_F(LocalHubTest, LookupConnectionOnlyOnTheHubsThread)
{
    Device& a = device();
    EXPECT_NE(a.hub->lookupConnection(a.peer()), nullptr);
    // An empty key gives null, unlike a valid key without a session, which gets a connection
    // object in the eviction test below.
    EXPECT_EQ(a.hub->lookupConnection(PeerKey()), nullptr);
    // The connection exists, as the first check shows, but a pool thread gets null. Taking the
    // result blocks this thread until the worker is done.
    RPC::Connection* elsewhere = QtConcurrent::run(&_pool, [&] { return a.hub->lookupConnection(a.peer()); }).result();
    EXPECT_EQ(elsewhere, nullptr);
}

TEST_F(LocalHubTest, UnknownDeviceIsDisconnectedAndNotRemembered)
{
    Device& a = device();
    const PeerKey stranger = PrivateKey::random().publicKey();
    EXPECT_EQ(a.hub->connectionStateFor(stranger), Packet::State::Disconnected);
    EXPECT_EQ(a.hub->connectedAddress(stranger), QUrl());
    EXPECT_EQ(a.hub->getKnownMaybe(stranger), nullptr);
    // Only the own key is counted. This check comes after the queries above because it proves that
    // asking for state, address or keeper creates no entry.
    EXPECT_EQ(a.hub->knownCount(), 1);
}

TEST_F(LocalHubTest, ProtocolsUpdatedOnlyWhenPublishedProceduresChange)
{
    QObject context;
    Device& a = device();
    const PrivateKey other = PrivateKey::random();
    QList<std::pair<PeerKey, RPC::Protocol::Filter>> updates;
    QObject::connect(a.hub.get(), &RPC::Hub::protocolsUpdated, &context, [&](const PeerKey& peer, const RPC::Protocol::Filter& filter) { updates.append({peer, filter}); });
    const QDateTime start = QDateTime::currentDateTimeUtc().addSecs(-100);
    CertificateDatabase& certificates = a.hub->certificates();

    // The signal arrives inside addCertificate, so the count can be checked without turning the
    // event loop.
    ASSERT_TRUE(certificates.addCertificate(TestCertificates::make(other, start, {id(1)}), false));
    ASSERT_EQ(updates.size(), 1);
    EXPECT_EQ(updates[0].first, PeerKey(other.publicKey()));
    EXPECT_TRUE(updates[0].second.implements({id(1)}));

    // Fresher, other addresses, same procedures: nothing.
    ASSERT_TRUE(certificates.addCertificate(
        TestCertificates::make(other, start.addSecs(10), {id(1)}, {"tcp://127.0.0.1:5"}), false));
    EXPECT_EQ(updates.size(), 1);

    // Emptied (the database refuses such certificates, so the hub is told
    // directly): a filter that serves nothing.
    PeerCertificate emptied = TestCertificates::make(other, start.addSecs(20), {id(1)});
    emptied.encodedProtocols(QByteArray());
    // The second argument is the stored certificate, which still lists id(1). The hub thus sees
    // the procedures go from one to none, which counts as a change.
    a.hub->certificateUpdated(emptied, certificates.getCertificate(other.publicKey()));
    ASSERT_EQ(updates.size(), 2);
    EXPECT_FALSE(updates[1].second.isValid());
    EXPECT_FALSE(updates[1].second.implements({id(1)}));
}

TEST_F(LocalHubTest, NetworkSessionsComingUpWithinFiveSecondsResetRetriesOnce)
{
    Device& a = device();
    QList<QUrl> dialled;
    a.hub->connectMultiplexer().addConnector("tcp", std::make_unique<RecordingConnector>(&dialled));
    const PrivateKey other = PrivateKey::random();
    a.hub->certificates().addCertificate(
        TestCertificates::make(other, QDateTime::currentDateTimeUtc().addSecs(-10), {}, {"tcp://127.0.0.1:9"}), false);
    // Taking the lease dials before it returns, and the lease must stay alive so that the peer
    // remains wanted during the signals below.
    const Packet::Lease lease = a.hub->lease(other.publicKey());
    // The connector refuses: the address is blocked and the keeper waits.
    ASSERT_EQ(dialled.size(), 1);
    EXPECT_EQ(a.hub->connectionStateFor(other.publicKey()), Packet::State::Connecting);

    // The first signal lifts the wait and dials again, from 1 to 2. The second follows immediately
    // and is absorbed, so a burst of sessions coming up does not cause a burst of dials.
    emit a.monitor->sessionConnected();
    EXPECT_EQ(dialled.size(), 2);
    emit a.monitor->sessionConnected();
    EXPECT_EQ(dialled.size(), 2);
}

TEST_F(LocalHubTest, PendingCandidatesEndOnce)
{
    Device& a = device();
    const PeerKey stranger = PrivateKey::random().publicKey();
    // The hub takes ownership below. The raw pointer remains usable after fail because the deleter
    // postpones destruction until events are drained, and the QPointer turns null once that has
    // happened.
    auto* candidate = new FakeCandidate(stranger);
    QPointer<FakeCandidate> watched(candidate);
    a.hub->addConnecting(std::unique_ptr<Packet::Connecting, DelayedDestructor<Packet::Connecting>>(candidate));
    candidate->fail();
    // Removed on failure: a later success is not adopted.
    candidate->succeed();
    EXPECT_EQ(a.hub->getKnownMaybe(stranger), nullptr);
    drainEvents();
    EXPECT_TRUE(watched.isNull());
}

TEST_F(LocalHubTest, TwoHubsConnectThroughALeaseAndServeCalls)
{
    QObject context;
    MemoryNetwork network;
    Device& a = device();
    Device& b = device();
    network.join("a", *a.hub);
    network.join("b", *b.hub);
    // Only A learns an address, so the session can come about only by A dialling B.
    a.hub->certificates().addCertificate(b.certificate({MemoryNetwork::address("b")}), false);
    QList<PeerKey> connectedOnB;
    QObject::connect(b.hub.get(), &Packet::Hub::connected, &context, [&](const PeerKey& peer, const QUrl&) {
        // A hub also announces its own key as connected, and that signal must not be mistaken for
        // A's arrival.
        if (peer != b.peer())
            connectedOnB.append(peer);
    });

    {
        const Packet::Lease lease = a.hub->lease(b.peer());
        // Each hub tracks its own end of the session, so both have to be awaited.
        spinUntil([&] { return a.hub->isConnectedTo(b.peer()) && b.hub->isConnectedTo(a.peer()); });
        EXPECT_EQ(a.hub->connectedAddress(b.peer()), QUrl("memory:peer"));
        EXPECT_EQ(a.hub->connectedPeers(false), Set<PeerKey>{b.peer()});
        EXPECT_EQ(connectedOnB, QList<PeerKey>{a.peer()});

        QFuture<PylvanNone> call = a.hub->send<None>(b.peer(), PylvanNone());
        spinUntil([&] { return call.isFinished(); });
        EXPECT_EQ(TestSupport::failureOf(call), QString());
    }
    // No longer wanted: the session stays until dropped, then nothing redials.
    EXPECT_EQ(a.hub->connectionStateFor(b.peer()), Packet::State::Connected);
    QList<PeerKey> disconnectedOnA;
    QObject::connect(a.hub.get(), &Packet::Hub::disconnected, &context, [&](const PeerKey& peer) { disconnectedOnA.append(peer); });
    a.hub->disconnect(b.peer());
    // A's signal is delivered inside disconnect, with no event loop turn. B learns of the loss
    // later, hence the spin at the end.
    EXPECT_EQ(disconnectedOnA, QList<PeerKey>{b.peer()});
    EXPECT_EQ(a.hub->connectionStateFor(b.peer()), Packet::State::Disconnected);
    spinUntil([&] { return !b.hub->isConnectedTo(a.peer()); });
}

TEST_F(LocalHubTest, IdleKeepersOfStrangersAreEvictedAfterTheGracePeriod)
{
    Device& a = device();
    ManualSteadyClock clock;
    a.hub->setTiming({[&clock] { return clock.now; }, {}});
    const PeerKey stranger = PrivateKey::random().publicKey();
    const PeerKey leased = PrivateKey::random().publicKey();

    // Sending to an unknown key creates a keeper even though the call fails. With the own key and
    // the leased one that makes three.
    QFuture<PylvanNone> call = a.hub->send<None>(stranger, PylvanNone());
    spinUntil([&] { return call.isFinished(); });
    const Packet::Lease lease = a.hub->lease(leased);
    ASSERT_EQ(a.hub->knownCount(), 3);

    a.hub->evictIdlePeers();
    // The clock has stood still so far. One millisecond short of the grace period all three
    // remain; at exactly the full period the stranger goes, so the limit itself already counts as
    // expired.
    clock.advance(LocalHub::evictionGraceMs - 1);
    a.hub->evictIdlePeers();
    EXPECT_EQ(a.hub->knownCount(), 3);
    clock.advance(1);
    a.hub->evictIdlePeers();
    EXPECT_EQ(a.hub->knownCount(), 2);
    EXPECT_EQ(a.hub->getKnownMaybe(stranger), nullptr);
    EXPECT_NE(a.hub->getKnownMaybe(leased), nullptr);
    EXPECT_NE(a.hub->getKnownMaybe(a.peer()), nullptr);
    // A keeper made again after eviction works as before.
    EXPECT_EQ(a.hub->connectionStateFor(stranger), Packet::State::Disconnected);
    // Looking up the connection makes the keeper anew and returns it without any session, whereas
    // the state query above only reads.
    EXPECT_NE(a.hub->lookupConnection(stranger), nullptr);
}

TEST_F(LocalHubTest, KeeperWithASessionIsNeverEvicted)
{
    MemoryNetwork network;
    Device& a = device();
    Device& b = device();
    ManualSteadyClock clock;
    b.hub->setTiming({[&clock] { return clock.now; }, {}});
    network.join("a", *a.hub);
    network.join("b", *b.hub);
    a.hub->certificates().addCertificate(b.certificate({MemoryNetwork::address("b")}), false);
    const Packet::Lease lease = a.hub->lease(b.peer());
    spinUntil([&] { return b.hub->isConnectedTo(a.peer()); });

    // B holds no lease on A, only the session A opened.
    for (int i = 0; i < 3; ++i) {
        // The passes run at zero, one and two grace periods. A keeper without session or lease
        // would be gone by the second.
        b.hub->evictIdlePeers();
        clock.advance(LocalHub::evictionGraceMs);
    }
    EXPECT_TRUE(b.hub->isConnectedTo(a.peer()));
    EXPECT_NE(b.hub->getKnownMaybe(a.peer()), nullptr);
}

// The scoreboard calls the hub without its own lock, and the hub's connect
// holds no lock of the hub's either when it starts.
class LockCheckingHub : public LocalHub {
public:
    using LocalHub::LocalHub;

    void connect(const PeerKey& peer) override
    {
        // Another thread must be able to take both locks now.
        auto free = std::async(std::launch::async, [this, peer] {
            scoreboard()->wanted(peer);
            knownCount();
        });
        if (free.wait_for(std::chrono::seconds(10)) == std::future_status::ready)
            ++checked;
        LocalHub::connect(peer);
    }

    // Atomic because connect also runs on a pool thread, while the test reads the count from its
    // own.
    std::atomic<int> checked{0};
};

TEST_F(LocalHubTest, ScoreboardReleasesItsLockBeforeItCallsTheHub)
{
    QThreadPool pool;
    RPC::Protocol::Map map(pool);
    LockCheckingHub hub(PrivateKey::random(), map, nullptr, new NetworkMonitor);
    const PeerKey peer = PrivateKey::random().publicKey();
    {
        const Packet::Lease here = hub.lease(peer);
        // The copy adds a second holder for a peer that is already wanted, so the hub is not
        // called again and the count stays at 1. Both must be released at the end of this block
        // for the next lease to count as a first one.
        const Packet::Lease again = here;
        EXPECT_EQ(hub.checked, 1);
    }
    // From another thread the first lease calls the hub there too.
    QtConcurrent::run(&pool, [&] { const Packet::Lease there = hub.lease(peer); }).waitForFinished();
    EXPECT_EQ(hub.checked, 2);
    // Lets work queued by the leases run while the hub, map and pool still exist.
    drainEvents();
}

} // namespace LocalHubTestLocal
