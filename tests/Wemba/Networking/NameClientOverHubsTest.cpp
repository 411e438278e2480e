#include "Wemba/Networking/NameClient.h"

#include "Support/HubDevice.h"
#include "Support/MemoryNetwork.h"

#include "Wemba/Networking/NameService.h"
#include "Wemba/Networking/NetworkMonitor.h"

#include <gtest/gtest.h>

#include <QThreadPool>

namespace NameClientOverHubsTestLocal {

using namespace HubDevices;
using HubDevices::drainEvents; // not EventLoop.h's, which another source of the unity build may include

namespace {

// A client device and name servers, real hubs joined by in-memory sockets.
// Each server answers with its configured address, signed by its name key.
class NameClientOverHubs : public ::testing::Test {
protected:
    struct Server {
        std::unique_ptr<Device> device;
        PrivateKey nameKey = PrivateKey::random();
        QUrl answer{QStringLiteral("tcp://203.0.113.7:4000")};
        int served = 0;
    };

    NameClientOverHubs() : _client(std::make_unique<Device>(_pool))
    {
        _network.join("client", *_client->hub);
        QObject::connect(&_client->hub->nameClient(), &NameClient::addressUpdated, &_context,
                         [this](const QUrl& address) { _updates.append(address); });
    }

    ~NameClientOverHubs() override
    {
        _client.reset();
        _servers.clear();
        drainEvents();
        _pool.waitForDone();
    }

    // A name server whose name key the client trusts unless told otherwise.
    Server& server(bool trusted = true)
    {
        _servers.push_back(std::make_unique<Server>());
        Server& server = *_servers.back();
        server.device = std::make_unique<Device>(_pool);
        Server* raw = &server;
        server.device->map.addSync<NameService::GetAddress>([raw](RPC::Connection&, const NameRequest&) {
            ++raw->served;
            return NameResponse::create(raw->answer, raw->nameKey);
        });
        const QString name = QStringLiteral("server%1").arg(_servers.size());
        _network.join(name, *server.device->hub);
        // The client relies on the server's device (its realm names it);
        // whether it believes the answers is the name key's matter.
        _client->hub->trustedPeers().insert(server.device->peer());
        if (trusted)
            _client->hub->nameServerKeys().insert(server.nameKey.publicKey());
        _names.append(name);
        return server;
    }

    // The client learns the server's certificate: the name client leases it,
    // the hub dials it and asks once the session stands.
    void publish(Server& server)
    {
        const int index = indexOf(server);
        _client->hub->certificates().addCertificate(
            server.device->certificate({MemoryNetwork::address(_names[index])}, NameService::identifiers()), false);
    }

    int indexOf(const Server& server) const
    {
        for (size_t i = 0; i < _servers.size(); ++i) {
            if (_servers[i].get() == &server)
                return int(i);
        }
        return -1;
    }

    bool connectedTo(const Server& server) const { return _client->hub->isConnectedTo(server.device->peer()); }

    QThreadPool _pool;
    MemoryNetwork _network;
    std::unique_ptr<Device> _client;
    std::vector<std::unique_ptr<Server>> _servers;
    QStringList _names;
    QObject _context;
    QList<QUrl> _updates;
};

} // namespace

TEST_F(NameClientOverHubs, AnswersReadBackForStreamAndTunnelSchemesOnly)
{
    struct Case {
        const char* address;
        bool readsBack;
    };
    Server& s = server();
    publish(s);
    spinUntil([&] { return _updates.size() == 1; });
    int answers = 1;
    for (const Case& c : {Case{"tcp://203.0.113.7:4000", true}, Case{"tls://example.org:443", true},
                          Case{"udp://203.0.113.7:4000/198.51.100.2:5000", true},
                          Case{"http://203.0.113.7:8080/", true}, Case{"https://example.org/", false},
                          Case{"routed://someone", false}}) {
        s.answer = QUrl(QString::fromLatin1(c.address));
        emit _client->monitor->changed();
        spinUntil([&] { return _updates.size() == answers + 1; });
        ++answers;
        EXPECT_EQ(_updates.last(), s.answer) << c.address;
        EXPECT_EQ(_client->hub->nameClient().currentAddress(), c.readsBack ? s.answer : QUrl()) << c.address;
    }
}

TEST_F(NameClientOverHubs, EachServerConnectingBeforeAnAnswerIsAskedOnce)
{
    Server& first = server();
    Server& second = server();
    Server& third = server();
    // Both are published in one turn, so both connect before either answers.
    publish(first);
    publish(second);
    spinUntil([&] { return first.served == 1 && second.served == 1 && _updates.size() == 2; });
    EXPECT_TRUE(connectedTo(first));
    EXPECT_TRUE(connectedTo(second));

    publish(third);
    spinUntil([&] { return connectedTo(third); });
    drainEvents();
    EXPECT_EQ(third.served, 0);
    EXPECT_EQ(first.served, 1);
    EXPECT_EQ(second.served, 1);
    EXPECT_EQ(_updates.size(), 2);
}

TEST_F(NameClientOverHubs, ForeignSignatureChangesNothing)
{
    Server& untrusted = server(false);
    publish(untrusted);
    spinUntil([&] { return untrusted.served == 1; });
    drainEvents();
    EXPECT_TRUE(_updates.isEmpty());
    EXPECT_EQ(_client->hub->nameClient().currentAddress(), QUrl());
}

TEST_F(NameClientOverHubs, NetworkChangeWithoutConnectedNameServerSendsNothing)
{
    Server& s = server();
    emit _client->monitor->changed();
    drainEvents();
    EXPECT_EQ(s.served, 0);
    EXPECT_TRUE(_updates.isEmpty());
}

} // namespace NameClientOverHubsTestLocal
