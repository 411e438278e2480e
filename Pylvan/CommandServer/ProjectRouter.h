#pragma once

#include "Pylvan/Access/AccessControlListRole.h"
#include "Pylvan/CommandServer/FutureResponse.h"
#include "Wemba/Cryptography/PeerKey.h"
#include "Wemba/Cryptography/PrivateKey.h"
#include "Wemba/HTTP/JSONRouter.h"

#include <QFuture>
#include <QJsonDocument>
#include <QSharedPointer>

#include <functional>

class Project;
class ProjectDatabase;
class Pylvan;
class PylvanEventLog;

namespace Realm {
class DatabaseInterface;
class Realm;
} // namespace Realm

namespace CommandServer {

// The projects of this device, under "projects"; ":id" is a project uuid in
// base64url:
//   GET  ""           the uuids, all or (query "state") those in one state;
//                     400 "Invalid state <text>" for an unknown state name
//   POST ""           {"name"} makes a project: 201 {"uuid"}; 400 "Invalid
//                     project name ..." with the rule for a name the project
//                     could not carry; a failure is also an Error event
//                     "Could not create project in ProjectRouter" in the
//                     application's event log
//   GET  "/:id"       name, sizes, latest head time, state, head versions
//   GET  "/:id/state" {"state"}
//   PUT  "/:id/state" {"state": "accept" | "reject" | "leave" | "remove"}
//                     moves the project on from its current state: 204
//   GET  "/:id/members"      every member record (invited, accepted,
//                     rejected, ended) with its role and invitation key; the
//                     query "role" keeps one role ("all": every one); 400
//                     "Invalid role <text>" for an unknown role name
//   GET  "/:id/members/:key" the record of that invitation key: role, device
//                     key, and the versions of that device's latest head;
//                     "Uninvited" for an unknown key; 400 "Invalid public key
//                     <key>" for a key that is not 32 bytes
//   POST "/:id/members"      {"role", "key"} invites a device, {"role",
//                     "email", "name", "company", "description"} a guest
//                     through the project's realm: 201 once the new list is
//                     merged into the heads (and, for a guest, the realm has
//                     taken the invitation); only an active Administrator
//                     invites (403)
//   DELETE "/:id/members/:key" ends the membership of the device with that
//                     key in a new merged version: 200 with an empty body
//   GET  "/:id/downloads"    the running downloads and the download speed,
//                     also for a project known only through an invitation
// Unknown ids answer 404 "No project found with ID <id>". A failed
// invitation or removal is also an Error event in the application's event
// log, its first frame naming the failed step.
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
    // The device's keys are the database's.
    ProjectRouter(ProjectDatabase& projectDatabase, PylvanEventLog& eventLog, Realm::DatabaseInterface& realms);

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
    qunique_ptr<HTTP::Response> getProjectMembers(const Request& request);
    qunique_ptr<HTTP::Response> getProjectMember(const Request& request);
    qunique_ptr<HTTP::Response> inviteMember(const Request& request);
    qunique_ptr<HTTP::Response> removeProjectMember(const Request& request);
    qunique_ptr<HTTP::Response> getDownloads(const Request& request);

    // The loaded project of the base64url uuid; null for an unknown uuid or
    // a project without a loaded Project.
    QSharedPointer<Project> projectByUuid(const QString& id) const;
    // Starts the invitation the body asks for into the project of the uuid.
    QFuture<void> invite(const QByteArray& uuid, const QJsonDocument& body);
    // Adds the device's member record to the project's list and merges the
    // new version; the future is finished.
    QFuture<void> deviceInvite(Project& project, Realm::Realm& realm, const PeerKey& device,
                               AccessControlListRole role, PylvanEventLog& eventLog);
    // Adds the guest's member record, merges the new version and hands the
    // invitation to the realm; the future finishes when the realm answered.
    QFuture<void> guestUserInvite(Project& project, Realm::Realm& realm, const QString& email, const QString& name,
                                  const QString& company, const QString& description, AccessControlListRole role,
                                  PylvanEventLog& eventLog);

    ProjectDatabase& _projectDatabase;
    const PrivateKey& _privateKey;
    const PeerKey _peerKey;
    PylvanEventLog& _eventLog;
    Realm::DatabaseInterface& _realms;
};

} // namespace CommandServer
