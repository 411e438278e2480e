// The RPC log has no lock: it relies on the hub emitting both log signals on
// its own thread. Two real hubs joined in memory; a thread named like the
// synchronization client's sends GetValue requests through one of them while
// the main thread runs the hubs; every log slot runs on the main thread and
// both routers' logs end complete.
#include "Pylvan/CommandServer/NetworkRouter.h"
#include "Pylvan/Sync/SynchronizationService.h"
#include "Wemba/Networking/RPC/Catalogue.h"
#include "Wemba/Networking/Support/HubDevice.h"
#include "Wemba/Networking/Support/MemoryNetwork.h"

#include <gtest/gtest.h>

#include <QThread>
#include <QThreadPool>

#include <atomic>
#include <memory>

namespace NetworkRouterThreadTestLocal {

namespace {

using NetworkRouterThreadGetValue = SynchronizationProcedures::GetValue;

TEST(NetworkRouterThreadTest, LogSlotsRunOnTheHubThreadWhileAnotherThreadSends)
{
    constexpr int requests = 60;
    QThreadPool pool;
    MemoryNetwork network;
    HubDevices::Device a(pool);
    HubDevices::Device b(pool);
    // Only b gets a handler, so requests can be answered in one direction alone, from a to b. The
    // reply carries a fixed prefix that the sender checks, which shows that the handler itself
    // produced it.
    b.map.addSync<NetworkRouterThreadGetValue>(
        [](RPC::Connection&, const GetValueRequest& request) { return QByteArray("value of ") + std::get<2>(request); });
    network.join("a", *a.hub);
    network.join("b", *b.hub);
    a.hub->certificates().addCertificate(
        b.certificate({MemoryNetwork::address("b")},
                      {RPC::procedureId(RPC::Catalogue::SynchronizationService2::GetValueId)}),
        false);

    auto routerA = std::make_unique<CommandServer::NetworkRouter>(a.hub->certificates(), *a.hub, nullptr);
    auto routerB = std::make_unique<CommandServer::NetworkRouter>(b.hub->certificates(), *b.hub, nullptr);

    // Probes beside the routers' slots: where the signals arrive.
    QThread* const mainThread = QThread::currentThread();
    // Atomic because the probes may be entered from a wrong thread, which is exactly the case they
    // have to count.
    std::atomic<int> offThread{0};
    std::atomic<int> emitted{0};
    for (LocalHub* hub : {a.hub.get(), b.hub.get()}) {
        // A direct connection runs the lambda in whichever thread emits the signal. An automatic
        // or queued one would carry the call over to the hub's thread, and offThread would stay 0
        // even if the signal came from the sender.
        QObject::connect(
            hub, &RPC::Hub::logRequest, hub,
            [&](const PeerKey&, RPC::Direction, const QByteArray&, const QByteArray&) {
                ++emitted;
                if (QThread::currentThread() != mainThread)
                    ++offThread;
            },
            Qt::DirectConnection);
        QObject::connect(
            hub, &RPC::Hub::logResponse, hub,
            [&](const PeerKey&, RPC::Direction, const QByteArray&, bool) {
                ++emitted;
                if (QThread::currentThread() != mainThread)
                    ++offThread;
            },
            Qt::DirectConnection);
    }

    // The lease is a local that lives to the end of the test, and the connection is awaited before
    // the sender starts, so no request is sent ahead of it.
    const Packet::Lease lease = a.hub->lease(b.peer());
    HubDevices::spinUntil([&] { return a.hub->isConnectedTo(b.peer()); });

    std::atomic<int> answered{0};
    const PeerKey target = b.peer();
    LocalHub* sendingHub = a.hub.get();
    // The thread uses answered by reference, so it must be joined before this scope ends; the hub
    // pointer and the peer key are copied in.
    std::unique_ptr<QThread> sender(QThread::create([&answered, sendingHub, target] {
        QList<QFuture<QByteArray>> futures;
        // All 60 requests are sent before the first result is awaited, so many can be under way at
        // once.
        for (int i = 0; i < requests; ++i)
            futures << sendingHub->send<NetworkRouterThreadGetValue>(
                target, GetValueRequest(QByteArray(16, 'u'), 0, QByteArray::number(i)));
        for (QFuture<QByteArray>& future : futures) {
            // result() rethrows the error of a failed request. Letting it escape would end the
            // process; swallowed here, it shows up as an answered count below 60.
            try {
                if (future.result().startsWith("value of "))
                    ++answered;
            } catch (...) {
            }
        }
    }));
    sender->setObjectName(QStringLiteral("Synchronization client"));
    sender->start();
    // The sender blocks in result() until this thread has run the hubs, so calling wait() straight
    // away would deadlock. Once the thread has finished, wait() only joins it.
    HubDevices::spinUntil([&] { return sender->isFinished(); });
    sender->wait();
    HubDevices::drainEvents();

    EXPECT_EQ(answered.load(), requests);
    // Each request is logged as request and response on both hubs, so 60 requests give at least
    // 240 signals. The bound is not exact because other procedures may be logged too.
    EXPECT_GE(emitted.load(), 4 * requests);
    EXPECT_EQ(offThread.load(), 0);

    // A reference into routerA's own log, so the router may be reset only after the loop. The
    // loops skip entries of other procedures, which keeps both counts exact.
    const auto& sent = routerA->rpcLog().entries();
    int outgoing = 0;
    for (const auto& entry : sent) {
        if (entry.procedureId != RPC::Catalogue::SynchronizationService2::GetValueId.toByteArray())
            continue;
        ++outgoing;
        EXPECT_EQ(entry.direction, RPC::Direction::Outgoing);
        EXPECT_EQ(entry.status, CommandServer::NetworkRouter::RpcLog::Success);
        EXPECT_TRUE(entry.responded.isValid());
        EXPECT_EQ(entry.peer, b.peer());
    }
    EXPECT_EQ(outgoing, requests);
    int incoming = 0;
    for (const auto& entry : routerB->rpcLog().entries()) {
        if (entry.procedureId != RPC::Catalogue::SynchronizationService2::GetValueId.toByteArray())
            continue;
        ++incoming;
        EXPECT_EQ(entry.direction, RPC::Direction::Incoming);
        EXPECT_EQ(entry.status, CommandServer::NetworkRouter::RpcLog::Success);
    }
    EXPECT_EQ(incoming, requests);
    // The routers were built on references to the hubs, so they go while both hubs still exist.
    routerA.reset();
    routerB.reset();
}

} // namespace

} // namespace NetworkRouterThreadTestLocal
