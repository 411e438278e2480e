#include "Pylvan/CommandServer/ProjectRouter.h"

#include "Pylvan/Project/Project.h"
#include "Pylvan/Project/ProjectDescriptor.h"
#include "Pylvan/Project/ProjectVersion.h"
#include "Pylvan/ProjectDatabase/ProjectDatabase.h"
#include "Pylvan/Pylvan.h"
#include "Pylvan/PylvanEventLog.h"
#include "Wemba/Logging/Exception.h"
#include "Wemba/Util/Enum.h"
#include "Wemba/Util/Promise.h"
#include "Wemba/Util/Utilities.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QMetaObject>

#include <exception>
#include <optional>

namespace CommandServer {

using HTTP::Method;
using HTTP::Status;
using Triplet = HTTP::Response::Triplet;

namespace {

const QString idParameter = QStringLiteral("id");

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
    event.insertFrame(EventLog::Frame(step, {}, location));
    return event;
}

// Makes the project and finishes the promise with the answer; runs from the
// event loop, never inside a request's handling.
void createQueued(ProjectDatabase& database, PylvanEventLog& eventLog, const QString& name,
                  const Promise<Triplet>& promise)
{
    const auto fail = [&](const Exception& e) {
        eventLog.addError(framed(e, QStringLiteral("Could not create project in ProjectRouter"), HERE));
        promise.setException(e);
    };
    try {
        const ProjectDescriptor& made =
            database.createProject(name, QString(), QString(), std::nullopt, std::nullopt);
        const QJsonObject answer{{QStringLiteral("uuid"), toBase64Url(made.projectUuid())}};
        promise.setResult(Triplet(Status::Created, HTTP::JSON::Router::jsonHeaders({}),
                                  QJsonDocument(answer).toJson(QJsonDocument::Indented)));
    } catch (const Exception& e) {
        fail(e);
    } catch (const std::exception& e) {
        fail(RuntimeException(QString::fromUtf8(e.what()), {}, HERE));
    }
}

} // namespace

ProjectRouter::ProjectRouter(Pylvan& pylvan) : ProjectRouter(pylvan.projectDatabase(), pylvan.eventLog())
{
}

ProjectRouter::ProjectRouter(ProjectDatabase& projectDatabase, PylvanEventLog& eventLog)
    : _projectDatabase(projectDatabase), _eventLog(eventLog)
{
    addRoute(Method::GET, QString(), this, &ProjectRouter::getProjects);
    addRoute(Method::POST, QString(), this, &ProjectRouter::createProject);
    addRoute(Method::GET, QStringLiteral("/:id"), this, &ProjectRouter::getProjectMetaData);
    addRoute(Method::GET, QStringLiteral("/:id/state"), this, &ProjectRouter::getState);
    addRoute(Method::PUT, QStringLiteral("/:id/state"), this, &ProjectRouter::setState);
}

qunique_ptr<HTTP::Response> ProjectRouter::asyncResponse(QIODevice& body,
                                                         std::function<QFuture<void>(const QJsonDocument&)> work,
                                                         std::function<Triplet()> finishing) const
{
    return qunique_ptr<HTTP::Response>(new FutureResponse<void>(body, *this, std::move(work), std::move(finishing)));
}

qunique_ptr<HTTP::Response> ProjectRouter::getProjects(const Request& request)
{
    const QString state = request.query().queryItemValue(QStringLiteral("state"));
    std::optional<ProjectDescriptor::State> wanted;
    if (!state.isEmpty() && state != QLatin1String("all")) {
        wanted = Enum::fromString<ProjectDescriptor::State>(state);
        if (!wanted)
            throw Status::BadRequest(QStringLiteral("Invalid state ") + state, {});
    }
    QJsonArray uuids;
    for (const ProjectDescriptor& descriptor : _projectDatabase.projectDescriptors()) {
        if (!wanted || descriptor.state() == *wanted)
            uuids.append(toBase64Url(descriptor.projectUuid()));
    }
    return response(Status::Ok, {}, QJsonDocument(uuids));
}

qunique_ptr<HTTP::Response> ProjectRouter::createProject(const Request& request)
{
    ProjectDatabase& database = _projectDatabase;
    PylvanEventLog& eventLog = _eventLog;
    return HTTP::Handler::asyncResponse(request.body(), [&database, &eventLog](const QByteArray& bytes) {
        const QString name = parse(bytes).object().value(QStringLiteral("name")).toString();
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
    if (!project)
        throw Status::NotFound(QStringLiteral("Project not found"), {});

    QString name = QStringLiteral("Facilitator Project");
    if (project->isDecryptable()) {
        // A head without readable details has no name.
        const ProjectVersionPtr head = project->headVersion();
        name = head ? head->name().value_or(QString()) : QString();
    }
    QJsonArray heads;
    QDateTime latest;
    for (const ProjectVersionPtr& version : project->headVersions()) {
        heads.append(toBase64Url(version->versionId()));
        const QDateTime timestamp = version->timestamp();
        if (!latest.isValid() || latest < timestamp)
            latest = timestamp;
    }
    QJsonObject metadata;
    metadata.insert(QStringLiteral("name"), name);
    metadata.insert(QStringLiteral("on_disk_size"), descriptor.backendStorageSize());
    metadata.insert(QStringLiteral("content_size"), descriptor.contentStorageSize());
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
    const QString id = request.param(idParameter);
    const std::function<std::tuple<Status, HTTP::Headers>(const QJsonDocument&)> change =
        [this, id](const QJsonDocument& document) {
            ProjectDescriptor& descriptor = descriptorOf(_projectDatabase, id);
            const QString requested = document.object().value(QStringLiteral("state")).toString();
            const auto refused = [&requested] {
                return Status::InternalServerError(QStringLiteral("Project's state can't be set to ") + requested,
                                                   {});
            };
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
            return std::make_tuple(Status::NoContent, HTTP::Headers());
        };
    return response(request.body(), change);
}

} // namespace CommandServer
