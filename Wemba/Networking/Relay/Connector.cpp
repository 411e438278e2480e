/*
 * Starts an outgoing routed connection: checks the address, sends the router a handshake request
 * for the target and gives the pending answer to an Initiator. The handshake moves along with it,
 * because the response must be decoded by the same handshake that made the request.
 */
#include "Wemba/Networking/Relay/Connector.h"

#include "Wemba/Cryptography/Handshake.h"
#include "Wemba/Networking/RPC/Hub.h"
#include "Wemba/Networking/Relay/Initiator.h"
#include "Wemba/Networking/Relay/RoutedUrl.h"
#include "Wemba/Networking/Relay/RouterService.h"

namespace Relay {

Connector::Connector(RPC::Hub& hub) : _hub(hub) {}

std::unique_ptr<Packet::Connecting, DelayedDestructor<Packet::Connecting>> Connector::connectTo(
    const QUrl& url, const PeerKey& expected, QObject* parent)
{
    const auto keys = parseRoutedUrl(url);
    // The pair holds the router first and the target second.
    if (!keys || keys->first == _hub.peerKey() || keys->second != expected)
        return nullptr;
    const PeerKey& router = keys->first;
    const PeerKey& target = keys->second;
    // Each attempt gets its own random key, so repeated dials to one target do not share it.
    Handshake::Initiator handshake(_hub.privateKey(), target, PrivateKey::random());
    const MediationRequest request(target.encode(), handshake.encodeRequest());
    const QFuture<MediationResponse> mediation = _hub.send<Router::OpenConnection>(router, request);
    if (mediation.isCanceled())
        return nullptr;
    return std::unique_ptr<Packet::Connecting, DelayedDestructor<Packet::Connecting>>(
        new Initiator(_hub, router, target, std::move(handshake), mediation, parent));
}

} // namespace Relay
