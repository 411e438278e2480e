/*
 * Maps HTTP routes to reads and changes of the projects in the project database. Read routes look
 * up a descriptor or its loaded project, build the JSON at once and throw a Status for an error
 * answer. Routes with a body hand over a callback that takes the body, so their checks on its
 * content run in there. Membership changes share one path: take the project's access control list
 * into a local object, check this device's right to manage users, change the local list and merge
 * it as a new project version. The database, the event log and the realms are held by reference
 * and must outlive the router.
 */
#include "Pylvan/CommandServer/ProjectRouter.h"

#include "Pylvan/CommandServer/JsonBody.h"
#include "Pylvan/CommandServer/JsonText.h"
#include "Pylvan/Access/AccessControl.h"
#include "Pylvan/Access/UnencryptedInvitation.h"
#include "Pylvan/Project/DownloadInfo.h"
#include "Pylvan/Project/Project.h"
#include "Pylvan/Project/ProjectDescriptor.h"
#include "Pylvan/Project/ProjectVersion.h"
#include "Pylvan/Project/ProjectVersionInfo.h"
#include "Pylvan/ProjectDatabase/ProjectDatabase.h"
#include "Pylvan/Pylvan.h"
#include "Pylvan/PylvanEventLog.h"
#include "Pylvan/Realm/DatabaseInterface.h"
#include "Wemba/Logging/Exception.h"
#include "Wemba/Util/Enum.h"
#include "Wemba/Util/Promise.h"
#include "Wemba/Util/Utilities.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QMetaObject>

#include <cmath>
#include <exception>
#include <optional>

namespace CommandServer {

using HTTP::Method;
using HTTP::Status;
using Triplet = HTTP::Response::Triplet;

namespace {

// These two names must equal the segments after the colons in the route patterns of the
// constructor, because request.param finds a segment by its name.
const QString idParameter = QStringLiteral("id");
const QString keyParameter = QStringLiteral("key");

// Turns the null pointer of a failed lookup into a 404, so callers get a reference and need no
// check of their own. A descriptor found here may still have no loaded project; a caller that
// needs one must test descriptor.project() itself.
ProjectDescriptor& descriptorOf(ProjectDatabase& database, const QString& id)
{
    ProjectDescriptor* descriptor = database.projectDescriptorByUuid(fromBase64Url(id));
    if (!descriptor)
        throw Status::NotFound(QStringLiteral("No project found with ID ") + id, {});
    return *descriptor;
}

// The event of the exception with one frame in front naming the failed step.
EventLog::Event framed(const Exception& e, const QString& step, const EventLog::SourceCodeLocation& location)
{
    EventLog::Event event = e.event();
    // The frame goes into a local event, so the exception stays as it was thrown and createQueued
    // can still pass it to the promise.
    event.insertFrame(EventLog::Frame(step, {}, location));
    return event;
}

// The name the project shows: its head version's for a project this device
// can read (empty when the head carries no readable details), a fixed text
// otherwise.
QString displayName(const Project& project)
{
    if (!project.isDecryptable())
        return QStringLiteral("Facilitator Project");
    const ProjectVersionPtr head = project.headVersion();
    // Two cases end in an empty name: no head version at all, and a head whose name() holds no
    // value.
    return head ? head->name().value_or(QString()) : QString();
}

// The key of the path parameter; 400 "Invalid public key <text>" unless it is
// 32 bytes of base64url.
PublicKey pathKey(const HTTP::Router::Request& request)
{
    const QString text = request.param(keyParameter);
    // With std::nothrow, bad text gives an empty optional, which becomes the 400 below; the
    // overload without it, used in invite, throws instead.
    const std::optional<PublicKey> key = PublicKey::fromBase64(text, std::nothrow);
    if (!key)
        throw Status::BadRequest(QStringLiteral("Invalid public key ") + text, {});
    return *key;
}

// Records the project's changed list in a new version from its head and
// merges it into the heads; throws what the merge throws (a list the edit
// refused gives no version, which the merge refuses).
void mergeAccessControl(Project& project, const AccessControl& accessControl)
{
    // Callers edit a local AccessControl and must end here: until this merge the edit is recorded
    // in no project version.
    project.merge(project.updateVersionAccessControl(project.headVersion(), accessControl));
}

QJsonArray base64Keys(const QSet<PeerKey>& keys)
{
    // A QSet has no fixed order, so the same keys may come out in a different order from one call
    // to the next.
    QJsonArray texts;
    for (const PeerKey& key : keys)
        texts.append(toBase64Url(key.encode()));
    return texts;
}

// What a project name must be, in the caller's words.
QString projectNameRule()
{
    // The length limit is filled in from maxNameLength and follows it by itself, but the
    // characters are spelled out by hand and must be kept in step with validProjectName.
    return QStringLiteral("a project name has 1 to %1 characters, each an ASCII letter or digit, a space or one of "
                          ".,!()+&-_ ; it does not begin or end with a space or a period")
        .arg(ProjectVersionInfo::maxNameLength);
}

// The progress fraction as a percentage rounded up, followed by a percent
// sign: 0.425 gives "43%". (QString::arg leaves a lone '%' as it is.)
QString progressText(double progress)
{
    // Rounding up means that a download which has just begun already shows "1%", and that 0.995
    // becomes 99.5 and then "100%" before the download is complete. The 'g' format prints whole
    // numbers without decimals.
    return QStringLiteral("%1%").arg(std::ceil(progress * 100), 0, 'g');
}

// Makes the project and finishes the promise with the answer; runs from the
// event loop, never inside a request's handling.
void createQueued(ProjectDatabase& database, PylvanEventLog& eventLog, const QString& name,
                  const Promise<Triplet>& promise)
{
    // Both catch blocks end here, so a failure is logged with the extra frame and also finishes
    // the promise; the promise gets the exception without that frame.
    const auto fail = [&](const Exception& e) {
        eventLog.addError(framed(e, QStringLiteral("Could not create project in ProjectRouter"), HERE));
        promise.setException(e);
    };
    // The caller is the event loop, which has no use for an exception, and the client's answer
    // hangs on the promise alone. Success and failure must therefore both be turned into a call on
    // the promise.
    try {
        const ProjectDescriptor& made =
            database.createProject(name, QString(), QString(), std::nullopt, std::nullopt);
        const QJsonObject answer{{QStringLiteral("uuid"), toBase64Url(made.projectUuid())}};
        // The promise carries a bare triplet, so headers and serialised body are put together
        // here. The uuid is in the same base64url form that the ":id" routes decode, so a client
        // can use it in a path as it is.
        promise.setResult(Triplet(Status::Created, HTTP::JSON::Router::jsonHeaders({}),
                                  QJsonDocument(answer).toJson(QJsonDocument::Indented)));
    } catch (const Exception& e) {
        fail(e);
    } catch (const std::exception& e) {
        // Wrapped because fail needs an Exception, from which framed takes the event for the log.
        fail(RuntimeException(QString::fromUtf8(e.what()), {}, HERE));
    }
}

} // namespace

// Takes just three parts out of the application, so the constructor below can also be used without
// a whole Pylvan.
ProjectRouter::ProjectRouter(Pylvan& pylvan)
    : ProjectRouter(pylvan.projectDatabase(), pylvan.eventLog(), pylvan.realmDatabase())
{
}

// The private key is kept as a reference into the database, while the peer key made from its
// public half is stored by value. The first is handed to the calls that change an access control
// list, the second answers whether this device may manage users.
ProjectRouter::ProjectRouter(ProjectDatabase& projectDatabase, PylvanEventLog& eventLog,
                             Realm::DatabaseInterface& realms)
    : _projectDatabase(projectDatabase),
      _privateKey(projectDatabase.deviceKey()),
      _peerKey(projectDatabase.deviceKey().publicKey()),
      _eventLog(eventLog),
      _realms(realms)
{
    addRoute(Method::GET, QString(), this, &ProjectRouter::getProjects);
    addRoute(Method::POST, QString(), this, &ProjectRouter::createProject);
    addRoute(Method::GET, QStringLiteral("/:id"), this, &ProjectRouter::getProjectMetaData);
    addRoute(Method::GET, QStringLiteral("/:id/members"), this, &ProjectRouter::getProjectMembers);
    addRoute(Method::GET, QStringLiteral("/:id/members/:key"), this, &ProjectRouter::getProjectMember);
    addRoute(Method::POST, QStringLiteral("/:id/members"), this, &ProjectRouter::inviteMember);
    addRoute(Method::DELETE, QStringLiteral("/:id/members/:key"), this, &ProjectRouter::removeProjectMember);
    addRoute(Method::GET, QStringLiteral("/:id/state"), this, &ProjectRouter::getState);
    addRoute(Method::PUT, QStringLiteral("/:id/state"), this, &ProjectRouter::setState);
    addRoute(Method::GET, QStringLiteral("/:id/downloads"), this, &ProjectRouter::getDownloads);
}

// Does not throw for an unknown uuid as descriptorOf does. Callers cannot tell an unknown uuid
// from a project that is not loaded, and answer both with the same 404.
QSharedPointer<Project> ProjectRouter::projectByUuid(const QString& id) const
{
    const ProjectDescriptor* descriptor = _projectDatabase.projectDescriptorByUuid(fromBase64Url(id));
    // Shared, so that the project outlives a descriptor letting go of it
    // while a route uses it.
    return descriptor ? descriptor->project() : QSharedPointer<Project>();
}

qunique_ptr<HTTP::Response> ProjectRouter::asyncResponse(QIODevice& body,
                                                         std::function<QFuture<void>(const QJsonDocument&)> work,
                                                         std::function<Triplet()> finishing) const
{
    // The work function starts from the parsed body and returns a future; the finishing function
    // makes the answer and takes no argument, as a QFuture<void> carries no result. Work whose
    // result belongs in the answer, as in createProject, needs another way.
    return qunique_ptr<HTTP::Response>(new FutureResponse<void>(body, *this, std::move(work), std::move(finishing)));
}

qunique_ptr<HTTP::Response> ProjectRouter::getProjects(const Request& request)
{
    const QString state = request.query().queryItemValue(QStringLiteral("state"));
    // Stays empty when the query has no "state" or asks for "all", and the loop then lets each
    // project through. An unknown state name is refused before the loop, so it cannot be mistaken
    // for a state without projects.
    std::optional<ProjectDescriptor::State> wanted;
    if (!state.isEmpty() && state != QLatin1String("all")) {
        wanted = Enum::fromString<ProjectDescriptor::State>(state);
        if (!wanted)
            throw Status::BadRequest(QStringLiteral("Invalid state ") + state, {});
    }
    std::vector<QString> uuids;
    for (const ProjectDescriptor& descriptor : _projectDatabase.projectDescriptors()) {
        if (!wanted || descriptor.state() == *wanted)
            uuids.push_back(toBase64Url(descriptor.projectUuid()));
    }
    // The body is ready-made JSON text and not a QJsonDocument, so the JSON headers are passed
    // explicitly.
    return response(Status::Ok, jsonHeaders({}), JsonText::stringArray(uuids));
}

qunique_ptr<HTTP::Response> ProjectRouter::createProject(const Request& request)
{
    // Local references let the callbacks capture the database and the log instead of this, so the
    // queued creation does not depend on the router still being there.
    ProjectDatabase& database = _projectDatabase;
    PylvanEventLog& eventLog = _eventLog;
    // The qualified name picks the base version, whose callback gets the raw bytes and returns a
    // future of the whole answer. The router's own asyncResponse would not do: its finishing
    // function takes no argument and so could not receive the new uuid.
    return HTTP::Handler::asyncResponse(request.body(), [&database, &eventLog](const QByteArray& bytes) {
        // A missing "name" or one that is not a string becomes an empty string here and is judged
        // as an empty name by the check below.
        const QString name = JsonBody::object(parse(bytes)).value(QStringLiteral("name")).toString();
        // The caller's mistake, answered as such before any project is made.
        if (!ProjectVersionInfo::validProjectName(name))
            throw Status::BadRequest(QStringLiteral("Invalid project name \"%1\": %2").arg(name, projectNameRule()), {});
        const Promise<Triplet> promise;
        // Dropped with the database, which fails the promise.
        QMetaObject::invokeMethod(
            &database, [&database, &eventLog, name, promise] { createQueued(database, eventLog, name, promise); },
            Qt::QueuedConnection);
        return promise.future();
    });
}

qunique_ptr<HTTP::Response> ProjectRouter::getProjectMetaData(const Request& request)
{
    const ProjectDescriptor& descriptor = descriptorOf(_projectDatabase, request.param(idParameter));
    const QSharedPointer<Project> project = descriptor.project();
    // A known id is not enough here, because names and heads come from the loaded project.
    // getState and getDownloads use only the descriptor and have no such check.
    if (!project)
        throw Status::NotFound(QStringLiteral("Project not found"), {});

    const QString name = displayName(*project);
    QJsonArray heads;
    QDateTime latest;
    for (const ProjectVersionPtr& version : project->headVersions()) {
        heads.append(toBase64Url(version->versionId()));
        const QDateTime timestamp = version->timestamp();
        // The invalid start value makes the first head's time count in any case; after that only a
        // later time replaces it. Heads of 10:00, 12:00 and 11:00 leave 12:00.
        if (!latest.isValid() || latest < timestamp)
            latest = timestamp;
    }
    QJsonObject metadata;
    metadata.insert(QStringLiteral("name"), name);
    metadata.insert(QStringLiteral("on_disk_size"), descriptor.backendStorageSize());
    metadata.insert(QStringLiteral("content_size"), descriptor.contentStorageSize());
    // Without a head version the latest time is still invalid; the key then stays in the answer
    // with a null value, so clients find the same keys each time.
    metadata.insert(QStringLiteral("timestamp"),
                    latest.isValid() ? QJsonValue(latest.toString(Qt::TextDate)) : QJsonValue(QJsonValue::Null));
    metadata.insert(QStringLiteral("state"), Enum::toString(descriptor.state()));
    metadata.insert(QStringLiteral("head_versions"), heads);
    return response(Status::Ok, {}, QJsonDocument(metadata));
}

qunique_ptr<HTTP::Response> ProjectRouter::getState(const Request& request)
{
    const ProjectDescriptor& descriptor = descriptorOf(_projectDatabase, request.param(idParameter));
    return response(Status::Ok, {},
                    QJsonDocument(QJsonObject{{QStringLiteral("state"), Enum::toString(descriptor.state())}}));
}

qunique_ptr<HTTP::Response> ProjectRouter::setState(const Request& request)
{
    // Copied out of the request, because the callback may run after this method has returned and
    // must not refer to the request.
    const QString id = request.param(idParameter);
    const std::function<std::tuple<Status, HTTP::Headers>(const QJsonDocument&)> change =
        [this, id](const QJsonDocument& document) {
            // Looked up inside the callback, so that the state tested below is the one at the time
            // of the change and not the one when the request came in.
            ProjectDescriptor& descriptor = descriptorOf(_projectDatabase, id);
            const QString requested = JsonBody::object(document).value(QStringLiteral("state")).toString();
            // Builds the error and leaves the throw to the call sites, where the compiler and the
            // reader can see that the branch ends. It captures the requested word by reference,
            // which is fine as it is used only within this callback.
            const auto refused = [&requested] {
                return Status::InternalServerError(QStringLiteral("Project's state can't be set to ") + requested,
                                                   {});
            };
            // The current state decides which words are accepted: Idle takes "accept" or "reject",
            // Joining and Active take "leave", Left and Kicked take "remove". Any other pair is an
            // error and changes nothing; "remove" on an Active project is refused, so a client has
            // to send "leave" first.
            switch (descriptor.state()) {
            case ProjectDescriptor::Idle:
                if (requested == QLatin1String("accept")) {
                    if (!descriptor.acceptAllInvitations())
                        throw Status::InternalServerError(QStringLiteral("Failed to accept invitation for ") + id, {});
                } else if (requested == QLatin1String("reject")) {
                    if (!descriptor.rejectAllInvitations())
                        throw Status::InternalServerError(QStringLiteral("Failed to reject invitation for ") + id, {});
                } else {
                    throw Status::BadRequest(QStringLiteral("Invalid state ") + requested, {});
                }
                break;
            case ProjectDescriptor::Joining:
            case ProjectDescriptor::Active:
                if (requested != QLatin1String("leave"))
                    throw refused();
                if (!descriptor.leaveAndRemoveProject())
                    throw Status::InternalServerError(QStringLiteral("Failed to leave and remove project ") + id, {});
                break;
            case ProjectDescriptor::Left:
            case ProjectDescriptor::Kicked:
                if (requested != QLatin1String("remove"))
                    throw refused();
                // The other changes report failure by returning false, but removeProject throws.
                // The cause goes to the event log, and the client gets only the general text with
                // the id.
                try {
                    descriptor.removeProject();
                } catch (const Exception& e) {
                    _eventLog.addError(framed(e, QStringLiteral("Could not remove project"), HERE));
                    throw Status::InternalServerError(QStringLiteral("Failed to remove project ") + id, {});
                }
                break;
            default:
                throw refused();
            }
            // Reached only after a successful change, as the failing branches all throw.
            return std::make_tuple(Status::NoContent, HTTP::Headers());
        };
    return response(request.body(), change);
}

qunique_ptr<HTTP::Response> ProjectRouter::getProjectMembers(const Request& request)
{
    const QString id = request.param(idParameter);
    const QSharedPointer<Project> project = projectByUuid(id);
    if (!project)
        throw Status::NotFound(QStringLiteral("No project found with ID ") + id, {});
    const QString roleText = request.query().queryItemValue(QStringLiteral("role"));
    // Works like the state filter of getProjects. The role is checked after the project lookup, so
    // a request with both an unknown id and an unknown role gets the 404.
    std::optional<AccessControlListRole> wanted;
    if (!roleText.isEmpty() && roleText != QLatin1String("all")) {
        wanted = Enum::fromString<AccessControlListRole>(roleText);
        if (!wanted)
            throw Status::BadRequest(QStringLiteral("Invalid role ") + roleText, {});
    }
    QJsonArray members;
    for (const AccessControlListMember& member : project->accessControl().members()) {
        if (wanted && member.role() != *wanted)
            continue;
        // The device key is left out of the list; getProjectMember gives it as "peer_key".
        members.append(QJsonObject{
            {QStringLiteral("role"), Enum::toString(member.role())},
            {QStringLiteral("invitation_public_key"), member.invitationPublicKey().toPublicKey().encodeBase64()}});
    }
    return response(Status::Ok, {}, QJsonDocument(members));
}

qunique_ptr<HTTP::Response> ProjectRouter::getProjectMember(const Request& request)
{
    // Checked before the project is looked up, so a malformed key gives 400 even when the id is
    // unknown too.
    const PublicKey key = pathKey(request);
    const QString id = request.param(idParameter);
    const QSharedPointer<Project> project = projectByUuid(id);
    if (!project)
        throw Status::NotFound(QStringLiteral("No project found with ID ") + id, {});
    const AccessControlListMember member = project->accessControl().memberByInvitationPublicKey(key);
    // The versions are those of the member's device; for a key that names
    // no member, those of the device the key may name.
    const PublicKey device = member.deviceKey();
    // DeviceHead gives its device id as bytes, so the key is encoded once here for the comparison.
    // When no head matches, the answer simply has an empty "versions" array.
    const QByteArray headDevice = (device.isNull() ? key : device).encode();
    QJsonArray versions;
    for (const DeviceHead& head : project->deviceHeads()) {
        if (head.deviceId() != headDevice)
            continue;
        for (const QByteArray& versionId : head.versionIds())
            versions.append(toBase64Url(versionId));
        // The first head of the device ends the search, so the answer relies on deviceHeads()
        // giving the wanted one first; further heads of the same device would not be added.
        break;
    }
    QJsonObject answer;
    answer.insert(QStringLiteral("role"), Enum::toString(member.role()));
    // This is the key from the member record, even when it is null and the versions above were
    // found by the key of the path.
    answer.insert(QStringLiteral("peer_key"), device.encodeBase64());
    answer.insert(QStringLiteral("invitation_public_key"), key.encodeBase64());
    answer.insert(QStringLiteral("versions"), versions);
    return response(Status::Ok, {}, QJsonDocument(answer));
}

qunique_ptr<HTTP::Response> ProjectRouter::inviteMember(const Request& request)
{
    // Decoded now and captured by value, so the work needs nothing more from the request. It does
    // capture this, so the router must still exist when the body has arrived.
    const QByteArray uuid = fromBase64Url(request.param(idParameter));
    return asyncResponse(
        request.body(), [this, uuid](const QJsonDocument& body) { return invite(uuid, body); },
        [] { return Triplet(Status::Created, HTTP::Headers(), QByteArray()); });
}

// Called with the parsed body. The checks run in the order descriptor, loaded project, realm,
// role, and then key or email; the first that fails decides the answer, and all of them come
// before any change to the project. A body with both "key" and "email" invites the device, and the
// email is ignored.
QFuture<void> ProjectRouter::invite(const QByteArray& uuid, const QJsonDocument& body)
{
    const QString id = toBase64Url(uuid);
    const ProjectDescriptor* descriptor = _projectDatabase.projectDescriptorByUuid(uuid);
    if (!descriptor)
        throw Status::NotFound(QStringLiteral("No project descriptor with ID ") + id, {});
    // Keeps the project alive during the calls below, which take it as a plain reference.
    const QSharedPointer<Project> project = descriptor->project();
    if (!project)
        throw Status::NotFound(QStringLiteral("No project with ID ") + id, {});
    // A device invitation needs the realm as well: the inviter's name is that of the realm's
    // current user.
    const std::optional<std::reference_wrapper<Realm::Realm>> realm = descriptor->realm();
    if (!realm)
        throw Status::BadRequest(QStringLiteral("Project is not in a Realm."), {});

    // QJsonDocument::object() gives an empty object for a body that is not one, so such a body is
    // treated as having no role and no key.
    const QJsonObject object = body.object();
    const QString roleText = object.value(QStringLiteral("role")).toString();
    const std::optional<AccessControlListRole> role = Enum::fromString<AccessControlListRole>(roleText);
    if (!role)
        throw Status::BadRequest(QStringLiteral("Invalid role ") + roleText, {});
    if (object.contains(QStringLiteral("key"))) {
        // A key of the wrong length throws the key parser's RuntimeException.
        const PeerKey device = PublicKey::fromBase64(object.value(QStringLiteral("key")).toString());
        return deviceInvite(*project, realm->get(), device, *role, _eventLog);
    }
    if (object.contains(QStringLiteral("email"))) {
        // Only a missing name or one that is not a string gets the default: null or 5 becomes
        // "Guest User", while an empty string is kept. Company and description fall back to an
        // empty string.
        const QJsonValue name = object.value(QStringLiteral("name"));
        return guestUserInvite(*project, realm->get(), object.value(QStringLiteral("email")).toString(),
                               name.isString() ? name.toString() : QStringLiteral("Guest User"),
                               object.value(QStringLiteral("company")).toString(),
                               object.value(QStringLiteral("description")).toString(), *role, _eventLog);
    }
    throw Status::BadRequest(QStringLiteral("Both key and email id are empty"), {});
}

// Does all its work before it returns and reports errors by throwing. The future is there only so
// that invite can return the same type for devices and guests, and it is already finished.
QFuture<void> ProjectRouter::deviceInvite(Project& project, Realm::Realm& realm, const PeerKey& device,
                                          AccessControlListRole role, PylvanEventLog& eventLog)
{
    try {
        const QString inviter = realm.currentUserName();
        const QString listName = displayName(project);
        AccessControl accessControl = project.accessControl();
        // Asks about this device's own key, not that of the invited device, and does so before the
        // list is touched.
        if (!accessControl.mayManageUsers(_peerKey))
            throw Status::Forbidden(QStringLiteral("Admin privileges are required"), {});
        accessControl.deviceInvitation(inviter, listName, role, device, _privateKey);
        mergeAccessControl(project, accessControl);
    } catch (const Exception& e) {
        eventLog.addError(framed(e, QStringLiteral("Could not invite device"), HERE));
        throw Status::InternalServerError(QStringLiteral("Could not invite device"), {});
    }
    const Promise<void> done;
    done.setResult();
    return done.future();
}

// Takes the same steps as deviceInvite up to the merge, but then passes the invitation on to the
// realm and returns the realm's future, so the answer waits for it.
QFuture<void> ProjectRouter::guestUserInvite(Project& project, Realm::Realm& realm, const QString& email,
                                             const QString& name, const QString& company,
                                             const QString& description, AccessControlListRole role,
                                             PylvanEventLog& eventLog)
{
    try {
        const QString inviter = realm.currentUserName();
        const QString listName = displayName(project);
        AccessControl accessControl = project.accessControl();
        if (!accessControl.mayManageUsers(_peerKey))
            throw Status::Forbidden(QStringLiteral("Admin privileges are required"), {});
        // The call changes the local list and also returns the invitation. Both results are
        // needed: the list goes into the merge, the invitation to the realm.
        const UnencryptedInvitation invitation =
            accessControl.emailInvitation(inviter, listName, role, email, _privateKey);
        mergeAccessControl(project, accessControl);
        // Comes after the merge, so no invitation is handed out when the project did not take the
        // member record. The catch below covers what is thrown up to the return; a failure that
        // the future reports later goes to whoever waits on it.
        return _realms.inviteGuestUser(realm, name, email, company, description, invitation);
    } catch (const Exception& e) {
        eventLog.addError(framed(e, QStringLiteral("Could not merge invitations into project"), HERE));
        throw Status::InternalServerError(QStringLiteral("Project Merge Failed"), {});
    }
}

qunique_ptr<HTTP::Response> ProjectRouter::removeProjectMember(const Request& request)
{
    const ProjectDescriptor& descriptor = descriptorOf(_projectDatabase, request.param(idParameter));
    const QSharedPointer<Project> project = descriptor.project();
    if (!project)
        throw Status::NotFound(QStringLiteral("Project not found"), {});
    const PublicKey device = pathKey(request);
    // Joining, Left and the other states are refused here, before the list is read.
    if (descriptor.state() != ProjectDescriptor::Active)
        throw Status::BadRequest(QStringLiteral("Project is inactive"), {});
    AccessControl accessControl = project->accessControl();
    // Stands before the try block, so a refusal for missing rights adds no event to the log.
    if (!accessControl.mayManageUsers(_peerKey))
        throw Status::Forbidden(QStringLiteral("Admin privileges are required"), {});
    // The record is looked up first and kick is called only when there is one. kick edits just the
    // local list, so a false result leaves the project's versions as they were.
    try {
        // A device without a record has nothing to end either.
        if (accessControl.mostOpportune(device).isEmpty() || !accessControl.kick(device, _privateKey))
            throw Status::InternalServerError(QStringLiteral("Failed to remove project member"), {});
        mergeAccessControl(*project, accessControl);
    } catch (const Exception& e) {
        _eventLog.addError(framed(e, QStringLiteral("Could not merge removal into project"), HERE));
        throw Status::InternalServerError(QStringLiteral("Failed to merge project"), {});
    }
    return response(Status::Ok, {}, QJsonDocument());
}

qunique_ptr<HTTP::Response> ProjectRouter::getDownloads(const Request& request)
{
    const ProjectDescriptor& descriptor = descriptorOf(_projectDatabase, request.param(idParameter));
    QJsonArray downloads;
    // The entries are shared with the downloader, which goes on updating
    // them; each value is read under the entry's lock.
    for (const DownloadInfoPtr& download : descriptor.downloads()) {
        // The values are read one after the other and not as one snapshot, so the progress and the
        // peers of an entry may belong to slightly different moments.
        QJsonObject entry;
        entry.insert(QStringLiteral("name"), download->name);
        entry.insert(QStringLiteral("size"), download->size);
        // The cast gives Enum::toString the plain enum type, by which it finds the names.
        entry.insert(QStringLiteral("type"), Enum::toString(static_cast<DownloadInfo::Type>(download->type)));
        entry.insert(QStringLiteral("progress"), progressText(download->progress()));
        entry.insert(QStringLiteral("started"), download->isStarted());
        entry.insert(QStringLiteral("peer_pool"), base64Keys(download->peers()));
        entry.insert(QStringLiteral("downloading_from"), base64Keys(download->downloadingFrom()));
        downloads.append(entry);
    }
    QJsonObject answer;
    // One figure taken from the descriptor, not a sum over the entries above; as a qint64 it goes
    // out as whole bytes per second.
    answer.insert(QStringLiteral("speed"), static_cast<qint64>(descriptor.downloadSpeed().toBytesPerSecond()));
    answer.insert(QStringLiteral("downloads"), downloads);
    return response(Status::Ok, {}, QJsonDocument(answer));
}

} // namespace CommandServer
