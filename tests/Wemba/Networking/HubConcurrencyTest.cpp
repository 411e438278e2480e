/*
 * Stresses the hub and the multiplexer from several threads at once. In the first test reader
 * threads poll the hub without pause while the main thread takes the same peer through thirty
 * rounds of connect, disconnect and eviction on a manual clock. In the second, pool threads dial
 * through a multiplexer while the main thread registers more schemes. Both join their threads
 * before the locals those threads hold by reference go away.
 */
#include "Wemba/Networking/LocalHub.h"

#include "Support/HubDevice.h"
#include "Support/MemoryNetwork.h"
#include "Support/PostedEvents.h"

#include "Wemba/Networking/ConnectMultiplexer.h"

#include <gtest/gtest.h>

#include <QThreadPool>
#include <QtConcurrent>

#include <atomic>

namespace HubConcurrencyTestLocal {

using namespace HubDevices;
using HubDevices::drainEvents; // not EventLoop.h's, which another source of the unity build may include

// Pool threads ask the hub and the keepers for states and addresses while
// the main thread connects, drops (sessions deleted later) and evicts them.
TEST(HubConcurrency, StateQueriesFromPoolThreadsWhileKeepersComeAndGo)
{
    reservePostedEvents(4096);
    QThreadPool pool;
    // The reader loops keep their threads until stop is set, so they get a pool of their own; in
    // the shared pool they would take threads handed to the devices.
    QThreadPool readers;
    readers.setMaxThreadCount(4);
    MemoryNetwork network;
    Device a(pool);
    Device b(pool);
    ManualSteadyClock clock;
    a.hub->setTiming({clock.function(), {}});
    network.join("a", *a.hub);
    network.join("b", *b.hub);
    a.hub->certificates().addCertificate(b.certificate({MemoryNetwork::address("b")}), false);

    std::atomic<bool> stop{false};
    std::atomic<long> seenConnected{0};
    QList<QFuture<void>> running;
    const PeerKey other = b.peer();
    for (int i = 0; i < 4; ++i) {
        running.append(QtConcurrent::run(&readers, [&, other] {
            while (!stop) {
                if (a.hub->connectedPeers(false).contains(other))
                    ++seenConnected;
                a.hub->connectionStateFor(other);
                a.hub->connectedAddress(other);
                if (const std::shared_ptr<KnownPeer> keeper = a.hub->getKnownMaybe(other)) {
                    keeper->state();
                    keeper->peerAddress();
                }
                a.hub->speedFor(other);
            }
        }));
    }

    for (int cycle = 0; cycle < 30; ++cycle) {
        {
            // The lease lasts only for this block. Once it is gone nothing here wants the peer any
            // more, so the disconnect below is not answered with a redial.
            const Packet::Lease lease = a.hub->lease(other);
            spinUntil([&] { return a.hub->isConnectedTo(other); });
            // Waits for a count above the snapshot, so every round has a reader that saw the live
            // connection before it is torn down.
            const long before = seenConnected;
            spinUntil([&] { return seenConnected > before; });
        }
        a.hub->disconnect(other);
        spinUntil([&] { return !b.hub->isConnectedTo(a.peer()); });
        // Idle now: evicted while the readers may hold it.
        a.hub->evictIdlePeers();
        // The manual clock moves only here, so the second pass runs exactly the grace period after
        // the first.
        clock.advance(LocalHub::evictionGraceMs);
        a.hub->evictIdlePeers();
        EXPECT_EQ(a.hub->connectionStateFor(other), Packet::State::Disconnected);
    }
    stop = true;
    for (QFuture<void>& future : running)
        future.waitForFinished();
    drainEvents();
    EXPECT_GT(seenConnected.load(), 0);
}

// Connectors run under the multiplexer's lock: a connector that keeps plain,
// unguarded state is safe when threads dial at once while schemes are added.
TEST(HubConcurrency, ConnectorsRunUnderTheMultiplexersLock)
{
    struct CountingConnector : Packet::Connector {
        std::unique_ptr<Packet::Connecting, DelayedDestructor<Packet::Connecting>> connectTo(const QUrl&,
                                                                                             const PeerKey&,
                                                                                             QObject*) override
        {
            ++calls;
            return nullptr;
        }
        int calls = 0;
    };
    ConnectMultiplexer multiplexer;
    auto connector = std::make_unique<CountingConnector>();
    // The reference is taken before the move, because the multiplexer owns the connector
    // afterwards.
    CountingConnector& counting = *connector;
    multiplexer.addConnector("tcp", std::move(connector));
    QThreadPool pool;
    pool.setMaxThreadCount(4);
    const PeerKey peer = PrivateKey::random().publicKey();
    QList<QFuture<void>> running;
    for (int i = 0; i < 4; ++i) {
        running.append(QtConcurrent::run(&pool, [&] {
            for (int call = 0; call < 500; ++call) {
                multiplexer.connectTo(QUrl("tcp://127.0.0.1:1"), peer, nullptr);
                multiplexer.canConnect(QUrl("udp://127.0.0.1:1"));
            }
        }));
    }
    for (int scheme = 0; scheme < 50; ++scheme)
        multiplexer.addConnector(QStringLiteral("s%1").arg(scheme), std::make_unique<CountingConnector>());
    for (QFuture<void>& future : running)
        future.waitForFinished();
    // Four threads times 500 calls gives 2000. An unguarded int could lose increments if two calls
    // overlapped, so a smaller sum would show a missing lock.
    EXPECT_EQ(counting.calls, 2000);
}

} // namespace HubConcurrencyTestLocal
