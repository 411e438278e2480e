/*
 * Extracts the object from a parsed request body and rejects other documents with a client error.
 */
#include "Pylvan/CommandServer/JsonBody.h"

#include "Wemba/HTTP/Status.h"

namespace CommandServer {

QJsonObject JsonBody::object(const QJsonDocument& document)
{
    if (!document.isObject())
        throw HTTP::Status::BadRequest(QStringLiteral("The request body is not a JSON object"), {});
    return document.object();
}

} // namespace CommandServer
