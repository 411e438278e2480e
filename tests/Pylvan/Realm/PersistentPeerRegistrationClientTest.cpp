// The persistent-peer registration client between a device and a realm on
// real hubs of the in-process loopback network, with time for the wait on
// the realm moved by hand: the request the realm receives, the wait for the
// realm's connection, the realm's answers and a client destroyed before it
// finished.
#include "Pylvan/Realm/PersistentPeerRegistrationClient.h"

#include "Pylvan/Realm/Support/ManualRealmClock.h"
#include "Pylvan/Realm/Support/RegistrationTesting.h"
#include "Support/Thrown.h"
#include "Wemba/Networking/Support/EventLoop.h"

#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Networking/RPC/Catalogue.h"

#include <gtest/gtest.h>

#include <QSemaphore>

#include <memory>

namespace PersistentPeerRegistrationClientTestLocal {

using Realm::PersistentPeerRegistrationClient;
using RegistrationTesting::Node;
using RegistrationTesting::RealmStandIn;
using TestSupport::failureOf;

namespace {

// Members are destroyed in reverse order: the client goes first, and the pool outlives the nodes
// that were given it.
struct PersistentPeerRegistrationClientTest : ::testing::Test {
    // The introduction is one-sided: the realm can dial the device, while each test decides
    // whether the device can also dial the realm.
    PersistentPeerRegistrationClientTest() { realm.meet(device); }
    ~PersistentPeerRegistrationClientTest() override
    {
        // The order matters: the client goes first so that it starts nothing new, then running
        // handlers finish on the pool, then the events they posted are delivered while the nodes
        // still exist.
        client.reset();
        pool.waitForDone();
        HubDevices::drainEvents();
    }

    // Constructing the client already begins the registration, so a test must set up connections
    // and answers before calling this.
    PersistentPeerRegistrationClient& start()
    {
        client = std::make_unique<PersistentPeerRegistrationClient>(device.hub(), realm.peer(), nullptr, clock);
        return *client;
    }
    QFuture<PersistentPeerRegistrationClient::Response> settled()
    {
        // The future is held by value and stays usable after the client is gone.
        QFuture<PersistentPeerRegistrationClient::Response> future = client->future();
        EXPECT_TRUE(pumpUntil([&] { return future.isFinished(); }));
        return future;
    }

    QThreadPool pool;
    Node device{pool, {}};
    Node realm{pool, RegistrationTesting::realmProcedures()};
    // Attaches to the realm node's map, so it has to be declared after that node.
    RealmStandIn realmSide{realm.device.map};
    ManualRealmClock clock;
    std::unique_ptr<PersistentPeerRegistrationClient> client;
};

TEST_F(PersistentPeerRegistrationClientTest, ConnectedRealmGetsAnEmptyObjectAtOnce)
{
    device.meet(realm);
    // The test's own lease brings up the connection before the client exists, so the client finds
    // the realm already connected.
    const Packet::Lease lease = device.hub().lease(realm.peer());
    ASSERT_TRUE(pumpUntil([&] { return device.hub().isConnectedTo(realm.peer()); }));
    start();
    // No wait: nothing moves the clock.
    const auto future = settled();
    ASSERT_EQ(failureOf(future), QString());
    EXPECT_EQ(future.result().realmKey, realm.peer());
    EXPECT_EQ(future.result().json, RealmStandIn::defaultAnswer({}));
    ASSERT_EQ(realmSide.count(), 1);
    EXPECT_EQ(realmSide.calls().first().procedure, "RegisterPersistentPeer");
    EXPECT_EQ(realmSide.calls().first().caller, device.peer());
    EXPECT_EQ(realmSide.calls().first().request, QJsonObject());
    // Pins the procedure's 16-byte identifier, so that a change to it is noticed.
    EXPECT_EQ(RPC::Catalogue::RealmService::RegisterPersistentPeer::identifierBytes().toHex(),
              "f834193bfded39d75ad4ae0d5d8a5288");
}

TEST_F(PersistentPeerRegistrationClientTest, ItsLeaseMakesTheDeviceDialTheRealm)
{
    device.meet(realm);
    // The test takes no lease of its own here, so the connection must come from the one the client
    // holds.
    start();
    ASSERT_EQ(failureOf(settled()), QString());
    EXPECT_EQ(realmSide.count(), 1);
    // The lease lives as long as the client.
    EXPECT_TRUE(device.hub().isConnectedTo(realm.peer()));
}

TEST_F(PersistentPeerRegistrationClientTest, RealmConnectingAfterFiveSecondsGetsTheRequestThen)
{
    // The device cannot dial the realm; the realm dials the device.
    device.hub().certificates().addCertificate(realm.certificate(false), false);
    start();
    clock.advance(5000);
    // Reporting an unrelated peer must not trigger the request; the client compares the peer with
    // its realm.
    client->onPeerConnected(PrivateKey::random().publicKey());
    HubDevices::drainEvents();
    EXPECT_EQ(realmSide.count(), 0);
    EXPECT_FALSE(client->future().isFinished());

    // Now the realm dials the device, and that connection sets off the request at 5 seconds, well
    // before the limit of 15.
    const Packet::Lease lease = realm.hub().lease(device.peer());
    const auto future = settled();
    ASSERT_EQ(failureOf(future), QString());
    EXPECT_EQ(realmSide.count(), 1);
    // The clock goes far past the limit, to 65000 ms, to show that the timer no longer touches a
    // finished future or adds a second result.
    clock.advance(60000);
    EXPECT_EQ(failureOf(future), QString());
    EXPECT_EQ(future.resultCount(), 1);
}

TEST_F(PersistentPeerRegistrationClientTest, RealmNeverConnectingFailsOnceAtFifteenSeconds)
{
    device.hub().certificates().addCertificate(realm.certificate(false), false);
    start();
    // One millisecond before the limit the client still waits; the next step reaches 15000 ms and
    // fails the future within the clock step, without any events being pumped.
    clock.advance(14999);
    HubDevices::drainEvents();
    EXPECT_FALSE(client->future().isFinished());
    clock.advance(1);
    ASSERT_TRUE(client->future().isFinished());
    EXPECT_EQ(failureOf(client->future()), "Failed to connect to Realm");

    const Packet::Lease lease = realm.hub().lease(device.peer());
    ASSERT_TRUE(pumpUntil([&] { return device.hub().isConnectedTo(realm.peer()); }));
    // After the failure neither the late connection nor a direct call may send anything, or the
    // realm would register a device that was told it had failed.
    client->sendRegistrationRequest();
    clock.advance(30000);
    HubDevices::drainEvents();
    EXPECT_EQ(realmSide.count(), 0);
    EXPECT_EQ(failureOf(client->future()), "Failed to connect to Realm");
}

TEST_F(PersistentPeerRegistrationClientTest, ErrorAnswerReachesTheFutureUnchanged)
{
    device.meet(realm);
    realmSide.answerWith([](const QJsonObject&) -> QJsonObject {
        throw RuntimeException("Persistent peers are full", {}, HERE);
    });
    start();
    EXPECT_EQ(failureOf(settled()), "Persistent peers are full");
}

TEST_F(PersistentPeerRegistrationClientTest, DestroyedClientFailsItsFutureAndDropsTheLateAnswer)
{
    device.meet(realm);
    // The two semaphores hold the request half way: entered tells the test that the realm's
    // handler is running, and release keeps the answer back until the client is destroyed.
    QSemaphore entered;
    QSemaphore release;
    realmSide.answerWith([&](const QJsonObject& request) {
        entered.release();
        release.acquire();
        return RealmStandIn::defaultAnswer(request);
    });
    start();
    const auto future = client->future();
    // Events are pumped while waiting, because blocking on the semaphore would stop this thread
    // from delivering the request.
    ASSERT_TRUE(pumpUntil([&] { return entered.available() == 1; }));
    client.reset();
    EXPECT_EQ(failureOf(future), "The promise was destroyed before it finished.");
    // Now the answer is let go. Waiting for the pool also ends the handler's use of the two local
    // semaphores before they leave scope.
    release.release();
    pool.waitForDone();
    HubDevices::drainEvents();
    EXPECT_EQ(failureOf(future), "The promise was destroyed before it finished.");
    // The late answer must not add a result to a future that has already failed.
    EXPECT_EQ(future.resultCount(), 0);

    // While still waiting for the connection.
    const PeerKey nowhere = PrivateKey::random().publicKey();
    // Built directly because start() always uses the realm's peer, while this case needs a peer
    // that never connects.
    client = std::make_unique<PersistentPeerRegistrationClient>(device.hub(), nowhere, nullptr, clock);
    const auto waiting = client->future();
    client.reset();
    EXPECT_EQ(failureOf(waiting), "The promise was destroyed before it finished.");
    // Passes the 15-second limit with the client gone, so a timer left behind would fire here.
    clock.advance(20000);
}

} // namespace

} // namespace PersistentPeerRegistrationClientTestLocal
