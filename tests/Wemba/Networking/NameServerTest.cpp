/*
 * Checks that a name server answers a caller with the address its connection comes from, signed
 * with the name key, and refuses callers whose address is not of a direct transport. One test
 * hands getAddress fake connections; the other two expose the server on a device's procedure map
 * and call it through two real hubs, over TCP and over the loopback network. Those two keep the
 * devices in an inner block, because the closing steps after it need the devices gone.
 */
#include "Support/EventLoop.h"
#include "Support/FakeConnection.h"
#include "Support/HubDevice.h"
#include "Support/Thrown.h"

#include "Wemba/Networking/LocalHub.h"
#include "Wemba/Networking/Loopback/Connector.h"
#include "Wemba/Networking/Loopback/Interval.h"
#include "Wemba/Networking/Loopback/Listener.h"
#include "Wemba/Networking/NameClient.h"
#include "Wemba/Networking/NameServer.h"
#include "Wemba/Networking/PacketConnecting.h"
#include "Wemba/Networking/RPC/ProtocolMap.h"
#include "Wemba/Networking/TCP/Connector.h"
#include "Wemba/Networking/TCP/Listener.h"
#include "Wemba/Serialization/ModelToBix.h"

#include <gtest/gtest.h>

#include <sodium.h>

#include <QThreadPool>

namespace NameServerTestLocal {

using HubDevices::Device;
using TestSupport::failureOf;
using TestSupport::thrownMessage;

namespace {

const QString refused = QStringLiteral("Could not identify remote's address");

// Verifies with libsodium directly, over the body encoded with its type identifier, so a mistake
// that create and isValid share would still show.
bool signedBy(const NameResponse& response, const PrivateKey& key)
{
    const QByteArray message = ModelToBix::convert(response.body(), true);
    const QByteArray signature = response.signature();
    const QByteArray publicKey = key.publicKey().encode();
    // The length is checked first because crypto_sign_verify_detached reads 64 signature bytes
    // whatever the array holds. It returns 0 for a valid signature.
    return signature.size() == 64 &&
           crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.constData()),
                                       reinterpret_cast<const unsigned char*>(message.constData()),
                                       quint64(message.size()),
                                       reinterpret_cast<const unsigned char*>(publicKey.constData())) == 0;
}

TEST(NameServer, AnswersDirectTransportsAndRefusesEveryOtherAddress)
{
    const PrivateKey nameKey = PrivateKey::random();
    NameServer server(nameKey);
    const PeerKey caller = PrivateKey::random().publicKey();
    // Marked mandatory, yet the server neither refuses the extension nor repeats it in the answer.
    const NameRequest withExtensions(Set<NameExtension>{NameExtension(QStringLiteral("x"), "v", 1)});
    struct Case {
        const char* address;
        bool answered;
    };
    // The tcpx entry shows that the scheme is compared as a whole: a name that merely starts with
    // tcp is refused. The last entry is a connection without an address.
    const Case cases[] = {
        {"tcp://198.51.100.4:4100", true},  {"tls://198.51.100.4:443", true}, {"udp://[2001:db8::1]:4100", true},
        {"http://198.51.100.4:80", true},   {"tcpx://198.51.100.4:4100", false},
        {"routed:abc/def", false},          {"loopback:abc", false},          {"memory://a", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        FakeConnection connection(caller, QUrl(QString::fromLatin1(c.address)));
        for (const NameRequest& request : {NameRequest(), withExtensions}) {
            if (!c.answered) {
                EXPECT_EQ(thrownMessage([&] { server.getAddress(connection, request); }), refused);
                continue;
            }
            const NameResponse response = server.getAddress(connection, request);
            EXPECT_EQ(response.body().address(), QUrl(QString::fromLatin1(c.address)).toString());
            EXPECT_TRUE(response.body().extensions().isEmpty());
            EXPECT_TRUE(signedBy(response, nameKey));
            EXPECT_TRUE(response.isValid(Set<PublicKey>{nameKey.publicKey()}));
            EXPECT_FALSE(response.isValid(Set<PublicKey>{PrivateKey::random().publicKey()}));
        }
    }
}

// Gives the device's hub a TCP listener on 127.0.0.1 and a "tcp" connector.
quint16 addTcp(Device& device)
{
    LocalHub& hub = *device.hub;
    auto listener = std::unique_ptr<TCP::Listener, DelayedDestructor<Packet::Listener>>(
        new TCP::Listener(QHostAddress(QHostAddress::LocalHost), {}, false, 0, false, hub.nameClient(), hub));
    // Read before the move below, after which the local pointer is null.
    const quint16 port = listener->port();
    hub.listeners().emplace_back(std::move(listener));
    hub.connectMultiplexer().addConnector(QStringLiteral("tcp"),
                                          std::make_unique<TCP::Connector>(hub.privateKey(), hub.nameClient()));
    return port;
}

TEST(NameServer, TellsATcpCallerItsAddressWhichItsNameClientAccepts)
{
    QThreadPool pool;
    {
        const PrivateKey nameKey = PrivateKey::random();
        Device client(pool);
        Device serverDevice(pool);
        NameServer server(nameKey);
        server.expose(serverDevice.map);
        addTcp(client);
        const quint16 port = addTcp(serverDevice);
        auto candidate = client.hub->connectTo(QUrl(QStringLiteral("tcp://127.0.0.1:%1").arg(port)),
                                               serverDevice.peer(), nullptr);
        ASSERT_TRUE(candidate);
        client.hub->addConnecting(std::move(candidate));
        // Both ends are waited for: the client needs the session to send, and the server's view of
        // it is read right after.
        ASSERT_TRUE(pumpUntil([&] {
            return client.hub->isConnectedTo(serverDevice.peer()) && serverDevice.hub->isConnectedTo(client.peer());
        }));
        const QUrl seen = serverDevice.hub->connectedAddress(client.peer());

        QFuture<NameResponse> answer = client.hub->send<NameService::GetAddress>(serverDevice.peer(), NameRequest());
        ASSERT_TRUE(pumpUntil([&] { return answer.isFinished(); }));
        ASSERT_EQ(failureOf(answer), QString());
        const NameResponse response = answer.result();
        // The client's port is not known beforehand, so the expected text is built from what the
        // server's hub saw: with port 51234 the answer ends in :51234.
        EXPECT_EQ(response.body().address(), QStringLiteral("tcp://127.0.0.1:%1").arg(seen.port()));
        EXPECT_TRUE(signedBy(response, nameKey));

        // The key has to be in the set before onResponse, which drops answers signed by a key the
        // client does not trust.
        client.hub->nameServerKeys().insert(nameKey.publicKey());
        client.hub->nameClient().onResponse(response);
        EXPECT_EQ(client.hub->nameClient().currentAddress(), QUrl(response.body().address()));
    }
    // Runs after the devices are destroyed, so that work they left in the event queue and the pool
    // ends before the pool itself goes.
    drainEvents();
    pool.waitForDone();
}

TEST(NameServer, RefusesACallerOnTheLoopbackNetwork)
{
    using Loopback::Interval;
    QThreadPool pool;
    {
        const PrivateKey nameKey = PrivateKey::random();
        Device client(pool);
        Device serverDevice(pool);
        NameServer server(nameKey);
        server.expose(serverDevice.map);
        for (Device* device : {&client, &serverDevice}) {
            LocalHub& hub = *device->hub;
            hub.connectMultiplexer().addConnector(
                "loopback", std::make_unique<Loopback::Connector>(hub, Interval(), Interval(), Interval()));
            hub.listeners().emplace_back(new Loopback::Listener(Interval(), hub, &hub));
        }
        QStringList addresses;
        for (const QUrl& address : serverDevice.hub->addresses())
            addresses.append(address.toString());
        // No address is dialled by hand here: the certificate tells the client where the server
        // is, and the lease makes its hub connect. The lease is held to the end of the block so
        // that the peer stays wanted.
        client.hub->certificates().addCertificate(serverDevice.certificate(addresses), false);
        const Packet::Lease lease = client.hub->lease(serverDevice.peer());
        ASSERT_TRUE(pumpUntil([&] { return client.hub->isConnectedTo(serverDevice.peer()); }));

        QFuture<NameResponse> answer = client.hub->send<NameService::GetAddress>(serverDevice.peer(), NameRequest());
        ASSERT_TRUE(pumpUntil([&] { return answer.isFinished(); }));
        // The exception thrown in getAddress travels back as the failure of the call, with its
        // message unchanged.
        EXPECT_EQ(failureOf(answer), refused);
    }
    drainEvents();
    pool.waitForDone();
}

} // namespace

} // namespace NameServerTestLocal
