#include "Wemba/Networking/Relay/Connection.h"

#include "Wemba/Networking/Relay/Channel.h"
#include "Wemba/Networking/Relay/RoutedUrl.h"

namespace Relay {

Connection::Connection(const PeerKey& peer, const PeerKey& router, std::shared_ptr<Channel> channel, QObject* parent)
    : Packet::Connection(peer, parent), _channel(std::move(channel)), _router(router)
{
}

Connection::~Connection() = default;

void Connection::send(const QByteArray& packet)
{
    _channel->queueMessage(packet);
    emit sentBytes(quint64(packet.size()));
}

QUrl Connection::peerAddress() const
{
    return routedUrl(_router, peerKey());
}

} // namespace Relay
