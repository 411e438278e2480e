#include "Pylvan/CommandServer/ConfigRouter.h"

#include "Pylvan/ProjectDatabase/ProjectDatabase.h"
#include "Pylvan/Pylvan.h"

#include <QJsonObject>

namespace CommandServer {

using HTTP::Method;
using HTTP::Status;

ConfigRouter::ConfigRouter(Pylvan& pylvan) : ConfigRouter(pylvan.projectDatabase())
{
}

ConfigRouter::ConfigRouter(ProjectDatabase& projectDatabase) : _projectDatabase(projectDatabase)
{
    const QString path = QStringLiteral("/store_template/content");
    addRoute(Method::GET, path, this, &ConfigRouter::getStoreTemplate);
    addRoute(Method::PUT, path, this, &ConfigRouter::setStoreTemplate);
}

qunique_ptr<HTTP::Response> ConfigRouter::getStoreTemplate(const Request&)
{
    const QJsonObject storeTemplate = _projectDatabase.contentStoreTemplate();
    if (storeTemplate.isEmpty())
        throw Status::NotFound(QStringLiteral("Store template not found"), {});
    return response(Status::Ok, {}, QJsonDocument(storeTemplate));
}

qunique_ptr<HTTP::Response> ConfigRouter::setStoreTemplate(const Request& request)
{
    return response(request.body(), std::function<std::tuple<Status, HTTP::Headers>(const QJsonDocument&)>(
                                        [this](const QJsonDocument& document) {
                                            const QJsonObject storeTemplate = document.object();
                                            // An empty one keeps the database's own refusal.
                                            if (!storeTemplate.isEmpty()) {
                                                const QString problem =
                                                    _projectDatabase.storeTemplateProblem(storeTemplate);
                                                if (!problem.isEmpty())
                                                    throw Status::BadRequest(problem, {});
                                            }
                                            _projectDatabase.setContentStoreTemplate(storeTemplate);
                                            return std::make_tuple(Status::Ok, HTTP::Headers());
                                        }));
}

} // namespace CommandServer
