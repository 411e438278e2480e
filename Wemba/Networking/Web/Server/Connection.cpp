#include "Wemba/Networking/Web/Server/Connection.h"

#include "Wemba/Networking/Web/Server/State.h"

namespace Web {
namespace Server {

Connection::Connection(std::shared_ptr<State> state, const PeerKey& peer, QObject* parent)
    : Packet::Connection(peer, parent), _state(std::move(state))
{
    _state->setParent(this);
    connect(_state.get(), &State::receivedBytes, this, &Packet::Connection::receivedBytes);
    connect(_state.get(), &State::sentBytes, this, &Packet::Connection::sentBytes);
}

Connection::~Connection()
{
    // The state goes with the shared pointer (later), not as a child now.
    _state->setParent(nullptr);
    _state->close();
}

void Connection::send(const QByteArray& packet)
{
    _state->send(packet);
}

QUrl Connection::peerAddress() const
{
    return _state->peerAddress();
}

} // namespace Server
} // namespace Web
