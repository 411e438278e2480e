/*
 * Turns the device's own key into a connection to itself: the candidate carries nothing but that
 * key, and makeConnection binds a new loopback connection to the dispatcher it is given.
 */
#include "Wemba/Networking/LocalConnecting.h"

#include "Wemba/Networking/LocalConnection.h"

namespace Local {

Connecting::Connecting(const PeerKey& peer, QObject* parent) : Packet::Connecting(parent), _peer(peer) {}

std::unique_ptr<Packet::Connection, DelayedDestructor<Packet::Connection>> Connecting::makeConnection(
    Packet::Dispatcher& dispatcher, QObject* parent)
{
    return std::unique_ptr<Packet::Connection, DelayedDestructor<Packet::Connection>>(
        new Connection(_peer, dispatcher, parent));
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

} // namespace Local
