/*
 * Matches sealed packets with the router's polls. Whichever comes first waits: a packet in
 * _outgoing, a poll as an unfinished promise in _polls. Delivered packets take the other way,
 * through the decoder to the dispatcher. Failures in either direction are caught here and end in
 * disconnect, which only notifies the dispatcher; waiting polls are failed by the destructor.
 */
#include "Wemba/Networking/Relay/Channel.h"

#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Networking/PacketDispatcher.h"
#include "Wemba/Networking/RPC/Payload.h"
#include "Wemba/Networking/Relay/Limits.h"
#include "Wemba/Networking/Relay/PollResponse.h"

namespace Relay {

namespace {

QByteArray encodedPoll(DeliverResult result, const QByteArray& payload)
{
    return RPC::Payload<PollResponse>::encode(PollResponse(result, payload));
}

QFuture<QByteArray> finished(const QByteArray& bytes)
{
    ::Promise<QByteArray> promise;
    promise.setResult(bytes);
    return promise.future();
}

} // namespace

Channel::Channel(const PeerKey& peer, const QByteArray& identifier, Packet::Dispatcher& dispatcher, Sponge sending,
                 Sponge receiving, AuthenticatedEncryption::Cipher cipher)
    : _peer(peer)
    , _identifier(identifier)
    , _dispatcher(dispatcher)
    , _encoder(std::move(sending), cipher)
    , _decoder(std::move(receiving), cipher)
{
}

Channel::~Channel()
{
    const RuntimeException gone(QStringLiteral("Routed connection was closed"), {}, HERE);
    for (const ::Promise<QByteArray>& poll : _polls)
        poll.setException(gone);
}

QFuture<QByteArray> Channel::pollForMessage()
{
    _polled = true;
    if (!_outgoing.empty()) {
        const QByteArray packet = std::move(_outgoing.front());
        _outgoing.pop_front();
        // Must mirror the addition in enqueue, or the byte limit drifts.
        _outgoingBytes -= packet.size();
        return finished(encodedPoll(DeliverResult::Success, packet));
    }
    if (_polls.size() >= std::size_t(Limits::maximumWaitingPolls)) {
        LOG_NOTICE("Disconnecting routed connection: Too many polls waiting");
        disconnect();
        return finished(encodedPoll(DeliverResult::Failed, QByteArray()));
    }
    _polls.emplace_back();
    return _polls.back().future();
}

void Channel::queueMessage(const QByteArray& packet)
{
    try {
        enqueue(_encoder.encode(packet));
    } catch (const Exception& e) {
        LOG_NOTICE("Disconnecting routed connection: {e.message()}", e.message());
        disconnect();
    }
}

void Channel::enqueue(const QByteArray& sealed)
{
    // A waiting poll means that the queue is empty, so handing the packet over directly overtakes
    // no older one.
    if (!_polls.empty()) {
        const ::Promise<QByteArray> poll = std::move(_polls.front());
        // Removed before it is finished, so that no later packet can be given to the same poll.
        _polls.pop_front();
        poll.setResult(encodedPoll(DeliverResult::Success, sealed));
        return;
    }
    // A packet that fills the byte limit exactly is still accepted. The exception is caught in
    // queueMessage, which ends the connection.
    if (_outgoing.size() >= std::size_t(Limits::maximumQueuedPackets)
        || _outgoingBytes + sealed.size() > Limits::maximumQueuedBytes)
        throw RuntimeException(QStringLiteral("Too many packets waiting for the router"), {}, HERE);
    _outgoingBytes += sealed.size();
    _outgoing.push_back(sealed);
}

DeliverResult Channel::deliverMessage(const QByteArray& payload)
{
    try {
        // The try covers both steps, so a frame the session rejects by throwing ends the
        // connection just as a packet that does not open.
        _dispatcher.dispatch(_decoder.decode(payload));
    } catch (const Exception& e) {
        LOG_WARNING("Got an error while handling routed connection: {e.message()}", e.message());
        disconnect();
        return DeliverResult::Failed;
    }
    return DeliverResult::Success;
}

void Channel::disconnect()
{
    _dispatcher.disconnected();
}

} // namespace Relay
