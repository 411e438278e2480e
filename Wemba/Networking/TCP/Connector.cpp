#include "Wemba/Networking/TCP/Connector.h"

#include "Wemba/Networking/NameClient.h"
#include "Wemba/Networking/TCP/Initiator.h"
#include "Wemba/Networking/TCP/Receiver.h"
#include "Wemba/Networking/TCP/Socket.h"

namespace TCP {

Connector::Connector(const PrivateKey& own, const NameClient& nameClient) : _own(own), _nameClient(nameClient) {}

Connector::~Connector() = default;

Connector::SocketPtr Connector::dialHost(const QString& host, bool tls, quint16 port)
{
    return SocketPtr(new Socket(host, tls, port));
}

Connector::SocketPtr Connector::dialAddress(const QHostAddress& address, quint16 port)
{
    return SocketPtr(new Socket(address, port));
}

// 1. The path without its leading "/" names a public host, or nothing.
// 2. A named public host other than the URL's own host and this device's
//    public host: not dialled (the address is behind another NAT).
// 3. An IP address host: plain TCP, whatever the scheme.
// 4. A host name: TLS exactly when the scheme is "tls".
std::unique_ptr<Packet::Connecting, DelayedDestructor<Packet::Connecting>> Connector::connectTo(const QUrl& url,
                                                                                               const PeerKey& peer,
                                                                                               QObject* parent)
{
    const QString path = url.path(QUrl::FullyEncoded).mid(1);
    const QString host = url.host();
    if (!path.isEmpty() && path != host && path != _nameClient.currentAddress().host())
        return {};
    const int port = url.port();
    if (host.isEmpty() || port <= 0)
        return {};
    SocketPtr socket;
    QHostAddress address;
    if (address.setAddress(host))
        socket = dialAddress(address, quint16(port));
    else
        socket = dialHost(host, url.scheme() == QLatin1String("tls"), quint16(port));
    if (!socket)
        return {};
    return std::unique_ptr<Packet::Connecting, DelayedDestructor<Packet::Connecting>>(
        new Initiator(std::move(socket), _own, peer, false, parent));
}

std::unique_ptr<Packet::Connecting, DelayedDestructor<Packet::Connecting>> Connector::connectTo(qintptr descriptor,
                                                                                               const PeerKey& peer,
                                                                                               QObject* parent)
{
    return std::unique_ptr<Packet::Connecting, DelayedDestructor<Packet::Connecting>>(
        new Initiator(SocketPtr(new Socket(descriptor)), _own, peer, true, parent));
}

std::unique_ptr<Packet::Connecting, DelayedDestructor<Packet::Connecting>> Connector::receiveFrom(qintptr descriptor,
                                                                                                 QObject* parent)
{
    return std::unique_ptr<Packet::Connecting, DelayedDestructor<Packet::Connecting>>(
        new Receiver(SocketPtr(new Socket(descriptor)), _own, parent));
}

} // namespace TCP
