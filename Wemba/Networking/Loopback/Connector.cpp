/*
 * Turns a peer key into a connection candidate that has already succeeded. connectTo() answers the
 * hub's own key locally; for another key it creates the state both ends will share, has the
 * database pass it to the peer's listener, and only then builds this side's candidate around the
 * same state.
 */
#include "Wemba/Networking/Loopback/Connector.h"

#include "Wemba/Networking/LocalConnecting.h"
#include "Wemba/Networking/Loopback/Connecting.h"
#include "Wemba/Networking/Loopback/Database.h"
#include "Wemba/Networking/Loopback/State.h"
#include "Wemba/Networking/PacketHub.h"

namespace Loopback {

Connector::Connector(Packet::Hub& hub, const Interval& latency, const Interval& disconnect,
                     const Interval& reconnect)
    : _hub(hub), _latency(latency), _disconnect(disconnect), _reconnect(reconnect)
{
}

std::unique_ptr<Packet::Connecting, DelayedDestructor<Packet::Connecting>> Connector::connectTo(const QUrl&,
                                                                                              const PeerKey& peer,
                                                                                              QObject* parent)
{
    const PeerKey& own = _hub.peerKey();
    if (peer == own) {
        // Finished, like every candidate this connector returns, so that the
        // caller makes its connection instead of waiting for a handshake.
        auto* local = new Local::Connecting(peer, parent);
        emit local->succeeded(*local);
        return std::unique_ptr<Packet::Connecting, DelayedDestructor<Packet::Connecting>>(local);
    }
    auto state = std::make_shared<State>();
    // Asked before a candidate exists, so a refusal leaves nothing to undo.
    if (!Database::instance().connect(own, peer, state, std::chrono::steady_clock::now()))
        return nullptr;
    auto* candidate = new Connecting(peer, own, state, _latency, _disconnect, _reconnect, parent);
    // Raised before the caller has the candidate; slots it connects later miss this signal.
    emit candidate->succeeded(*candidate);
    return std::unique_ptr<Packet::Connecting, DelayedDestructor<Packet::Connecting>>(candidate);
}

} // namespace Loopback
