#include "Wemba/Networking/Web/Listener.h"

#include "Wemba/Logging/ConfigurationException.h"
#include "Wemba/Networking/Web/ListenerHandler.h"

namespace Web {

namespace {

// The bind port, else the public one, else 0: the system chooses.
quint16 listeningPort(unsigned bindPort, const QUrl& prefix)
{
    if (bindPort != 0)
        return quint16(bindPort);
    return quint16(qMax(prefix.port(), 0));
}

} // namespace

Listener::Listener(const QHostAddress& bindAddress, unsigned bindPort, const QString& hostname,
                   unsigned publicPort, const QString& path, bool tls, Packet::Hub& hub, QObject* parent)
    : Packet::Listener(parent)
    , _prefix(calculatePrefix(hostname, publicPort, path, tls))
    , _server(std::make_unique<Handler>(hub, _prefix), bindAddress, listeningPort(bindPort, _prefix), nullptr,
              this)
{
    if (_prefix.port() == -1)
        _prefix.setPort(_server.serverPort());
}

Listener::~Listener() = default;

QUrl Listener::calculatePrefix(const QString& hostname, unsigned port, const QString& path, bool tls)
{
    QUrl url;
    url.setScheme(tls ? QStringLiteral("https") : QStringLiteral("http"));
    if (hostname.isEmpty())
        throw ConfigurationException(QStringLiteral("No hostname given for HTTP listener"), {}, HERE);
    url.setHost(hostname);
    url.setPath(path);
    // The port last: every setter clears the error an earlier one left.
    if (port != 0)
        url.setPort(port > 65535 ? -2 : int(port));
    if (!url.isValid())
        throw ConfigurationException(QStringLiteral("Invalid prefix"), {}, HERE);
    return url;
}

QSet<QUrl> Listener::addresses() const
{
    return {_prefix};
}

} // namespace Web
