/*
 * Picks how to reach a URL: straight to an address, or through the puncher. The four-argument
 * connectTo chooses the route, and the three-argument one is the same with direct off. Each direct
 * route ends in connectDirectly, which returns null when there is no port to dial.
 */
#include "Wemba/Networking/UDP/Connector.h"

#include "Wemba/Networking/Addresses.h"
#include "Wemba/Networking/NameClient.h"
#include "Wemba/Networking/RPC/Hub.h"
#include "Wemba/Networking/UDP/Initiator.h"
#include "Wemba/Networking/UDP/Listener.h"
#include "Wemba/Networking/UDP/Puncher.h"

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
        // The leading slash is cut first: "/host/4000" gives two parts, "/host" one and
        // "/host/4000/" three, and only two are accepted.
        const QStringList parts = path.mid(1).split(QLatin1Char('/'), Qt::KeepEmptyParts);
        if (parts.size() != 2)
            return nullptr;
        const QUrl own = _names.currentAddress();
        if (parts.at(0) == own.host() && parts.at(1).toInt() == own.port())
            return connectDirectly(host, url.port(), peer, parent);
        return connectDirectly(QHostAddress(parts.at(0)), int(quint16(parts.at(1).toUInt())), peer, parent);
    }
    if (_punching && !direct && !Addresses::isPublic(host))
        return Puncher::start(_listener, _hub, peer, parent);
    return connectDirectly(host, url.port(), peer, parent);
}

std::unique_ptr<Packet::Connecting, DelayedDestructor<Packet::Connecting>> Connector::connectDirectly(
    const QHostAddress& address, int port, const PeerKey& peer, QObject* parent)
{
    // QUrl::port gives -1 for a URL without a port, which the cast to quint16 would turn into
    // 65535.
    if (port < 0)
        return nullptr;
    // The two pointers have different deleter types, so ownership is passed over by hand; a null
    // from dial stays null.
    return std::unique_ptr<Packet::Connecting, DelayedDestructor<Packet::Connecting>>(
        Initiator::dial(_listener, address, quint16(port), _hub.privateKey(), peer, parent).release());
}

} // namespace UDP
