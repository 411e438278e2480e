/*
 * Starts the dialling half of a handshake on construction, then hands received bytes to the
 * inherited receiver to decode the response.
 */
#include "Wemba/Networking/Stream/Initiator.h"

namespace Stream {

// _handshake is initialised from _own, so _own must stay declared first.
Initiator::Initiator(std::unique_ptr<Socket, DelayedDestructor<Socket>> socket, const PrivateKey& own,
                     const PeerKey& peer, bool connected, QObject* parent)
    : Connecting(std::move(socket), connected, parent), _own(own), _handshake(_own, peer, PrivateKey::random())
{
    send(_handshake.encodeRequest());
}

void Initiator::receivedData(const QByteArray& bytes)
{
    receiveHandshake(bytes, minimumResponseBytes,
                     [this](QByteArray& buffer) { return _handshake.decodeResponse(buffer); }, true);
}

} // namespace Stream
