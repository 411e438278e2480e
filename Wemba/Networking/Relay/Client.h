#pragma once

#include "Wemba/Cryptography/PeerKey.h"
#include "Wemba/Networking/Relay/ConnectionResponse.h"
#include "Wemba/Networking/Relay/DeliverResult.h"

#include <QByteArray>
#include <QFuture>
#include <QMap>

#include <memory>

class PrivateKey;

namespace RPC {
class Connection;
class Hub;
namespace Protocol {
class Map;
}
} // namespace RPC

namespace Relay {

class Channel;

// The routed connections that one router carries over one RPC session, and
// the handlers of the procedures that the router calls on them. Owned by the
// session (RPC::Session::router()); used on the hub's thread only. Ending the
// client ends every routed connection that still runs through it.
class Client {
public:
    explicit Client(RPC::Hub& hub);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Registers the handlers of the routed service: OpenConnection,
    // PollForMessage, DeliverMessage and Disconnected. Identifiers that
    // already have a handler keep it.
    static void install(RPC::Protocol::Map& map);

    // A router offers a connection from source: Rejected for an identifier
    // already known or a source that is not the key the handshake proves;
    // otherwise the calling device gets a session over a new channel and the
    // answer carries the handshake response. Throws the handshake's exception
    // for a request that does not decode.
    ConnectionResponse openConnection(const PeerKey& router, const QByteArray& source, const QByteArray& identifier,
                                      const QByteArray& payload);
    DeliverResult deliverMessage(const QByteArray& identifier, const QByteArray& payload) const;
    // The encoded PollResponse: Failed at once for an unknown or ended
    // connection.
    QFuture<QByteArray> pollForMessage(const QByteArray& identifier) const;
    // The router reports the other end gone: ends the connection and forgets it.
    void disconnected(const QByteArray& identifier);
    // Registers the channel of a new connection under the identifier,
    // replacing an entry, and hands back its only strong reference.
    std::shared_ptr<Channel> addConnection(const QByteArray& identifier, std::unique_ptr<Channel>&& channel);

    const PeerKey& peerKey() const;
    const PrivateKey& privateKey() const;
    // Entries, ended connections included.
    int connections() const { return _connections.size(); }
    // How long connections made from now on wait for the router's first poll
    // (Limits::firstPollMs unless a test shortens it).
    int firstPollMs() const { return _firstPollMs; }
    void setFirstPollMs(int milliseconds) { _firstPollMs = milliseconds; }

private:
    std::shared_ptr<Channel> lookup(const QByteArray& identifier) const;
    void forgetEnded();

    QMap<QByteArray, std::weak_ptr<Channel>> _connections;
    RPC::Hub& _hub;
    int _sweepAt;
    int _firstPollMs;
};

// The client of the RPC session behind the connection. Throws
// RuntimeException "Could not relay over connection" for any other
// connection. Asserts that it runs on the hub's thread.
Client& routerFor(RPC::Connection& connection);

} // namespace Relay
