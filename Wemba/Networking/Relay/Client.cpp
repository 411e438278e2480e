/*
 * Keeps the routed connections of one RPC session in a table from identifier to weak channel
 * reference, and answers the router's calls on them. A connection enters through openConnection,
 * which verifies the handshake and gives the hub a candidate; making the candidate's connection
 * leads back to addConnection. Polls, deliveries and disconnections then find the channel by
 * identifier. The table keeps no channel alive: when the strong reference held elsewhere goes, the
 * entry stays behind expired until a sweep or a disconnection removes it.
 */
#include "Wemba/Networking/Relay/Client.h"

#include "Wemba/Cryptography/Handshake.h"
#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Networking/RPC/Hub.h"
#include "Wemba/Networking/RPC/Payload.h"
#include "Wemba/Networking/RPC/ProtocolMap.h"
#include "Wemba/Networking/RPC/Session.h"
#include "Wemba/Networking/Relay/Channel.h"
#include "Wemba/Networking/Relay/Connected.h"
#include "Wemba/Networking/Relay/Limits.h"
#include "Wemba/Networking/Relay/RawHandler.h"
#include "Wemba/Networking/Relay/RoutedService.h"

#include <QThread>

namespace Relay {

Client::Client(RPC::Hub& hub)
    : _hub(hub), _sweepAt(Limits::connectionSweepThreshold), _firstPollMs(Limits::firstPollMs)
{
}

Client::~Client()
{
    // The table is moved out first, so a disconnect that calls back into this client cannot change
    // the map under the loop.
    const QMap<QByteArray, std::weak_ptr<Channel>> connections = std::move(_connections);
    for (const std::weak_ptr<Channel>& entry : connections) {
        if (const std::shared_ptr<Channel> channel = entry.lock())
            channel->disconnect();
    }
}

void Client::install(RPC::Protocol::Map& map)
{
    // The handlers capture no client. Each finds its own through the calling connection, so the
    // same map can serve several sessions, and a router reaches only the identifiers of its own
    // session.
    map.addSync<Routed::OpenConnection>([](RPC::Connection& caller, const ConnectionRequest& request) {
        return routerFor(caller).openConnection(caller.peerKey(), request.source(), request.identifier(),
                                                request.payload());
    });
    // Polls use a raw handler because pollForMessage yields a future of bytes that are already
    // encoded; only the request is decoded here.
    auto poll = [](RPC::Connection& caller, const QByteArray& bytes) {
        Client& client = routerFor(caller);
        return client.pollForMessage(RPC::Payload<PollRequest>::decode(bytes).identifier());
    };
    map.insert(Routed::PollForMessage::identifier(), std::make_unique<RawHandler<Routed::PollForMessage>>(poll));
    map.addSync<Routed::DeliverMessage>([](RPC::Connection& caller, const DeliverRequest& request) {
        return DeliverResponse(routerFor(caller).deliverMessage(request.identifier(), request.payload()));
    });
    map.addSync<Routed::Disconnected>([](RPC::Connection& caller, const DisconnectedRequest& request) {
        routerFor(caller).disconnected(request.identifier());
        return DisconnectedResponse();
    });
}

ConnectionResponse Client::openConnection(const PeerKey& router, const QByteArray& source,
                                          const QByteArray& identifier, const QByteArray& payload)
{
    const ConnectionResponse rejected(ConnectionSuccess::Rejected, QByteArray());
    // Tested before the handshake work. Without it, addConnection would replace the entry of a
    // live channel. An ended connection also blocks its identifier while its entry remains.
    if (_connections.contains(identifier))
        return rejected;
    QByteArray request = payload;
    Handshake::Result result = Handshake::Receiver(privateKey()).decodeRequest(request);
    const std::optional<PeerKey> caller = PeerKey::from(source, std::nothrow);
    // The source is only the router's claim, so it must equal the key the handshake proved. Bytes
    // that form no key leave caller empty and are rejected as well.
    if (!caller || *caller != PeerKey(result.remoteKey))
        return rejected;
    // Copied before result is moved into the candidate, after which result can no longer be read.
    const QByteArray response = result.response;
    Connected candidate(*this, std::move(result), identifier, router);
    _hub.addConnected(candidate);
    return ConnectionResponse(ConnectionSuccess::Transmitted, response);
}

DeliverResult Client::deliverMessage(const QByteArray& identifier, const QByteArray& payload) const
{
    // The strong reference keeps the channel alive through the call, even if the delivery ends the
    // connection.
    const std::shared_ptr<Channel> channel = lookup(identifier);
    if (!channel)
        return DeliverResult::Failed;
    return channel->deliverMessage(payload);
}

QFuture<QByteArray> Client::pollForMessage(const QByteArray& identifier) const
{
    if (const std::shared_ptr<Channel> channel = lookup(identifier))
        return channel->pollForMessage();
    ::Promise<QByteArray> failed;
    failed.setResult(RPC::Payload<PollResponse>::encode(PollResponse(DeliverResult::Failed, QByteArray())));
    return failed.future();
}

void Client::disconnected(const QByteArray& identifier)
{
    const auto it = _connections.find(identifier);
    if (it == _connections.end())
        return;
    // The channel is locked before its entry goes, and the entry goes before disconnect runs, so
    // the iterator is not used after code that might change the table.
    const std::shared_ptr<Channel> channel = it->lock();
    _connections.erase(it);
    if (channel)
        channel->disconnect();
}

std::shared_ptr<Channel> Client::addConnection(const QByteArray& identifier, std::unique_ptr<Channel>&& channel)
{
    std::shared_ptr<Channel> shared(std::move(channel));
    // The sweep runs before the insertion, so the new entry does not count towards the next
    // threshold. The caller must keep the returned pointer, or the entry expires at once.
    if (_connections.size() >= _sweepAt)
        forgetEnded();
    _connections.insert(identifier, shared);
    return shared;
}

void Client::forgetEnded()
{
    for (auto it = _connections.begin(); it != _connections.end();) {
        if (it->expired())
            it = _connections.erase(it);
        else
            ++it;
    }
    // The next sweep waits until the table has at least doubled, which keeps the cost per
    // insertion low. With 100 survivors it comes at 200 entries; with 10 it comes at the minimum
    // of 64.
    _sweepAt = std::max(Limits::connectionSweepThreshold, 2 * _connections.size());
}

std::shared_ptr<Channel> Client::lookup(const QByteArray& identifier) const
{
    const auto it = _connections.constFind(identifier);
    // An expired entry locks to null, so callers treat ended and unknown connections alike.
    return it == _connections.constEnd() ? nullptr : it->lock();
}

const PeerKey& Client::peerKey() const
{
    return _hub.peerKey();
}

const PrivateKey& Client::privateKey() const
{
    return _hub.privateKey();
}

Client& routerFor(RPC::Connection& connection)
{
    // The cast gives null for a connection that resolves to nothing or to something other than an
    // RPC session; neither has a client.
    RPC::Session* session = qobject_cast<RPC::Session*>(connection.resolve());
    if (!session)
        throw RuntimeException(QStringLiteral("Could not relay over connection"), {}, HERE);
    WEMBA_ASSERT(QThread::currentThread() == session->thread());
    return session->router();
}

} // namespace Relay
