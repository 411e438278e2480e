/*
 * Holds what one end of a simulated connection needs, namely the two keys, the three intervals and
 * the state shared with the other end, until makeConnection passes it all to a Connection.
 */
#include "Wemba/Networking/Loopback/Connecting.h"

#include "Wemba/Networking/Loopback/Connection.h"
#include "Wemba/Networking/Loopback/State.h"

#include <QMutexLocker>

namespace Loopback {

Connecting::Connecting(const PeerKey& peer, const PeerKey& own, std::shared_ptr<State> state,
                       const Interval& latency, const Interval& disconnect, const Interval& reconnect,
                       QObject* parent)
    : Packet::Connecting(parent)
    , _peer(peer)
    , _own(own)
    , _state(std::move(state))
    , _latency(latency)
    , _disconnect(disconnect)
    , _reconnect(reconnect)
{
}

Connecting::~Connecting()
{
    if (_made)
        return;
    // This end will never exist: the end that does, now or later, is dropped.
    QMutexLocker lock(&_state->mutex);
    // The flag stays in the shared state for an end made later, while the queued call reaches one
    // already there. Both happen under a single hold of the mutex.
    _state->disconnected = true;
    if (Connection* first = _state->first)
        first->queueDisconnected();
}

std::unique_ptr<Packet::Connection, DelayedDestructor<Packet::Connection>> Connecting::makeConnection(
    Packet::Dispatcher& dispatcher, QObject* parent)
{
    // From here on the destructor leaves the shared state alone, so destroying the used candidate
    // does not drop the connection.
    _made = true;
    return std::unique_ptr<Packet::Connection, DelayedDestructor<Packet::Connection>>(
        new Connection(_peer, _own, dispatcher, _state, _latency, _disconnect, _reconnect, parent));
}

int Connecting::compare(const Packet::Connecting&) const
{
    return 1;
}

QByteArray Connecting::session() const
{
    static const QByteArray identifier(16, '\0');
    return identifier;
}

} // namespace Loopback
