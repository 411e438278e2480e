#include "Support/HubDevice.h"
#include "Support/MemoryNetwork.h"
#include "Support/Thrown.h"

#include "Wemba/Networking/PeerExchangerClient.h"
#include "Wemba/Networking/PeerExchangerServer.h"
#include "Wemba/Serialization/Bix.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QThreadPool>

#include <algorithm>

namespace PeerExchangeOverHubsTestLocal {

using namespace HubDevices;
using HubDevices::drainEvents; // not EventLoop.h's, which another source of the unity build may include

namespace {

// Runs the event loop for a while, so that anything still to be sent is
// sent.
void settle(int ms = 300)
{
    QElapsedTimer timer;
    timer.start();
    spinUntil([&] { return timer.elapsed() >= ms; });
}

// Key sets in a fixed order, so that arrival order does not matter.
std::vector<Set<QByteArray>> sorted(std::vector<Set<QByteArray>> sets)
{
    std::sort(sets.begin(), sets.end(), [](const Set<QByteArray>& x, const Set<QByteArray>& y) {
        return QList<QByteArray>(x.begin(), x.end()) < QList<QByteArray>(y.begin(), y.end());
    });
    return sets;
}

// A device on the in-memory network, reachable as memory://<name>.
struct Node {
    Node(QThreadPool& pool, MemoryNetwork& network, const QString& nodeName)
        : device(pool), name(nodeName), _network(network)
    {
        network.join(name, *device.hub);
    }
    virtual ~Node() { _network.leave(name); }

    PeerKey peer() const { return device.peer(); }
    CertificateDatabase& database() { return device.hub->certificates(); }
    // Its certificate publishing what its map serves now.
    PeerCertificate certificate(qint64 secondsAgo = 10) const
    {
        return device.certificate({MemoryNetwork::address(name)}, device.map.identifiers(), secondsAgo);
    }
    // The certificate it holds of itself.
    PeerCertificate own() { return database().getCertificate(peer()); }
    // Both devices hold each other's certificate.
    void know(Node& other)
    {
        database().addCertificate(other.own(), false);
        other.database().addCertificate(own(), false);
    }
    // Counts the pushes this device sends.
    void countPushes()
    {
        QObject::connect(device.hub.get(), &RPC::Hub::logRequest,
                         [this](const PeerKey&, RPC::Direction direction, const QByteArray&, const QByteArray& id) {
                             if (direction == RPC::Direction::Outgoing &&
                                 id == PeerExchanger::UpdatePeerCertificate::identifierBytes())
                                 ++pushes;
                         });
    }

    Device device;
    QString name;
    int pushes = 0;

private:
    MemoryNetwork& _network;
};

// A device running the real exchange, server and client.
struct ExchangeNode : Node {
    ExchangeNode(QThreadPool& pool, MemoryNetwork& network, const QString& nodeName, int limit = 30)
        : Node(pool, network, nodeName)
        , server(database(), peer(), limit)
        , _pool(pool)
    {
        server.expose(device.map);
        database().addCertificate(certificate(), true);
        database().addListener<PeerExchangerClient>(*device.hub);
        countPushes();
    }
    // The server's handlers may still run on the pool.
    ~ExchangeNode() override { _pool.waitForDone(); }

    PeerExchangerServer server;

private:
    QThreadPool& _pool;
};

// A device that serves the exchange's procedures by recording what it is
// asked; its filter answers name the configured entries.
struct RecordingNode : Node {
    RecordingNode(QThreadPool& pool, MemoryNetwork& network, const QString& nodeName) : Node(pool, network, nodeName)
    {
        device.map.addSync<PeerExchanger::GetPeerCertificate>(
            [this](RPC::Connection&, const PeerCertificateRequest& request) {
                asked.push_back(request.encodedPeers());
                return ExchangeResponse(answer);
            });
        device.map.addSync<PeerExchanger::FilteredPeers>([this](RPC::Connection&, const FilterRequest& request) {
            filters.push_back(request.encodedPeerFilter());
            return FilterResponse(filterAnswer);
        });
        device.map.addSync<PeerExchanger::UpdatePeerCertificate>(
            [this](RPC::Connection&, const PeerCertificate& pushed) {
                ++pushesReceived;
                return pushAnswer.encodedPeerKey().isEmpty() ? pushed : pushAnswer;
            });
        database().addCertificate(certificate(), true);
    }

    std::vector<Set<QByteArray>> asked;
    std::vector<QByteArray> filters;
    Set<QByteArray> filterAnswer;
    // What GetPeerCertificate answers, whatever is asked.
    List<PeerCertificate> answer;
    // What a push is answered with; the pushed certificate when empty.
    PeerCertificate pushAnswer;
    int pushesReceived = 0;
};

class PeerExchangeOverHubs : public ::testing::Test {
protected:
    ~PeerExchangeOverHubs() override
    {
        leases.clear();
        nodes.clear();
        drainEvents();
        pool.waitForDone();
    }

    template <typename T>
    T& add(const char* name)
    {
        nodes.push_back(std::make_unique<T>(pool, network, QString::fromLatin1(name)));
        return static_cast<T&>(*nodes.back());
    }

    void connect(Node& from, Node& to)
    {
        leases.push_back(from.device.hub->lease(to.peer()));
        spinUntil([&] { return from.device.hub->isConnectedTo(to.peer()) && to.device.hub->isConnectedTo(from.peer()); });
    }

    QThreadPool pool;
    MemoryNetwork network;
    std::vector<Packet::Lease> leases;
    std::vector<std::unique_ptr<Node>> nodes;
};

Set<QByteArray> encode(std::initializer_list<PeerKey> keys)
{
    Set<QByteArray> encoded;
    for (const PeerKey& key : keys)
        encoded.insert(key.encode());
    return encoded;
}


} // namespace

TEST_F(PeerExchangeOverHubs, ConnectingPeersAreAskedForThemselvesAndEveryWish)
{
    ExchangeNode& a = add<ExchangeNode>("a");
    RecordingNode& b = add<RecordingNode>("b");
    RecordingNode& c = add<RecordingNode>("c");
    RecordingNode& stranger = add<RecordingNode>("stranger");
    b.know(a);
    c.know(a);
    stranger.database().addCertificate(a.own(), false);
    // A held key that filter answers name, and one that is not held.
    const PeerKey held = PrivateKey::random().publicKey();
    const PeerKey missing = PrivateKey::random().publicKey();
    const PrivateKey heldKey = PrivateKey::random();
    a.database().addCertificate(TestCertificates::make(heldKey, QDateTime::currentDateTimeUtc().addSecs(-60)), false);
    for (RecordingNode* node : {&b, &c})
        node->filterAnswer = {QByteArray("short"), missing.encode(), heldKey.publicKey().encode(), QByteArray(33, 'x')};
    drainEvents();

    // Nothing is wanted: b is asked for its own certificate alone.
    connect(a, b);
    settle();
    EXPECT_EQ(b.asked, (std::vector<Set<QByteArray>>{encode({b.peer()})}));
    EXPECT_TRUE(b.filters.empty());

    // Wishes go to the connected exchange peer at once.
    const PeerKey wanted = PrivateKey::random().publicKey();
    const PeerFilter first({held}, 0.001);
    const PeerFilter second({missing}, 0.01);
    a.database().addWantedKey(wanted);
    a.database().setWantedHints({first, second});
    settle();
    // Each filter answer is followed up with the one key not held; the
    // entries that are not keys are skipped.
    EXPECT_EQ(sorted(b.asked), sorted({encode({b.peer()}), encode({wanted}), encode({missing}), encode({missing})}));
    EXPECT_EQ(Set<QByteArray>(b.filters.begin(), b.filters.end()),
              (Set<QByteArray>{first.serialize(), second.serialize()}));

    // A later peer is asked for itself and the wanted key in one call, and
    // once per hint.
    connect(a, c);
    settle();
    EXPECT_EQ(sorted(c.asked), sorted({encode({c.peer(), wanted}), encode({missing}), encode({missing})}));
    EXPECT_EQ(c.filters.size(), 2u);

    // A peer whose certificate is not held is asked nothing.
    connect(stranger, a);
    settle();
    EXPECT_TRUE(stranger.asked.empty());
    EXPECT_TRUE(stranger.filters.empty());
    EXPECT_EQ(b.pushesReceived + c.pushesReceived, 0) << "nothing is pushed on connection";
}

TEST_F(PeerExchangeOverHubs, APushEchoesOnceAndStops)
{
    ExchangeNode& a = add<ExchangeNode>("a");
    ExchangeNode& b = add<ExchangeNode>("b");
    a.know(b);
    // b relies on a (a fellow member, say), so it passes a's updates on.
    b.device.hub->trustedPeers().insert(a.peer());
    drainEvents();
    connect(a, b);
    settle();
    a.pushes = b.pushes = 0;

    const PeerCertificate renewed = a.certificate(1);
    ASSERT_TRUE(a.database().addCertificate(renewed, true));
    spinUntil([&] { return b.database().getCertificate(a.peer()) == renewed; });
    settle();
    EXPECT_EQ(a.pushes, 1);
    EXPECT_EQ(b.pushes, 1) << "b passes it on, and a refuses it as equally fresh";
    EXPECT_EQ(a.database().getCertificate(b.peer()), b.own()) << "the answer, b's own, changes nothing";
}

TEST_F(PeerExchangeOverHubs, ACertificateTravelsAlongAChain)
{
    ExchangeNode& a = add<ExchangeNode>("a");
    ExchangeNode& b = add<ExchangeNode>("b");
    ExchangeNode& c = add<ExchangeNode>("c");
    a.know(b);
    c.know(b);
    b.device.hub->trustedPeers().insert(a.peer());
    drainEvents();
    connect(b, a);
    connect(b, c);
    settle();
    EXPECT_EQ(c.database().getCertificate(a.peer()), PeerCertificate()) << "nothing is pushed on connection";

    const PeerCertificate renewed = a.certificate(1);
    ASSERT_TRUE(a.database().addCertificate(renewed, true));
    spinUntil([&] { return c.database().getCertificate(a.peer()) == renewed; });
    EXPECT_FALSE(a.device.hub->isConnectedTo(c.peer()));
}

TEST_F(PeerExchangeOverHubs, OnlyWhatTheDeviceReliesOnIsPassedOn)
{
    ExchangeNode& a = add<ExchangeNode>("a");
    ExchangeNode& b = add<ExchangeNode>("b");
    ExchangeNode& c = add<ExchangeNode>("c");
    a.know(b);
    c.know(b);
    drainEvents();
    connect(a, b);
    connect(b, c);
    settle();
    b.pushes = 0;

    // a pushes b certificates of keys b has no reason to trust, as a
    // stranger does: b stores them and passes none on.
    std::vector<PeerKey> minted;
    for (int i = 0; i < 5; ++i) {
        const PrivateKey key = PrivateKey::random();
        minted.push_back(key.publicKey());
        a.device.hub->send<PeerExchanger::UpdatePeerCertificate>(
            b.peer(), TestCertificates::make(key, QDateTime::currentDateTimeUtc().addSecs(-30)));
    }
    spinUntil([&] { return b.database().getCertificate(minted.back()) != PeerCertificate(); });
    settle();
    EXPECT_EQ(b.pushes, 0);
    for (const PeerKey& key : minted)
        EXPECT_EQ(c.database().getCertificate(key), PeerCertificate());

    // A device b trusts is passed on, and b's own certificate too.
    const PrivateKey member = PrivateKey::random();
    b.device.hub->trustedPeers().insert(member.publicKey());
    const PeerCertificate memberCertificate =
        TestCertificates::make(member, QDateTime::currentDateTimeUtc().addSecs(-30));
    a.device.hub->send<PeerExchanger::UpdatePeerCertificate>(b.peer(), memberCertificate);
    spinUntil([&] { return c.database().getCertificate(member.publicKey()) == memberCertificate; });
    const PeerCertificate renewed = b.certificate(1);
    ASSERT_TRUE(b.database().addCertificate(renewed, true));
    spinUntil([&] { return c.database().getCertificate(b.peer()) == renewed; });
}

TEST_F(PeerExchangeOverHubs, OnlyTheKeysAskedForAreTakenFromAnAnswer)
{
    ExchangeNode& a = add<ExchangeNode>("a");
    RecordingNode& b = add<RecordingNode>("b");
    b.know(a);
    const PrivateKey stranger = PrivateKey::random();
    const PeerCertificate unasked = TestCertificates::make(stranger, QDateTime::currentDateTimeUtc().addSecs(-30));
    const PeerCertificate renewed = b.certificate(5);
    b.answer = {renewed, unasked};
    b.pushAnswer = unasked;
    drainEvents();

    // a asks b for b's own certificate: that is stored, the other is not.
    connect(a, b);
    spinUntil([&] { return a.database().getCertificate(b.peer()) == renewed; });
    settle();
    EXPECT_EQ(a.database().getCertificate(stranger.publicKey()), PeerCertificate());

    // A push is answered with a third device's certificate: not stored
    // either.
    ASSERT_TRUE(a.database().addCertificate(a.certificate(1), true));
    spinUntil([&] { return b.pushesReceived > 0; });
    settle();
    EXPECT_EQ(a.database().getCertificate(stranger.publicKey()), PeerCertificate());
}

TEST_F(PeerExchangeOverHubs, AnUnusableFilterIsAnsweredWithAnError)
{
    ExchangeNode& a = add<ExchangeNode>("a");
    ExchangeNode& b = add<ExchangeNode>("b");
    a.know(b);
    connect(a, b);
    const QByteArray hostile = Bix::writeUint(4000000000u) + QByteArray(1 << 16, '\xff');
    QFuture<FilterResponse> answer = a.device.hub->send<PeerExchanger::FilteredPeers>(b.peer(), FilterRequest(hostile));
    spinUntil([&] { return answer.isFinished(); });
    EXPECT_EQ(TestSupport::failureOf(answer), QStringLiteral("Invalid peer filter"));

    // A whole-set filter is answered with every held key, b's own included.
    QFuture<FilterResponse> all = a.device.hub->send<PeerExchanger::FilteredPeers>(
        b.peer(), FilterRequest(PeerFilter({a.peer(), b.peer()}, 0.001).serialize()));
    spinUntil([&] { return all.isFinished(); });
    EXPECT_EQ(all.result().encodedPeers(), encode({a.peer(), b.peer()}));
}

} // namespace PeerExchangeOverHubsTestLocal
