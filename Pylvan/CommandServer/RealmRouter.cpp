/*
 * Turns one PUT into a registration at a realm whose answer comes later. registerRealm wraps the
 * request body and the work into a FutureResponse; the work, startRegistration, checks the key,
 * then the certificate, stores the certificate and returns the registration's future. When that
 * future yields the realm, the finishing function makes the answer, and errors take their form in
 * handleError.
 */
#include "Pylvan/CommandServer/RealmRouter.h"

#include "Pylvan/Realm/DatabaseInterface.h"
#include "Wemba/Cryptography/PublicKey.h"
#include "Wemba/HTTP/JSONError.h"
#include "Wemba/Networking/CertificateDatabase.h"
#include "Wemba/Networking/PeerCertificate.h"
#include "Wemba/Serialization/ModelFromBix.h"
#include "Wemba/Util/Utilities.h"

#include <QJsonObject>

namespace CommandServer {

using HTTP::Method;
using HTTP::Status;
using Triplet = HTTP::Response::Triplet;

namespace {

using RealmFuture = QFuture<std::reference_wrapper<Realm::Realm>>;

// The certificate record of the base64url text; the empty certificate for
// text that does not read as one.
PeerCertificate certificateOf(const QString& text)
{
    const ModelObject record = ModelFromBix::read(PeerCertificate::objectInfo(), fromBase64Url(text), true);
    // The type check guards the static_cast below: a record of another type must not be read as
    // certificate data. The null test comes first because typeId is called through the same
    // pointer.
    if (!record.constData().get() || record.constData()->typeId() != PeerCertificate::Type)
        return PeerCertificate();
    return PeerCertificate(static_cast<const PeerCertificate::Data*>(record.constData().get()));
}

} // namespace

RealmRouter::RealmRouter(Realm::DatabaseInterface& realms, CertificateDatabase& certificates)
    : _realms(realms), _certificates(certificates)
{
    addRoute(Method::PUT, QStringLiteral("/register"), this, &RealmRouter::registerRealm);
}

qunique_ptr<HTTP::Response> RealmRouter::asyncResponse(
    QIODevice& body, std::function<RealmFuture(const QJsonDocument&)> work,
    std::function<Triplet(const Realm::Realm&)> finishing) const
{
    // The future carries a reference_wrapper, since a future cannot hold a plain reference. The
    // inner lambda unwraps it, so finishing functions deal with a Realm only.
    return qunique_ptr<HTTP::Response>(new FutureResponse<std::reference_wrapper<Realm::Realm>>(
        body, *this, std::move(work),
        [finishing = std::move(finishing)](std::reference_wrapper<Realm::Realm> realm) {
            return finishing(realm.get());
        }));
}

qunique_ptr<HTTP::Response> RealmRouter::registerRealm(const Request& request)
{
    // The lambda keeps a bare pointer to this router, so the router has to outlive the response
    // that holds it.
    return asyncResponse(
        request.body(), [this](const QJsonDocument& body) { return startRegistration(body); },
        [](const Realm::Realm&) { return Triplet(Status::Ok, HTTP::Headers(), QByteArray()); });
}

// Recognises the unreachable realm by status and exact text together. If the text raised by the
// registration changes, the answer silently loses its detail and takes the ordinary path.
HTTP::Response::Triplet RealmRouter::handleError(const HTTP::Error& error) const
{
    // A registration that could not reach the realm is not retried.
    if (error.status().code() != Status::InternalServerError.code()
        || error.description() != QLatin1String("Failed to connect to Realm"))
        return HTTP::JSON::Router::handleError(error);
    const QMap<QString, QVariant> problem{
        {QStringLiteral("title"), error.description()},
        {QStringLiteral("detail"),
         QStringLiteral("The realm was not reachable within 15 s, so this device is not registered at it, and the "
                        "registration is not retried. The device keeps dialling the realm: once GET "
                        "/network/peers/<realm key>/state answers Connected, send this PUT again.")}};
    return HTTP::JSON::Router::handleError(HTTP::JSON::Error(error.status(), problem));
}

RealmFuture RealmRouter::startRegistration(const QJsonDocument& body)
{
    // A body that is not a JSON object gives an empty object here. Both members then read as empty
    // strings, and the key is the first to be refused.
    const QJsonObject object = body.object();
    // Throws "Invalid size byte array for public key" unless 32 bytes.
    const PeerKey realmKey = PublicKey::fromBase64(object.value(QStringLiteral("realm_key")).toString());
    const PeerCertificate certificate = certificateOf(object.value(QStringLiteral("peer_certificate")).toString());
    if (!certificate.verify())
        throw Status::BadRequest(QStringLiteral("Peer certificate is invalid"), {});
    // Nothing ties the certificate to the realm key; a refused one changes
    // nothing here.
    _certificates.addCertificate(certificate, false);
    return _realms.registerAtRealmAsPersistentPeer(realmKey);
}

} // namespace CommandServer
