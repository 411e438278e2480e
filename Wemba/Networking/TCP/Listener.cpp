#include "Wemba/Networking/TCP/Listener.h"

#include "Wemba/Logging/ConfigurationException.h"
#include "Wemba/Networking/Addresses.h"
#include "Wemba/Networking/NameClient.h"
#include "Wemba/Networking/PacketHub.h"
#include "Wemba/Networking/TCP/Receiver.h"
#include "Wemba/Networking/TCP/Socket.h"

namespace TCP {

Listener::Server::Server(Packet::Hub& hub, Listener& listener) : _hub(hub), _listener(listener) {}

void Listener::Server::incomingConnection(qintptr descriptor)
{
    std::unique_ptr<Stream::Socket, DelayedDestructor<Stream::Socket>> socket(new Socket(descriptor));
    _hub.addConnecting(std::unique_ptr<Packet::Connecting, DelayedDestructor<Packet::Connecting>>(
        new Receiver(std::move(socket), _hub.privateKey(), &_listener)));
}

Listener::Listener(const QHostAddress& address, const QString& hostname, bool tls, quint16 port, bool forcePort,
                   const NameClient& nameClient, Packet::Hub& hub, QObject* parent)
    : Packet::Listener(parent), _server(hub, *this), _tls(tls), _hostname(hostname), _nameClient(nameClient)
{
    if (tls && hostname.isEmpty())
        throw ConfigurationException(QStringLiteral("Secure connection cannot be formed without a hostname"), {},
                                     HERE);
    if (_server.listen(address, port))
        return;
    if (port == 0 || forcePort || !_server.listen(address, 0))
        throw ConfigurationException(QStringLiteral("Could not bind to port ") + QString::number(port),
                                     {{"error", _server.errorString()}}, HERE);
}

Listener::~Listener() = default;

quint16 Listener::port() const
{
    return _server.serverPort();
}

QSet<QUrl> Listener::addresses() const
{
    QSet<QUrl> urls;
    if (!_hostname.isEmpty()) {
        QUrl url;
        url.setScheme(_tls ? QStringLiteral("tls") : QStringLiteral("tcp"));
        url.setHost(_hostname);
        url.setPort(port());
        urls.insert(url);
        return urls;
    }
    const QUrl current = _nameClient.currentAddress();
    for (const QHostAddress& address : Addresses::local()) {
        QUrl url;
        url.setScheme(QStringLiteral("tcp"));
        url.setHost(address.toString());
        url.setPort(port());
        if (!current.isEmpty())
            url.setPath(QLatin1Char('/') + current.host(QUrl::FullyEncoded), QUrl::TolerantMode);
        urls.insert(url);
    }
    return urls;
}

} // namespace TCP
