#pragma once

// The project routes of the command API over a real HTTP server on
// 127.0.0.1 and a real project database whose realms are the realm double:
// projects made in a realm or outside any, their access-control lists edited
// as other devices would edit them, and the application event log's errors.

#include "ApiClient.h"
#include "RealmDouble.h"

#include "Pylvan/Access/AccessControl.h"
#include "Pylvan/CommandServer/ProjectRouter.h"
#include "Pylvan/Project/Project.h"
#include "Pylvan/Project/ProjectDescriptor.h"
#include "Pylvan/ProjectDatabase/ProjectDatabase.h"
#include "Pylvan/PylvanEventLog.h"
#include "Pylvan/Statistics/StatisticsCollector.h"
#include "Support/FakeHub.h"
#include "Wemba/Application/Settings.h"
#include "Wemba/Cryptography/Cryptography.h"
#include "Wemba/HTTP/Dispatcher.h"
#include "Wemba/Networking/Support/EventLoop.h"
#include "Wemba/Util/Utilities.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace ApiTest {

// One event-log entry: its frames' descriptions, outermost first.
inline QStringList frames(const EventLog::Event& event)
{
    QStringList result;
    for (const EventLog::Frame& frame : event.frames())
        result << frame.description();
    return result;
}

class RouteTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Cryptography::init();
        ASSERT_TRUE(_temp.isValid());
        QObject::connect(&_eventLog, &PylvanEventLog::eventAdded, [this](QDateTime, EventLog::Event event) {
            if (event.severity() == EventLog::Severity::Error)
                errors << event;
        });
        _database = std::make_unique<ProjectDatabase>(_hub, _eventLog, QDir(_temp.path()), _settings, _statistics,
                                                      realms, nullptr);
        bool loaded = false;
        QObject::connect(_database.get(), &ProjectDatabase::projectsLoaded, [&loaded] { loaded = true; });
        _database->load();
        ASSERT_TRUE(pumpUntil([&loaded] { return loaded; }));
        auto dispatcher = std::make_unique<HTTP::Dispatcher>();
        dispatcher->insert(QStringLiteral("projects"),
                           std::make_unique<CommandServer::ProjectRouter>(*_database, _eventLog, realms));
        _server = std::make_unique<HTTP::Server>(std::move(dispatcher), QHostAddress::LocalHost, 0);
    }
    void TearDown() override
    {
        _server.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        _database.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    quint16 port() const { return _server->serverPort(); }
    Reply call(const QByteArray& method, const QByteArray& target, const QByteArray& body = {})
    {
        return ApiTest::call(port(), method, target, body);
    }
    ProjectDatabase& database() { return *_database; }
    const PrivateKey& deviceKey() const { return _hub.privateKey(); }
    PeerKey self() const { return _hub.peerKey(); }

    // A new Active project, in a new realm of the double or in none.
    ProjectDescriptor& makeProject(bool inRealm, const QString& name = QStringLiteral("plans"))
    {
        std::optional<std::reference_wrapper<Realm::Realm>> realm;
        if (inRealm)
            realm = std::ref(realms.add(PeerKey(PrivateKey::random().publicKey())));
        return database().createProject(name, QString(), QString(), realm, std::nullopt);
    }
    static QByteArray idOf(const ProjectDescriptor& descriptor)
    {
        return toBase64Url(descriptor.projectUuid()).toUtf8();
    }
    static QByteArray membersOf(const ProjectDescriptor& descriptor) { return "/projects/" + idOf(descriptor) + "/members"; }

    // Makes the project's heads carry the list, as an edit of this device.
    static void publish(Project& project, const AccessControl& list)
    {
        const ProjectVersionPtr version = project.updateVersionAccessControl(project.headVersion(), list);
        ASSERT_TRUE(version);
        project.merge(version);
    }
    // The device's own answer to its record in the project's list, published.
    static void answer(Project& project, const PrivateKey& device, bool accept)
    {
        AccessControl list = project.accessControl();
        const AccessControlListMember invited = list.getMember(device.publicKey());
        ASSERT_TRUE(invited.isInvited());
        ASSERT_TRUE(list.merge(accept ? invited.accept(device) : invited.reject(device)));
        publish(project, list);
    }

    static QSet<QByteArray> heads(const Project& project)
    {
        QSet<QByteArray> ids;
        for (const ProjectVersionPtr& version : project.headVersions())
            ids.insert(version->versionId());
        return ids;
    }

    RealmDouble realms;
    QList<EventLog::Event> errors;

private:
    QTemporaryDir _temp;
    FakeHub _hub;
    Settings::FromMap _settings{{}};
    StatisticsCollector _statistics{_settings, false};
    PylvanEventLog _eventLog;
    std::unique_ptr<ProjectDatabase> _database;
    std::unique_ptr<HTTP::Server> _server;
};

} // namespace ApiTest
