/*
 * Mediates a connection between two devices and then carries its packets, keeping a table of
 * routes and a count per requester. openConnection counts the requester, asks the called device
 * and turns its answer into a route; startPolling then starts two loops on that route, one per
 * direction. A loop alternates pollMessage and deliverMessage, each successful answer triggering
 * the next request, until a failure ends it in loopEnded; the second ending drops the route and
 * its count. Replies reach these steps through Forwarding. The tables have no lock, so all of this
 * must stay on the server's thread.
 */
#include "Wemba/Networking/Relay/Server.h"

#include "Wemba/Cryptography/EntropyPool.h"
#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Networking/RPC/Connection.h"
#include "Wemba/Networking/RPC/Hub.h"
#include "Wemba/Networking/RPC/Payload.h"
#include "Wemba/Networking/RPC/PromiseBase.h"
#include "Wemba/Networking/RPC/ProtocolMap.h"
#include "Wemba/Networking/Relay/Limits.h"
#include "Wemba/Networking/Relay/RawHandler.h"
#include "Wemba/Networking/Relay/RoutedService.h"
#include "Wemba/Networking/Relay/RouterService.h"
#include "Wemba/Serialization/Bix.h"
#include "Wemba/Serialization/ModelFromBix.h"
#include "Wemba/Util/Promise.h"

#include <QThread>

#include <cstring>

namespace Relay {

namespace {

constexpr int identifierBytes = 16;

// One request the router sends on: the outcome goes to one of two functions,
// once, and to neither when the router is gone. Destroyed unanswered, it
// fails with "RPC was cancelled".
class Forwarding : public RPC::PromiseBase {
public:
    Forwarding(std::function<void(const QByteArray&)> success, std::function<void(const Exception&)> failure,
               std::weak_ptr<int> alive)
        : _success(std::move(success)), _failure(std::move(failure)), _alive(std::move(alive))
    {
    }
    // The call to fail resolves to this class's own override, and both functions still exist
    // because members are destroyed after the body.
    ~Forwarding() override
    {
        if (!_done)
            fail(RuntimeException(QStringLiteral("RPC was cancelled"), {}, HERE));
    }
    void succeed(const QByteArray& response) override
    {
        if (finish())
            _success(response);
    }
    void fail(const Exception& error) override
    {
        if (finish())
            _failure(error);
    }

private:
    // Claims the outcome: the atomic exchange lets one caller through, so a success followed by
    // destruction reports once. The claim is spent even when the server is gone; then neither
    // function runs, as both would reach it through a bare pointer.
    bool finish()
    {
        if (_done.exchange(true))
            return false;
        return !_alive.expired();
    }

    std::function<void(const QByteArray&)> _success;
    std::function<void(const Exception&)> _failure;
    std::weak_ptr<int> _alive;
    std::atomic<bool> _done{false};
};

QByteArray mediation(ConnectionSuccess status, const QByteArray& identifier, const QByteArray& payload)
{
    return RPC::Payload<MediationResponse>::encode(MediationResponse(status, identifier, payload));
}

} // namespace

// The value behind _alive is not used; its lifetime alone tells Forwarding that the server exists.
Server::Server(RPC::Hub& hub, QObject* parent) : RPC::Server(parent), _hub(hub), _alive(std::make_shared<int>(0)) {}

Server::~Server() = default;

// Mediation uses the raw handler because its answer waits for another device, whereas startPolling
// answers at once. Both handlers capture a bare this, so the map must not dispatch to them after
// the server is destroyed.
void Server::expose(RPC::Protocol::Map& map)
{
    auto mediate = [this](RPC::Connection& caller, const QByteArray& request) {
        return openConnection(caller, request);
    };
    map.insert(Router::OpenConnection::identifier(), std::make_unique<RawHandler<Router::OpenConnection>>(mediate));
    map.addSync<Router::StartPolling>([this](RPC::Connection& caller, const StartPollingRequest& request) {
        return startPolling(caller.peerKey(), request);
    });
}

// Decoding comes before admit, so a request that throws has not been counted. The requester's key
// is taken from the connection, not from the request.
QFuture<QByteArray> Server::openConnection(RPC::Connection& caller, const QByteArray& bytes)
{
    WEMBA_ASSERT(QThread::currentThread() == thread());
    const MediationRequest request = RPC::Payload<MediationRequest>::decode(bytes);
    const QByteArray identifier = EntropyPool::randomBytes(identifierBytes);
    const PeerKey requester = caller.peerKey();
    const ConnectionRequest forwarded(requester.encode(), identifier, request.payload());
    ::Promise<QByteArray> result;
    const std::optional<PeerKey> destination = PeerKey::from(request.destination(), std::nothrow);
    // admit runs only for a usable destination and counts only when it returns true, so this exit
    // has nothing to release.
    if (!destination || !admit(requester)) {
        result.setResult(mediation(ConnectionSuccess::Failed, identifier, QByteArray()));
        return result.future();
    }
    const PeerKey to = *destination;
    // Gives back the count that admit took, since no route exists to do it later.
    auto failed = [this, result, identifier, requester](const Exception&) {
        release(requester);
        result.setResult(mediation(ConnectionSuccess::Failed, identifier, QByteArray()));
    };
    auto answered = [this, result, identifier, requester, to, failed](const QByteArray& response) {
        ConnectionResponse answer;
        try {
            answer = RPC::Payload<ConnectionResponse>::decode(response);
        } catch (const Exception& e) {
            failed(e);
            return;
        }
        // The held count passes from the mediation to the route.
        Route& route = _routes[identifier];
        // A valid requester here means the identifier was already in the table; that route is
        // overwritten, so its count must go back first.
        if (route.requester.isValid())
            release(route.requester);
        // With zero loops the route is idle: startPolling may take it up, or admit may evict it,
        // lowest order first.
        route = Route{requester, to, _nextOrder++, 0};
        result.setResult(mediation(answer.status(), identifier, answer.payload()));
    };
    forward(to, Routed::OpenConnection::identifierBytes(), RPC::Payload<ConnectionRequest>::encode(forwarded),
            answered, failed);
    return result.future();
}

StartPollingResponse Server::startPolling(const PeerKey& caller, const StartPollingRequest& request)
{
    WEMBA_ASSERT(QThread::currentThread() == thread());
    const auto it = _routes.find(request.connectionId());
    // An unknown identifier, another requester's route and a route already started all get the
    // same answer.
    if (it == _routes.end() || it->requester != caller || it->loops != 0)
        return StartPollingResponse(DeliverResult::Failed);
    // One loop per direction; loopEnded counts them down, and the nonzero value refuses a second
    // start.
    it->loops = 2;
    openPolls(it->requester, it->destination, it.key());
    return StartPollingResponse(DeliverResult::Success);
}

int Server::pollingRoutes() const
{
    int polling = 0;
    for (const Route& route : _routes)
        polling += route.loops > 0 ? 1 : 0;
    return polling;
}

void Server::openPolls(const PeerKey& a, const PeerKey& b, const QByteArray& identifier)
{
    pollMessage(a, b, identifier);
    pollMessage(b, a, identifier);
}

// First half of a loop's turn: asks polled for a packet and passes it to other. The next poll
// waits until the delivery is confirmed, so one direction has at most one packet under way. Each
// outcome either goes on to deliverMessage or calls loopEnded once, which keeps the route's loop
// count right.
void Server::pollMessage(const PeerKey& polled, const PeerKey& other, const QByteArray& identifier)
{
    // Without a usable answer from polled only other is told; a decoded Failed further down tells
    // both ends.
    auto failed = [this, other, identifier](const Exception&) {
        sendDisconnect(other, identifier);
        loopEnded(identifier);
    };
    auto answered = [this, polled, other, identifier, failed](const QByteArray& bytes) {
        // The packet passes on with one copy, into the request.
        if (std::optional<QByteArray> request = deliveryFor(identifier, bytes)) {
            deliverMessage(polled, other, identifier, *request);
            return;
        }
        PollResponse response;
        try {
            response = RPC::Payload<PollResponse>::decode(bytes);
        } catch (const Exception& e) {
            failed(e);
            return;
        }
        if (response.result() == DeliverResult::Success) {
            deliverMessage(polled, other, identifier,
                           RPC::Payload<DeliverRequest>::encode(DeliverRequest(identifier, response.payload())));
            return;
        }
        sendDisconnect(other, identifier);
        sendDisconnect(polled, identifier);
        loopEnded(identifier);
    };
    forward(polled, Routed::PollForMessage::identifierBytes(),
            RPC::Payload<PollRequest>::encode(PollRequest(identifier)), answered, failed);
}

std::optional<QByteArray> Server::deliveryFor(const QByteArray& identifier, const QByteArray& pollResponse)
{
    const auto* const bytes = reinterpret_cast<const uchar*>(pollResponse.constData());
    const quint64 size = quint64(pollResponse.size());
    // The header of a root record that is no anchor, then the result.
    if (size < 3 || bytes[0] != 0)
        return std::nullopt;
    quint64 position = 1;
    quint64 taken = 0;
    const quint64 result = Bix::readUintRaw(bytes + position, size - position, &taken);
    if (taken == 0 || result != quint64(DeliverResult::Success))
        return std::nullopt;
    position += taken;
    if (position == size)
        return std::nullopt;
    const quint64 length = Bix::readUintRaw(bytes + position, size - position, &taken);
    // The length is compared with what remains instead of being added to position, where a huge
    // value could wrap around.
    if (taken == 0 || length > ModelFromBix::MaxValueSize || length > size - position - taken)
        return std::nullopt;
    position += taken;
    // The request's header, identifier and payload length, then the payload.
    const int identifierSize = identifier.size();
    // For a 16-byte identifier and a 100-byte payload, if each length encodes in one byte, head is
    // 1 + 1 + 16 + 1 = 19 and the request has 119 bytes.
    const int head = 1 + Bix::sizeofUint(quint64(identifierSize)) + identifierSize + Bix::sizeofUint(length);
    // The buffer starts uninitialised, so the sizes summed in head must match exactly what the
    // writes below produce.
    QByteArray request(head + int(length), Qt::Uninitialized);
    auto* out = reinterpret_cast<uchar*>(request.data());
    int written = 0;
    out[written++] = 0;
    written += Bix::writeByteArrayRaw(identifier, out + written);
    written += Bix::writeUintRaw(length, out + written);
    std::memcpy(out + written, bytes + position, size_t(length));
    return request;
}

// Second half of the turn: from supplied the packet, to receives it. Success polls from again with
// the keys in the same order, which keeps the loop in its direction.
void Server::deliverMessage(const PeerKey& from, const PeerKey& to, const QByteArray& identifier,
                            const QByteArray& request)
{
    auto failed = [this, from, identifier](const Exception&) {
        sendDisconnect(from, identifier);
        loopEnded(identifier);
    };
    auto answered = [this, from, to, identifier, failed](const QByteArray& bytes) {
        DeliverResponse response;
        try {
            response = RPC::Payload<DeliverResponse>::decode(bytes);
        } catch (const Exception& e) {
            failed(e);
            return;
        }
        if (response.result() == DeliverResult::Success) {
            pollMessage(from, to, identifier);
            return;
        }
        sendDisconnect(to, identifier);
        sendDisconnect(from, identifier);
        loopEnded(identifier);
    };
    forward(to, Routed::DeliverMessage::identifierBytes(), request, answered, failed);
}

void Server::sendDisconnect(const PeerKey& peer, const QByteArray& identifier)
{
    _hub.send<Routed::Disconnected>(peer, DisconnectedRequest(identifier));
}

// The count runs 2, 1, 0: the first ending leaves the route for the other direction, the second
// removes it.
void Server::loopEnded(const QByteArray& identifier)
{
    const auto it = _routes.find(identifier);
    if (it == _routes.end() || it->loops == 0)
        return;
    if (--it->loops > 0)
        return;
    // release reads the key stored inside the route, so it must run before the erase.
    release(it->requester);
    _routes.erase(it);
}

bool Server::admit(const PeerKey& requester)
{
    int& held = _held[requester];
    if (held >= Limits::maximumRoutesPerRequester) {
        // The oldest route of the requester whose polls never started.
        auto oldest = _routes.end();
        for (auto it = _routes.begin(); it != _routes.end(); ++it) {
            const bool idle = it->requester == requester && it->loops == 0;
            if (idle && (oldest == _routes.end() || it->order < oldest->order))
                oldest = it;
        }
        // What is left is running or still being mediated, and neither is evicted.
        if (oldest == _routes.end())
            return false;
        // The count is lowered directly, because release could erase the entry that held refers
        // to. With a limit of 4, held goes 4, 3, 4.
        _routes.erase(oldest);
        --held;
    }
    ++held;
    return true;
}

void Server::release(const PeerKey& requester)
{
    const auto it = _held.find(requester);
    if (it == _held.end())
        return;
    // Dropping the entry at zero keeps requesters without routes or mediations out of the table.
    if (--*it <= 0)
        _held.erase(it);
}

// The callbacks passed in capture a bare this, so the promise also takes a weak reference to
// _alive and checks it before calling either.
void Server::forward(const PeerKey& peer, const QByteArray& procedureId, const QByteArray& payload,
                     std::function<void(const QByteArray&)> success, std::function<void(const Exception&)> failure)
{
    _hub.sendTo(peer, procedureId, payload,
                std::make_unique<Forwarding>(std::move(success), std::move(failure), std::weak_ptr<int>(_alive)));
}

} // namespace Relay
