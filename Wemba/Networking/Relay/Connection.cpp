/*
 * Hands a session's outgoing packets to the channel and ends the channel if the router has not
 * polled it in time. The timer runs once from construction, so it guards the first poll only, not
 * later gaps.
 */
#include "Wemba/Networking/Relay/Connection.h"

#include "Wemba/Logging/Log.h"
#include "Wemba/Networking/Relay/Channel.h"
#include "Wemba/Networking/Relay/RoutedUrl.h"

namespace Relay {

Connection::Connection(const PeerKey& peer, const PeerKey& router, std::shared_ptr<Channel> channel,
                       int firstPollMs, QObject* parent)
    : Packet::Connection(peer, parent), _channel(std::move(channel)), _router(router)
{
    _firstPoll.setSingleShot(true);
    QObject::connect(&_firstPoll, &QTimer::timeout, this, &Connection::firstPollDue);
    _firstPoll.start(firstPollMs);
}

Connection::~Connection() = default;

void Connection::send(const QByteArray& packet)
{
    _channel->queueMessage(packet);
    // Counts the packet as passed in, when it is queued, whether or not a poll has fetched it.
    emit sentBytes(quint64(packet.size()));
}

QUrl Connection::peerAddress() const
{
    return routedUrl(_router, peerKey());
}

void Connection::firstPollDue()
{
    // The timer is not stopped by a poll, so it also fires on working connections, which leave
    // here.
    if (_channel->polled())
        return;
    LOG_NOTICE("Disconnecting routed connection: The router never polled it");
    _channel->disconnect();
}

} // namespace Relay
