/*
 * Checks how connection attempts are routed and how wanted devices are kept. ConnectMultiplexer
 * picks a connector by the URL's scheme, and the recording connectors show which one was asked.
 * FilterConnector takes a lease in the hub for a device once its key matches the filter and its
 * certificate is known, and gives it back on destruction. The fixture's publish() puts
 * certificates into the hub's database, which is what lets the connector find further devices
 * while it runs.
 */
#include "Wemba/Networking/ConnectMultiplexer.h"

#include "Support/Certificates.h"
#include "Support/HubDevice.h"
#include "Support/RecordingConnector.h"
#include "Support/ScriptedCandidate.h"

#include "Wemba/Networking/FilterConnector.h"

#include <gtest/gtest.h>

#include <QThreadPool>

namespace ConnectMultiplexerTestLocal {

using namespace HubDevices;
using HubDevices::drainEvents; // not EventLoop.h's, which another source of the unity build may include

using CandidatePtr = std::unique_ptr<Packet::Connecting, DelayedDestructor<Packet::Connecting>>;

TEST(ConnectMultiplexer, FirstConnectorOfASchemeStaysAndOnlyRegisteredSchemesAreDialled)
{
    ConnectMultiplexer multiplexer;
    QList<QUrl> first;
    QList<QUrl> second;
    // Set by the second connector's destructor, to show that the multiplexer drops a refused
    // duplicate at once.
    bool secondDestroyed = false;
    auto answering = [](const QUrl& url, const PeerKey& peer, QObject* parent) {
        return CandidatePtr(new ScriptedCandidate(peer, url, "s", false, parent));
    };
    multiplexer.addConnector("tcp", std::make_unique<RecordingConnector>(&first, answering));
    auto duplicate = std::make_unique<RecordingConnector>(&second, answering);
    duplicate->destroyed = &secondDestroyed;
    multiplexer.addConnector("tcp", std::move(duplicate));
    EXPECT_TRUE(secondDestroyed);

    const PeerKey peer = PrivateKey::random().publicKey();
    // The first three have no usable scheme and udp is not registered. TCPX shows that the whole
    // scheme must match, not just its beginning.
    for (const char* url : {"", "127.0.0.1:5", "//127.0.0.1:5", "udp://127.0.0.1:5", "TCPX://127.0.0.1:1"}) {
        EXPECT_FALSE(multiplexer.canConnect(QUrl(url))) << url;
        EXPECT_EQ(multiplexer.connectTo(QUrl(url), peer, nullptr), nullptr) << url;
    }
    // The refused URLs never reached the connector.
    EXPECT_TRUE(first.isEmpty());
    EXPECT_TRUE(multiplexer.canConnect(QUrl("tcp://127.0.0.1:5")));
    CandidatePtr candidate = multiplexer.connectTo(QUrl("tcp://127.0.0.1:5"), peer, nullptr);
    ASSERT_NE(candidate, nullptr);
    EXPECT_EQ(candidate->peerKey(), peer);
    EXPECT_EQ(first, QList<QUrl>{QUrl("tcp://127.0.0.1:5")});
    EXPECT_TRUE(second.isEmpty());
    candidate.reset();
    // The candidate's deleter is a DelayedDestructor, so pending events are run before the test
    // ends.
    drainEvents();
}

namespace {

class KeepersTest : public ::testing::Test {
protected:
    KeepersTest() : _device(_pool) {}
    ~KeepersTest() override
    {
        // Pending events run first, then the pool is waited for, while the device still exists.
        drainEvents();
        _pool.waitForDone();
    }

    LocalHub& hub() { return *_device.hub; }
    // Dated ten seconds back, so that a test can later add a newer certificate with the current
    // time.
    void publish(const PrivateKey& key, const RPC::ProcedureIds& served = {TestCertificates::id(1)})
    {
        hub().certificates().addCertificate(
            TestCertificates::make(key, QDateTime::currentDateTimeUtc().addSecs(-10), served), false);
    }

    QThreadPool _pool;
    Device _device;
};

} // namespace

TEST_F(KeepersTest, FilterConnectorLeasesMatchingDevicesOnceAndKeepsThem)
{
    const PrivateKey known = PrivateKey::random();
    const PrivateKey later = PrivateKey::random();
    const PrivateKey outsider = PrivateKey::random();
    // All three are trusted, so only the filter can keep the outsider out.
    for (const PrivateKey* key : {&known, &later, &outsider})
        hub().trustedPeers().insert(key->publicKey());
    publish(known);
    // The hub's own key is in the filter on purpose, so that leaving it out is the connector's
    // doing.
    const PeerFilter filter(Set<PeerKey>{known.publicKey(), later.publicKey(), hub().peerKey()}, 0.0001);
    FilterConnector connector(hub(), filter);
    // `later` matches the filter too, but has no certificate yet.
    EXPECT_EQ(connector.peers(), Set<PeerKey>{known.publicKey()});
    EXPECT_EQ(hub().connectionStateFor(known.publicKey()), Packet::State::Connecting);

    // The running connector must pick this one up without being built again.
    publish(later);
    publish(outsider);
    EXPECT_EQ(connector.peers(), (Set<PeerKey>{known.publicKey(), later.publicKey()}));
    // A new certificate with other procedures does not lease twice nor drop.
    hub().certificates().addCertificate(TestCertificates::make(later, QDateTime::currentDateTimeUtc(), {TestCertificates::id(2)}), false);
    EXPECT_EQ(connector.peers().size(), 2);
    // Its own certificate never leases the device itself.
    emit hub().protocolsUpdated(hub().peerKey(), RPC::Protocol::Filter());
    EXPECT_FALSE(connector.peers().contains(hub().peerKey()));

    QObject context;
    QList<PeerKey> announced;
    QObject::connect(&connector, &FilterConnector::connected, &context,
                     [&](const PeerKey& peer, const QUrl&) { announced.append(peer); });
    // Both signals are emitted by hand; only the one for a leased device is passed on.
    emit hub().connected(outsider.publicKey(), QUrl("tcp://127.0.0.1:1"));
    emit hub().connected(later.publicKey(), QUrl("tcp://127.0.0.1:2"));
    EXPECT_EQ(announced, QList<PeerKey>{later.publicKey()});
    // No real connection exists, and the emitted signals alone don't make a device count as
    // connected.
    EXPECT_TRUE(connector.connectedPeers().isEmpty());
}

TEST_F(KeepersTest, DestroyedFilterConnectorReleasesItsLeases)
{
    const PrivateKey known = PrivateKey::random();
    hub().trustedPeers().insert(known.publicKey());
    publish(known);
    {
        // The inner scope ends the connector's life while the hub lives on, so the lease can be
        // checked on both sides.
        FilterConnector connector(hub(), PeerFilter(Set<PeerKey>{known.publicKey()}, 0.0001));
        EXPECT_TRUE(hub().scoreboard()->wanted(known.publicKey()));
    }
    EXPECT_FALSE(hub().scoreboard()->wanted(known.publicKey()));
}

} // namespace ConnectMultiplexerTestLocal
