#include "Wemba/Networking/Web/Client/Connecting.h"

#include "Wemba/Cryptography/PrivateKey.h"
#include "Wemba/Logging/Log.h"
#include "Wemba/Networking/Steganography.h"
#include "Wemba/Networking/Web/Client/Connection.h"
#include "Wemba/Util/INetworkAccessManager.h"

#include <QNetworkReply>

namespace Web {
namespace Client {

Connecting::Connecting(const QUrl& url, INetworkAccessManager& manager, const PrivateKey& own,
                       const PublicKey& peer, QObject* parent)
    : Packet::Connecting(parent), _initiator(own, peer, PrivateKey::random()), _manager(manager)
{
    const QByteArray body = Steganography::obfuscate(_initiator.encodeRequest());
    _reply = _manager.post(Connection::tunnelRequest(url), body);
    if (!_reply) {
        // Reported once the caller can listen.
        QMetaObject::invokeMethod(
            this, [this] { emit failed(*this); }, Qt::QueuedConnection);
        return;
    }
    connect(_reply, &QNetworkReply::finished, this, &Connecting::replyFinished);
}

Connecting::~Connecting()
{
    // Later: the candidate may go inside the reply's own signal. Until then
    // the reply stays the manager's child, and goes with the manager if that
    // goes first.
    if (_reply) {
        _reply->disconnect(this);
        _reply->deleteLater();
    }
}

void Connecting::replyFinished()
{
    if (status() != Pending)
        return;
    switch (_reply->error()) {
    case QNetworkReply::NoError:
        break;
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::UnknownNetworkError:
    case QNetworkReply::ServiceUnavailableError:
        emit failed(*this);
        return;
    default: {
        const QUrl url = _reply->url();
        const QString error = _reply->errorString();
        LOG_WARNING("Error while establishing connection to server {url}: {error}",
                    url, error);
        emit failed(*this);
        return;
    }
    }
    try {
        _result = readAnswer(_initiator, _reply->readAll(), _reply->rawHeader("location"), _sessionUrl);
    } catch (const RuntimeException& e) {
        const QString message = e.message();
        LOG_VERBOSE("Couldn't perform handshake: {message}", message);
        emit failed(*this);
        return;
    }
    emit succeeded(*this);
}

std::unique_ptr<Handshake::Result> Connecting::readAnswer(const Handshake::Initiator& initiator,
                                                         const QByteArray& body, const QByteArray& location,
                                                         QUrl& sessionUrl)
{
    QByteArray response = Steganography::deobfuscate(body);
    auto result = std::make_unique<Handshake::Result>(initiator.decodeResponse(response));
    // Without a session URL no request could reach the session.
    const QUrl url = QUrl::fromEncoded(location);
    if (url.isEmpty() || !url.isValid())
        throw RuntimeException(QStringLiteral("No session URL in the opening answer"), {}, HERE);
    sessionUrl = url;
    return result;
}

std::unique_ptr<Packet::Connection, DelayedDestructor<Packet::Connection>> Connecting::makeConnection(
    Packet::Dispatcher& dispatcher, QObject* parent)
{
    const AuthenticatedEncryption::Cipher cipher = _result->cipher.value_or(AuthenticatedEncryption::Cipher(0));
    return std::unique_ptr<Packet::Connection, DelayedDestructor<Packet::Connection>>(
        new Connection(dispatcher, _manager, _sessionUrl, std::move(_result->sendSponge),
                       std::move(_result->receiveSponge), peerKey(), cipher, parent));
}

int Connecting::compare(const Packet::Connecting& other) const
{
    if (&other == this)
        return 0;
    return qobject_cast<const Connecting*>(&other) ? 1 : -1;
}

QByteArray Connecting::session() const
{
    return _result ? _result->handshakeId : QByteArray();
}

PeerKey Connecting::peerKey() const
{
    return _result ? PeerKey(_result->remoteKey) : PeerKey();
}

} // namespace Client
} // namespace Web
