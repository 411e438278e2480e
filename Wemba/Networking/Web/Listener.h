#pragma once

#include "Wemba/HTTP/Server.h"
#include "Wemba/Networking/PacketListener.h"

#include <QHostAddress>
#include <QString>
#include <QUrl>

namespace Packet {
class Hub;
}

namespace Web {

// Accepts devices through the HTTP tunnel: a plain-HTTP server on the bind
// address that opens sessions and routes their long-polled requests. It
// publishes a prefix URL ("http" or "https", host, port, path) that need not
// name the bound address: TLS, where published, ends in front of it. Lives
// on the hub's thread.
class Listener : public Packet::Listener {
    Q_OBJECT
public:
    class Handler;

    // Listens at once: on bindPort, else on publicPort, else on a port the
    // system chooses, which the prefix then names when publicPort is 0.
    // Throws ConfigurationException for an empty host name, an invalid prefix
    // or a port that cannot be bound.
    Listener(const QHostAddress& bindAddress, unsigned bindPort, const QString& hostname, unsigned publicPort,
             const QString& path, bool tls, Packet::Hub& hub, QObject* parent = nullptr);
    ~Listener() override;

    // Scheme "https" for tls, else "http"; the port unless it is 0; the path.
    // Throws ConfigurationException "No hostname given for HTTP listener" and
    // "Invalid prefix".
    static QUrl calculatePrefix(const QString& hostname, unsigned port, const QString& path, bool tls);

    const QUrl& prefix() const { return _prefix; }
    // The port the server listens on.
    quint16 port() const { return _server.serverPort(); }
    // Exactly the prefix URL.
    QSet<QUrl> addresses() const override;
    // Makes the deadline timers of connections accepted from now on.
    void setTimerFactory(Stream::Timer::Factory timers) { _server.setTimerFactory(std::move(timers)); }
    const AcceptBackoff& backoff() const { return _server.backoff(); }

private:
    QUrl _prefix;
    HTTP::Server _server;
};

} // namespace Web
