#include "Support/HubDevice.h"
#include "Support/PostedEvents.h"
#include "Support/TestProcedures.h"
#include "Support/Thrown.h"

#include "Wemba/Networking/Latency/Table.h"
#include "Wemba/Networking/LocalHub.h"
#include "Wemba/Networking/Loopback/Connector.h"
#include "Wemba/Networking/Loopback/Interval.h"
#include "Wemba/Networking/Loopback/Listener.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSemaphore>
#include <QThread>
#include <QThreadPool>

#include <atomic>
#include <memory>
#include <vector>

namespace LoopbackHubsTestLocal {

using namespace std::chrono_literals;
using namespace TestProcedures;
using HubDevices::Device;
using Loopback::Interval;
using TestSupport::failureOf;

namespace {

// Runs the calling thread's event loop until the condition holds or the time
// is up.
bool spinFor(const std::function<bool()>& condition, int milliseconds = 20000)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > milliseconds)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

// A device on the loopback network, as the network stack sets it up: a
// connector under "loopback", a listener among the hub's listeners, and a
// latency table on the hub.
struct Node {
    Node(QThreadPool& pool, const Interval& latency) : device(pool)
    {
        LocalHub& hub = *device.hub;
        hub.connectMultiplexer().addConnector(
            "loopback", std::make_unique<Loopback::Connector>(hub, latency, Interval(), Interval()));
        hub.listeners().emplace_back(new Loopback::Listener(latency, hub, &hub));
        table = std::make_unique<RPC::Latency::Table>(hub);
    }
    ~Node() { table.reset(); }

    PeerKey peer() const { return device.peer(); }
    LocalHub& hub() { return *device.hub; }
    // Learns where the other device is, as from its certificate.
    void meet(Node& other)
    {
        QStringList addresses;
        for (const QUrl& address : other.hub().addresses())
            addresses.append(address.toString());
        hub().certificates().addCertificate(other.device.certificate(addresses), false);
    }

    Device device;
    std::unique_ptr<RPC::Latency::Table> table;
};

TEST(LoopbackHubs, threeHubsExchangeCallsAndAClosedOneFailsItsPendingCalls)
{
    QThreadPool pool;
    QSemaphore gate;
    auto a = std::make_unique<Node>(pool, Interval(0ms, 3ms));
    auto b = std::make_unique<Node>(pool, Interval(0ms, 3ms));
    auto c = std::make_unique<Node>(pool, Interval());
    // b answers Bytes only when the test opens the gate.
    b->device.map.addAsync<Bytes>([&gate](const PeerKey&, const QJsonObject&) {
        gate.acquire();
        return QByteArray("late");
    });
    Node* nodes[] = {a.get(), b.get(), c.get()};
    for (Node* one : nodes)
        for (Node* other : nodes)
            if (one != other)
                one->meet(*other);
    EXPECT_EQ(a->hub().addresses(), QSet<QUrl>{QUrl("loopback:" + a->peer().encodeBase64())});

    // a dials b and c, b dials c; every pair then has one session.
    std::vector<Packet::Lease> leases{a->hub().lease(b->peer()), a->hub().lease(c->peer()),
                                      b->hub().lease(c->peer())};
    ASSERT_TRUE(spinFor([&] {
        for (Node* one : nodes)
            for (Node* other : nodes)
                if (!one->hub().isConnectedTo(other->peer()))
                    return false;
        return true;
    }));
    EXPECT_EQ(a->hub().connectedAddress(b->peer()), QUrl("loopback:" + b->peer().encodeBase64()));
    EXPECT_EQ(c->hub().connectedAddress(a->peer()), QUrl("loopback:" + a->peer().encodeBase64()));

    // Calls in both directions of every pair, the accepting side included.
    std::vector<QFuture<PylvanNone>> calls;
    for (int round = 0; round < 20; ++round)
        for (Node* one : nodes)
            for (Node* other : nodes)
                if (one != other)
                    calls.push_back(one->hub().send<None>(other->peer(), PylvanNone()));
    ASSERT_TRUE(spinFor([&] {
        return std::all_of(calls.begin(), calls.end(), [](const QFuture<PylvanNone>& call) { return call.isFinished(); });
    }));
    for (const QFuture<PylvanNone>& call : calls)
        EXPECT_EQ(failureOf(call), QString());
    for (Node* node : nodes) {
        EXPECT_EQ(node->table->filter({{"protocol", "TestService::None"}, {"direction", "out"}}).toNumber("count"), 40);
        EXPECT_EQ(node->table->filter({{"protocol", "TestService::None"}, {"direction", "in"}}).toNumber("count"), 40);
        EXPECT_EQ(node->table->filter({{"status", "failure"}}).toNumber("count"), 0);
    }

    // b is closed while it still owes a and c an answer.
    QFuture<QByteArray> fromA = a->hub().send<Bytes>(b->peer(), QJsonObject());
    QFuture<QByteArray> fromC = c->hub().send<Bytes>(b->peer(), QJsonObject());
    // Both answers are being worked out on the pool.
    ASSERT_TRUE(spinFor([&] { return pool.activeThreadCount() == 2; }));
    const PeerKey closed = b->peer();
    b.reset();
    gate.release(2);
    ASSERT_TRUE(spinFor([&] { return fromA.isFinished() && fromC.isFinished(); }));
    EXPECT_EQ(failureOf(fromA), "Connection was terminated");
    EXPECT_EQ(failureOf(fromC), "Connection was terminated");
    EXPECT_EQ(a->table->filter({{"protocol", "TestService::Bytes"}, {"status", "failure"}}).toNumber("count"), 1);
    ASSERT_TRUE(spinFor([&] { return !a->hub().isConnectedTo(closed) && !c->hub().isConnectedTo(closed); }));

    // The two left go on.
    QFuture<PylvanNone> after = c->hub().send<None>(a->peer(), PylvanNone());
    ASSERT_TRUE(spinFor([&] { return after.isFinished(); }));
    EXPECT_EQ(failureOf(after), QString());
    leases.clear();
    a.reset();
    c.reset();
    pool.waitForDone();
}

// Two hubs, each on a thread of its own, call each other over the loopback
// network while a third thread reads their latency tables; then both are
// destroyed at once with calls still on their way.
TEST(LoopbackHubs, hubsOnTwoThreadsExchangeCallsAndEndTogether)
{
    constexpr int callsEach = 150;
    QThreadPool pool;
    struct Side {
        std::atomic<RPC::Latency::Table*> table{nullptr};
        PeerKey key;
        PeerCertificate certificate;
        std::atomic<int> answered{0};
    };
    Side sides[2];
    std::atomic<int> published{0};
    std::atomic<int> finished{0};
    std::atomic<bool> readersDone{false};

    auto run = [&](int index) {
        // Calls, answers and packets are events posted to this thread by the
        // other one.
        reservePostedEvents(16 * callsEach + 256);
        Side& own = sides[index];
        Side& other = sides[1 - index];
        {
            Node node(pool, Interval(0ms, 2ms));
            own.key = node.peer();
            own.certificate = node.device.certificate({"loopback:" + node.peer().encodeBase64()});
            own.table = node.table.get();
            ++published;
            spinFor([&] { return published == 2; });
            node.hub().certificates().addCertificate(other.certificate, false);

            // One side dials; the other answers on the session it accepted.
            std::vector<Packet::Lease> lease;
            if (index == 0)
                lease.push_back(node.hub().lease(other.key));
            if (!spinFor([&] { return node.hub().isConnectedTo(other.key); }))
                ADD_FAILURE() << "side " << index << " never connected";

            std::vector<QFuture<PylvanNone>> calls;
            for (int i = 0; i < callsEach; ++i) {
                calls.push_back(node.hub().send<None>(other.key, PylvanNone()));
                if (i % 10 == 0)
                    QCoreApplication::processEvents();
            }
            spinFor([&] {
                return std::all_of(calls.begin(), calls.end(),
                                   [](const QFuture<PylvanNone>& call) { return call.isFinished(); });
            });
            for (const QFuture<PylvanNone>& call : calls)
                if (failureOf(call).isEmpty())
                    ++own.answered;
            ++finished;
            spinFor([&] { return finished == 2 && readersDone; });
            own.table = nullptr;

            // More calls on their way while both hubs go.
            for (int i = 0; i < callsEach; ++i)
                node.hub().send<None>(other.key, PylvanNone());
            for (int i = 0; i < 3; ++i)
                QCoreApplication::processEvents();
        }
    };

    QThread* one = QThread::create(run, 0);
    QThread* two = QThread::create(run, 1);
    QThread* reader = QThread::create([&] {
        while (finished < 2) {
            for (Side& side : sides) {
                if (RPC::Latency::Table* table = side.table) {
                    table->filter({{"direction", "out"}}).toNumbers({"count", "median", "max"});
                    table->filter({}).groupBy("status").toJson({"count"});
                }
            }
            QThread::usleep(100);
        }
        readersDone = true;
    });
    one->start();
    two->start();
    reader->start();
    ASSERT_TRUE(one->wait(120000));
    ASSERT_TRUE(two->wait(120000));
    ASSERT_TRUE(reader->wait(120000));
    delete one;
    delete two;
    delete reader;
    pool.waitForDone();
    EXPECT_EQ(sides[0].answered, callsEach);
    EXPECT_EQ(sides[1].answered, callsEach);
}

} // namespace

} // namespace LoopbackHubsTestLocal
