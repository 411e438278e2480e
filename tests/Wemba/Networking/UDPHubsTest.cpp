/*
 * Two hubs in one process, each with a uTP listener on loopback, form a session and carry calls
 * over it. One hub is given the other's certificate with its udp address and takes a lease on that
 * peer; an empty call and a large reply then cross the session.
 */
#include "Support/HubDevice.h"
#include "Support/Thrown.h"

#include "Wemba/Networking/NameClient.h"
#include "Wemba/Networking/UDP/Connector.h"
#include "Wemba/Networking/UDP/Listener.h"

#include <gtest/gtest.h>

#include <QThreadPool>

namespace UDPHubsTestLocal {

using namespace HubDevices;
using HubDevices::drainEvents; // not EventLoop.h's, which another source of the unity build may include
using TestProcedures::Bytes;
using TestProcedures::None;

namespace {

// A device whose hub carries the udp transport on 127.0.0.1, punching off.
struct UdpDevice : Device {
    explicit UdpDevice(QThreadPool& pool) : Device(pool)
    {
        // Port 0 lets the system pick a free port, so url() has to ask the listener for it.
        auto* created = new UDP::Listener(QHostAddress::LocalHost, 0, false, true, hub->nameClient(), *hub, nullptr);
        listener = created;
        hub->listeners().emplace_back(created);
        hub->connectMultiplexer().addConnector(
            QStringLiteral("udp"), std::make_unique<UDP::Connector>(*created, *hub, hub->nameClient(), false));
    }
    QUrl url() const { return QUrl(QStringLiteral("udp://127.0.0.1:%1").arg(listener->port())); }

    // Held by the hub's listener list; valid only while the hub keeps it.
    UDP::Listener* listener;
};

} // namespace

TEST(UDPHubs, TwoHubsConnectOverUtpAndServeCalls)
{
    QThreadPool pool;
    {
        UdpDevice a(pool);
        UdpDevice b(pool);
        // 1 << 20 is 1048576 bytes, beyond the 65507 one IPv4 UDP datagram can carry, so the reply
        // must cross in many.
        const QByteArray big(1 << 20, '\x3c');
        b.map.addSync<Bytes>([&](RPC::Connection&, const QJsonObject&) { return big; });
        a.hub->certificates().addCertificate(b.certificate({b.url().toString()}), false);

        const Packet::Lease lease = a.hub->lease(b.peer());
        // Each hub records the session separately, so both ends are awaited.
        spinUntil([&] { return a.hub->isConnectedTo(b.peer()) && b.hub->isConnectedTo(a.peer()); });
        EXPECT_EQ(a.hub->connectedAddress(b.peer()), b.url());
        // The port seen by b is the one a listens on, not a separate outgoing one.
        EXPECT_EQ(b.hub->connectedAddress(a.peer()), a.url());

        QFuture<PylvanNone> call = a.hub->send<None>(b.peer(), PylvanNone());
        QFuture<QByteArray> bytes = a.hub->send<Bytes>(b.peer(), QJsonObject());
        spinUntil([&] { return call.isFinished() && bytes.isFinished(); });
        EXPECT_EQ(TestSupport::failureOf(call), QString());
        EXPECT_TRUE(bytes.result() == big);
    }
    // Runs deletions the devices left to the event loop, while the pool still exists.
    drainEvents();
    pool.waitForDone();
}

} // namespace UDPHubsTestLocal
