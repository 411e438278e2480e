#pragma once

#include "Wemba/Cryptography/Handshake.h"
#include "Wemba/Networking/PacketConnecting.h"

namespace Relay {

class Client;

// The called device's candidate of a routed connection whose handshake has
// already succeeded: made by the client for the hand-over to the hub and
// alive only during it. Its connection registers the channel with the client.
class Connected : public Packet::Connecting {
    Q_OBJECT
public:
    Connected(Client& client, Handshake::Result result, const QByteArray& identifier, const PeerKey& router,
              QObject* parent = nullptr);
    ~Connected() override;

    // The first call makes the connection; a later one gives null.
    std::unique_ptr<Packet::Connection, DelayedDestructor<Packet::Connection>> makeConnection(
        Packet::Dispatcher& dispatcher, QObject* parent) override;
    // -1 for a pending outgoing routed attempt, which goes on: when both ends
    // dial each other at once, each end's attempt is already the other end's
    // session, and only the attempt asks the router to start polling. Both
    // ends then hold both connections and keep the same one, through the same
    // router or not (KnownPeer::setConnection). 1 for any other
    // attempt: an incoming routed connection does not yield to it.
    int compare(const Packet::Connecting& other) const override;
    QByteArray session() const override { return _result.handshakeId; }
    // The calling device, as the handshake proved it.
    PeerKey peerKey() const override { return _result.remoteKey; }

private:
    Client* _client;
    Handshake::Result _result;
    const QByteArray _identifier;
    const PeerKey _router;
    bool _made = false;
};

} // namespace Relay
