/*
 * Serves the device's own description from the identity database and lets a client change it. Both
 * GET routes look the identity up by the local hub's key on each request, so a name set through
 * updateInfo shows in the next answer. updateInfo reads the stored identity, changes it, signs it
 * with the hub's private key and writes it back.
 */
#include "Pylvan/CommandServer/SelfRouter.h"

#include "Pylvan/About.h"
#include "Pylvan/CommandServer/JsonBody.h"
#include "Pylvan/Pylvan.h"
#include "Wemba/Util/Utilities.h"

#include <QJsonObject>

namespace CommandServer {

using HTTP::Method;
using HTTP::Status;

SelfRouter::SelfRouter(Pylvan& pylvan)
    : _pylvan(pylvan),
      _dataDir(pylvan.dataDirectory().absolutePath()),
      _version(About::version().toString()),
      _pylvanGitHash(About::pylvanGitHash()),
      _wembaGitHash(About::wembaGitHash()),
      _compileTimestamp(About::compileTimestamp().toString(Qt::ISODate))
{
    addRoute(Method::GET, QString(), this, &SelfRouter::getMetaInfo);
    addRoute(Method::GET, QStringLiteral("/info"), this, &SelfRouter::getInfo);
    addRoute(Method::PUT, QStringLiteral("/info"), this, &SelfRouter::updateInfo);
}

qunique_ptr<HTTP::Response> SelfRouter::getMetaInfo(const Request&)
{
    const PeerKey& key = _pylvan.localHub().peerKey();
    const Identity own = _pylvan.identityDatabase().getIdentity(key);
    QJsonObject summary;
    summary.insert(QStringLiteral("name"), own.name());
    summary.insert(QStringLiteral("public_key"), toBase64Url(key.encode()));
    // The cast picks QJsonValue's qint64 constructor, so the count's own integer type cannot make
    // the call ambiguous.
    summary.insert(QStringLiteral("project_count"),
                   static_cast<qint64>(_pylvan.projectDatabase().projectCount()));
    summary.insert(QStringLiteral("data_dir"), _dataDir);
    summary.insert(QStringLiteral("version_number"), _version);
    summary.insert(QStringLiteral("pylvan_git_hash"), _pylvanGitHash);
    summary.insert(QStringLiteral("wemba_git_hash"), _wembaGitHash);
    summary.insert(QStringLiteral("compile_timestamp"), _compileTimestamp);
    return response(Status::Ok, {}, QJsonDocument(summary));
}

qunique_ptr<HTTP::Response> SelfRouter::getInfo(const Request&)
{
    const Identity own = _pylvan.identityDatabase().getIdentity(_pylvan.localHub().peerKey());
    return response(Status::Ok, {},
                    QJsonDocument(QJsonObject{{QStringLiteral("name"), own.name()},
                                              {QStringLiteral("description"), own.description()},
                                              {QStringLiteral("email"), own.emailAddress()}}));
}

qunique_ptr<HTTP::Response> SelfRouter::updateInfo(const Request& request)
{
    // The handler returns a status and headers only; a successful update has no JSON document to
    // send.
    return response(
        request.body(),
        std::function<std::tuple<Status, HTTP::Headers>(const QJsonDocument&)>([this](const QJsonDocument& document) {
            const QJsonObject body = JsonBody::object(document);
            Identity identity = _pylvan.identityDatabase().getIdentity(_pylvan.localHub().peerKey());
            const QJsonValue name = body.value(QStringLiteral("name"));
            // A member that is missing, null or of another type leaves the stored value alone,
            // while an empty string is a string and overwrites it. With {"name": "Attic", "email":
            // 5} the name changes and the e-mail address stays.
            if (name.isString())
                identity.name(name.toString());
            const QJsonValue description = body.value(QStringLiteral("description"));
            if (description.isString())
                identity.description(description.toString());
            const QJsonValue email = body.value(QStringLiteral("email"));
            if (email.isString())
                identity.emailAddress(email.toString());
            // Signing has to follow the last setter, because a signature made earlier would not
            // match the changed fields, and it has to precede the store below.
            identity.sign(_pylvan.localHub().privateKey());
            if (!_pylvan.identityDatabase().addOrUpdateIdentity(identity))
                throw Status::InternalServerError(QStringLiteral("Failed to update info"), {});
            return std::make_tuple(Status::Ok, HTTP::Headers());
        }));
}

} // namespace CommandServer
