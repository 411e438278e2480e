/*
 * Takes an outgoing routed attempt from the router's mediation answer to a connection. The
 * constructor watches the answer and passes it to setValue, which checks status, handshake and
 * target key before it emits succeeded or failed. _result stays null until all of these pass, so
 * makeConnection, session and peerKey read it as the sign of success. The session with the router
 * is looked up afresh in each step, since it may end in between.
 */
#include "Wemba/Networking/Relay/Initiator.h"

#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Networking/RPC/Hub.h"
#include "Wemba/Networking/RPC/Session.h"
#include "Wemba/Networking/Relay/Channel.h"
#include "Wemba/Networking/Relay/Client.h"
#include "Wemba/Networking/Relay/Connection.h"
#include "Wemba/Networking/Relay/RouterService.h"
#include "Wemba/Util/Watcher.h"

namespace Relay {

Initiator::Initiator(RPC::Hub& hub, const PeerKey& router, const PeerKey& target, Handshake::Initiator&& handshake,
                     const QFuture<MediationResponse>& mediation, QObject* parent)
    : Packet::Connecting(parent)
    , _handshake(std::move(handshake))
    , _hub(hub)
    , _router(router)
    , _target(target)
    , _watchers(new Watcher::Bag<Initiator>(this))
{
    _watchers->watch(
        mediation, [this](const MediationResponse& response) { setValue(response); },
        [this](const Exception&) { emit failed(*this); });
}

Initiator::~Initiator() = default;

void Initiator::setValue(const MediationResponse& response)
{
    if (response.status() != ConnectionSuccess::Transmitted) {
        emit failed(*this);
        return;
    }
    std::unique_ptr<Handshake::Result> result;
    // A response that does not decode fails the attempt instead of throwing out of the watcher's
    // callback.
    try {
        QByteArray bytes = response.payload();
        result = std::make_unique<Handshake::Result>(_handshake.decodeResponse(bytes));
    } catch (const RuntimeException&) {
        emit failed(*this);
        return;
    }
    // Without a session there is no client to register the channel with, so polling is not
    // requested. The key check stops a different device from answering in the target's place.
    if (!routerSession() || PeerKey(result->remoteKey) != _target) {
        emit failed(*this);
        return;
    }
    // Result and identifier are stored before succeeded is emitted, so a receiver can call
    // makeConnection from within the signal.
    _result = std::move(result);
    _identifier = response.identifier();
    // The reply is not awaited. If polling never starts, the connection's first-poll timer ends
    // it.
    _hub.send<Router::StartPolling>(_router, StartPollingRequest(_identifier));
    emit succeeded(*this);
}

std::unique_ptr<Packet::Connection, DelayedDestructor<Packet::Connection>> Initiator::makeConnection(
    Packet::Dispatcher& dispatcher, QObject* parent)
{
    RPC::Session* session = routerSession();
    if (!_result || !session)
        return nullptr;
    const AuthenticatedEncryption::Cipher cipher = _result->cipher.value_or(AuthenticatedEncryption::Cipher(0));
    auto made = std::make_unique<Channel>(_target, _identifier, dispatcher, _result->sendSponge,
                                          _result->receiveSponge, cipher);
    // This is the client that routerFor finds when the router calls over this session, so its
    // polls and deliveries for the identifier reach the channel.
    Client& client = session->router();
    std::shared_ptr<Channel> channel = client.addConnection(_identifier, std::move(made));
    return std::unique_ptr<Packet::Connection, DelayedDestructor<Packet::Connection>>(
        new Connection(_target, _router, std::move(channel), client.firstPollMs(), parent));
}

int Initiator::compare(const Packet::Connecting& other) const
{
    return &other == this ? 0 : 1;
}

QByteArray Initiator::session() const
{
    return _result ? _result->handshakeId : QByteArray();
}

PeerKey Initiator::peerKey() const
{
    return _result ? PeerKey(_result->remoteKey) : _target;
}

RPC::Session* Initiator::routerSession() const
{
    RPC::Connection* connection = _hub.lookupConnection(_router);
    // Null covers both a router that is not connected and a connection that resolves to something
    // other than an RPC session.
    return connection ? qobject_cast<RPC::Session*>(connection->resolve()) : nullptr;
}

} // namespace Relay
