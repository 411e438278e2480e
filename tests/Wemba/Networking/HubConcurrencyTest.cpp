#include "Wemba/Networking/LocalHub.h"

#include "Support/HubDevice.h"
#include "Support/MemoryNetwork.h"
#include "Support/PostedEvents.h"

#include <gtest/gtest.h>

#include <QThreadPool>
#include <QtConcurrent>

#include <atomic>

using namespace HubDevices;

// Pool threads ask the hub and the keepers for states and addresses while
// the main thread connects, drops (sessions deleted later) and evicts them.
TEST(HubConcurrency, StateQueriesFromPoolThreadsWhileKeepersComeAndGo)
{
    reservePostedEvents(4096);
    QThreadPool pool;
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
            const Packet::Lease lease = a.hub->lease(other);
            spinUntil([&] { return a.hub->isConnectedTo(other); });
            const long before = seenConnected;
            spinUntil([&] { return seenConnected > before; });
        }
        a.hub->disconnect(other);
        spinUntil([&] { return !b.hub->isConnectedTo(a.peer()); });
        // Idle now: evicted while the readers may hold it.
        a.hub->evictIdlePeers();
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
