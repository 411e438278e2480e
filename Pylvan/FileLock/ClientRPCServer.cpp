/*
 * Routes a pushed lock change to the client of the realm that owns the project. The version is
 * checked first, then the project's client is looked up and the caller compared with its realm,
 * and only then does the request reach the client and its cache.
 */
#include "Pylvan/FileLock/ClientRPCServer.h"

#include "Pylvan/FileLock/Client.h"
#include "Pylvan/FileLock/Constants.h"
#include "Pylvan/FileLock/ProjectRealms.h"
#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Util/Utilities.h"

#include <QJsonValue>

FileLock::ClientRPCServer::ClientRPCServer(const ProjectRealms& projects, QObject* parent)
    : RPCServer(parent), _projects(projects)
{
}

FileLock::ClientRPCServer::~ClientRPCServer() = default;

QJsonObject FileLock::ClientRPCServer::handleUpdateRequest(const PeerKey& caller, const QJsonObject& request)
{
    const QJsonValue version = request.value(QLatin1String("version"));
    // The version has to be a JSON string: the number 1 is rejected just like a missing value.
    if (!version.isString() || version.toString() != QLatin1String(Constants::version))
        throw RuntimeException(QStringLiteral("Incorrect version"), {}, HERE);
    const QByteArray projectUuid = fromBase64Url(request.value(QLatin1String("uuid")).toString());
    // A null client means no realm's client handles this project, so the push is answered without
    // an error.
    Client* client = _projects.lockClientOf(projectUuid);
    if (!client)
        return QJsonObject();
    // Any connected device may call; only the project's realm may change
    // the locks of its projects.
    if (caller != client->realmKey()) {
        LOG_WARNING("Ignoring a lock update from a device that is not the project's realm.", caller.toTag(),
                    client->realmKey().toTag());
        return QJsonObject();
    }
    return client->handleUpdateRequest(caller, request);
}
