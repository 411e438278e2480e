/*
 * Answers one GET with the storage policy's count of used bytes, read anew for each request.
 */
#include "Pylvan/CommandServer/StoragePolicyRouter.h"

#include "Wemba/Serialization/StoragePolicy.h"

#include <QJsonObject>

namespace CommandServer {

StoragePolicyRouter::StoragePolicyRouter(StoragePolicy& policy) : _policy(policy)
{
    addRoute(HTTP::Method::GET, QStringLiteral("/storage"), this, &StoragePolicyRouter::getStorageUsed);
}

qunique_ptr<HTTP::Response> StoragePolicyRouter::getStorageUsed(const Request&)
{
    // As a string the count stays exact: readers that hold JSON numbers as doubles lose whole
    // numbers above 2^53.
    return response(HTTP::Status::Ok, {},
                    QJsonDocument(QJsonObject{{QStringLiteral("storage_used"),
                                               QString::number(quint64(_policy.usedSpace()))}}));
}

} // namespace CommandServer
