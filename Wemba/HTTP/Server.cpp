#include "Wemba/HTTP/Server.h"

#include "Wemba/Logging/ConfigurationException.h"
#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/LogValues.h"
#include "Wemba/Util/AcceptBackoff.h"
#include "Wemba/Util/DescriptorPressure.h"

#include <QSslConfiguration>
#include <QSslSocket>

#include <unistd.h>

#include <algorithm>
#include <vector>

namespace HTTP {

namespace {

const QList<QSslError>& selfSignedErrors()
{
    static const QList<QSslError> errors{QSslError(QSslError::SelfSignedCertificate)};
    return errors;
}

} // namespace

Server::Server(std::unique_ptr<Handler> handler, const QHostAddress& address, quint16 port,
               const QSslCertificate& certificate, const QSslKey& key, QList<QSslCertificate> caCertificates,
               bool ignoreSelfSigned, std::unique_ptr<const Logger> logger, QObject* parent)
    : QTcpServer(parent),
      _handler(std::move(handler)),
      _logger(std::move(logger)),
      _certificate(certificate),
      _caCertificates(std::move(caCertificates)),
      _key(key),
      _ignoreSelfSigned(ignoreSelfSigned),
      _backoff(new AcceptBackoff(*this, QStringLiteral("HTTP server")))
{
    // Queued also on the raising thread: a listener raises it from inside
    // its accept, which may be this server's own.
    connect(&DescriptorPressure::instance(), &DescriptorPressure::raised, this, &Server::descriptorsShort,
            Qt::QueuedConnection);
    if (!listen(address, port))
        throw ConfigurationException(QStringLiteral("Couldn't listen to port ") + QString::number(port), {}, HERE);
    if (!_certificate.isNull() && _certificate.isBlacklisted()) {
        close();
        throw ConfigurationException(QStringLiteral("Not using blacklisted certificate"), {}, HERE);
    }
}

Server::Server(std::unique_ptr<Handler> handler, const QHostAddress& address, quint16 port,
               std::unique_ptr<const Logger> logger, QObject* parent)
    : Server(std::move(handler), address, port, QSslCertificate(), QSslKey(), {}, false, std::move(logger), parent)
{
}

Server::~Server()
{
    close();
    // Connections go first (later, through their owning pointers), then the
    // logger and the handler they refer to.
    for (auto& entry : _connections) {
        entry.first->disconnect(this);
        // Until it goes, nothing may reach a connection and through it the
        // handler, which goes now.
        for (QObject* child : entry.first->children())
            child->disconnect(entry.first);
        if (entry.first->parent() == this)
            entry.first->setParent(nullptr);
    }
    _connections.clear();
}

void Server::incomingConnection(qintptr descriptor)
{
    if (!_backoff->accepted(descriptor))
        return;
    qunique_ptr<QTcpSocket> socket;
    if (_key.isNull()) {
        socket.reset(new QTcpSocket());
        if (!socket->setSocketDescriptor(descriptor, QAbstractSocket::ConnectedState, QIODevice::ReadWrite)) {
            LOG_ERROR("Unable to set the socket descriptor for the TCP socket.");
            ::close(static_cast<int>(descriptor));
            return;
        }
    } else {
        auto* tls = new QSslSocket();
        socket.reset(tls);
        tls->setPeerVerifyMode(QSslSocket::VerifyNone);
        if (_ignoreSelfSigned) {
            LOG_WARNING("Ignoring self-signed certificates errors.");
            tls->ignoreSslErrors(selfSignedErrors());
        }
        tls->setLocalCertificate(_certificate);
        tls->setPrivateKey(_key);
        QSslConfiguration configuration = tls->sslConfiguration();
        configuration.setCaCertificates(configuration.caCertificates() + _caCertificates);
        tls->setSslConfiguration(configuration);
        if (tls->state() != QAbstractSocket::UnconnectedState) {
            LOG_BUG("Socket is not in an unconnected state.");
            ::close(static_cast<int>(descriptor));
            return;
        }
        if (!tls->setSocketDescriptor(descriptor, QAbstractSocket::ConnectedState, QIODevice::ReadWrite)) {
            LOG_ERROR("Unable to set the socket descriptor for the TLS socket.");
            ::close(static_cast<int>(descriptor));
            return;
        }
        tls->startServerEncryption();
    }
    auto connection = make_qunique<Socket>(std::move(socket), *_handler, _logger.get(), this, _timers);
    connect(connection.get(), &Socket::disconnected, this, &Server::socketClosed);
    Socket* key = connection.get();
    _connections.emplace(key, std::move(connection));
}

void Server::socketClosed()
{
    auto* connection = qobject_cast<Socket*>(sender());
    if (!connection)
        return;
    const auto it = _connections.find(connection);
    if (it == _connections.end())
        return;
    if (connection->parent() == this)
        connection->setParent(nullptr);
    _connections.erase(it);
}

void Server::descriptorsShort()
{
    // What the last round freed goes to whoever is short before more go:
    // strangers arriving one after another would otherwise clear out every
    // idle one at once.
    if (_lastYield.isValid() && !_lastYield.hasExpired(YieldIntervalMs))
        return;
    std::vector<Socket*> spare;
    for (const auto& entry : _connections) {
        if (entry.first->spareable())
            spare.push_back(entry.first);
    }
    if (spare.empty())
        return;
    std::sort(spare.begin(), spare.end(), [](const Socket* a, const Socket* b) { return a->spareBefore(*b); });
    const size_t count = std::min(spare.size(), std::max<size_t>(MinimumYielded, spare.size() / YieldedShare));
    // Each goes through socketClosed, which touches only its own entry. The
    // listener goes on accepting as before: what it takes in while short
    // again raises the pressure again, and the oldest strangers give way.
    _lastYield.start();
    for (size_t i = 0; i < count; ++i)
        spare[i]->yield();
    if (!_pressureLogged.isValid() || _pressureLogged.hasExpired(10000)) {
        _pressureLogged.start();
        const LogValue::Number closed{static_cast<qint64>(count)};
        const LogValue::Number port{serverPort()};
        LOG_NOTICE("Short of descriptors: the HTTP server on port {port} closed {closed} idle connections of "
                   "unknown clients",
                   port, closed);
    }
}

} // namespace HTTP
