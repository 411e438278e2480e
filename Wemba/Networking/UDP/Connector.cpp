#include "Wemba/Networking/UDP/Connector.h"

#include "Wemba/Networking/Addresses.h"
#include "Wemba/Networking/NameClient.h"
#include "Wemba/Networking/RPC/Hub.h"
#include "Wemba/Networking/UDP/Initiator.h"
#include "Wemba/Networking/UDP/Listener.h"
#include "Wemba/Networking/UDP/Socket.h"

namespace UDP {

Connector::Connector(Listener& listener, RPC::Hub& hub, const NameClient& names, bool punching)
    : _listener(listener), _hub(hub), _names(names), _punching(punching)
{
}

std::unique_ptr<Packet::Connecting, DelayedDestructor<Packet::Connecting>> Connector::connectTo(const QUrl& url,
                                                                                               const PeerKey& peer,
                                                                                               QObject* parent)
{
    return connectTo(url, peer, false, parent);
}

std::unique_ptr<Packet::Connecting, DelayedDestructor<Packet::Connecting>> Connector::connectTo(
    const QUrl& url, const PeerKey& peer, bool direct, QObject* parent)
{
    const QHostAddress host(url.host());
    const QString path = url.path();
    if (!path.isEmpty()) {
        const QStringList parts = path.mid(1).split(QLatin1Char('/'), Qt::KeepEmptyParts);
        if (parts.size() != 2)
            return nullptr;
        const QUrl own = _names.currentAddress();
        if (parts.at(0) == own.host() && parts.at(1).toInt() == own.port())
            return connectDirectly(host, url.port(), peer, parent);
        return connectDirectly(QHostAddress(parts.at(0)), int(quint16(parts.at(1).toUInt())), peer, parent);
    }
    if (_punching && !direct && !Addresses::isPublic(host)) {
        // Reaching a private host through a rendezvous peer is the hole
        // punching client's work; without it no attempt is made.
        return nullptr;
    }
    return connectDirectly(host, url.port(), peer, parent);
}

std::unique_ptr<Packet::Connecting, DelayedDestructor<Packet::Connecting>> Connector::connectDirectly(
    const QHostAddress& address, int port, const PeerKey& peer, QObject* parent)
{
    // libutp cannot dial an address of no known family.
    if (port < 0
        || (address.protocol() != QAbstractSocket::IPv4Protocol
            && address.protocol() != QAbstractSocket::IPv6Protocol))
        return nullptr;
    const PrivateKey& key = _hub.privateKey();
    auto* socket = new Socket(_listener);
    std::unique_ptr<Stream::Socket, DelayedDestructor<Stream::Socket>> owned(socket);
    _listener.connect(address, quint16(port), *socket);
    return std::unique_ptr<Packet::Connecting, DelayedDestructor<Packet::Connecting>>(
        new Initiator(std::move(owned), key, peer, false, parent));
}

} // namespace UDP
