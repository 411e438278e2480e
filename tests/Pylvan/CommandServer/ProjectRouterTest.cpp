// The project routes of the command API over a real HTTP server and a real
// project database (whose store loads the test may hold back): listing,
// creation, metadata, state changes, failed creations in the event log, a
// client that hangs up while its project is being made, and routes running
// while other threads look the projects up.
#include "ApiClient.h"

#include "Pylvan/CommandServer/ProjectRouter.h"
#include "Pylvan/Project/Project.h"
#include "Pylvan/Project/ProjectVersion.h"
#include "../ProjectDatabase/DatabaseFixture.h"
#include "Wemba/HTTP/Dispatcher.h"
#include "Wemba/Util/Utilities.h"

#include <QTimer>
#include <QtConcurrent>

#include <atomic>

namespace ProjectRouterTestLocal {

using namespace DatabaseFixture;
using ApiTest::Reply;

namespace {

// Gives each test a loaded database and an HTTP server on the local host whose only route is
// "projects". Tests send requests through call() and compare the answers with what database()
// reports directly.
class ProjectRoutesTest : public DatabaseTest {
protected:
    void SetUp() override
    {
        // The order matters: the router is handed a reference to the database, which therefore has
        // to be open and loaded before the server is built.
        DatabaseTest::SetUp();
        open();
        loadAndWait();
        auto dispatcher = std::make_unique<HTTP::Dispatcher>();
        dispatcher->insert(QStringLiteral("projects"),
                           std::make_unique<CommandServer::ProjectRouter>(database(), _eventLog, _realms));
        // The server takes over the dispatcher, which already owns the router. Port 0 lets the
        // system choose a free port, so tests read the real one through port().
        _server = std::make_unique<HTTP::Server>(std::move(dispatcher), QHostAddress::LocalHost, 0);
    }
    void TearDown() override
    {
        // The server goes first because its router refers to the database, event log and realms
        // that the base fixture tears down. Objects left to deleteLater() are then destroyed
        // explicitly, since no event loop is running here to do it.
        _server.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        DatabaseTest::TearDown();
    }

    quint16 port() const { return _server->serverPort(); }
    Reply call(const QByteArray& method, const QByteArray& target, const QByteArray& body = {})
    {
        return ApiTest::call(port(), method, target, body);
    }
    // Makes a project through the API; its uuid.
    QString create(const QByteArray& name)
    {
        // The name is pasted into the JSON text without escaping, so callers must pass names free
        // of quotes and backslashes.
        const Reply reply = call("POST", "/projects", R"({"name": ")" + name + R"("})");
        EXPECT_EQ(reply.status, 201) << reply.body.toStdString();
        return reply.object().value("uuid").toString();
    }
    // Takes the uuid in the API's base64url form and looks it up by its raw bytes. The project
    // must be known to the database, since a returned reference cannot stand for "none".
    ProjectDescriptor& descriptor(const QString& uuid)
    {
        ProjectDescriptor* found = database().projectDescriptorByUuid(fromBase64Url(uuid));
        EXPECT_NE(found, nullptr);
        return *found;
    }

    std::unique_ptr<HTTP::Server> _server;
};

TEST_F(ProjectRoutesTest, ProjectsAreCreatedListedAndDescribed)
{
    EXPECT_EQ(call("GET", "/projects").array(), QJsonArray());

    const Reply made = call("POST", "/projects", R"({"name": "demo"})");
    ASSERT_EQ(made.status, 201);
    EXPECT_EQ(made.header("Content-Type"), "application/json");
    const QString demo = made.object().value("uuid").toString();
    EXPECT_EQ(made.object().keys(), QStringList{"uuid"});
    // A uuid of 16 bytes has 128 bits; at 6 bits a character that takes 22 characters, without
    // padding.
    EXPECT_EQ(demo.size(), 22);
    const QString other = create("other");

    QJsonArray expected;
    for (const QString& uuid : {demo, other})
        expected.append(uuid);
    // The list is ordered by the raw uuid bytes, not by creation. Comparing the encoded strings
    // would not do: '0' encodes 52 and 'A' encodes 0, yet '0' sorts before 'A' as text.
    if (fromBase64Url(other) < fromBase64Url(demo))
        expected = QJsonArray{other, demo};
    // Both projects are Active, so no filter, "all", an empty state and "Active" must give the
    // same list.
    for (const QByteArray& target : {QByteArray("/projects"), QByteArray("/projects?state=all"),
                                     QByteArray("/projects?state="), QByteArray("/projects?state=Active")}) {
        SCOPED_TRACE(target.toStdString());
        const Reply list = call("GET", target);
        EXPECT_EQ(list.status, 200);
        EXPECT_EQ(list.array(), expected);
    }
    EXPECT_EQ(call("GET", "/projects?state=Idle").array(), QJsonArray());
    // State names are case-sensitive, and an unknown one is an error rather than an empty list.
    const Reply lowerCase = call("GET", "/projects?state=active");
    EXPECT_EQ(lowerCase.status, 400);
    EXPECT_EQ(lowerCase.header("Content-Type"), "application/problem+json");
    EXPECT_EQ(lowerCase.title(), "Invalid state active");

    const Reply metadata = call("GET", "/projects/" + demo.toUtf8());
    ASSERT_EQ(metadata.status, 200);
    const QJsonObject object = metadata.object();
    // QJsonObject returns its keys sorted, so the expected names are alphabetical; comparing the
    // whole list also rules out extra fields.
    EXPECT_EQ(object.keys(), (QStringList{"content_size", "head_versions", "name", "on_disk_size", "state",
                                          "timestamp"}));
    EXPECT_EQ(object.value("name").toString(), "demo");
    EXPECT_EQ(object.value("state").toString(), "Active");
    EXPECT_TRUE(object.value("on_disk_size").isDouble());
    EXPECT_TRUE(object.value("content_size").isDouble());
    const QSharedPointer<Project> project = descriptor(demo).project();
    ASSERT_TRUE(project);
    const ProjectVersionPtr head = project->headVersion();
    ASSERT_TRUE(head);
    EXPECT_EQ(object.value("head_versions").toArray(), QJsonArray{toBase64Url(head->versionId())});
    EXPECT_EQ(object.value("timestamp").toString(), head->timestamp().toString(Qt::TextDate));

    EXPECT_EQ(call("GET", "/projects/" + other.toUtf8() + "/state").object(), (QJsonObject{{"state", "Active"}}));
}

TEST_F(ProjectRoutesTest, UnknownIdsAnswer404WithTheIdAsGiven)
{
    create("known");
    const QString unknown = toBase64Url(QByteArray(16, '\x07'));
    // Three ways to miss: a well-formed id that no project has, one with a character outside the
    // base64url alphabet, and one that decodes to only 3 bytes. All must give the same 404. The
    // '*' travels percent-encoded, so the title also shows that the id was decoded.
    for (const QString& id : {unknown, QStringLiteral("not*base64"), QStringLiteral("AAAA")}) {
        for (const QByteArray& suffix : {QByteArray(), QByteArray("/state")}) {
            SCOPED_TRACE((id + suffix).toStdString());
            const Reply reply = call("GET", "/projects/" + QUrl::toPercentEncoding(id) + suffix);
            EXPECT_EQ(reply.status, 404);
            EXPECT_EQ(reply.title(), "No project found with ID " + id);
        }
        const Reply put = call("PUT", "/projects/" + QUrl::toPercentEncoding(id) + "/state", R"({"state":"leave"})");
        EXPECT_EQ(put.status, 404);
        EXPECT_EQ(put.title(), "No project found with ID " + id);
    }
}

TEST_F(ProjectRoutesTest, StateChangesFollowTheCurrentState)
{
    const QString id = create("leaving");
    const QByteArray state = "/projects/" + id.toUtf8() + "/state";

    // An Active project answers "accept" with 500, whereas the unsuitable words sent further down,
    // once it is Idle, get 400.
    const Reply accept = call("PUT", state, R"({"state": "accept"})");
    EXPECT_EQ(accept.status, 500);
    EXPECT_EQ(accept.title(), "Project's state can't be set to accept");
    // A bare word, an object missing its closing brace and an empty body. The state is checked
    // after each, since a refused body must not start the leaving.
    for (const QByteArray& body : {QByteArray("leave"), QByteArray("{\"state\": \"leave\""), QByteArray()}) {
        SCOPED_TRACE(body.toStdString());
        EXPECT_EQ(call("PUT", state, body).status, 400);
        EXPECT_EQ(descriptor(id).state(), ProjectDescriptor::Active);
    }

    const Reply leave = call("PUT", state, R"({"state": "leave"})");
    EXPECT_EQ(leave.status, 204);
    EXPECT_TRUE(leave.body.isEmpty());
    // The project need not be Idle yet when the 204 arrives, so events are pumped until it is.
    ASSERT_TRUE(pumpUntil([&] { return descriptor(id).state() == ProjectDescriptor::Idle; }));

    // Known only by its directory now: no loaded project, but a state.
    const Reply metadata = call("GET", "/projects/" + id.toUtf8());
    // The title differs from that for an unknown id, "No project found with ID ...": here the
    // descriptor exists but has no loaded project.
    EXPECT_EQ(metadata.status, 404);
    EXPECT_EQ(metadata.title(), "Project not found");
    EXPECT_EQ(call("GET", state).object(), (QJsonObject{{"state", "Idle"}}));
    EXPECT_EQ(call("GET", "/projects?state=Idle").array(), QJsonArray{id});
    // "leave" was accepted while the project was Active and is invalid now. "Accept" fails on its
    // capital letter, and the empty word leaves a title ending in a space.
    for (const char* requested : {"leave", "remove", "Accept", ""}) {
        SCOPED_TRACE(requested);
        const Reply reply = call("PUT", state, QByteArray(R"({"state": ")") + requested + "\"}");
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(reply.title(), QStringLiteral("Invalid state ") + requested);
    }
    // Nothing to answer: accepting and rejecting every invitation succeed.
    EXPECT_EQ(call("PUT", state, R"({"state": "reject"})").status, 204);
    EXPECT_EQ(descriptor(id).state(), ProjectDescriptor::Idle);
}

TEST_F(ProjectRoutesTest, FailedCreationAnswers500AndRecordsTheStep)
{
    // While hold is set, store loads stay pending in factory->gates, and the creation waits until
    // a gate is settled.
    factory->hold = true;
    // The store fails while the creation waits for it.
    QTimer failer;
    // call() returns only with the answer, so the failure has to come from a timer firing during
    // the wait. Ticks before a gate appears do nothing, and taking the gate out means it is failed
    // only once.
    QObject::connect(&failer, &QTimer::timeout, [this] {
        if (!factory->gates.isEmpty())
            factory->gates.takeFirst().setException(RuntimeException("No room", {}, HERE));
    });
    failer.start(5);
    events.clear();

    const Reply reply = call("POST", "/projects", R"({"name": "doomed"})");
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.header("Content-Type"), "application/problem+json");
    EXPECT_EQ(reply.title(), "Failed to load project head.");
    EXPECT_TRUE(database().projectDescriptors().empty());

    QList<EventLog::Event> errors;
    for (const EventLog::Event& event : events)
        // The descriptor reports its store's failure in an event of its own.
        if (event.severity() == EventLog::Severity::Error &&
            descriptions(event).value(0) != QLatin1String("Could not load the project's content store"))
            errors << event;
    ASSERT_EQ(errors.size(), 1);
    // The descriptions run from the outer step to its cause, and the cause is the same text the
    // client got as the title.
    EXPECT_EQ(descriptions(errors[0]),
              (QStringList{"Could not create project in ProjectRouter", "Failed to load project head."}));
    ASSERT_TRUE(errors[0].category().has_value());
    EXPECT_EQ(errors[0].category()->toString(), "Default Category");

    // A body that is no JSON never reaches the database.
    factory->hold = false;
    // Cleared again so that the final check speaks only of the malformed request, which must leave
    // no event.
    events.clear();
    EXPECT_EQ(call("POST", "/projects", "name=x").status, 400);
    EXPECT_TRUE(database().projectDescriptors().empty());
    EXPECT_TRUE(events.isEmpty());
}

// The database waits for a new project's stores in an event loop of its own.
// The client hanging up meanwhile takes its connection and answer away, and
// other requests are served meanwhile; the project is made all the same.
TEST_F(ProjectRoutesTest, ClientHangingUpDuringASlowCreation)
{
    factory->hold = true;
    HttpTest::Client other(port());
    HttpTest::Client leaving(port());
    // Stage 0 waits for the creation to reach its store, 1 waits for the other client's answer,
    // and 2 means the stores were released. The timer drives the steps because it also fires
    // inside the creation's own event loop.
    int stage = 0;
    QByteArray otherAnswer;
    QTimer steps;
    QObject::connect(&steps, &QTimer::timeout, [&] {
        if (stage == 0 && !factory->gates.isEmpty()) {
            // Waiting for the store: hang up, and ask for the list elsewhere.
            leaving.socket().abort();
            other.send(ApiTest::requestBytes("GET", "/projects", {}, {}));
            stage = 1;
        } else if (stage == 1 && _server->connectionCount() == 1 && other.received().contains("\r\n\r\n[")) {
            // Reached once only one connection is left, so the aborted one is gone, and a JSON
            // array has begun after the blank line ending the headers. The stores are opened only
            // now, which proves that the list was served during the wait.
            otherAnswer = other.received();
            factory->openAll();
            stage = 2;
        }
    });
    steps.start(5);
    leaving.send(ApiTest::requestBytes("POST", "/projects", R"({"name": "slow"})", {}));

    ASSERT_TRUE(pumpUntil([&] { return database().projectDescriptors().size() == 1; }));
    steps.stop();
    // Had the project appeared before the stores were opened, the pump would have stopped at an
    // earlier stage.
    EXPECT_EQ(stage, 2);
    EXPECT_TRUE(otherAnswer.startsWith("HTTP/1.1 200 OK")) << otherAnswer.toStdString();
    HttpTest::settle();
    const Reply list = call("GET", "/projects");
    EXPECT_EQ(list.array(), QJsonArray{toBase64Url(database().projectDescriptors().front().get().projectUuid())});
}

// Routes run on the main thread while other threads look the same
// descriptors up, as the RPC pool and the synchronization thread do.
TEST_F(ProjectRoutesTest, RoutesRunWhileOtherThreadsLookProjectsUp)
{
    QStringList ids{create("one"), create("two")};
    std::atomic<bool> done{false};
    std::atomic<int> lookUps{0};
    QThreadPool pool;
    // One thread per reader, so that all three loops can run at the same time.
    pool.setMaxThreadCount(3);
    QList<QFuture<void>> readers;
    for (int r = 0; r < 3; ++r) {
        readers << QtConcurrent::run(&pool, [this, &done, &lookUps] {
            while (!done) {
                for (ProjectDescriptor& found : database().projectDescriptors()) {
                    // Compares addresses: a lookup must give the very descriptor being visited,
                    // not a copy.
                    EXPECT_EQ(database().projectDescriptorByUuid(found.projectUuid()), &found);
                    // The shared pointer keeps the project alive during the call below. It may be
                    // null, as a descriptor can exist without a loaded project.
                    const QSharedPointer<Project> project = found.project();
                    if (project)
                        project->headVersions();
                    // The results are dropped; these calls are here to read the state and size
                    // while the routes use them.
                    found.state();
                    found.backendStorageSize();
                }
                ++lookUps;
            }
        });
    }
    // Rounds 0, 2 and 4 add a project after their requests, so the lists hold 2, 3, 3, 4 and 4
    // entries and five projects exist at the end. The set thus grows while the readers walk it.
    for (int round = 0; round < 5; ++round) {
        EXPECT_EQ(call("GET", "/projects").array().size(), ids.size());
        for (const QString& id : ids) {
            EXPECT_EQ(call("GET", "/projects/" + id.toUtf8()).status, 200);
            EXPECT_EQ(call("GET", "/projects/" + id.toUtf8() + "/state").status, 200);
        }
        if (round % 2 == 0)
            ids << create("more");
    }
    // The readers loop until this is set, so it must come before the waiting. They use done and
    // lookUps by reference and have to finish before the test returns.
    done = true;
    for (QFuture<void>& reader : readers)
        reader.waitForFinished();
    // Without at least one completed pass by a reader, the test would have shown nothing about
    // concurrent use.
    EXPECT_GT(lookUps.load(), 0);
    EXPECT_EQ(database().projectDescriptors().size(), static_cast<size_t>(ids.size()));
}

} // namespace

} // namespace ProjectRouterTestLocal
