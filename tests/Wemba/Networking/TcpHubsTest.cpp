// Two local hubs of one process, each with a TCP listener on 127.0.0.1 and a
// TCP connector in its connect multiplexer: a URL dialled explicitly becomes
// the session that carries calls both ways.
#include "Support/EventLoop.h"
#include "Support/HubDevice.h"
#include "Support/Thrown.h"

#include "Wemba/Networking/KnownPeer.h"
#include "Wemba/Networking/PacketConnecting.h"
#include "Wemba/Networking/RPC/Session.h"
#include "Wemba/Networking/TCP/Connector.h"
#include "Wemba/Networking/TCP/Listener.h"
#include "Wemba/Networking/TCP/Receiver.h"

#include <gtest/gtest.h>

#include <QTcpSocket>
#include <QThreadPool>

namespace TcpHubsTestLocal {

using TestSupport::failureOf;

namespace {

// Gives the device's hub a TCP listener and a "tcp" connector.
quint16 addTcp(HubDevices::Device& device)
{
    LocalHub& hub = *device.hub;
    auto listener = std::unique_ptr<TCP::Listener, DelayedDestructor<Packet::Listener>>(
        new TCP::Listener(QHostAddress(QHostAddress::LocalHost), {}, false, 0, false, hub.nameClient(), hub));
    const quint16 port = listener->port();
    hub.listeners().emplace_back(std::move(listener));
    hub.connectMultiplexer().addConnector(QStringLiteral("tcp"),
                                          std::make_unique<TCP::Connector>(hub.privateKey(), hub.nameClient()));
    return port;
}

TEST(TcpHubs, rpcCrossesTcpBetweenTwoHubs)
{
    QThreadPool pool;
    {
        HubDevices::Device a(pool);
        HubDevices::Device b(pool);
        addTcp(a);
        const quint16 port = addTcp(b);
        const QUrl url(QStringLiteral("tcp://127.0.0.1:%1").arg(port));
        auto candidate = a.hub->connectTo(url, b.peer(), nullptr);
        ASSERT_TRUE(candidate);
        a.hub->addConnecting(std::move(candidate));
        ASSERT_TRUE(pumpUntil([&] { return a.hub->isConnectedTo(b.peer()) && b.hub->isConnectedTo(a.peer()); }));

        EXPECT_EQ(a.hub->connectedAddress(b.peer()), url);
        const QUrl back = b.hub->connectedAddress(a.peer());
        EXPECT_EQ(back.scheme(), QStringLiteral("tcp"));
        EXPECT_EQ(back.host(), QStringLiteral("127.0.0.1"));
        EXPECT_NE(back.port(), int(port));

        QFuture<PylvanNone> there = a.hub->send<TestProcedures::None>(b.peer(), PylvanNone());
        QFuture<PylvanNone> andBack = b.hub->send<TestProcedures::None>(a.peer(), PylvanNone());
        ASSERT_TRUE(pumpUntil([&] { return there.isFinished() && andBack.isFinished(); }));
        EXPECT_EQ(failureOf(there), QString());
        EXPECT_EQ(failureOf(andBack), QString());

        // The listener's published URLs carry its port.
        for (const QUrl& published : b.hub->addresses())
            if (published.scheme() == QLatin1String("tcp")) {
                EXPECT_EQ(published.port(), int(port));
            }
    }
    drainEvents();
    pool.waitForDone();
}

TEST(TcpHubs, diallingEachOtherAtOnceEndsWithOneSessionOnBothSides)
{
    // Each hub learns the other's certificate with its listening URL and
    // leases the other at the same moment: both keepers dial, and both sides
    // settle on one session that carries calls both ways.
    QThreadPool pool;
    for (int round = 0; round < 4; ++round) {
        HubDevices::Device a(pool);
        HubDevices::Device b(pool);
        const quint16 portA = addTcp(a);
        const quint16 portB = addTcp(b);
        a.hub->certificates().addCertificate(b.certificate({QStringLiteral("tcp://127.0.0.1:%1").arg(portB)}), false);
        b.hub->certificates().addCertificate(a.certificate({QStringLiteral("tcp://127.0.0.1:%1").arg(portA)}), false);
        const Packet::Lease onB = a.hub->lease(b.peer());
        const Packet::Lease onA = b.hub->lease(a.peer());
        auto identifier = [](LocalHub& hub, const PeerKey& peer) {
            auto* session = static_cast<RPC::Session*>(hub.getKnown(peer)->resolve());
            return session ? session->identifier() : QByteArray();
        };
        ASSERT_TRUE(pumpUntil([&] {
            return !identifier(*a.hub, b.peer()).isEmpty()
                && identifier(*a.hub, b.peer()) == identifier(*b.hub, a.peer());
        })) << round;
        for (int i = 0; i < 20; ++i)
            drainEvents();
        EXPECT_EQ(identifier(*a.hub, b.peer()), identifier(*b.hub, a.peer())) << round;

        QFuture<PylvanNone> there = a.hub->send<TestProcedures::None>(b.peer(), PylvanNone());
        QFuture<PylvanNone> andBack = b.hub->send<TestProcedures::None>(a.peer(), PylvanNone());
        ASSERT_TRUE(pumpUntil([&] { return there.isFinished() && andBack.isFinished(); }));
        EXPECT_EQ(failureOf(there), QString());
        EXPECT_EQ(failureOf(andBack), QString());
    }
    drainEvents();
    pool.waitForDone();
}

TEST(TcpHubs, hubShutsDownWithAHandshakePending)
{
    // A stranger connects and says nothing: its receiver, a child of the
    // listener, is pending in the hub when the hub goes.
    QThreadPool pool;
    QTcpSocket stranger;
    {
        HubDevices::Device b(pool);
        const quint16 port = addTcp(b);
        Packet::Listener& listener = *b.hub->listeners().back();
        stranger.connectToHost(QHostAddress(QHostAddress::LocalHost), port);
        ASSERT_TRUE(pumpUntil([&] { return listener.findChildren<TCP::Receiver*>().size() == 1; }));
    }
    drainEvents();
    ASSERT_TRUE(pumpUntil([&] { return stranger.state() == QAbstractSocket::UnconnectedState; }));
    pool.waitForDone();
}

} // namespace

} // namespace TcpHubsTestLocal
