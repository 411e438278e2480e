/*
 * Serves one JSON object, the content store template, for reading and replacing. Both routes work
 * directly on the project database and the router holds no copy, so a GET shows what the database
 * has at that moment. Refusals are thrown as HTTP statuses instead of being returned.
 */
#include "Pylvan/CommandServer/ConfigRouter.h"

#include "Pylvan/CommandServer/JsonBody.h"
#include "Pylvan/ProjectDatabase/ProjectDatabase.h"
#include "Pylvan/ProjectDatabase/StoreTemplateCheck.h"
#include "Pylvan/Pylvan.h"

#include <QJsonObject>

namespace CommandServer {

using HTTP::Method;
using HTTP::Status;

ConfigRouter::ConfigRouter(Pylvan& pylvan) : ConfigRouter(pylvan.projectDatabase())
{
}

// Keeps only a reference, so the database must outlive the router. The two routes share one path
// and differ by method.
ConfigRouter::ConfigRouter(ProjectDatabase& projectDatabase) : _projectDatabase(projectDatabase)
{
    const QString path = QStringLiteral("/store_template/content");
    addRoute(Method::GET, path, this, &ConfigRouter::getStoreTemplate);
    addRoute(Method::PUT, path, this, &ConfigRouter::setStoreTemplate);
}

qunique_ptr<HTTP::Response> ConfigRouter::getStoreTemplate(const Request&)
{
    const QJsonObject storeTemplate = _projectDatabase.contentStoreTemplate();
    // An empty object stands for "no template", so it is answered as not found and not as {}.
    if (storeTemplate.isEmpty())
        throw Status::NotFound(QStringLiteral("Store template not found"), {});
    return response(Status::Ok, {}, QJsonDocument(storeTemplate));
}

qunique_ptr<HTTP::Response> ConfigRouter::setStoreTemplate(const Request& request)
{
    // The lambda gets the parsed body and uses the router through this, so the router must still
    // exist when it runs.
    return response(request.body(), std::function<std::tuple<Status, HTTP::Headers>(const QJsonDocument&)>(
                                        [this](const QJsonDocument& document) {
                                            const QJsonObject storeTemplate = JsonBody::object(document);
                                            // An empty object, too, is the caller's mistake.
                                            QString problem = _projectDatabase.storeTemplateProblem(storeTemplate);
                                            // Each check runs only if the ones before it found
                                            // nothing, so the caller is told the first problem
                                            // only.
                                            if (problem.isEmpty())
                                                problem = StoreTemplateCheck::transientProblem(storeTemplate);
                                            if (problem.isEmpty())
                                                problem = StoreTemplateCheck::ignoredMember(storeTemplate);
                                            if (!problem.isEmpty())
                                                throw Status::BadRequest(problem, {});
                                            // Comes after every check, so a refused template
                                            // leaves the stored one as it was.
                                            _projectDatabase.setContentStoreTemplate(storeTemplate);
                                            return std::make_tuple(Status::Ok, HTTP::Headers());
                                        }));
}

} // namespace CommandServer
