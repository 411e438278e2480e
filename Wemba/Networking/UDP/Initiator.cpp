#include "Wemba/Networking/UDP/Initiator.h"

namespace UDP {

Initiator::Initiator(std::unique_ptr<Stream::Socket, DelayedDestructor<Stream::Socket>> socket, const PrivateKey& own, const PeerKey& peer,
              bool connected, QObject* parent)
    : Stream::Initiator(std::move(socket), own, peer, connected, parent)
{
}

void Initiator::sendKeepalive()
{
    if (Stream::Socket* own = socket())
        own->disconnect();
}

} // namespace UDP
