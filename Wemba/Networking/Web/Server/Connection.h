#pragma once

#include "Wemba/Networking/PacketConnection.h"

#include <memory>

namespace Web {
namespace Server {

class State;

// The packet connection of a tunnel session on the accepting side: it owns
// the session's state, which lives exactly as long as it does.
class Connection : public Packet::Connection {
    Q_OBJECT
public:
    Connection(std::shared_ptr<State> state, const PeerKey& peer, QObject* parent = nullptr);
    ~Connection() override;

    void send(const QByteArray& packet) override;
    QUrl peerAddress() const override;

    State& state() const { return *_state; }

private:
    std::shared_ptr<State> _state;
};

} // namespace Server
} // namespace Web
