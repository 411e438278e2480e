/*
 * Tests how a name client decides whom to ask for its address and which answers it believes. The
 * fixture's fake hub records the receiver of each call and then serves the call itself, so the
 * answer is built by the fixture's own handler and reaches the client through the event loop.
 * Checks on such answers come after the hub has no pending calls, while checks on who was asked
 * can come at once.
 */
#include "Wemba/Networking/NameClient.h"

#include "Support/FakeHub.h"
#include "Support/TestProcedures.h"

#include "Wemba/Networking/NetworkMonitor.h"
#include "Wemba/Networking/RPC/ProtocolMap.h"
#include "Wemba/Networking/SystemNetworkMonitor.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QThreadPool>

#include <functional>
#include <optional>

namespace NameClientTestLocal {

namespace {

// Pumps the event loop in slices of at most 10 ms until the condition holds. There is no time
// limit, so a condition that stays false hangs the test instead of failing it.
void spinUntil(const std::function<bool()>& condition)
{
    while (!condition())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

// The addresses a client announces.
class Announcements {
public:
    explicit Announcements(NameClient& client)
    {
        // The context object ends the connection when this object goes, so the lambda cannot run
        // with a dangling this if the client outlives the announcements.
        QObject::connect(&client, &NameClient::addressUpdated, &_context,
                         [this](const QUrl& address) { _addresses.append(address); });
    }
    int size() const { return _addresses.size(); }
    bool isEmpty() const { return _addresses.isEmpty(); }
    const QUrl& at(int i) const { return _addresses.at(i); }

private:
    QObject _context;
    QList<QUrl> _addresses;
};

// A hub that records to whom each call goes, then serves it itself.
class RecordingHub : public FakeHub {
public:
    using FakeHub::FakeHub;

    void sendTo(const PeerKey& peer, const QByteArray& procedureId, const QByteArray& payload,
                std::unique_ptr<RPC::PromiseBase> promise) override
    {
        calls.append(peer);
        FakeHub::sendTo(peer, procedureId, payload, std::move(promise));
    }

    QList<PeerKey> calls;
};

// A client on a hub whose name service answers with the configured address,
// signed by the configured key.
class NameClientTest : public ::testing::Test {
protected:
    NameClientTest() : _hub(&_map)
    {
        // The handler runs on a pool thread and reads the answer and signer only when a call is
        // served, so a test sets them before it triggers the call.
        _map.addSync<NameService::GetAddress>([this](RPC::Connection&, const NameRequest& request) {
            EXPECT_TRUE(request.extensions().isEmpty());
            ++_served;
            return NameResponse::create(_answer, _signer);
        });
        _trusted.insert(_server.publicKey());
    }

    ~NameClientTest() override
    {
        // Order matters: the client goes first so that late answers find no receiver, then open
        // calls are finished, then the pool is waited for because the handler uses members of this
        // fixture.
        _client.reset();
        spinUntil([this] { return _hub.pending() == 0; });
        _pool.waitForDone();
    }

    // Built on first use, so a test can prepare the hub before the client looks at it. The monitor
    // pointer is null until then, so tests that emit its signal call this first.
    NameClient& client()
    {
        if (!_client) {
            _monitor = new NetworkMonitor;
            _client = std::make_unique<NameClient>(_hub, _trusted, nullptr, _monitor);
        }
        return *_client;
    }

    // Makes a random peer and tells the hub which procedures it serves, without connecting it.
    // With false it serves only the test service.
    PeerKey nameServer(bool implements = true)
    {
        const PeerKey peer = PrivateKey::random().publicKey();
        static const RPC::ProcedureIds others = TestProcedures::TestService::identifiers();
        _hub.setFilter(peer, RPC::Protocol::Filter(implements ? NameService::identifiers() : others, 0.001));
        return peer;
    }

    void connectServer(const PeerKey& peer)
    {
        // The state is set before the signal so that a slot asking the hub already finds the peer
        // connected. Tests that call only setConnected skip the signal and so the question it
        // triggers.
        _hub.setConnected(peer, true);
        emit _hub.connected(peer, QUrl(QStringLiteral("tcp://192.0.2.50:4000")));
    }

    void settle() { spinUntil([this] { return _hub.pending() == 0; }); }

    QThreadPool _pool;
    RPC::Protocol::Map _map{_pool};
    RecordingHub _hub;
    PrivateKey _server = PrivateKey::random();
    PrivateKey _signer = _server;
    QUrl _answer{QStringLiteral("tcp://203.0.113.7:4000")};
    Set<PublicKey> _trusted;
    int _served = 0;
    NetworkMonitor* _monitor = nullptr;
    std::unique_ptr<NameClient> _client;
};

} // namespace

TEST_F(NameClientTest, OnlyStreamAndTunnelAddressesReadBack)
{
    struct Case {
        const char* address;
        bool readsBack;
    };
    for (const Case& c : {Case{"tcp://203.0.113.7:4000", true}, Case{"tls://example.org:443", true},
                          Case{"udp://203.0.113.7:4000/198.51.100.2:5000", true}, Case{"http://203.0.113.7:8080/", true},
                          Case{"https://example.org/", false}, Case{"routed://someone", false}}) {
        Set<PublicKey> trusted{_server.publicKey()};
        NameClient client(_hub, trusted, nullptr, new NetworkMonitor);
        EXPECT_TRUE(client.currentAddress().isEmpty());
        Announcements updated(client);
        const QUrl address(QString::fromLatin1(c.address));
        client.onResponse(NameResponse::create(address, _server));
        ASSERT_EQ(updated.size(), 1) << c.address;
        EXPECT_EQ(updated.at(0), address) << c.address;
        // Announcing and reading back differ: the https and routed cases are announced like the
        // rest, yet the current address stays an empty QUrl.
        EXPECT_EQ(client.currentAddress(), c.readsBack ? address : QUrl()) << c.address;
    }
}

TEST_F(NameClientTest, RepeatsEveryFifteenMinutes)
{
    EXPECT_TRUE(client().timer().isActive());
    EXPECT_FALSE(client().timer().isSingleShot());
    // In milliseconds: 15 * 60 * 1000 = 900000.
    EXPECT_EQ(client().timer().interval(), 900000);
}

TEST_F(NameClientTest, AsksEachNameServerThatConnectsUntilAnAnswerIsAccepted)
{
    Announcements updated(client());
    const PeerKey first = nameServer();
    const PeerKey second = nameServer();
    connectServer(first);
    connectServer(second);
    connectServer(nameServer(false));
    // Checked before the event loop runs: no answer can have been accepted yet, so the second
    // server is asked too. The third peer lacks the name service and is left out.
    EXPECT_EQ(_hub.calls, (QList<PeerKey>{first, second}));

    settle();
    EXPECT_EQ(_served, 2);
    ASSERT_EQ(updated.size(), 2);
    EXPECT_EQ(updated.at(1), _answer);
    EXPECT_EQ(client().currentAddress(), _answer);

    connectServer(nameServer());
    settle();
    EXPECT_EQ(_hub.calls.size(), 2);
    EXPECT_EQ(updated.size(), 2);
}

TEST_F(NameClientTest, AcceptedAnswersAreAnnouncedEvenWhenTheAddressIsUnchanged)
{
    Announcements updated(client());
    client().onResponse(NameResponse::create(_answer, _server));
    client().onResponse(NameResponse::create(_answer, _server));
    ASSERT_EQ(updated.size(), 2);
    EXPECT_EQ(updated.at(0), _answer);
    EXPECT_EQ(updated.at(1), _answer);
}

TEST_F(NameClientTest, ForeignSignatureChangesNothing)
{
    const PrivateKey stranger = PrivateKey::random();
    _signer = stranger;
    Announcements updated(client());
    connectServer(nameServer());
    settle();
    EXPECT_EQ(_served, 1);
    EXPECT_TRUE(updated.isEmpty());
    EXPECT_TRUE(client().currentAddress().isEmpty());

    // Still no address, so the next name server is asked; the key set is
    // read at every answer, so a key trusted meanwhile counts.
    _trusted.insert(stranger.publicKey());
    connectServer(nameServer());
    settle();
    EXPECT_EQ(updated.size(), 1);
    EXPECT_EQ(client().currentAddress(), _answer);
}

TEST_F(NameClientTest, NoTrustedKeyMeansNoAnswerIsBelieved)
{
    _trusted.clear();
    Announcements updated(client());
    client().onResponse(NameResponse::create(_answer, _server));
    client().onResponse(NameResponse());
    EXPECT_TRUE(updated.isEmpty());
    EXPECT_TRUE(client().currentAddress().isEmpty());
}

TEST_F(NameClientTest, NetworkChangeWithoutNameServerSendsNothing)
{
    client();
    _hub.setConnected(nameServer(false), true);
    // A name server that is known but not connected.
    nameServer();
    emit _monitor->changed();
    client().onTimeout();
    settle();
    EXPECT_TRUE(_hub.calls.isEmpty());
}

TEST_F(NameClientTest, NetworkChangeAsksOneConnectedNameServer)
{
    client();
    const PeerKey first = nameServer();
    const PeerKey second = nameServer();
    const PeerKey other = nameServer(false);
    for (const PeerKey& peer : {first, second, other})
        _hub.setConnected(peer, true);
    // The own device is made to look like a connected name server, so only its exclusion by the
    // client keeps it from being called.
    _hub.setConnected(_hub.peerKey(), true);
    _hub.setFilter(_hub.peerKey(), RPC::Protocol::Filter(NameService::identifiers(), 0.001));

    emit _monitor->changed();
    ASSERT_EQ(_hub.calls.size(), 1);
    // The choice is random among the connected name servers, never the own device.
    for (int i = 0; i < 63; ++i)
        client().onTimeout();
    settle();
    // One call from the network change plus 63 from the loop make 64. If both servers are equally
    // likely, the chance that one is never picked is 2 in 2^64.
    EXPECT_EQ(_served, 64);
    EXPECT_GT(_hub.calls.count(first), 0);
    EXPECT_GT(_hub.calls.count(second), 0);
    EXPECT_EQ(_hub.calls.count(first) + _hub.calls.count(second), 64);
}

TEST_F(NameClientTest, FailedCallsAreIgnored)
{
    // A map without procedures makes both calls fail: the one sent on connecting and the one sent
    // by onTimeout.
    RPC::Protocol::Map empty(_pool);
    RecordingHub hub(&empty);
    NameClient client(hub, _trusted, nullptr, new NetworkMonitor);
    Announcements updated(client);
    const PeerKey server = PrivateKey::random().publicKey();
    hub.setFilter(server, RPC::Protocol::Filter(NameService::identifiers(), 0.001));
    hub.setConnected(server, true);
    emit hub.connected(server, QUrl(QStringLiteral("tcp://192.0.2.50:4000")));
    client.onTimeout();
    // This test has its own hub, so settle(), which watches the fixture's hub, would not wait for
    // these calls.
    spinUntil([&] { return hub.pending() == 0; });
    EXPECT_EQ(hub.calls.size(), 2);
    EXPECT_TRUE(updated.isEmpty());
    EXPECT_TRUE(client.currentAddress().isEmpty());
}

TEST_F(NameClientTest, AnswersAfterTheClientIsGoneAreDropped)
{
    Announcements updated(client());
    _hub.setConnected(nameServer(), true);
    client().onTimeout();
    // Served from another thread, so the answer is still on its way.
    _client.reset();
    settle();
    EXPECT_EQ(_served, 1);
    EXPECT_TRUE(updated.isEmpty());
}

TEST_F(NameClientTest, KeepsTrustedNameServersLeased)
{
    const PeerKey known = nameServer();
    const PeerKey other = nameServer(false);
    const PeerKey stranger = nameServer();
    _hub.trustedPeers().insert(known);
    _hub.trustedPeers().insert(other);
    client();
    EXPECT_TRUE(_hub.scoreboard()->wanted(known));
    EXPECT_FALSE(_hub.scoreboard()->wanted(other));
    EXPECT_FALSE(_hub.scoreboard()->wanted(stranger));
    EXPECT_EQ(_hub.connectCalls(known), 1);
    EXPECT_EQ(_hub.connectCalls(stranger), 0);

    // A device starts serving names, another stops.
    _hub.setFilter(other, RPC::Protocol::Filter(NameService::identifiers(), 0.001));
    // Both signals carry an empty filter, yet one peer gains a lease and the other loses it: the
    // client goes by the filter set in the hub, which is why setFilter comes before each signal.
    emit _hub.protocolsUpdated(other, RPC::Protocol::Filter());
    _hub.setFilter(known, RPC::Protocol::Filter());
    emit _hub.protocolsUpdated(known, RPC::Protocol::Filter());
    EXPECT_TRUE(_hub.scoreboard()->wanted(other));
    EXPECT_FALSE(_hub.scoreboard()->wanted(known));
    // A repeated update takes no second lease.
    emit _hub.protocolsUpdated(other, RPC::Protocol::Filter());
    EXPECT_EQ(_hub.connectCalls(other), 1);

    _client.reset();
    EXPECT_FALSE(_hub.scoreboard()->wanted(other));
}

TEST_F(NameClientTest, FollowsTheSystemsNetworkByDefault)
{
    Set<PublicKey> trusted;
    QObject owner;
    // Without a monitor argument the client creates its own as a direct child. The owner deletes
    // the client, and as it is declared after the key set it is gone before the set is.
    auto* client = new NameClient(_hub, trusted, &owner);
    EXPECT_EQ(client->parent(), &owner);
    const auto monitors = client->findChildren<SystemNetworkMonitor*>(QString(), Qt::FindDirectChildrenOnly);
    EXPECT_EQ(monitors.size(), 1);
    EXPECT_EQ(client->findChildren<EssentialServiceBase*>(QString(), Qt::FindDirectChildrenOnly).size(), 1);
}

} // namespace NameClientTestLocal
