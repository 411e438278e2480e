#pragma once

#include "Wemba/Networking/PacketConnection.h"

#include <QTimer>

#include <memory>

namespace Relay {

class Channel;

// The packet connection of a routed connection: what the RPC session sends is
// sealed and queued on the channel for the router to poll. Holds the only
// strong reference to its channel.
//
// A connection the router has not polled within firstPollMs of its making
// ends (Notice "Disconnecting routed connection: The router never polled
// it"): its route carries nothing either way, so the session over it must
// not count as connected.
class Connection : public Packet::Connection {
    Q_OBJECT
public:
    Connection(const PeerKey& peer, const PeerKey& router, std::shared_ptr<Channel> channel, int firstPollMs,
               QObject* parent = nullptr);
    ~Connection() override;

    void send(const QByteArray& packet) override;
    // The routed URL of the peer through the router.
    QUrl peerAddress() const override;
    bool indirect() const override { return true; }

private:
    void firstPollDue();

    std::shared_ptr<Channel> _channel;
    const PeerKey _router;
    QTimer _firstPoll;
};

} // namespace Relay
