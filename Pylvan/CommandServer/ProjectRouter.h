#pragma once

#include "Pylvan/CommandServer/FutureResponse.h"
#include "Wemba/HTTP/JSONRouter.h"

#include <QFuture>
#include <QJsonDocument>

#include <functional>

class ProjectDatabase;
class Pylvan;
class PylvanEventLog;

namespace CommandServer {

// The projects of this device, under "projects"; ":id" is a project uuid in
// base64url:
//   GET  ""           the uuids, all or (query "state") those in one state;
//                     400 "Invalid state <text>" for an unknown state name
//   POST ""           {"name"} makes a project: 201 {"uuid"}; a failure is
//                     also an Error event "Could not create project in
//                     ProjectRouter" in the application's event log
//   GET  "/:id"       name, sizes, latest head time, state, head versions
//   GET  "/:id/state" {"state"}
//   PUT  "/:id/state" {"state": "accept" | "reject" | "leave" | "remove"}
//                     moves the project on from its current state: 204
// Unknown ids answer 404 "No project found with ID <id>".
//
// The creation does not run inside the request's handling: the database
// waits for the new stores in an event loop of its own, in which the client
// may hang up and other requests are served. It is queued to the database
// instead, and the answer follows when it is done; an answer whose
// connection went meanwhile is dropped with it.
class ProjectRouter : public HTTP::JSON::Router {
public:
    using HTTP::JSON::Router::asyncResponse;

    explicit ProjectRouter(Pylvan& pylvan);
    ProjectRouter(ProjectDatabase& projectDatabase, PylvanEventLog& eventLog);

    // The answer of a route whose work finishes later: see FutureResponse.
    qunique_ptr<HTTP::Response> asyncResponse(QIODevice& body,
                                              std::function<QFuture<void>(const QJsonDocument&)> work,
                                              std::function<HTTP::Response::Triplet()> finishing) const;

private:
    qunique_ptr<HTTP::Response> getProjects(const Request& request);
    qunique_ptr<HTTP::Response> createProject(const Request& request);
    qunique_ptr<HTTP::Response> getProjectMetaData(const Request& request);
    qunique_ptr<HTTP::Response> getState(const Request& request);
    qunique_ptr<HTTP::Response> setState(const Request& request);

    ProjectDatabase& _projectDatabase;
    PylvanEventLog& _eventLog;
};

} // namespace CommandServer
