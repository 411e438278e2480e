/*
 * Opens the outgoing side of a uTP connection. dial creates the socket, has the listener connect
 * it and gives it to a new initiator.
 */
#include "Wemba/Networking/UDP/Initiator.h"

#include "Wemba/Networking/UDP/Listener.h"
#include "Wemba/Networking/UDP/Socket.h"

namespace UDP {

Initiator::Initiator(std::unique_ptr<Stream::Socket, DelayedDestructor<Stream::Socket>> socket, const PrivateKey& own, const PeerKey& peer,
              bool connected, QObject* parent)
    : Stream::Initiator(std::move(socket), own, peer, connected, parent)
{
}

std::unique_ptr<Initiator, DelayedDestructor<Initiator>> Initiator::dial(Listener& listener, const QHostAddress& address,
                                                                         quint16 port, const PrivateKey& own,
                                                                         const PeerKey& peer, QObject* parent)
{
    // libutp cannot dial an address of no known family.
    if (address.protocol() != QAbstractSocket::IPv4Protocol && address.protocol() != QAbstractSocket::IPv6Protocol)
        return nullptr;
    auto* socket = new Socket(listener);
    std::unique_ptr<Stream::Socket, DelayedDestructor<Stream::Socket>> owned(socket);
    // Runs before the initiator exists: the listener gives the socket its uTP handle and starts
    // the connection, which is not yet established, hence the false passed below.
    listener.connect(address, port, *socket);
    return std::unique_ptr<Initiator, DelayedDestructor<Initiator>>(
        new Initiator(std::move(owned), own, peer, false, parent));
}

// Disconnecting, where a keepalive would be sent, ends an attempt that has lasted until the timer
// asks; without a socket nothing happens.
void Initiator::sendKeepalive()
{
    if (Stream::Socket* own = socket())
        own->disconnect();
}

} // namespace UDP
