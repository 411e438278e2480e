#include "Wemba/Networking/Web/Client/Connection.h"

#include "Wemba/Logging/Exception.h"
#include "Wemba/Logging/Log.h"
#include "Wemba/Networking/PacketDispatcher.h"
#include "Wemba/Networking/Web/Constants.h"
#include "Wemba/Util/INetworkAccessManager.h"

#include <QNetworkReply>

#include <memory>

namespace Web {
namespace Client {

Connection::Connection(Packet::Dispatcher& dispatcher, INetworkAccessManager& manager, const QUrl& sessionUrl,
                       Sponge encoderSponge, Sponge decoderSponge, const PeerKey& peer,
                       AuthenticatedEncryption::Cipher cipher, QObject* parent)
    : Packet::Connection(peer, parent)
    , _dispatcher(dispatcher)
    , _manager(manager)
    , _sessionUrl(sessionUrl)
    , _encoder(std::move(encoderSponge), cipher)
    , _decoder(std::move(decoderSponge), cipher)
    , _readTimer(this)
    , _writeTimer(this)
{
    _readTimer.setObjectName(QStringLiteral("read"));
    _writeTimer.setObjectName(QStringLiteral("write"));
    connect(&_readTimer, &QTimer::timeout, this, &Connection::readTimeout);
    _readTimer.start(inactivityInterval);
    connect(&_writeTimer, &QTimer::timeout, this, &Connection::writeTimeout);
    _writeTimer.start(keepAliveInterval);
    send(keepAliveMessage);
    send(keepAliveMessage);
}

Connection::~Connection()
{
    // Outstanding posts end now; their replies, the manager's children, go
    // later, and none calls back into this meanwhile.
    const QSet<QNetworkReply*> outstanding = _outstanding;
    _outstanding.clear();
    for (QNetworkReply* reply : outstanding) {
        reply->disconnect(this);
        reply->abort();
        reply->deleteLater();
    }
}

QNetworkRequest Connection::tunnelRequest(const QUrl& url)
{
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("image/bmp"));
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setAttribute(QNetworkRequest::HttpPipeliningAllowedAttribute, false);
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Automatic);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Automatic);
    request.setAttribute(QNetworkRequest::AuthenticationReuseAttribute, QNetworkRequest::Automatic);
    return request;
}

void Connection::send(const QByteArray& packet)
{
    try {
        const QByteArray body = _encoder.encode(packet);
        QNetworkReply* reply = _manager.post(tunnelRequest(_sessionUrl), body);
        if (!reply) {
            // The packet is lost: a call waiting for its answer would hang.
            LOG_WARNING("Posting failed");
            _dispatcher.disconnected();
            return;
        }
        // The reply stays the manager's child: if the manager goes before
        // this connection (deleted later), it takes the reply with it.
        connect(reply, &QObject::destroyed, this, [this, reply] { _outstanding.remove(reply); });
        connect(reply, &QNetworkReply::finished, this, &Connection::replyFinished);
        // Qt's progress signals carry the reply's running totals; the
        // counters take the bytes moved since the reply's previous signal.
        auto sentSoFar = std::make_shared<qint64>(0);
        auto receivedSoFar = std::make_shared<qint64>(0);
        connect(reply, &QNetworkReply::uploadProgress, this, [this, sentSoFar](qint64 sent, qint64) {
            if (sent > *sentSoFar) {
                const quint64 moved = quint64(sent - *sentSoFar);
                *sentSoFar = sent;
                emit sentBytes(moved);
            }
        });
        connect(reply, &QNetworkReply::downloadProgress, this, [this, receivedSoFar](qint64 received, qint64) {
            if (received > *receivedSoFar) {
                const quint64 moved = quint64(received - *receivedSoFar);
                *receivedSoFar = received;
                receivedData(moved);
            }
        });
        _outstanding.insert(reply);
        _writeTimer.start();
    } catch (const Exception& e) {
        const QString message = e.message();
        LOG_NOTICE("Disconnecting HTTP connection: {message}", message);
        _dispatcher.disconnected();
    }
}

QUrl Connection::peerAddress() const
{
    return _sessionUrl;
}

void Connection::receivedData(quint64 bytes)
{
    _readTimer.start();
    emit receivedBytes(bytes);
}

void Connection::readTimeout()
{
    _readTimer.stop();
    _dispatcher.disconnected();
}

void Connection::writeTimeout()
{
    send(keepAliveMessage);
}

bool Connection::deliver(QNetworkReply& reply)
{
    const QByteArray body = reply.readAll();
    if (body.isEmpty())
        return true;
    try {
        const QByteArray message = _decoder.decode(body);
        if (!message.isEmpty() && message != keepAliveMessage)
            _dispatcher.dispatch(message);
        return true;
    } catch (const Exception&) {
        _dispatcher.disconnected();
        return false;
    }
}

void Connection::replyFinished()
{
    auto* reply = qobject_cast<QNetworkReply*>(sender());
    if (!reply || !_outstanding.remove(reply))
        return;
    reply->deleteLater();
    switch (reply->error()) {
    case QNetworkReply::NoError: {
        if (!deliver(*reply))
            return;
        const int left = _outstanding.size();
        for (int i = left; i < 2; ++i)
            send(keepAliveMessage);
        if (_outstanding.isEmpty()) {
            LOG_WARNING("Failed");
            _dispatcher.disconnected();
        }
        return;
    }
    case QNetworkReply::RemoteHostClosedError:
        LOG_VERBOSE("Unreliable HTTP connection?");
        return;
    case QNetworkReply::ConnectionRefusedError: {
        const QUrl url = reply->url();
        LOG_NOTICE("Connection to {url} broken", url);
        _dispatcher.disconnected();
        return;
    }
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::TimeoutError:
    case QNetworkReply::OperationCanceledError:
    case QNetworkReply::NetworkSessionFailedError:
        _dispatcher.disconnected();
        return;
    default: {
        const QUrl url = reply->url();
        const QString error = reply->errorString();
        LOG_NOTICE("Error while communicating to server {url}: {error}", url, error);
        _dispatcher.disconnected();
        return;
    }
    }
}

} // namespace Client
} // namespace Web
