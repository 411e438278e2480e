#include "Support/FakeHub.h"
#include "Support/PostedEvents.h"
#include "Support/RelayNode.h"
#include "Support/TestProcedures.h"
#include "Support/Thrown.h"

#include "Wemba/Networking/PacketConnecting.h"
#include "Wemba/Networking/RPC/Payload.h"
#include "Wemba/Networking/Relay/Connector.h"
#include "Wemba/Networking/Relay/Listener.h"
#include "Wemba/Networking/Relay/RawHandler.h"
#include "Wemba/Networking/Relay/RoutedService.h"
#include "Wemba/Networking/Relay/RoutedUrl.h"
#include "Wemba/Networking/Relay/RouterService.h"
#include "Wemba/Networking/Relay/Server.h"
#include "Wemba/Networking/Relay/WantedRouters.h"

#include <gtest/gtest.h>

#include <QThread>
#include <QThreadPool>

#include <atomic>
#include <mutex>

#include <memory>

namespace RoutedConnectionTestLocal {

using namespace Relay;
using RelayNodes::Node;
using RelayNodes::spinFor;
using TestSupport::failureOf;

namespace {

const QString secret = QStringLiteral("the plaintext no router may see");

// A, R and B on the loopback network. R routes; B is reachable only through
// R, with R as its wanted router; A knows B by B's routed address alone.
// Every packet B receives through R is recorded.
struct ThreeDevices : ::testing::Test {
    void SetUp() override
    {
        a = std::make_unique<Node>(pool);
        r = std::make_unique<Node>(pool, false);
        b = std::make_unique<Node>(pool, false);
        router = std::make_unique<Server>(r->hub());
        router->expose(r->device.map);
        // Comes before the listener's handlers, which then keep it.
        auto recordDelivery = [this](RPC::Connection& caller, const QByteArray& bytes) {
            const DeliverRequest request = RPC::Payload<DeliverRequest>::decode(bytes);
            delivered.push_back(request.payload());
            ::Promise<QByteArray> answer;
            answer.setResult(RPC::Payload<DeliverResponse>::encode(
                DeliverResponse(routerFor(caller).deliverMessage(request.identifier(), request.payload()))));
            return answer.future();
        };
        b->device.map.insert(Routed::DeliverMessage::identifier(),
                             std::make_unique<RawHandler<Routed::DeliverMessage>>(recordDelivery));
        b->device.map.addSync<TestProcedures::EchoJson>(
            [](RPC::Connection&, const QJsonObject& request) { return request; });
        wanted.insert(r->peer());
        b->hub().listeners().emplace_back(new Listener(b->device.map, wanted, b->hub(), &b->hub()));
        for (Node* node : {a.get(), b.get()})
            node->hub().connectMultiplexer().addConnector("routed", std::make_unique<Connector>(node->hub()));

        a->meet(*r);
        b->meet(*r);
        r->meet(*a);
        r->meet(*b);
        leases.push_back(a->hub().lease(r->peer()));
        leases.push_back(b->hub().lease(r->peer()));
        ASSERT_TRUE(spinFor([&] { return a->hub().isConnectedTo(r->peer()) && b->hub().isConnectedTo(r->peer()); }));
        ASSERT_TRUE(b->hub().addresses().contains(routedUrl(r->peer(), b->peer())));
        a->hub().certificates().addCertificate(
            b->device.certificate({routedUrl(r->peer(), b->peer()).toString()}, b->device.map.identifiers()), false);
    }
    void TearDown() override
    {
        leases.clear();
        router.reset();
        a.reset();
        b.reset();
        r.reset();
        pool.waitForDone();
    }

    bool callsWork()
    {
        QFuture<QJsonObject> call = a->hub().send<TestProcedures::EchoJson>(b->peer(), QJsonObject{{"text", secret}});
        return spinFor([&] { return call.isFinished(); }) && failureOf(call).isEmpty()
               && call.result().value("text").toString() == secret;
    }

    QThreadPool pool;
    std::unique_ptr<Node> a;
    std::unique_ptr<Node> r;
    std::unique_ptr<Node> b;
    std::unique_ptr<Server> router;
    WantedRouters wanted;
    std::vector<Packet::Lease> leases;
    std::vector<QByteArray> delivered;
};

} // namespace

TEST_F(ThreeDevices, aCallsBThroughTheRouterWhichSeesOnlySealedPackets)
{
    leases.push_back(a->hub().lease(b->peer()));
    ASSERT_TRUE(spinFor([&] { return a->hub().isConnectedTo(b->peer()) && b->hub().isConnectedTo(a->peer()); }));
    EXPECT_EQ(a->hub().connectedAddress(b->peer()), routedUrl(r->peer(), b->peer()));
    EXPECT_EQ(b->hub().connectedAddress(a->peer()), routedUrl(r->peer(), a->peer()));
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(callsWork());
    QFuture<PylvanNone> back = b->hub().send<TestProcedures::None>(a->peer(), PylvanNone());
    ASSERT_TRUE(spinFor([&] { return back.isFinished(); }));
    EXPECT_EQ(failureOf(back), QString());

    ASSERT_GE(delivered.size(), 5u);
    for (const QByteArray& packet : delivered)
        EXPECT_FALSE(packet.contains(secret.toUtf8()));
    EXPECT_EQ(router->routes(), 1);
    EXPECT_EQ(router->pollingRoutes(), 1);
}

TEST_F(ThreeDevices, bDroppingTheConnectionReachesAAndTheRouteIsForgotten)
{
    leases.push_back(a->hub().lease(b->peer()));
    ASSERT_TRUE(spinFor([&] { return a->hub().isConnectedTo(b->peer()); }));
    bool lost = false;
    // Heard only while the test runs: the hubs end after it and report their
    // own disconnections then.
    QObject listening;
    QObject::connect(&a->hub(), &Packet::Hub::disconnected, &listening,
                     [&](const PeerKey& peer) { lost |= peer == b->peer(); });
    leases.pop_back();
    b->hub().disconnect(a->peer());
    ASSERT_TRUE(spinFor([&] { return lost && router->routes() == 0; }));
    EXPECT_FALSE(a->hub().isConnectedTo(b->peer()));
}

TEST_F(ThreeDevices, endingTheSessionWithTheRouterEndsTheRoutedConnections)
{
    leases.push_back(a->hub().lease(b->peer()));
    // A counts as connected once the mediation is answered, while its
    // StartPolling still waits in the hub's queue. Only polls running at the
    // router can end with A's session: the router has no time-outs, so a
    // session dropped before then would leave B's end open for good.
    ASSERT_TRUE(spinFor([&] { return a->hub().isConnectedTo(b->peer()) && router->pollingRoutes() == 1; }));
    leases.clear();
    a->hub().disconnect(r->peer());
    ASSERT_TRUE(spinFor([&] { return !a->hub().isConnectedTo(b->peer()) && !b->hub().isConnectedTo(a->peer()); }));
    ASSERT_TRUE(spinFor([&] { return router->routes() == 0; }));
}

TEST_F(ThreeDevices, aLaterDirectConnectionReplacesTheRoutedOne)
{
    leases.push_back(a->hub().lease(b->peer()));
    ASSERT_TRUE(spinFor([&] { return a->hub().isConnectedTo(b->peer()); }));
    const QString direct = "loopback:" + b->peer().encodeBase64();
    a->hub().certificates().addCertificate(
        b->device.certificate({routedUrl(r->peer(), b->peer()).toString(), direct}, b->device.map.identifiers(), 5),
        false);
    ASSERT_TRUE(spinFor([&] { return a->hub().connectedAddress(b->peer()) == QUrl(direct); }));
    EXPECT_TRUE(callsWork());
}

// A and B dial each other through R at once, as both do when R comes back
// after a restart: each one's attempt reaches the other as an incoming
// connection while its own is still pending. Both end on one session whose
// route R polls, and calls cross it both ways.
TEST_F(ThreeDevices, dialingEachOtherAtOnceEndsOnOneRouteThatCarriesCallsBothWays)
{
    a->hub().listeners().emplace_back(new Listener(a->device.map, wanted, a->hub(), &a->hub()));
    ASSERT_TRUE(a->hub().addresses().contains(routedUrl(r->peer(), a->peer())));
    b->hub().certificates().addCertificate(
        a->device.certificate({routedUrl(r->peer(), a->peer()).toString()}, a->device.map.identifiers()), false);
    leases.push_back(a->hub().lease(b->peer()));
    leases.push_back(b->hub().lease(a->peer()));
    const auto sessionOf = [](Node& node, const PeerKey& peer) {
        RPC::Connection* keeper = node.hub().lookupConnection(peer);
        auto* session = keeper ? qobject_cast<RPC::Session*>(keeper->resolve()) : nullptr;
        return session ? session->identifier() : QByteArray();
    };
    // Far below the first-poll bound: both ends settle on the same session,
    // whose route alone is left at R and polled. Before, each end kept the
    // other's attempt, whose polls nobody asked R to start.
    ASSERT_TRUE(spinFor(
        [&] {
            const QByteArray aSide = sessionOf(*a, b->peer());
            return !aSide.isEmpty() && aSide == sessionOf(*b, a->peer()) && router->routes() == 1
                   && router->pollingRoutes() == 1;
        },
        3000))
        << router->routes() << " routes, " << router->pollingRoutes() << " polling";
    QFuture<QJsonObject> forth = a->hub().send<TestProcedures::EchoJson>(b->peer(), QJsonObject{{"text", secret}});
    QFuture<PylvanNone> back = b->hub().send<TestProcedures::None>(a->peer(), PylvanNone());
    ASSERT_TRUE(spinFor([&] { return forth.isFinished() && back.isFinished(); }, 3000));
    EXPECT_EQ(failureOf(forth), QString());
    EXPECT_EQ(failureOf(back), QString());
    EXPECT_TRUE(callsWork());
}

TEST_F(ThreeDevices, destroyingTheRouterWithPollsRunningIsClean)
{
    leases.push_back(a->hub().lease(b->peer()));
    ASSERT_TRUE(spinFor([&] { return a->hub().isConnectedTo(b->peer()); }));
    ASSERT_TRUE(callsWork());
    router.reset();
    // The ends' polls stay open; the devices themselves end cleanly.
    QFuture<PylvanNone> late = a->hub().send<TestProcedures::None>(b->peer(), PylvanNone());
    spinFor([&] { return late.isFinished(); }, 200);
}

// A and B, each reachable only through the routers R1 and R2, both of them
// wanted routers of both; neither listens. Each knows the other by the routed
// addresses the case names.
struct TwoRouters : ::testing::Test {
    void SetUp() override
    {
        a = std::make_unique<Node>(pool, false);
        b = std::make_unique<Node>(pool, false);
        for (int i = 0; i < 2; ++i) {
            routers.push_back(std::make_unique<Node>(pool, false));
            servers.push_back(std::make_unique<Server>(routers.back()->hub()));
            servers.back()->expose(routers.back()->device.map);
            wanted.insert(routers.back()->peer());
        }
        for (Node* end : {a.get(), b.get()}) {
            end->device.map.addSync<TestProcedures::EchoJson>(
                [](RPC::Connection&, const QJsonObject& request) { return request; });
            end->hub().listeners().emplace_back(new Listener(end->device.map, wanted, end->hub(), &end->hub()));
            end->hub().connectMultiplexer().addConnector("routed", std::make_unique<Connector>(end->hub()));
            for (const auto& router : routers) {
                end->meet(*router);
                router->meet(*end);
                leases.push_back(end->hub().lease(router->peer()));
            }
        }
        ASSERT_TRUE(spinFor([&] {
            for (Node* end : {a.get(), b.get()})
                for (const auto& router : routers)
                    if (!end->hub().isConnectedTo(router->peer()))
                        return false;
            return true;
        }));
    }
    void TearDown() override
    {
        leases.clear();
        servers.clear();
        a.reset();
        b.reset();
        routers.clear();
        pool.waitForDone();
    }

    // The end's certificate as the other end holds it: its routed address
    // through each of the routers listed.
    void publish(Node& end, Node& holder, const std::vector<int>& through)
    {
        QStringList addresses;
        for (int router : through)
            addresses.append(routedUrl(routers[size_t(router)]->peer(), end.peer()).toString());
        holder.hub().certificates().addCertificate(end.device.certificate(addresses, end.device.map.identifiers()),
                                                   false);
    }

    static QByteArray sessionOf(Node& node, const PeerKey& peer)
    {
        RPC::Connection* keeper = node.hub().lookupConnection(peer);
        auto* session = keeper ? qobject_cast<RPC::Session*>(keeper->resolve()) : nullptr;
        return session ? session->identifier() : QByteArray();
    }

    int routes() const { return servers[0]->routes() + servers[1]->routes(); }
    int pollingRoutes() const { return servers[0]->pollingRoutes() + servers[1]->pollingRoutes(); }

    QThreadPool pool;
    std::unique_ptr<Node> a;
    std::unique_ptr<Node> b;
    std::vector<std::unique_ptr<Node>> routers;
    std::vector<std::unique_ptr<Server>> servers;
    WantedRouters wanted;
    std::vector<Packet::Lease> leases;
};

// A and B dial each other at once, as both do when the routers come back
// after a restart. Through different routers, each one's attempt reaches the
// other as an incoming connection while its own is still pending, and the
// two sessions have different addresses: both ends still keep the same one,
// whose route alone is left polled, and calls cross it both ways. Before,
// each end kept its own attempt and dropped the other's, which ended both.
TEST_F(TwoRouters, dialingEachOtherAtOnceEndsOnOneRouteThatCarriesCallsBothWays)
{
    const struct {
        const char* name;
        std::vector<int> aThrough;  // the routers through which B knows A
        std::vector<int> bThrough;  // the routers through which A knows B
    } cases[] = {
        {"A through R1, B through R2", {1}, {0}},
        {"A through R2, B through R1", {0}, {1}},
        {"both through either", {0, 1}, {0, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        publish(*a, *b, c.aThrough);
        publish(*b, *a, c.bThrough);
        std::vector<Packet::Lease> ends{a->hub().lease(b->peer()), b->hub().lease(a->peer())};
        // Far below the redial delay of a lost routed session (3 s): the
        // first round settles.
        ASSERT_TRUE(spinFor(
            [&] {
                const QByteArray aSide = sessionOf(*a, b->peer());
                return !aSide.isEmpty() && aSide == sessionOf(*b, a->peer()) && routes() == 1
                       && pollingRoutes() == 1;
            },
            2500))
            << routes() << " routes, " << pollingRoutes() << " polling";
        const QByteArray settled = sessionOf(*a, b->peer());
        QFuture<QJsonObject> forth =
            a->hub().send<TestProcedures::EchoJson>(b->peer(), QJsonObject{{"text", secret}});
        QFuture<QJsonObject> back = b->hub().send<TestProcedures::EchoJson>(a->peer(), QJsonObject{{"text", secret}});
        ASSERT_TRUE(spinFor([&] { return forth.isFinished() && back.isFinished(); }, 3000));
        EXPECT_EQ(failureOf(forth), QString());
        EXPECT_EQ(failureOf(back), QString());
        // The dropped route ends alone: the kept one stays.
        spinFor([] { return false; }, 500);
        EXPECT_EQ(sessionOf(*a, b->peer()), settled);
        EXPECT_EQ(sessionOf(*b, a->peer()), settled);
        EXPECT_EQ(routes(), 1);

        ends.clear();
        a->hub().disconnect(b->peer());
        b->hub().disconnect(a->peer());
        ASSERT_TRUE(spinFor([&] { return routes() == 0; }));
    }
}

// The addresses a listener publishes and the addresses a connector dials.
TEST(RoutedAddresses, aWantedRouterGivesAnAddressOnlyWhenConnectedAndOfferingBothProcedures)
{
    QThreadPool pool;
    RPC::Protocol::Map map(pool);
    FakeHub hub;
    WantedRouters routers;
    Listener listener(map, routers, hub);
    EXPECT_EQ(map.identifiers(), RoutedService::identifiers());
    EXPECT_TRUE(listener.addresses().isEmpty());

    const PeerKey router = PrivateKey::random().publicKey();
    const RPC::ProcedureIds half{Router::OpenConnection::identifier()};
    const struct {
        const char* name;
        bool connected;
        RPC::ProcedureIds offered;
        bool published;
    } cases[] = {
        {"connected, offering both", true, RouterService::identifiers(), true},
        {"connected, offering one", true, half, false},
        {"offering both, not connected", false, RouterService::identifiers(), false},
    };
    routers.setRouters({router});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hub.setConnected(router, c.connected);
        hub.setFilter(router, RPC::Protocol::Filter(c.offered, RPC::Protocol::Map::FilterRate));
        const QSet<QUrl> expected =
            c.published ? QSet<QUrl>{routedUrl(router, hub.peerKey())} : QSet<QUrl>();
        EXPECT_EQ(listener.addresses(), expected);
    }
    routers.remove(router);
    EXPECT_TRUE(listener.addresses().isEmpty());
}

TEST(RoutedAddresses, theConnectorDialsOnlyRouterAndTargetKeysThatFit)
{
    // The router holds every mediation open.
    QThreadPool pool;
    RPC::Protocol::Map map(pool);
    std::vector<::Promise<QByteArray>> mediations;
    map.insert(Router::OpenConnection::identifier(),
               std::make_unique<RawHandler<Router::OpenConnection>>([&](RPC::Connection&, const QByteArray&) {
                   mediations.emplace_back();
                   return mediations.back().future();
               }));
    FakeHub hub(&map);
    Connector connector(hub);
    const PeerKey router = PrivateKey::random().publicKey();
    const PeerKey target = PrivateKey::random().publicKey();
    const QString r = router.encodeBase64();
    const QString t = target.encodeBase64();
    const auto path = [](const QString& text) {
        QUrl url;
        url.setScheme("routed");
        url.setPath(text);
        return url;
    };
    const struct {
        QUrl url;
        bool dials;
    } cases[] = {
        {QUrl("routed:" + r + "/" + t), true},
        {path("//" + r + "//" + t), true},
        {QUrl("routed:" + hub.peerKey().encodeBase64() + "/" + t), false},
        {QUrl("routed:" + r + "/" + router.encodeBase64()), false},
        {QUrl("routed:" + r), false},
        {QUrl("routed:" + r + "/" + t + "/" + t), false},
        {QUrl("routed:" + r + "/" + t.left(20)), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url.path().toStdString());
        const auto parsed = parseRoutedUrl(c.url);
        if (c.dials) {
            ASSERT_TRUE(parsed);
            EXPECT_EQ(parsed->first, router);
            EXPECT_EQ(parsed->second, target);
        }
        EXPECT_EQ(connector.connectTo(c.url, target, nullptr) != nullptr, c.dials);
    }
    EXPECT_EQ(mediations.size(), 2u);
    mediations.clear();
    RelayNodes::spinFor([&] { return hub.pending() == 0; });
}

// B lives on a thread of its own; A and the router R on the test's thread.
// Calls go both ways through R while each side's relay handlers run on the
// thread of its own hub, then both sides end with the route still running.
TEST(RoutedAcrossThreads, callsCrossTheRouterBetweenHubsOnTwoThreads)
{
    constexpr int calls = 40;
    QThreadPool pool;
    std::mutex mutex;
    PeerCertificate bCertificate;
    PeerCertificate rCertificate;
    PeerKey bKey;
    PeerKey rKey;
    std::atomic<bool> bReady{false};
    std::atomic<bool> rReady{false};
    std::atomic<bool> stop{false};
    PeerCertificate bRouted;
    std::atomic<bool> bRoutedReady{false};
    std::atomic<int> bAnswered{0};

    QThread* thread = QThread::create([&] {
        reservePostedEvents(64 * calls);
        Node b(pool, false);
        b.device.map.addSync<TestProcedures::EchoJson>(
            [](RPC::Connection&, const QJsonObject& request) { return request; });
        WantedRouters wanted;
        b.hub().listeners().emplace_back(new Listener(b.device.map, wanted, b.hub(), &b.hub()));
        {
            std::lock_guard<std::mutex> lock(mutex);
            QStringList addresses;
            for (const QUrl& address : b.hub().addresses())
                addresses.append(address.toString());
            bCertificate = b.device.certificate(addresses, b.device.map.identifiers());
            bKey = b.peer();
        }
        bReady = true;
        spinFor([&] { return bool(rReady); });
        PeerKey router;
        {
            std::lock_guard<std::mutex> lock(mutex);
            b.hub().certificates().addCertificate(rCertificate, false);
            router = rKey;
        }
        wanted.insert(router);
        Packet::Lease lease = b.hub().lease(router);
        spinFor([&] { return b.hub().isConnectedTo(router); });
        {
            std::lock_guard<std::mutex> lock(mutex);
            bRouted = b.device.certificate({routedUrl(router, b.peer()).toString()}, b.device.map.identifiers());
        }
        bRoutedReady = true;
        spinFor([&] { return bool(stop) || b.hub().connectedPeers(false).size() >= 2; });
        std::vector<QFuture<PylvanNone>> back;
        for (const PeerKey& peer : b.hub().connectedPeers(false))
            if (peer != router)
                for (int i = 0; i < calls; ++i)
                    back.push_back(b.hub().send<TestProcedures::None>(peer, PylvanNone()));
        spinFor([&] {
            return std::all_of(back.begin(), back.end(), [](const QFuture<PylvanNone>& f) { return f.isFinished(); });
        });
        for (const QFuture<PylvanNone>& f : back)
            bAnswered += failureOf(f).isEmpty() ? 1 : 0;
        spinFor([&] { return bool(stop); });
        // More on its way while B goes.
        for (const PeerKey& peer : b.hub().connectedPeers(false))
            b.hub().send<TestProcedures::None>(peer, PylvanNone());
    });
    reservePostedEvents(64 * calls);
    thread->start();
    {
        auto a = std::make_unique<Node>(pool);
        auto r = std::make_unique<Node>(pool, false);
        auto router = std::make_unique<Server>(r->hub());
        router->expose(r->device.map);
        a->hub().connectMultiplexer().addConnector("routed", std::make_unique<Connector>(a->hub()));
        {
            std::lock_guard<std::mutex> lock(mutex);
            QStringList addresses;
            for (const QUrl& address : r->hub().addresses())
                addresses.append(address.toString());
            rCertificate = r->device.certificate(addresses, r->device.map.identifiers());
            rKey = r->peer();
        }
        rReady = true;
        ASSERT_TRUE(spinFor([&] { return bool(bReady); }));
        PeerKey b;
        {
            std::lock_guard<std::mutex> lock(mutex);
            r->hub().certificates().addCertificate(bCertificate, false);
            b = bKey;
        }
        a->meet(*r);
        r->meet(*a);
        Packet::Lease toRouter = a->hub().lease(r->peer());
        ASSERT_TRUE(spinFor([&] { return a->hub().isConnectedTo(r->peer()) && r->hub().isConnectedTo(b); }));
        // B publishes its routed address once its session with R is up.
        ASSERT_TRUE(spinFor([&] { return bool(bRoutedReady); }));
        {
            std::lock_guard<std::mutex> lock(mutex);
            a->hub().certificates().addCertificate(bRouted, false);
        }
        Packet::Lease toB = a->hub().lease(b);
        ASSERT_TRUE(spinFor([&] { return a->hub().isConnectedTo(b); }));
        EXPECT_EQ(a->hub().connectedAddress(b), routedUrl(r->peer(), b));
        std::vector<QFuture<QJsonObject>> out;
        for (int i = 0; i < calls; ++i)
            out.push_back(a->hub().send<TestProcedures::EchoJson>(b, QJsonObject{{"n", i}}));
        ASSERT_TRUE(spinFor([&] {
            return std::all_of(out.begin(), out.end(), [](const QFuture<QJsonObject>& f) { return f.isFinished(); })
                   && bAnswered == calls;
        }, 60000));
        for (int i = 0; i < calls; ++i) {
            ASSERT_EQ(failureOf(out[size_t(i)]), QString());
            EXPECT_EQ(out[size_t(i)].result().value("n").toInt(), i);
        }
        stop = true;
        for (int i = 0; i < calls; ++i)
            a->hub().send<TestProcedures::EchoJson>(b, QJsonObject());
        ASSERT_TRUE(thread->wait(60000));
        router.reset();
        a.reset();
        r.reset();
    }
    delete thread;
    pool.waitForDone();
}

} // namespace RoutedConnectionTestLocal
