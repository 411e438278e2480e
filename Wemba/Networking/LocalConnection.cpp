/*
 * Loops packets back to the sender: what is sent goes straight into the dispatcher given at
 * construction, which is held by reference and so must outlive the connection.
 */
#include "Wemba/Networking/LocalConnection.h"

#include "Wemba/Networking/PacketDispatcher.h"

#include <QUrl>

namespace Local {

Connection::Connection(const PeerKey& peer, Packet::Dispatcher& dispatcher, QObject* parent)
    : Packet::Connection(peer, parent), _dispatcher(dispatcher)
{
}

void Connection::send(const QByteArray& packet)
{
    _dispatcher.dispatch(packet);
}

QUrl Connection::peerAddress() const
{
    QUrl url;
    url.setScheme(QStringLiteral("loopback"));
    url.setPath(peerKey().encodeBase64());
    return url;
}

} // namespace Local
