#pragma once

#include "Wemba/Networking/PacketConnection.h"

#include <memory>

namespace Relay {

class Channel;

// The packet connection of a routed connection: what the RPC session sends is
// sealed and queued on the channel for the router to poll. Holds the only
// strong reference to its channel.
class Connection : public Packet::Connection {
    Q_OBJECT
public:
    Connection(const PeerKey& peer, const PeerKey& router, std::shared_ptr<Channel> channel,
               QObject* parent = nullptr);
    ~Connection() override;

    void send(const QByteArray& packet) override;
    // The routed URL of the peer through the router.
    QUrl peerAddress() const override;
    bool indirect() const override { return true; }

private:
    std::shared_ptr<Channel> _channel;
    const PeerKey _router;
};

} // namespace Relay
