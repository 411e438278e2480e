#include "Wemba/Networking/Web/Connector.h"

#include "Wemba/Networking/Web/Client/Connecting.h"

namespace Web {

Connector::Connector(const PrivateKey& own, INetworkAccessManager& manager) : _own(own), _manager(manager) {}

std::unique_ptr<Packet::Connecting, DelayedDestructor<Packet::Connecting>> Connector::connectTo(const QUrl& url,
                                                                                               const PeerKey& peer,
                                                                                               QObject* parent)
{
    return std::unique_ptr<Packet::Connecting, DelayedDestructor<Packet::Connecting>>(
        new Client::Connecting(url, _manager, _own, peer, parent));
}

} // namespace Web
