#pragma once

#include "Wemba/Networking/PacketConnection.h"

namespace Packet {
class Dispatcher;
}

namespace Local {

// A packet connection to the device itself: send dispatches the packet on
// the caller's thread before it returns; exceptions of the dispatcher reach
// the caller. Never disconnects and counts no bytes.
class Connection : public Packet::Connection {
    Q_OBJECT
public:
    Connection(const PeerKey& peer, Packet::Dispatcher& dispatcher, QObject* parent = nullptr);

    void send(const QByteArray& packet) override;
    // "loopback:" followed by the key in base64url.
    QUrl peerAddress() const override;

private:
    Packet::Dispatcher& _dispatcher;
};

} // namespace Local
