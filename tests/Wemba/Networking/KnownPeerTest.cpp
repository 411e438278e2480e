/*
 * Tests how a keeper reaches one peer and decides which connection to it becomes the session. A
 * certificate supplies addresses, the keeper dials them through connectors by rank and back-off,
 * and finished attempts or offered connections compete to be adopted. The fixture controls the
 * clock and the random source and uses scripted candidates, so a test advances time, triggers the
 * keeper itself and reads timer intervals rather than waiting for them. Time has to be advanced
 * before the call that depends on it. The final test instead lets two hubs dial each other over a
 * memory network.
 */
#include "Wemba/Networking/KnownPeer.h"

#include "Support/Certificates.h"
#include "Support/HubDevice.h"
#include "Support/RecordingConnector.h"
#include "Support/ScriptedCandidate.h"
#include "Support/LogCapture.h"
#include "Support/MemoryNetwork.h"

#include "Wemba/Networking/Relay/RoutedUrl.h"
#include "Wemba/Networking/Relay/RouterService.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QThreadPool>

namespace KnownPeerTestLocal {

using namespace HubDevices;
using HubDevices::drainEvents; // not EventLoop.h's, which another source of the unity build may include
using TestSupport::LogCapture;

namespace {

using CandidatePtr = std::unique_ptr<Packet::Connecting, DelayedDestructor<Packet::Connecting>>;

// Sorts below any candidate but itself, whatever the addresses are. An attempt compared with it
// therefore never looks like the lesser one, and the keeper lets that attempt go on after adopting
// this connection.
class IncomingRouted : public ScriptedCandidate {
public:
    IncomingRouted(const PeerKey& peer, const QUrl& address, const QByteArray& session)
        : ScriptedCandidate(peer, address, session, true)
    {
    }
    int compare(const Packet::Connecting& other) const override { return &other == this ? 0 : -1; }
};

// A keeper of the device "other" on a real hub, with a clock and random
// source the test controls and connectors that record what they dial.
class KnownPeerTest : public ::testing::Test {
protected:
    KnownPeerTest() : _device(_pool)
    {
        // With _random at 0 the delays carry no jitter, so tests can expect round values such as
        // 1000 and 3000. The clock is read through the function and stands still until a test
        // advances it.
        hub().setTiming({_clock.function(), [this](unsigned) { return _random; }});
    }
    ~KnownPeerTest() override
    {
        drainEvents();
        _pool.waitForDone();
    }

    LocalHub& hub() { return *_device.hub; }
    PeerKey other() const { return _other.publicKey(); }
    // Looks the keeper up by the present value of _other, so a test that assigns a new key works
    // with another keeper from then on, one without earlier blocks, sessions or counts.
    KnownPeer& keeper() { return *hub().getKnown(other()); }

    // Registers a recording connector for the scheme; with pending set it
    // answers with a pending candidate the test finishes, else with none.
    void addConnector(const QString& scheme, bool pending = true)
    {
        RecordingConnector::Factory factory;
        if (pending) {
            // The session identifier and the indirect flag are read when the keeper dials, not
            // when the connector is added. A test has to set them before the lease or publish that
            // starts the attempt.
            factory = [this](const QUrl& url, const PeerKey& peer, QObject* parent) {
                auto* candidate = new ScriptedCandidate(peer, url, _attemptSession, _attemptIndirect, parent);
                _attempts.append(candidate);
                return CandidatePtr(candidate);
            };
        }
        hub().connectMultiplexer().addConnector(scheme, std::make_unique<RecordingConnector>(&_dialled, factory));
    }

    void publish(const QStringList& addresses, qint64 secondsAgo = 10)
    {
        hub().certificates().addCertificate(
            TestCertificates::make(_other, QDateTime::currentDateTimeUtc().addSecs(-secondsAgo), {}, addresses),
            false);
    }

    // An incoming connection of the other device, handed to the hub.
    ScriptedCandidate& offer(const QString& address, const QByteArray& session, bool indirect = false,
                             const PeerKey& peer = PeerKey())
    {
        // The fixture keeps owning the candidate after the hub took its connection, so a test can
        // still reach it to lose the connection. Holding each by pointer keeps the returned
        // reference valid when the vector grows.
        _offered.push_back(std::make_unique<ScriptedCandidate>(peer.isValid() ? peer : other(), QUrl(address),
                                                               session, indirect));
        hub().addConnected(*_offered.back());
        return *_offered.back();
    }

    // An incoming routed connection, which lets a pending attempt go on as
    // Relay::Connected does.
    ScriptedCandidate& offerRouted(const QString& address, const QByteArray& session)
    {
        _offered.push_back(std::make_unique<IncomingRouted>(other(), QUrl(address), session));
        hub().addConnected(*_offered.back());
        return *_offered.back();
    }

    QUrl sessionAddress() { return hub().connectedAddress(other()); }
    QByteArray sessionIdentifier()
    {
        auto* session = static_cast<RPC::Session*>(keeper().resolve());
        return session ? session->identifier() : QByteArray();
    }

    QThreadPool _pool;
    Device _device;
    PrivateKey _other = PrivateKey::random();
    ManualSteadyClock _clock;
    quint32 _random = 0;
    QList<QUrl> _dialled;
    // The session identifier and relaying of the attempts made from now on.
    QByteArray _attemptSession = "out";
    bool _attemptIndirect = false;
    QList<QPointer<ScriptedCandidate>> _attempts;
    std::vector<std::unique_ptr<ScriptedCandidate>> _offered;
};

} // namespace

TEST(KnownPeerRank, SchemeAndHostDecideTheRank)
{
    struct Case {
        const char* url;
        int rank;
    };
    // A lower rank is dialled first. For tcp, tls and udp an IPv4 literal gets the even number and
    // the other hosts listed get the next one: tcp 0 or 1, tls 2 or 3, udp 4 or 5. The https,
    // unknown and empty cases share 7, and routed comes last with 8 however it is written.
    for (const Case& c : {Case{"tcp://192.0.2.1:80", 0}, Case{"tcp://[2001:db8::1]:80", 1},
                          Case{"tcp://example.org:80", 1}, Case{"tls://192.0.2.1:443", 2},
                          Case{"tls://example.org:443", 3}, Case{"udp://192.0.2.1:9/198.51.100.1:9", 4},
                          Case{"udp://[2001:db8::1]:9", 5}, Case{"http://192.0.2.1/", 6},
                          Case{"https://example.org/", 7}, Case{"routed:a/b", 8}, Case{"routed://x/a/b", 8},
                          Case{"nonsense", 7}, Case{"", 7}})
        EXPECT_EQ(KnownPeer::rank(QUrl(QString::fromLatin1(c.url))), c.rank) << c.url;
}

TEST(KnownPeerBackOff, DelaysTripleWithJitterWithinBounds)
{
    const auto now = std::chrono::steady_clock::now();
    for (quint32 jitter : {0u, 999u}) {
        KnownPeer::AddressBlock block;
        std::vector<qint64> delays;
        for (int i = 0; i < 8; ++i)
            delays.push_back(block.backOff(now, [jitter](unsigned n) {
                EXPECT_EQ(n, 1000u);
                return jitter;
            }));
        // Each delay is three times the last plus the jitter, capped at 300000. With 999: 1000,
        // then 3 * 1000 + 999 = 3999, then 3 * 3999 + 999 = 12996. The sixth would be 3 * 120960 +
        // 999 = 363879 and is cut to the cap. The first delay takes no jitter.
        const std::vector<qint64> expected = jitter == 0
            ? std::vector<qint64>{1000, 3000, 9000, 27000, 81000, 243000, 300000, 300000}
            : std::vector<qint64>{1000, 3999, 12996, 39987, 120960, 300000, 300000, 300000};
        EXPECT_EQ(delays, expected) << jitter;
        EXPECT_EQ(block.blockedUntil(now), 300000);
        EXPECT_EQ(block.blockedUntil(now + std::chrono::milliseconds(300000)), 0);
        // After 1.5 ms there are 299998.5 ms left, reported as 299999. Rounding up keeps a timer
        // set to this value from firing before the block has ended.
        EXPECT_EQ(block.blockedUntil(now + std::chrono::microseconds(1500)), 299999);
        block.reset();
        EXPECT_EQ(block.blockedUntil(now), 0);
        EXPECT_EQ(block.delay(), 0);
    }
}

TEST_F(KnownPeerTest, WithoutCertificateTheKeyIsWantedAndRetriedWithGrowingDelays)
{
    addConnector("tcp");
    LogCapture log;
    const Packet::Lease lease = hub().lease(other());
    EXPECT_TRUE(log.contains(Severity::Notice, "No PeerCertificate for "))
        << log.messages().join('\n').toStdString();
    EXPECT_TRUE(hub().certificates().wantedKeys().contains(other()));
    std::vector<int> retries{keeper().retryTimer().interval()};
    // The keeper's delays follow the manual clock, so the loop advances by the interval just read
    // and calls connect() itself instead of waiting for the timer. The steps triple from 1000 up
    // to 243000; the next would be 729000 and is capped.
    for (int i = 0; i < 7; ++i) {
        _clock.advance(retries.back());
        keeper().connect();
        retries.push_back(keeper().retryTimer().interval());
    }
    EXPECT_EQ(retries, (std::vector<int>{1000, 3000, 9000, 27000, 81000, 243000, 300000, 300000}));
    EXPECT_TRUE(_dialled.isEmpty());

    // The certificate arrives: dialled at once.
    publish({"tcp://127.0.0.1:1"});
    // The clock has not moved since the last delay of 300000 was set, so it is the certificate
    // that ends the wait, without a turn of the event loop.
    EXPECT_EQ(_dialled, QList<QUrl>{QUrl("tcp://127.0.0.1:1")});
    EXPECT_EQ(keeper().state(), Packet::State::Connecting);
}

TEST_F(KnownPeerTest, CertificateWithoutAddressesWaits)
{
    addConnector("tcp");
    publish({});
    LogCapture log;
    const Packet::Lease lease = hub().lease(other());
    EXPECT_TRUE(log.contains(Severity::Notice, "Can't find any addresses for "));
    EXPECT_FALSE(keeper().retryTimer().isActive());
    EXPECT_TRUE(_dialled.isEmpty());
}

TEST_F(KnownPeerTest, TcpOverIPv4IsTriedBeforeUdpOverIPv6)
{
    addConnector("tcp");
    addConnector("udp");
    // The better address stands second: udp over IPv6 ranks 5 and tcp over IPv4 ranks 0, so rank
    // and not position decides. The other address is not dialled while the first attempt is
    // pending.
    publish({"udp://[2001:db8::1]:9", "tcp://127.0.0.1:1"});
    const Packet::Lease lease = hub().lease(other());
    EXPECT_EQ(_dialled, QList<QUrl>{QUrl("tcp://127.0.0.1:1")});
    EXPECT_TRUE(keeper().connectTimer().isActive());
    EXPECT_EQ(keeper().connectTimer().interval(), KnownPeer::connectTimeoutMs);
}

TEST_F(KnownPeerTest, AddressTriedLongestAgoGoesNext)
{
    addConnector("tcp");
    publish({"tcp://127.0.0.1:1", "tcp://127.0.0.2:1"});
    const Packet::Lease lease = hub().lease(other());
    ASSERT_EQ(_dialled.size(), 1);
    // Both addresses have rank 0, so the time of the last try decides. The first is tried at 0 ms
    // and the second at 10 ms; at 20 ms, with the blocks lifted, the first is the one that has
    // waited longer. Without these steps of the clock both would carry the same time.
    _clock.advance(10);
    // The attempt fails; with every block lifted the other address goes next.
    _attempts.last()->fail();
    keeper().resetRetryTimeouts();
    ASSERT_EQ(_dialled.size(), 2);
    EXPECT_NE(_dialled[0], _dialled[1]);
    _clock.advance(10);
    _attempts.last()->fail();
    keeper().resetRetryTimeouts();
    ASSERT_EQ(_dialled.size(), 3);
    EXPECT_EQ(_dialled[2], _dialled[0]);
}

TEST_F(KnownPeerTest, SchemeWithoutConnectorIsBlockedAndTheNextTriedAtOnce)
{
    addConnector("udp", false);
    publish({"tcp://127.0.0.1:1", "udp://127.0.0.1:2/192.0.2.1:2"});
    const Packet::Lease lease = hub().lease(other());
    // tcp has no connector, udp's refuses: both blocked for the first second.
    EXPECT_EQ(_dialled, QList<QUrl>{QUrl("udp://127.0.0.1:2/192.0.2.1:2")});
    EXPECT_TRUE(keeper().retryTimer().isActive());
    EXPECT_EQ(keeper().retryTimer().interval(), 1000);
    // At exactly 1000 ms the block is over, so udp is dialled a second time. It is refused again,
    // which triples the delay to 3000. The tcp address does not show up in _dialled, since no
    // connector receives it.
    _clock.advance(1000);
    keeper().connect();
    EXPECT_EQ(_dialled.size(), 2);
    EXPECT_EQ(keeper().retryTimer().interval(), 3000);
}

// A device whose certificate offers the router service is dialled again at
// least every 5 s while it is out of reach: the devices behind it are back
// soon after it is. Any other device backs off to 300 s.
TEST_F(KnownPeerTest, ARoutersAddressesBackOffToFiveSecondsAtMost)
{
    addConnector("udp", false);
    for (const bool router : {true, false}) {
        SCOPED_TRACE(router ? "router" : "other device");
        _other = PrivateKey::random();
        const RPC::ProcedureIds served =
            router ? Relay::RouterService::identifiers() : RPC::ProcedureIds{TestCertificates::id(1)};
        hub().certificates().addCertificate(
            TestCertificates::make(_other, QDateTime::currentDateTimeUtc().addSecs(-10), served,
                                   {"udp://127.0.0.1:2/192.0.2.1:2"}),
            false);
        ASSERT_EQ(hub().peerImplements(other(), Relay::RouterService::name(), Relay::RouterService::identifiers()),
                  router);
        const Packet::Lease lease = hub().lease(other());
        std::vector<int> retries;
        for (int i = 0; i < 5; ++i) {
            retries.push_back(keeper().retryTimer().interval());
            _clock.advance(retries.back());
            keeper().connect();
        }
        // Both start with 1000 and 3000. The third step, 3 * 3000 = 9000, is cut to 5000 for a
        // router and stays for the other device, which goes on to 27000 and 81000.
        EXPECT_EQ(retries, router ? (std::vector<int>{1000, 3000, 5000, 5000, 5000})
                                  : (std::vector<int>{1000, 3000, 9000, 27000, 81000}));
    }
}

// While a router is away, the attempts through it fail and back the routed
// address off (to 300 s for a device that is no router). When the router
// connects again, the device behind it is dialled through it at once; an
// address through another router, or a device that is no router connecting,
// frees nothing.
TEST_F(KnownPeerTest, ARouterConnectingFreesTheAddressesRoutedThroughIt)
{
    addConnector("routed", false);
    const PrivateKey router = PrivateKey::random();
    const PrivateKey otherRouter = PrivateKey::random();
    const PrivateKey plain = PrivateKey::random();
    // The three certificates list no addresses, so nothing here is dialled for these devices and
    // _dialled holds attempts at the routed addresses alone.
    for (const PrivateKey* key : {&router, &otherRouter, &plain}) {
        const RPC::ProcedureIds served =
            key == &plain ? RPC::ProcedureIds{TestCertificates::id(1)} : Relay::RouterService::identifiers();
        hub().certificates().addCertificate(
            TestCertificates::make(*key, QDateTime::currentDateTimeUtc().addSecs(-10), served, {}), false);
    }
    const QUrl viaRouter = Relay::routedUrl(router.publicKey(), other());
    const QUrl viaOtherRouter = Relay::routedUrl(otherRouter.publicKey(), other());
    publish({viaRouter.toString(), viaOtherRouter.toString()});
    const Packet::Lease lease = hub().lease(other());
    ASSERT_EQ(_dialled.size(), 2);
    // Both routed addresses are refused in step, so four rounds take the delay from 1000 through
    // 3000, 9000 and 27000 to 81000. The clock then stays put, so no further dial can come from a
    // block running out.
    for (int i = 0; i < 4; ++i) {
        _clock.advance(keeper().retryTimer().interval());
        keeper().connect();
    }
    ASSERT_EQ(keeper().retryTimer().interval(), 81000);
    const int dials = int(_dialled.size());

    offer("tcp://127.0.0.1:4", "p", false, plain.publicKey());
    drainEvents();
    EXPECT_EQ(_dialled.size(), dials);

    offer("tcp://127.0.0.1:5", "r", false, router.publicKey());
    drainEvents();
    EXPECT_EQ(_dialled.mid(dials), QList<QUrl>{viaRouter});
}

TEST_F(KnownPeerTest, ConnectorAnsweringWithAFailedAttemptDoesNotLoop)
{
    hub().connectMultiplexer().addConnector(
        "tcp", std::make_unique<RecordingConnector>(&_dialled, [](const QUrl& url, const PeerKey& peer, QObject* parent) {
            auto* candidate = new ScriptedCandidate(peer, url, "x", false, parent);
            // The attempt has failed before the keeper gets hold of it, so the keeper has to look
            // at its state and cannot wait for a change. It must block the address for 1000 ms;
            // trying again at once would fail the same way without end.
            candidate->fail();
            return CandidatePtr(candidate);
        }));
    publish({"tcp://127.0.0.1:1"});
    const Packet::Lease lease = hub().lease(other());
    EXPECT_EQ(_dialled.size(), 1);
    EXPECT_FALSE(keeper().attemptPending());
    EXPECT_EQ(keeper().retryTimer().interval(), 1000);
}

TEST_F(KnownPeerTest, SucceededAttemptBecomesTheSession)
{
    addConnector("tcp");
    publish({"tcp://127.0.0.1:1"});
    // The hub outlives the test body. Tying the handler to this object ends it together with the
    // locals it writes to.
    QObject context;
    QList<QUrl> connected;
    QObject::connect(&hub(), &Packet::Hub::connected, &context, [&](const PeerKey& peer, const QUrl& address) {
        if (peer == other())
            connected.append(address);
    });
    const Packet::Lease lease = hub().lease(other());
    _attempts.last()->succeed();
    EXPECT_EQ(keeper().state(), Packet::State::Connected);
    EXPECT_EQ(connected, QList<QUrl>{QUrl("tcp://127.0.0.1:1")});
    EXPECT_FALSE(keeper().attemptPending());
    EXPECT_FALSE(keeper().connectTimer().isActive());
    // A direct session is not dialled again.
    keeper().connect();
    EXPECT_EQ(_dialled.size(), 1);
}

TEST_F(KnownPeerTest, ConnectionOfAnotherDeviceIsRefused)
{
    LogCapture log;
    offer("tcp://127.0.0.1:1", "a", false, PrivateKey::random().publicKey());
    // The hub handed it to the keeper of the key it proved, whose check
    // passes; a keeper offered a foreign connection refuses it.
    ScriptedCandidate foreign(PrivateKey::random().publicKey(), QUrl("tcp://127.0.0.1:2"), "b");
    // Called directly, past the hub, which picks the keeper by the key a connection proved. The
    // keeper of other() still checks the key, logs the mismatch and adopts nothing.
    keeper().setConnection(foreign);
    EXPECT_TRUE(log.contains(Severity::Bug, "connection->peerKey() != _peerKey"));
    EXPECT_EQ(keeper().state(), Packet::State::Disconnected);
}

TEST_F(KnownPeerTest, AdoptionRules)
{
    // One offered connection: the clock advances by advanceMs first, and expectedAddress is the
    // session's address after the offer. A null log means that the offer is adopted, any other
    // text is the message of its refusal.
    struct Step {
        const char* address;
        const char* session;
        bool indirect;
        int advanceMs;
        const char* expectedAddress;
        const char* log;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const char* none = nullptr;
    // Every case starts without a session. In the last one four offers at the same moment are each
    // adopted and the fifth is refused, so the address stays at port 4. In the two with 2000 ms
    // the identifiers decide, a before b in either order of arrival; at 5001 ms age does.
    const std::vector<Case> cases = {
        {"routed never replaces direct",
         {{"tcp://127.0.0.1:1", "a", false, 0, "tcp://127.0.0.1:1", none},
          {"routed:r/p", "b", true, 0, "tcp://127.0.0.1:1",
           "Ignoring new routed connection in favor of existing connection."}}},
        {"direct replaces routed",
         {{"routed:r/p", "a", true, 0, "routed:r/p", none},
          {"tcp://127.0.0.1:1", "b", false, 0, "tcp://127.0.0.1:1", none}}},
        {"same address within 5 s keeps the lower identifier",
         {{"tcp://127.0.0.1:1", "a", false, 0, "tcp://127.0.0.1:1", none},
          {"tcp://127.0.0.1:1", "b", false, 2000, "tcp://127.0.0.1:1", "Detected double connection attempt"}}},
        {"same address, lower identifier arriving later wins",
         {{"tcp://127.0.0.1:1", "b", false, 0, "tcp://127.0.0.1:1", none},
          {"tcp://127.0.0.1:1", "a", false, 2000, "tcp://127.0.0.1:1", none}}},
        {"same address after 5 s: the newer wins",
         {{"tcp://127.0.0.1:1", "a", false, 0, "tcp://127.0.0.1:1", none},
          {"tcp://127.0.0.1:1", "b", false, 5001, "tcp://127.0.0.1:1", none}}},
        {"fourth new connection within a minute is refused",
         {{"tcp://127.0.0.1:1", "a", false, 0, "tcp://127.0.0.1:1", none},
          {"tcp://127.0.0.1:2", "b", false, 0, "tcp://127.0.0.1:2", none},
          {"tcp://127.0.0.1:3", "c", false, 0, "tcp://127.0.0.1:3", none},
          {"tcp://127.0.0.1:4", "d", false, 0, "tcp://127.0.0.1:4", none},
          {"tcp://127.0.0.1:5", "e", false, 0, "tcp://127.0.0.1:4", "Too many incoming connections for"}}},
    };
    for (const Case& c : cases) {
        _other = PrivateKey::random();
        RPC::Connection* expectedSession = nullptr;
        for (const Step& step : c.steps) {
            _clock.advance(step.advanceMs);
            LogCapture log;
            RPC::Connection* before = keeper().resolve();
            ScriptedCandidate& candidate = offer(step.address, step.session, step.indirect);
            EXPECT_EQ(sessionAddress(), QUrl(step.expectedAddress)) << c.name << " at " << step.address;
            const bool refused = step.log != nullptr;
            if (refused) {
                EXPECT_TRUE(log.contains(Severity::Verbose, step.log)) << c.name;
                EXPECT_EQ(keeper().resolve(), before) << c.name;
            } else {
                // Sessions are compared by pointer, because in the cases with the same address the
                // address alone would not show a replacement.
                EXPECT_NE(keeper().resolve(), before) << c.name;
                EXPECT_EQ(candidate.connection->peerAddress(), QUrl(step.address));
            }
            expectedSession = keeper().resolve();
        }
        EXPECT_EQ(keeper().resolve(), expectedSession);
        drainEvents();
    }
}

// Both ends dial each other through routers at once: each end holds its own
// attempt's session and the other end's, in either order, and both must keep
// the same one. The other end sees the same two identifiers with the roles
// of "own" and "incoming" swapped, so every case keeps the lower identifier
// within the window, whichever router each went through. Later than the
// window, the newer session is a redial and replaces the older one.
TEST_F(KnownPeerTest, RoutedSessionsCrossingKeepTheLowerIdentifierAtBothEnds)
{
    struct Case {
        const char* name;
        int own;       // the router through which this end dials
        int incoming;  // the router through which the other end's session arrives
        const char* ownId;
        const char* incomingId;
        bool ownFirst;
        int advanceMs;  // between the two sessions
        const char* kept;
    };
    // Of the two cases past 5 s only the last separates the rules: its newer session b wins over
    // a, which the lower identifier rule would have kept. In the case before it the newer session
    // is also the lower one.
    const Case cases[] = {
        {"two routers, incoming first, own lower", 0, 1, "a", "b", false, 0, "a"},
        {"two routers, incoming first, incoming lower", 0, 1, "b", "a", false, 0, "a"},
        {"two routers, own first, own lower", 0, 1, "a", "b", true, 0, "a"},
        {"two routers, own first, incoming lower", 0, 1, "b", "a", true, 0, "a"},
        {"two routers, 4.9 s apart", 0, 1, "a", "b", false, 4900, "a"},
        {"one router, incoming first, own lower", 0, 0, "a", "b", false, 0, "a"},
        {"one router, own first, incoming lower", 0, 0, "b", "a", true, 0, "a"},
        {"two routers, after 5 s the newer", 0, 1, "a", "b", false, 5001, "a"},
        {"two routers, after 5 s the newer, own first", 0, 1, "a", "b", true, 5001, "b"},
    };
    const PeerKey routers[] = {PrivateKey::random().publicKey(), PrivateKey::random().publicKey()};
    addConnector("routed");
    // Without this flag the attempts would count as direct and win over the incoming routed
    // session without any comparison of identifiers.
    _attemptIndirect = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        _other = PrivateKey::random();
        _attemptSession = c.ownId;
        const QUrl own = Relay::routedUrl(routers[c.own], other());
        const QUrl incoming = Relay::routedUrl(routers[c.incoming], other());
        publish({own.toString()});
        const Packet::Lease lease = hub().lease(other());
        ASSERT_TRUE(keeper().attemptPending());
        QPointer<ScriptedCandidate> attempt = _attempts.last();
        const auto ownArrives = [&] { attempt->succeed(); };
        const auto incomingArrives = [&] { offerRouted(incoming.toString(), c.incomingId); };
        if (c.ownFirst) {
            ownArrives();
            _clock.advance(c.advanceMs);
            incomingArrives();
        } else {
            incomingArrives();
            // Adopting the incoming routed session must leave the attempt running, or this end
            // would never hold its own session to compare.
            EXPECT_TRUE(keeper().attemptPending());
            _clock.advance(c.advanceMs);
            ownArrives();
        }
        EXPECT_EQ(sessionIdentifier(), QByteArray(c.kept));
        // The kept identifier tells which address to expect. With own b and incoming a, for
        // example, a is kept and the session's address leads through the incoming router, although
        // the own attempt succeeded.
        EXPECT_EQ(sessionAddress(), QByteArray(c.kept) == c.ownId ? own : incoming);
        // The attempt is over either way; nothing waits to time it out.
        EXPECT_FALSE(keeper().attemptPending());
        EXPECT_FALSE(keeper().connectTimer().isActive());
        drainEvents();
    }
}

// The limiter of incoming connections may refuse a new session, but not one
// of two that crossed: the other end, whose limiter counts otherwise, keeps
// the lower identifier. Incoming sessions alone still follow the other rules:
// the newer one through another router replaces the current one.
TEST_F(KnownPeerTest, CrossingRoutedSessionsAreSettledWhateverTheLimiterCounted)
{
    std::vector<QUrl> through;
    for (int i = 0; i < 3; ++i)
        through.push_back(Relay::routedUrl(PrivateKey::random().publicKey(), other()));
    addConnector("routed");
    _attemptIndirect = true;
    _attemptSession = "a";
    publish({through[0].toString()});
    const Packet::Lease lease = hub().lease(other());
    ASSERT_TRUE(keeper().attemptPending());
    offerRouted(through[1].toString(), "m");
    // Toggles between 1 and 2: n comes through router 2, o through 1, q through 2 and r through 1.
    // Each arrives through another router than the current session, because within 5 s a second
    // session at the same address would need the lower identifier to be adopted.
    int router = 1;
    for (const char* id : {"n", "o", "q"}) {
        router = 3 - router;
        offerRouted(through[size_t(router)].toString(), id);
        EXPECT_EQ(sessionIdentifier(), QByteArray(id));
    }
    {
        LogCapture log;
        offerRouted(through[size_t(3 - router)].toString(), "r");
        EXPECT_TRUE(log.contains(Severity::Verbose, "Too many incoming connections for"));
        EXPECT_EQ(sessionIdentifier(), QByteArray("q"));
    }
    // The own attempt crosses with q within the window, and a is lower than q, so it is adopted
    // although the limiter has just refused a session.
    _attempts.last()->succeed();
    EXPECT_EQ(sessionIdentifier(), QByteArray("a"));
    EXPECT_EQ(sessionAddress(), through[0]);
}

TEST_F(KnownPeerTest, EqualIdentifiersKeepTheReplacedSessionForThirtySeconds)
{
    offer("tcp://127.0.0.1:1", "same");
    offer("tcp://127.0.0.1:2", "same");
    EXPECT_EQ(sessionAddress(), QUrl("tcp://127.0.0.1:2"));
    EXPECT_TRUE(keeper().keepsOldSession());
    EXPECT_TRUE(keeper().oldSessionTimer().isActive());
    EXPECT_EQ(keeper().oldSessionTimer().interval(), 30000);
    // Its loss is only a clean-up.
    QObject context;
    int lost = 0;
    QObject::connect(&hub(), &Packet::Hub::disconnected, &context, [&](const PeerKey&) { ++lost; });
    // The first offer is the replaced session. Losing it must not be reported as a loss of the
    // peer, whose current session goes on.
    _offered[0]->connection->lose();
    EXPECT_FALSE(keeper().keepsOldSession());
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(keeper().state(), Packet::State::Connected);

    offer("tcp://127.0.0.1:3", "same");
    EXPECT_TRUE(keeper().keepsOldSession());
}

TEST_F(KnownPeerTest, LostSessionsRedialAtOnceAfterThreeSecondsWhenRelayedAndAfterAMinuteFromTheFourth)
{
    struct Case {
        bool indirect;
        std::vector<int> expected;  // per loss: 0 dialled at once, else the retry interval
    };
    addConnector("tcp");
    // A lost direct session is redialled at once and a relayed one after 3000 ms, three times
    // each; the fourth loss waits 60000 ms in both. The relayed sessions use a tcp address too, so
    // the flag and not the scheme makes the difference.
    for (const Case& c : {Case{false, {0, 0, 0, 60000}}, Case{true, {3000, 3000, 3000, 60000}}}) {
        _other = PrivateKey::random();
        publish({"tcp://127.0.0.1:1"});
        const Packet::Lease lease = hub().lease(other());
        std::vector<int> observed;
        for (int loss = 0; loss < 4; ++loss) {
            // Whatever attempt runs yields to the offered session.
            ScriptedCandidate& candidate = offer("tcp://127.0.0.1:1", QByteArray::number(loss), c.indirect);
            ASSERT_EQ(keeper().state(), Packet::State::Connected);
            // The redial happens inside lose(), so comparing the count before and after tells it
            // from a timer. The value -1 stands for neither.
            const int dialled = _dialled.size();
            candidate.connection->lose();
            EXPECT_EQ(keeper().state(), Packet::State::Connecting);
            if (_dialled.size() == dialled + 1) {
                observed.push_back(0);
                // Failing the redial ends it before the next offer. Its back-offs are at most
                // 1000, 3000 and 9000 ms, below the 10000 ms advanced per round, and the four
                // losses span 30000 ms.
                _attempts.last()->fail();
            } else {
                observed.push_back(keeper().retryTimer().isActive() ? keeper().retryTimer().interval() : -1);
            }
            // Past every back-off of the failed attempts, within the minute.
            _clock.advance(10000);
        }
        EXPECT_EQ(observed, c.expected) << c.indirect;
    }
}

// Two ends that lost their session at once redial apart: the delays take a
// random part, of the source the test injects.
TEST_F(KnownPeerTest, RedialsAfterALostRoutedSessionAreJittered)
{
    addConnector("tcp");
    std::vector<unsigned> asked;
    // Returns the largest value the keeper can get, n - 1, and notes each bound. The delays then
    // show the whole width of the jitter: 3000 + 999 = 3999 and 60000 + 14999 = 74999.
    hub().setTiming({_clock.function(), [&](unsigned n) {
                         asked.push_back(n);
                         return quint32(n - 1);
                     }});
    _other = PrivateKey::random();
    publish({"tcp://127.0.0.1:1"});
    const Packet::Lease lease = hub().lease(other());
    _attempts.last()->fail();
    std::vector<int> observed;
    for (int loss = 0; loss < 4; ++loss) {
        ScriptedCandidate& candidate = offer("tcp://127.0.0.1:1", QByteArray::number(loss), true);
        asked.clear();
        candidate.connection->lose();
        ASSERT_TRUE(keeper().retryTimer().isActive());
        observed.push_back(keeper().retryTimer().interval());
        EXPECT_EQ(asked, std::vector<unsigned>{loss < 3 ? 1000u : 15000u});
        _clock.advance(10000);
    }
    EXPECT_EQ(observed, (std::vector<int>{3999, 3999, 3999, 74999}));
}

TEST_F(KnownPeerTest, UnwantedPeerDoesNotRedial)
{
    addConnector("tcp");
    publish({"tcp://127.0.0.1:1"});
    // No lease is held, so the peer counts as unwanted. Its loss ends in Disconnected, where a
    // leased peer would go to Connecting.
    ScriptedCandidate& candidate = offer("tcp://127.0.0.1:1", "a");
    candidate.connection->lose();
    EXPECT_EQ(keeper().state(), Packet::State::Disconnected);
    EXPECT_TRUE(_dialled.isEmpty());
    EXPECT_FALSE(keeper().retryTimer().isActive());
}

TEST_F(KnownPeerTest, RoutedSessionKeepsLookingForADirectAddress)
{
    addConnector("tcp");
    publish({"tcp://127.0.0.1:1"});
    offer("routed:r/p", "a", true);
    // Adopting the routed session dials the direct address.
    EXPECT_EQ(_dialled, QList<QUrl>{QUrl("tcp://127.0.0.1:1")});
    _attempts.last()->succeed();
    EXPECT_EQ(sessionAddress(), QUrl("tcp://127.0.0.1:1"));
}

TEST_F(KnownPeerTest, HostileAddressesRankAndDialNothingButLoopback)
{
    const QString huge(100000, QLatin1Char('x'));
    const QStringList texts = {
        "tcp://127.0.0.1:99999", "tcp://[::1", "tcp://", "://127.0.0.1", "tcp:127.0.0.1", "tcp://127.0.0.1:-1",
        "tcp://127.0.0.1:1/" + huge, "tcp://" + huge + "@127.0.0.2:1", "udp://127.0.0.3:2/" + huge,
        "file:///etc/passwd", "javascript:alert(1)", "mailto:someone@127.0.0.1", "ftp://127.0.0.4/",
        "routed:", "routed://x/y", "tcp://127.0.0.5:1#" + huge, "tcp://127.0.0.6:1?a=b", "tls://127.0.0.7:1",
        "http://127.0.0.8:1/", "https://127.0.0.9:1/", QString::fromUtf8("tcp://127.0.0.10:1/\xe2\x98\x83"),
        "tcp://%31%32%37.0.0.11:1", "tcp://127.0.0.12:0", QString(1, QChar(0)), "\x01\x02", "tcp://[",
    };
    for (const QString& text : texts)
        KnownPeer::rank(QUrl(text, QUrl::TolerantMode));

    for (const char* scheme : {"tcp", "tls", "udp", "http", "https", "routed"})
        addConnector(scheme, false);
    // What the database accepts, one certificate per text so that an
    // invalid text cannot hide the others.
    const Packet::Lease lease = hub().lease(other());
    for (const QString& text : texts) {
        _clock.advance(1000);
        // The age falls by 10 s per text, 1000 for the first and 970 for the fourth, so each
        // certificate is newer than the one before.
        publish({text}, 1000 - 10 * qint64(texts.indexOf(text)));
        keeper().resetRetryTimeouts();
    }
    // Hostless texts ("tcp://", "tcp:127.0.0.1") reach the connector, whose
    // business it is to refuse them; no other host is ever named.
    EXPECT_FALSE(_dialled.isEmpty());
    for (const QUrl& dialled : _dialled) {
        // QHostAddress is null for a host that is not an IP literal, and a null address does not
        // lie in this subnet. A host name would therefore fail this check just as a foreign
        // address would.
        const QHostAddress host(dialled.host());
        EXPECT_TRUE(dialled.host().isEmpty() || host.isInSubnet(QHostAddress::parseSubnet("127.0.0.0/8")))
            << dialled.toString().left(100).toStdString();
    }
}

TEST(KnownPeerTwoHubs, DiallingEachOtherAtOnceEndsWithOneSessionOnBothSides)
{
    QThreadPool pool;
    MemoryNetwork network;
    for (int round = 0; round < 8; ++round) {
        Device a(pool);
        Device b(pool);
        network.join("a", *a.hub);
        network.join("b", *b.hub);
        a.hub->certificates().addCertificate(b.certificate({MemoryNetwork::address("b")}), false);
        b.hub->certificates().addCertificate(a.certificate({MemoryNetwork::address("a")}), false);
        const Packet::Lease onB = a.hub->lease(b.peer());
        const Packet::Lease onA = b.hub->lease(a.peer());
        auto identifier = [](LocalHub& hub, const PeerKey& peer) {
            auto* session = static_cast<RPC::Session*>(hub.getKnown(peer)->resolve());
            return session ? session->identifier() : QByteArray();
        };
        // Settled: both sides hold the same session, and keep it.
        QElapsedTimer waited;
        waited.start();
        // Besides agreement, 20 s end the wait, so ends that never agree show up as failed
        // expectations instead of a hang. Two empty identifiers are equal too, hence the separate
        // check for a session.
        spinUntil([&] {
            return waited.elapsed() > 20000
                || (!identifier(*a.hub, b.peer()).isEmpty()
                    && identifier(*a.hub, b.peer()) == identifier(*b.hub, a.peer()));
        });
        // Gives a late second session the chance to arrive; the checks below then show whether the
        // agreement lasted.
        for (int i = 0; i < 20; ++i)
            drainEvents();
        EXPECT_TRUE(a.hub->isConnectedTo(b.peer()));
        EXPECT_FALSE(identifier(*a.hub, b.peer()).isEmpty());
        EXPECT_EQ(identifier(*a.hub, b.peer()), identifier(*b.hub, a.peer())) << round;
        // The session carries calls both ways.
        QFuture<PylvanNone> ab = a.hub->send<TestProcedures::None>(b.peer(), PylvanNone());
        QFuture<PylvanNone> ba = b.hub->send<TestProcedures::None>(a.peer(), PylvanNone());
        spinUntil([&] { return ab.isFinished() && ba.isFinished(); });
        // A failed call finishes with no result, so a count of 1 means success, and unlike
        // result() asking for it does not throw.
        EXPECT_EQ(ab.resultCount(), 1);
        EXPECT_EQ(ba.resultCount(), 1);
        // The network was given references to hubs that end with this round, and the next round
        // joins under the same names.
        network.leave("a");
        network.leave("b");
    }
    pool.waitForDone();
}

} // namespace KnownPeerTestLocal
