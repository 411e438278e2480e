#pragma once

#include "Pylvan/CommandServer/FutureResponse.h"
#include "Wemba/HTTP/JSONRouter.h"

#include <QFuture>
#include <QJsonDocument>

#include <functional>

class CertificateDatabase;

namespace Realm {
class DatabaseInterface;
class Realm;
} // namespace Realm

namespace CommandServer {

// Registers this device at a realm as one of its persistent storage peers,
// under "realm":
//   PUT "/register" {"realm_key": base64url key, "peer_certificate": base64url
//                   of the realm server's certificate record with its type
//                   identifier}
// The certificate is verified and stored (so that the device can reach the
// realm server; it stays stored when the registration fails), then the
// registration starts; the answer, 200 with an empty body, follows once the
// realm has accepted the device. 500 "Invalid size byte array for public
// key" for a key that is not 32 bytes (also for an empty or malformed body),
// 400 "Peer certificate is invalid" for a certificate that is missing, does
// not read or does not verify, 500 with the registration's message when it
// fails ("There is already a registration running for this realm.").
class RealmRouter : public HTTP::JSON::Router {
public:
    using HTTP::JSON::Router::asyncResponse;

    RealmRouter(Realm::DatabaseInterface& realms, CertificateDatabase& certificates);

    // The answer of a route whose work finishes later: see FutureResponse.
    qunique_ptr<HTTP::Response>
    asyncResponse(QIODevice& body,
                  std::function<QFuture<std::reference_wrapper<Realm::Realm>>(const QJsonDocument&)> work,
                  std::function<HTTP::Response::Triplet(const Realm::Realm&)> finishing) const;

    // "Failed to connect to Realm" gets a "detail" saying what to do.
    HTTP::Response::Triplet handleError(const HTTP::Error& error) const override;

private:
    qunique_ptr<HTTP::Response> registerRealm(const Request& request);
    // Checks and stores the certificate and starts the registration.
    QFuture<std::reference_wrapper<Realm::Realm>> startRegistration(const QJsonDocument& body);

    Realm::DatabaseInterface& _realms;
    CertificateDatabase& _certificates;
};

} // namespace CommandServer
