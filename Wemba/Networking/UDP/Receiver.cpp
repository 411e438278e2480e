#include "Wemba/Networking/UDP/Receiver.h"

namespace UDP {

Receiver::Receiver(std::unique_ptr<Stream::Socket, DelayedDestructor<Stream::Socket>> socket, const PrivateKey& own, QObject* parent)
    : Stream::Receiver(std::move(socket), own, parent)
{
}

void Receiver::sendKeepalive()
{
    if (Stream::Socket* own = socket())
        own->disconnect();
}

} // namespace UDP
