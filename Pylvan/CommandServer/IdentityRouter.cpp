/*
 * Lists the known identities by key and shows the details of one. A key from the list can be put
 * into the second route unchanged, because both use the same base64url form of the uuid.
 */
#include "Pylvan/CommandServer/IdentityRouter.h"

#include "Pylvan/Identity/IdentityDatabase.h"
#include "Wemba/Util/Utilities.h"

#include <QJsonArray>
#include <QJsonObject>

namespace CommandServer {

IdentityRouter::IdentityRouter(IdentityDatabase& identities) : _identities(identities)
{
    addRoute(HTTP::Method::GET, QString(), this, &IdentityRouter::getIdentities);
    // The name after the colon must match the one getIdentityInfo() passes to param().
    addRoute(HTTP::Method::GET, QStringLiteral("/:key"), this, &IdentityRouter::getIdentityInfo);
}

qunique_ptr<HTTP::Response> IdentityRouter::getIdentities(const Request&)
{
    QJsonArray keys;
    for (const Identity& identity : _identities.allIdentities())
        keys.append(toBase64Url(identity.uuid()));
    return response(HTTP::Status::Ok, {}, QJsonDocument(keys));
}

// The lookup result is not tested here, so an unknown key is answered with status Ok as well, not
// with an error.
qunique_ptr<HTTP::Response> IdentityRouter::getIdentityInfo(const Request& request)
{
    const Identity identity = _identities.getIdentity(fromBase64Url(request.param(QStringLiteral("key"))));
    return response(HTTP::Status::Ok, {},
                    QJsonDocument(QJsonObject{{QStringLiteral("name"), identity.name()},
                                              {QStringLiteral("description"), identity.description()},
                                              {QStringLiteral("email"), identity.emailAddress()}}));
}

} // namespace CommandServer
