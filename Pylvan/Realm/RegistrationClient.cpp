/*
 * Registers a user at a realm with a secret and delivers the answer, or the first failure, through
 * one promise. Without a realm key it first asks the api server over HTTP for the realm's
 * certificate and takes the key from that; with one it goes straight to the realm. Both ways lease
 * the peer and meet in attempt(), which sends, waits or fails depending on the connection. The
 * timer and the hub's connected signal lead back there, and _sent together with the promise's
 * state keeps the request from going out twice.
 */
#include "Pylvan/Realm/RegistrationClient.h"

#include "Pylvan/Realm/Timer.h"
#include "Wemba/Cryptography/Hash.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Networking/CertificateDatabase.h"
#include "Wemba/Networking/PeerCertificate.h"
#include "Wemba/Networking/RPC/Catalogue.h"
#include "Wemba/Networking/RPC/Hub.h"
#include "Wemba/Serialization/ModelFromBix.h"
#include "Wemba/Util/INetworkAccessManager.h"
#include "Wemba/Util/Utilities.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkRequest>
#include <QUrlQuery>

namespace {

using RegisterUser = RPC::Catalogue::RealmService::RegisterUser;

const QString realmServiceName = QStringLiteral("RealmService");

} // namespace

// Only the hashed form of the secret is stored, and both the look-up and the registration use it.
// A secret passed with secretIsHashed set is taken as it is.
Realm::RegistrationClient::RegistrationClient(RPC::Hub& hub, CertificateDatabase& certificates,
                                              INetworkAccessManager& network, const QString& secret,
                                              bool secretIsHashed, const QString& apiUrl,
                                              std::optional<PeerKey> realmKey, std::optional<UserKey> userKey,
                                              std::optional<DeviceKey> deviceKey, QObject* parent, Clock& clock)
    : QObject(parent), _hashedSecret(secretIsHashed ? secret : hashSecret(secret)), _realmKey(std::move(realmKey)),
      _userKey(std::move(userKey)), _deviceKey(std::move(deviceKey)), _hub(hub), _network(network),
      _sender(hub, this), _certificates(certificates), _timer(clock.makeTimer(this))
{
    _timer->setSingleShot(true);
    // Timer and hub are connected before the first attempt below, since that attempt may already
    // start the wait and depend on either signal to end it.
    connect(_timer, &Timer::timeout, this, [this] { attempt(true); });
    connect(&_hub, &Packet::Hub::connected, this, &RegistrationClient::onPeerConnected);
    if (_realmKey) {
        _lease.emplace(_hub.lease(*_realmKey));
        sendRegistrationRequest();
    } else {
        startLookup(apiUrl);
    }
}

Realm::RegistrationClient::~RegistrationClient()
{
    // Fails the future now, not when the last pending call lets go of its
    // copy of the promise; an answer that comes later finds it finished.
    _promise.setException(RuntimeException(Promise<Response>::defaultAbandonMessage(), {}, HERE));
}

QString Realm::RegistrationClient::hashSecret(const QString& secret)
{
    const QByteArray bytes = secret.toUtf8();
    return toBase64Url(Hash::keccak_256(bytes.constData(), size_t(bytes.size())));
}

// Appends a path that begins with a slash, so one at the end of apiUrl would be doubled. A secret
// handed in as already hashed may hold any characters: "a+b" goes out as "a%2Bb".
QUrl Realm::RegistrationClient::lookupUrl(const QString& apiUrl, const QString& hashedSecret)
{
    QUrl url(apiUrl + QStringLiteral("/realms/lookup_pod"));
    // Every character outside the unreserved set is percent-encoded, so the
    // value cannot end the item or the query ("&", "#") nor read as a space
    // ("+"); a digest's base64url characters are all unreserved.
    url.setQuery(QStringLiteral("hashed_secret=") + QString::fromLatin1(QUrl::toPercentEncoding(hashedSecret)),
                 QUrl::StrictMode);
    return url;
}

const RPC::ProcedureIds& Realm::RegistrationClient::realmServiceIdentifiers()
{
    // Built on the first call and shared by all clients from then on; C++ makes the initialisation
    // of a local static thread-safe.
    static const RPC::ProcedureIds identifiers = RPC::Catalogue::identifiersOf(realmServiceName);
    return identifiers;
}

void Realm::RegistrationClient::startLookup(const QString& apiUrl)
{
    _reply.reset(_network.get(QNetworkRequest(lookupUrl(apiUrl, _hashedSecret))));
    // The headers arrive before the body, so a declared length over the bound is caught here;
    // readyRead then watches what really comes in.
    connect(_reply.get(), &QNetworkReply::metaDataChanged, this, &RegistrationClient::onLookupData);
    connect(_reply.get(), &QIODevice::readyRead, this, &RegistrationClient::onLookupData);
    connect(_reply.get(), &QNetworkReply::finished, this, &RegistrationClient::onLookupFinished);
}

void Realm::RegistrationClient::onLookupData()
{
    // A body over the bound is refused as soon as it shows, before it is
    // all held in memory.
    if (_replyTooLarge)
        return;
    const QVariant declared = _reply->header(QNetworkRequest::ContentLengthHeader);
    // The declared length may be absent or too small, so the buffered bytes count as well. Nothing
    // is read from the reply before it finishes, which makes bytesAvailable() the size of
    // everything received so far. A body of exactly the bound passes.
    if ((declared.isValid() && declared.toLongLong() > maxLookupBodyBytes)
        || _reply->bytesAvailable() > maxLookupBodyBytes) {
        // Set before abort(), which makes the reply emit finished: onLookupFinished needs the flag
        // to report the size and not the aborted transfer.
        _replyTooLarge = true;
        _reply->abort();
    }
}

void Realm::RegistrationClient::onLookupFinished()
{
    QNetworkReply& reply = *_reply;
    disconnect(&reply, nullptr, this, nullptr);
    // Comes before the error check because an aborted reply also carries an error. The byte count
    // is tested again for data that arrived with the end of the reply.
    if (_replyTooLarge || reply.bytesAvailable() > maxLookupBodyBytes) {
        fail(RuntimeException(QStringLiteral("The look-up answer is larger than 1048576 bytes."), {}, HERE));
        return;
    }
    if (reply.error() != QNetworkReply::NoError) {
        // Without an HTTP answer, for example when the host cannot be reached, there is no status,
        // and the general message with Qt's error text is used.
        const QVariant status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (status.isValid() && status.toInt() == 442)
            fail(RuntimeException(QStringLiteral("Invalid registration code."), {}, HERE));
        else if (status.isValid() && status.toInt() == 404)
            fail(RuntimeException(QStringLiteral("Unknown registration code."), {}, HERE));
        else
            fail(RuntimeException(QStringLiteral("Failed to connect to the api server: ") + reply.errorString(), {},
                                  HERE));
        return;
    }
    std::optional<PeerKey> realmKey;
    try {
        realmKey = realmOfLookupBody(reply.readAll(), _certificates);
    } catch (const Exception& e) {
        fail(e);
        return;
    }
    useRealm(*realmKey);
}

// Turns the look-up body into the realm's key: JSON, then base64url text, then a serialised
// certificate, then the key inside it. The size check stands outside the try block and keeps its
// own message; any Exception from the later steps is rethrown with the "Realm Peer Key is Invalid"
// frame added.
PeerKey Realm::RegistrationClient::realmOfLookupBody(const QByteArray& body, CertificateDatabase& certificates)
{
    if (body.size() > maxLookupBodyBytes)
        throw RuntimeException(QStringLiteral("The look-up answer is larger than 1048576 bytes."), {}, HERE);
    const QJsonObject answer = QJsonDocument::fromJson(body).object();
    try {
        const QString text = answer.value(QLatin1String("peer_certificate")).toString();
        const ModelObject record = ModelFromBix::read(PeerCertificate::objectInfo(), fromBase64Url(text), true);
        PeerCertificate certificate;
        // The type must match before the static_cast. A null record or one of another type leaves
        // the certificate default-constructed, and verify() decides on that.
        if (record.constData().get() && record.constData()->typeId() == PeerCertificate::Type)
            certificate = PeerCertificate(static_cast<const PeerCertificate::Data*>(record.constData().get()));
        if (!certificate.verify())
            throw RuntimeException(QStringLiteral("Received invalid peer certificate."), {}, HERE);
        // Only after verify(), so a certificate that fails it never enters the database.
        certificates.addCertificate(certificate, false);
        return PeerKey(PublicKey::from(certificate.encodedPeerKey()));
    } catch (const Exception& e) {
        throw RuntimeException(e.event()).withFrame(QStringLiteral("Realm Peer Key is Invalid"), {}, HERE);
    }
}

// Checks the number of invitations and nothing else. A missing "invitation", or a list that is not
// an array, counts as zero and passes.
void Realm::RegistrationClient::checkRegistrationAnswer(const QJsonObject& answer)
{
    const QJsonValue invitations =
        answer.value(QLatin1String("invitation")).toObject().value(QLatin1String("encrypted_invitations"));
    if (invitations.toArray().size() > maxEncryptedInvitations)
        throw RuntimeException(QStringLiteral("The registration answer holds more than 1000 encrypted invitations."),
                               {}, HERE);
}

void Realm::RegistrationClient::useRealm(const PeerKey& realmKey)
{
    // Set before the request, because attempt() returns at once while no realm key is known.
    _realmKey = realmKey;
    _lease.emplace(_hub.lease(realmKey));
    sendRegistrationRequest();
}

void Realm::RegistrationClient::sendRegistrationRequest()
{
    attempt(false);
}

// Decides in a fixed order: nothing to do, service not supported, connected, still waiting, timed
// out. fromTimer separates the last two: the same missing connection starts the wait on an
// ordinary call and ends it when the timer fires.
void Realm::RegistrationClient::attempt(bool fromTimer)
{
    if (_sent || finished() || !_realmKey)
        return;
    if (!_hub.peerImplements(*_realmKey, realmServiceName, realmServiceIdentifiers())) {
        _timer->stop();
        fail(RuntimeException(QStringLiteral("Peer doesn't support RealmService."), {}, HERE));
        return;
    }
    if (_hub.isConnectedTo(*_realmKey)) {
        _timer->stop();
        QJsonObject request{{QStringLiteral("secret"), _hashedSecret}};
        // The keys go out as a pair; if only one is given, neither is sent.
        if (_userKey && _deviceKey) {
            request.insert(QStringLiteral("user_key"), _userKey->toJson());
            request.insert(QStringLiteral("device_key"), _deviceKey->toJson());
        }
        // Set before sending, so a further call or connected signal returns at the top of this
        // method even while the answer is pending.
        _sent = true;
        // The outcome may come on any thread and touches only copies: the
        // promise is thread-safe, and the client may be gone meanwhile.
        const Promise<Response> promise = _promise;
        const PeerKey realmKey = *_realmKey;
        _sender.send<RegisterUser>(
            realmKey, request,
            [promise, realmKey](const QJsonObject& answer) {
                // An oversized answer becomes the future's failure here and does not escape into
                // the code that calls the handler.
                try {
                    checkRegistrationAnswer(answer);
                } catch (const Exception& e) {
                    promise.setException(e);
                    return;
                }
                promise.setResult(Response(realmKey, QJsonObject(answer)));
            },
            [promise](const Exception& e) { promise.setException(e); });
        return;
    }
    if (!fromTimer) {
        // One wait only, counted from the first attempt.
        if (!_timer->isActive())
            _timer->start(connectTimeoutMs);
        return;
    }
    fail(RuntimeException(QStringLiteral("Failed to connect to Realm"), {}, HERE));
}

// The hub reports every peer that connects, so others are filtered out by key. An active timer
// means that an attempt is waiting; without one there is nothing to resume.
void Realm::RegistrationClient::onPeerConnected(const PeerKey& peerKey)
{
    if (_realmKey && peerKey == *_realmKey && _timer->isActive()) {
        _timer->stop();
        sendRegistrationRequest();
    }
}

void Realm::RegistrationClient::fail(const Exception& e)
{
    _promise.setException(e);
}

// Asks the promise and not a flag of its own, so an outcome set by a handler on another thread
// counts too.
bool Realm::RegistrationClient::finished() const
{
    return _promise.future().isFinished();
}
