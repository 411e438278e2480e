/*
 * Answers a GET on the router's own path with the build details as one JSON object. The request is
 * ignored, and the compile time is given as ISO 8601 text so that clients can parse it.
 */
#include "Pylvan/CommandServer/AboutRouter.h"

#include "Pylvan/About.h"

#include <QJsonObject>

namespace CommandServer {

AboutRouter::AboutRouter()
{
    addRoute(HTTP::Method::GET, QString(), this, &AboutRouter::getAboutInfo);
}

qunique_ptr<HTTP::Response> AboutRouter::getAboutInfo(const Request&)
{
    return response(HTTP::Status::Ok, {},
                    QJsonDocument(QJsonObject{
                        {QStringLiteral("version"), About::version().toString()},
                        {QStringLiteral("pylvan_git_hash"), About::pylvanGitHash()},
                        {QStringLiteral("wemba_git_hash"), About::wembaGitHash()},
                        {QStringLiteral("compile_timestamp"), About::compileTimestamp().toString(Qt::ISODate)}}));
}

} // namespace CommandServer
