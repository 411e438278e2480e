// The command API as the application object assembles it, in this process:
// its start-up refusals, the root, about and config routes, the projects
// mounted beside them, and the credentials, checked before any route runs.
#include "ApiClient.h"

#include "Pylvan/About.h"
#include "Pylvan/CommandServer/Mounts.h"
#include "Pylvan/Pylvan.h"
#include "Wemba/Application/Settings.h"
#include "Wemba/Cryptography/Cryptography.h"
#include "Wemba/HTTP/Router.h"
#include "Wemba/Logging/ConfigurationException.h"
#include "Wemba/Networking/Support/EventLoop.h"
#include "Wemba/Util/Utilities.h"

#include <gtest/gtest.h>

#include <QThread>
#include <QDir>
#include <algorithm>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>

namespace CommandServerTestLocal {

namespace {

using ApiTest::Reply;

// Both sides use this one value: startNode() puts it in the node's settings and call() puts it in
// the default Basic header. The credentials test also tries "pW", a near miss by letter case only,
// so a change here means choosing a new near miss there.
const QByteArray password = "pw";

// A port nothing listens on just now.
quint16 freePort()
{
    // Port 0 makes the system pick an unused port. The probe closes when it goes out of scope on
    // return, which frees the number for the node to bind; nothing reserves it in between, so
    // fetch it right before use.
    QTcpServer probe;
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and so compiles
    // only in functions returning void.
    EXPECT_TRUE(probe.listen(QHostAddress::Any, 0));
    return probe.serverPort();
}

// GoogleTest builds a new fixture object for each test, so each one has its own directory, key and
// node, and no identity, template or project carries over from one test to the next.
class CommandServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Cryptography::init();
        // A fatal failure in SetUp() makes GoogleTest skip the test body, so no node is built on a
        // directory that could not be created.
        ASSERT_TRUE(_dir.isValid());
    }
    void TearDown() override
    {
        // The node goes first, while its directory still exists. Its destruction may leave objects
        // queued with deleteLater(), and with no event loop running after the test, the next line
        // has to deliver those deletions by hand. In the other order, whatever the destructor
        // queues would stay undeleted.
        _pylvan.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // Builds a node without starting it. Errors in the command server's settings come out of here
    // as a ConfigurationException, since the constructor throws it; the start-up test relies on
    // that and never calls start().
    std::unique_ptr<Pylvan> make(const QMap<QString, QVariant>& values)
    {
        auto settings = Settings::fromQSettings(_dir.filePath("Pylvan.ini"));
        // The two defaults are set before the caller's values, so a test that passes the same key
        // overrides them.
        settings->setValue("Networking/Default", false);
        settings->setValue("Peer/BroadCaster", false);
        settings->setValues(values);
        return std::make_unique<Pylvan>(_key, QDir(_dir.path()), std::move(settings), false, "test", nullptr);
    }

    // A started node whose command server listens on a free port.
    void startNode()
    {
        // The port is chosen before the node is built because it goes in through the settings, and
        // it is kept in _port so that call() reaches the same server.
        _port = freePort();
        _pylvan = make({{"CommandServer/Enabled", true}, {"CommandServer/password", password}, {"CommandServer/Port", _port},
                        {"Peer/Latency", true}});
        bool started = false;
        // Connected before start(), so the signal is caught even when it is emitted while start()
        // is still running. The flag is then polled by pumpUntil(), which covers a signal that
        // comes later.
        QObject::connect(_pylvan.get(), &Pylvan::started, [&] { started = true; });
        _pylvan->start();
        ASSERT_TRUE(pumpUntil([&] { return started; }));
    }

    // Sends one request to the node of startNode(), by default with the right credentials. A
    // headers argument replaces the default list and is not added to it, so a caller that passes
    // its own must include the credentials if it wants to be let in.
    Reply call(const QByteArray& method, const QByteArray& target, const QByteArray& body = {},
               const ApiTest::HeaderList& headers = {{"Authorization", ApiTest::basic("admin", password)}})
    {
        return ApiTest::call(_port, method, target, body, headers);
    }

    // Removed from disk with all its contents when the fixture is destroyed. It is declared before
    // _pylvan, so it also outlives the node by member order.
    QTemporaryDir _dir;
    // The node is built with this key, which lets a test work out the public key the API must
    // report, and encrypt a file that the node will be able to read.
    const PrivateKey _key = PrivateKey::random();
    std::unique_ptr<Pylvan> _pylvan;
    // Stays 0 until startNode() has picked a port, so call() is of use only after that.
    quint16 _port = 0;
};

TEST_F(CommandServerTest, StartUpRefusesAMissingPasswordAndABusyPort)
{
    // Keeps its port taken until the end of the test, for the refused cases as well as for the
    // switched-off node at the end.
    QTcpServer holder;
    ASSERT_TRUE(holder.listen(QHostAddress::Any, 0));
    const int busy = holder.serverPort();
    struct Case {
        const char* name;
        QMap<QString, QVariant> settings;
        QString message;
    };
    // The first two cases hold two mistakes at once, a password that is absent or empty and a
    // taken port. That they expect the password message pins the order: the password is checked
    // before the server tries to listen. Only the third case, with a password set, gets as far as
    // the port.
    const QList<Case> cases{
        {"no password, busy port", {{"CommandServer/Port", busy}},
         QStringLiteral("Command server's password is not configured.")},
        {"empty password, busy port", {{"CommandServer/Port", busy}, {"CommandServer/password", ""}},
         QStringLiteral("Command server's password is not configured.")},
        {"busy port", {{"CommandServer/Port", busy}, {"CommandServer/password", "pw"}},
         QStringLiteral("Couldn't listen to port %1").arg(busy)},
    };
    // Taken by copy, since the loop adds a setting to the case and the list is const.
    for (Case c : cases) {
        SCOPED_TRACE(c.name);
        c.settings.insert("CommandServer/Enabled", true);
        try {
            make(c.settings);
            // Reached only when the constructor did not throw, which would otherwise pass
            // unnoticed because the one check on the message sits in the catch block.
            ADD_FAILURE() << "built";
        } catch (const ConfigurationException& e) {
            EXPECT_EQ(e.message(), c.message);
        }
    }
    // Switched off, nothing is read and nothing listens.
    auto quiet = make({{"CommandServer/Enabled", false}, {"CommandServer/Port", busy}});
    // This node has the same busy port and no password, so its being built at all shows that
    // neither is checked when the server is off. Callers of commandServerMounts() must expect null
    // in that case.
    EXPECT_EQ(quiet->commandServerMounts(), nullptr);
}

TEST_F(CommandServerTest, RootAboutAndUnmountedPaths)
{
    startNode();
    const Reply root = call("GET", "/");
    ASSERT_EQ(root.status, 200) << root.body.toStdString();
    const QJsonObject summary = root.object();
    // QJsonObject returns its keys sorted, so the expected list must be in alphabetical order too.
    // Comparing the whole list makes a member added to the route fail here until it is listed.
    EXPECT_EQ(summary.keys(), (QStringList{"compile_timestamp", "data_dir", "name", "project_count", "public_key",
                                           "pylvan_git_hash", "version_number", "wemba_git_hash"}));
    EXPECT_EQ(summary.value("public_key").toString(), toBase64Url(_key.publicKey().encode()));
    // Base64 carries 6 bits a character, so a key of 32 bytes, or 256 bits, takes 43 characters
    // without padding. With padding it would be 44.
    EXPECT_EQ(summary.value("public_key").toString().size(), 43);
    // The default of -1 tells a missing or non-numeric member from a real count of 0; plain
    // toInt() would give 0 for both.
    EXPECT_EQ(summary.value("project_count").toInt(-1), 0);
    EXPECT_EQ(summary.value("name").toString(),
              _pylvan->identityDatabase().getIdentity(_pylvan->devicePublicKey()).name());
    EXPECT_EQ(summary.value("data_dir").toString(), QDir(_dir.path()).absolutePath());
    EXPECT_EQ(summary.value("version_number").toString(), About::version().toString());
    EXPECT_EQ(summary.value("pylvan_git_hash").toString(), About::pylvanGitHash());
    EXPECT_EQ(summary.value("wemba_git_hash").toString(), About::wembaGitHash());
    EXPECT_EQ(summary.value("compile_timestamp").toString(), About::compileTimestamp().toString(Qt::ISODate));
    // Indented JSON text.
    EXPECT_TRUE(root.body.startsWith("{\n    \"")) << root.body.toStdString();

    // The empty path (an absolute target without one) reaches the same route.
    EXPECT_EQ(call("GET", "http://127.0.0.1").object(), summary);

    const Reply about = call("GET", "/about");
    ASSERT_EQ(about.status, 200);
    // The whole object is compared, so the route may hold these four members and no more, with the
    // same values as the root's. The root's "version_number" is called "version" here.
    EXPECT_EQ(about.object(), (QJsonObject{{"version", summary.value("version_number")},
                                           {"pylvan_git_hash", summary.value("pylvan_git_hash")},
                                           {"wemba_git_hash", summary.value("wemba_git_hash")},
                                           {"compile_timestamp", summary.value("compile_timestamp")}}));

    struct Case {
        QByteArray method;
        QByteArray target;
        int status;
    };
    // A known path with a method it does not take answers 405, and an unknown path 404. A trailing
    // slash makes another path: "/about" exists and "/about/" does not. A mounted segment need not
    // answer at its own root either, as "/config" shows, although routes exist below it.
    for (const Case& c : QList<Case>{{"GET", "/about/", 404},
                                     {"GET", "/nothing", 404},
                                     {"GET", "/nothing/mounted/here", 404},
                                     {"GET", "/info/", 404},
                                     {"POST", "/", 405},
                                     {"DELETE", "/about", 405},
                                     {"GET", "/config", 404},
                                     {"GET", "/projects/", 404}}) {
        SCOPED_TRACE((c.method + " " + c.target).toStdString());
        const Reply reply = call(c.method, c.target);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.header("Content-Type"), "application/problem+json");
        // The status is repeated in the problem document, so the body's number is checked against
        // the same expectation as the status line.
        EXPECT_EQ(reply.object().value("status").toInt(), c.status);
    }
    const Reply head = call("HEAD", "/about");
    EXPECT_EQ(head.status, 200);
    EXPECT_TRUE(head.body.isEmpty());
    const Reply options = call("OPTIONS", "/info");
    EXPECT_EQ(options.status, 200);
    // Only the number of methods is checked, not their names or order: three commas give four
    // parts.
    EXPECT_EQ(options.header("Allow").split(',').size(), 4) << options.header("Allow").toStdString();
}

TEST_F(CommandServerTest, OwnIdentityIsReadAndEdited)
{
    startNode();
    const Reply first = call("GET", "/info");
    ASSERT_EQ(first.status, 200);
    // Read before any PUT, as the later checks need the signature time and the name from before
    // the edit.
    const Identity before = _pylvan->identityDatabase().getIdentity(_pylvan->devicePublicKey());
    EXPECT_EQ(first.object(), (QJsonObject{{"name", before.name()}, {"description", ""}, {"email", ""}}));

    // Members that are no strings keep their values; the identity is still
    // signed anew and stored.
    const Reply kept = call("PUT", "/info", R"({"name": 5, "description": null})");
    EXPECT_EQ(kept.status, 200);
    EXPECT_TRUE(kept.body.isEmpty());
    const Identity resigned = _pylvan->identityDatabase().getIdentity(_pylvan->devicePublicKey());
    EXPECT_EQ(resigned.name(), before.name());
    // The name did not change, so the signature's time is the only sign that the PUT took effect.
    // The comparison is strict: an equal time would mean the old signature is still in place.
    EXPECT_LT(before.signature().timestamp(), resigned.signature().timestamp());

    EXPECT_EQ(call("PUT", "/info", R"({"name": "Ann Lee", "description": "Designer", "email": "ann@example.org"})")
                  .status,
              200);
    EXPECT_EQ(call("GET", "/info").object(),
              (QJsonObject{{"name", "Ann Lee"}, {"description", "Designer"}, {"email", "ann@example.org"}}));
    // The root route must show the edited name as well, so it may not keep the one it had at
    // start.
    EXPECT_EQ(call("GET", "/").object().value("name").toString(), "Ann Lee");

    struct Case {
        QByteArray body;
        int status;
        QString title;
    };
    // The first two bodies are good JSON with values the identity does not take, an email of "x"
    // and a name of 101 characters, and they fail in the update with 500. The last two are not
    // JSON and are stopped earlier with 400.
    for (const Case& c : QList<Case>{{R"({"email": "x"})", 500, "Failed to update info"},
                                     {R"({"name": ")" + QByteArray(101, 'n') + "\"}", 500, "Failed to update info"},
                                     {"name=Bob", 400, "Bad Request"},
                                     {"", 400, "Bad Request"}}) {
        SCOPED_TRACE(c.body.left(40).toStdString());
        const Reply reply = call("PUT", "/info", c.body);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.title(), c.title);
    }
    // Name and email are both looked at, since the refused bodies tried to change one or the
    // other. Each must still have the value from the last good PUT.
    EXPECT_EQ(call("GET", "/info").object().value("name").toString(), "Ann Lee");
    EXPECT_EQ(call("GET", "/info").object().value("email").toString(), "ann@example.org");
}

TEST_F(CommandServerTest, ContentStoreTemplateAndProjectsThroughTheAssembly)
{
    startNode();
    const QByteArray path = "/config/store_template/content";
    const Reply fresh = call("GET", path);
    ASSERT_EQ(fresh.status, 200);
    // A node with nothing stored answers with the default template. The tests below lean on this
    // value to tell a default from a stored template.
    EXPECT_EQ(fresh.object(), (QJsonObject{{"type", "Forest"}}));

    // An empty object, or a document that is no object, is the caller's
    // mistake.
    const QList<QPair<QByteArray, QString>> refused{
        {"{}", "The store template is empty"},
        {"[1, 2]", "The request body is not a JSON object"},
        {"[{\"type\": \"Forest\"}]", "The request body is not a JSON object"},
        {"{", "Bad Request"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.first.toStdString());
        const Reply reply = call("PUT", path, c.first);
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(reply.title().toStdString(), c.second.toStdString());
    }
    // Read again after the refusals, so a body that was answered 400 but stored all the same would
    // show here.
    EXPECT_EQ(call("GET", path).object(), (QJsonObject{{"type", "Forest"}}));
    const QJsonObject dara{{"type", "Dara"}};
    EXPECT_EQ(call("PUT", path, QJsonDocument(dara).toJson()).status, 200);
    EXPECT_EQ(call("GET", path).object(), dara);

    // The projects are mounted beside: a project made through the API is
    // counted by the root route.
    const Reply made = call("POST", "/projects", R"({"name": "demo"})");
    ASSERT_EQ(made.status, 201) << made.body.toStdString();
    EXPECT_EQ(call("GET", "/").object().value("project_count").toInt(), 1);
    // The list holds bare uuids and not project objects, so with one project it equals an array of
    // the uuid that the POST returned.
    EXPECT_EQ(call("GET", "/projects").array(), QJsonArray{made.object().value("uuid")});
}

// Every route that reads a JSON body, against bodies that are not the JSON
// it expects: empty, not JSON, JSON but no object. Each answers 400 and
// changes nothing, but the two whose answers to such a body are fixed
// otherwise (they read it as an empty object): the invitation (a project
// outside a realm is refused first) and the realm registration (whose key
// check comes first). Every PUT and POST route is in the table, but the one
// that takes a certificate's bytes.
TEST_F(CommandServerTest, EveryJsonBodyRouteRefusesABodyThatIsNotItsJson)
{
    startNode();
    const Reply made = call("POST", "/projects", R"({"name": "demo"})");
    ASSERT_EQ(made.status, 201) << made.body.toStdString();
    const QByteArray project = made.object().value("uuid").toString().toUtf8();
    // Gives the identity a known name, so the check after the loop can tell whether one of the
    // refused PUTs to "/info" got through.
    ASSERT_EQ(call("PUT", "/info", R"({"name": "Ann Lee"})").status, 200);

    struct Route {
        QByteArray method;
        // The route as the router's table spells it, with its ":id" placeholder. It is used only
        // for the completeness check at the end, while target is the path really requested, with
        // the project's uuid filled in.
        QString pattern;
        QByteArray target;
        // The status and title for a body that is not an object, when the
        // route does not answer as the rest.
        int status = 0;
        QString title;
    };
    // A status of 0 means the route answers as the rest do: 400 with the title listed beside the
    // body. A status other than 0 replaces both for all bodies. "/realm/register", for instance,
    // answers 500 with its own title even to an empty body.
    const QList<Route> routes{
        {"PUT", "/info", "/info", 0, {}},
        {"POST", "/projects", "/projects", 0, {}},
        {"PUT", "/projects/:id/state", "/projects/" + project + "/state", 0, {}},
        {"PUT", "/config/store_template/content", "/config/store_template/content", 0, {}},
        {"POST", "/projects/:id/members", "/projects/" + project + "/members", 400, "Project is not in a Realm."},
        {"PUT", "/realm/register", "/realm/register", 500, "Invalid size byte array for public key"},
    };
    // A bare string such as "demo" counts as not JSON here, since Qt's parser accepts only an
    // object or an array at the top level. The first array wraps members the routes would take, a
    // name, a state and a type, so a route that looked inside it would act on them and fail the
    // checks after the loop.
    const QList<QPair<QByteArray, QString>> bodies{
        {"", "Bad Request"},
        {"{", "Bad Request"},
        {"name=demo", "Bad Request"},
        {"\"demo\"", "Bad Request"},
        {"[{\"name\": \"demo\", \"state\": \"leave\", \"type\": \"Forest\"}]", "The request body is not a JSON object"},
        {"[]", "The request body is not a JSON object"},
    };
    for (const Route& route : routes) {
        for (const auto& body : bodies) {
            SCOPED_TRACE(route.method.toStdString() + " " + route.target.toStdString() + " " +
                         body.first.toStdString());
            const Reply reply = call(route.method, route.target, body.first);
            EXPECT_EQ(reply.status, route.status ? route.status : 400) << reply.body.toStdString();
            EXPECT_EQ(reply.title().toStdString(), (route.status ? route.title : body.second).toStdString());
        }
    }
    // Nothing changed.
    EXPECT_EQ(call("GET", "/info").object().value("name").toString(), "Ann Lee");
    // One project is the demo made at the top. A second would mean that one of the bodies sent to
    // "/projects" had created it.
    EXPECT_EQ(call("GET", "/projects").array().size(), 1);
    EXPECT_EQ(call("GET", "/projects/" + project + "/state").object().value("state").toString(), "Active");
    EXPECT_EQ(call("GET", "/config/store_template/content").object(), (QJsonObject{{"type", "Forest"}}));

    // Collects the PUT and POST routes of the running node that the table above lacks. A new route
    // of either kind fails the test until it gets a row there or an exemption below.
    QStringList untested;
    for (const auto& mounted : _pylvan->commandServerMounts()->routers()) {
        for (const auto& entry : mounted.second->routeTable()) {
            if (entry.first != HTTP::Method::PUT && entry.first != HTTP::Method::POST)
                continue;
            // Rebuilds the full path from the segment and the router's own pattern: "projects" and
            // "/:id/state" give "/projects/:id/state". The root router has an empty segment and
            // adds no slash of its own, so "/info" stays as it is.
            QString path = mounted.first.isEmpty() ? QString() : QLatin1Char('/') + mounted.first;
            path += entry.second;
            if (path == QLatin1String("/network/peers/:key/certificate"))
                continue;
            // Method and pattern must both match, so a row for PUT does not cover a POST route on
            // the same path.
            const bool listed = std::any_of(routes.begin(), routes.end(), [&](const Route& route) {
                return route.method == entry.first.name().toLatin1() && route.pattern == path;
            });
            if (!listed)
                untested << entry.first.name() + QLatin1Char(' ') + path;
        }
    }
    EXPECT_TRUE(untested.isEmpty()) << untested.join(", ").toStdString();
}

// A template no store can be made from is refused with the reason and not
// stored: projects are still made from the one before. Templates of remote
// stores are judged by their form only, so one naming a server that is not
// there is taken.
TEST_F(CommandServerTest, UnusableStoreTemplatesAreRefusedWithTheReason)
{
    startNode();
    const QByteArray path = "/config/store_template/content";
    const QString templateFile = QDir(_dir.path()).filePath("projects/contentStoreTemplate.json");
    const QJsonObject dara{{"type", "Dara"}};
    // A template other than the default is stored first. If a refusal reset the template to
    // Forest, the GET in the loop would notice, which it could not if Forest were the starting
    // point. It also makes sure that the file read next exists.
    ASSERT_EQ(call("PUT", path, QJsonDocument(dara).toJson()).status, 200);
    QFile stored(templateFile);
    ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
    // The raw bytes are kept, so the check after the loop covers the file on disk and not only
    // what the route answers.
    const QByteArray storedBytes = stored.readAll();
    stored.close();

    // Members without enclosing braces, to be spliced into an "account_details" object. There is
    // no "end_point" among them, so one case can leave it out and others can put a bad or a good
    // one in front.
    const QByteArray s3Account =
        R"("access_key": "a", "secret_key": "s", "host": "127.0.0.1:1", "provider": "S3")";
    struct Case {
        QByteArray body;
        QString reason;
    };
    const QList<Case> cases{
        {R"({"name": "x"})", R"(The store template has no "type")"},
        {R"({"type": "nonsense"})", "Not a valid type of Store (nonsense)"},
        {R"({"type": "Dara\u0000x"})", R"(The store template holds a NUL character in "type")"},
        {R"({"type": "Forest", "name": "a\u0000b"})", R"(The store template holds a NUL character in "name")"},
        {R"({"type": "Forest", "n\u0000": 1})", "The store template holds a NUL character in \"n"},
        {R"({"type": 5})", R"(The store template's "type" is not a string)"},
        {R"({"type": ""})", R"(The store template's "type" is empty)"},
        {R"({"type": "dara"})", R"(A Dara store template must name its type "Dara")"},
        {R"({"type": "TestThrow"})", "No store of type TestThrow can be created"},
        {R"({"type": "Forest", "version": 2})", R"(The store template's "version" is not supported)"},
        {R"({"type": "Forest", "storageLimit": "-1"})", R"(The store template's "storageLimit" is not a whole)"},
        {R"({"type": "Memory", "storageLimit": 5})", R"(The store template's "storageLimit" is not a whole)"},
        {R"({"type": "Memory"})", "A Memory store keeps its content in memory only, so it is lost when the daemon "
                                  "stops; a project's content store must keep it on disk or on a server"},
        {R"({"type": "MemoryAsync"})", "A MemoryAsync store keeps its content in memory only"},
        {R"({"type": "memory"})", "A memory store keeps its content in memory only"},
        {R"({"type": "Partition", "childCount": 2, "children": [{"type": "Forest"}, {"type": "Memory"}]})",
         "A Memory store keeps its content in memory only"},
        {R"({"type": "Partition", "partitions": 4})", R"(A Partition store template needs "childCount" and "children")"},
        {R"({"type": "Partition", "childCount": 0, "children": []})", R"(The store template's "childCount" is not)"},
        {R"({"type": "Partition", "childCount": 1.5, "children": []})", R"(The store template's "childCount" is not)"},
        {R"({"type": "Partition", "childCount": 2, "children": [{"type": "Forest"}]})",
         R"(The store template's "children" is not an array of 2)"},
        {R"({"type": "Partition", "childCount": 1, "children": ["Forest"]})",
         R"(The store template's "children[0]" is not an object)"},
        {R"({"type": "Partition", "childCount": 2, "children": [{"type": "Forest"}, {"type": "nonsense"}]})",
         "Not a valid type of Store (nonsense)"},
        {R"({"type": "Partition", "childCount": 1, "children": [{"type": "Forest", "version": 1}]})",
         R"(The store template's "children[0].version" is not supported)"},
        {R"({"type": "S3"})", R"(An S3 store template needs "account_details" as an object)"},
        {R"({"type": "S3", "account_details": {"access_key": "a", "secret_key": "s", "end_point": "http://127.0.0.1:1", "host": "127.0.0.1:1"}})",
         R"(The store template has no "account_details.provider")"},
        {R"({"type": "S3", "account_details": {)" + s3Account + R"(}})",
         R"(The store template has no "account_details.end_point")"},
        {R"({"type": "S3", "account_details": {"end_point": 7, )" + s3Account + R"(}})",
         R"(The store template's "account_details.end_point" is not a string)"},
        {R"({"type": "S3", "account_details": {"end_point": "ftp://127.0.0.1:1", )" + s3Account + R"(}})",
         R"(The store template's "account_details.end_point" is not an http or https address)"},
        {R"({"type": "S3", "account_details": {"access_key": "a", "secret_key": "s", "end_point": "http://127.0.0.1:1", "host": "127.0.0.1:1", "provider": "Elsewhere"}})",
         "The store template's S3 account details are refused: unknown provider : Elsewhere"},
        {R"({"type": "Swift", "AuthURL": "http://127.0.0.1:1/auth/v1.0", "username": "u", "tennant": ""})",
         R"(The store template has no "password")"},
        {R"({"type": "Swift", "AuthURL": "http://127.0.0.1:1/auth/v1.0", "username": "u", "password": "p"})",
         R"(The store template has no "tennant")"},
        {R"({"type": "swift", "AuthURL": "http://127.0.0.1:1/auth/v1.0", "username": "u", "password": "p", "tennant": ""})",
         "The store template's Swift credentials are refused: store type is not Swift"},
        {R"({"type": "Swift", "AuthURL": "127.0.0.1:1/auth", "username": "u", "password": "p", "tennant": ""})",
         R"(The store template's "AuthURL" is not an http or https address with a host)"},
        // Members no store is made from: each project's store is its own.
        {R"({"type": "Swift", "AuthURL": "http://127.0.0.1:1/auth/v1.0", "username": "u", "password": "p", "tennant": "", "container": "shared"})",
         R"(The store template's "container" is not used: every project's content store is made with a Swift )"
         R"(container of its own, which no other store shares)"},
        {R"({"type": "S3", "bucket": "shared", "account_details": {"end_point": "http://127.0.0.1:1", )" + s3Account +
             R"(}})",
         R"(The store template's "bucket" is not used: the S3 bucket is named after the device's key)"},
        {R"({"type": "S3", "prefix": "p", "account_details": {"end_point": "http://127.0.0.1:1", )" + s3Account +
             R"(}})",
         R"(The store template's "prefix" is not used)"},
        {R"({"type": "Forest", "uuid": "AAAAAAAAAAAAAAAAAAAAAA"})",
         R"(The store template's "uuid" is not used: it belongs to the "store.json" of a store already made)"},
        {R"({"type": "Partition", "childCount": 1, "children": [{"type": "Swift", "AuthURL": "http://127.0.0.1:1/auth/v1.0", "username": "u", "password": "p", "tennant": "", "container": "c"}]})",
         R"(The store template's "children[0].container" is not used)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body.toStdString());
        // Guards the table itself: a row with a typing mistake would also be answered 400, but for
        // bad JSON and not for the reason under test.
        ASSERT_TRUE(QJsonDocument::fromJson(c.body).isObject());
        const Reply reply = call("PUT", path, c.body);
        EXPECT_EQ(reply.status, 400);
        EXPECT_TRUE(reply.title().startsWith(c.reason)) << reply.body.toStdString();
        // Checked after each case, so the first template that slips through is reported under its
        // own trace.
        EXPECT_EQ(call("GET", path).object(), dara);
    }
    ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
    EXPECT_EQ(stored.readAll(), storedBytes);
    stored.close();
    // The template in force is still the Dara one, and making a project shows that it is usable
    // and not merely readable.
    const Reply made = call("POST", "/projects", R"({"name": "demo"})");
    EXPECT_EQ(made.status, 201) << made.body.toStdString();

    // Usable ones, remote stores whose servers are not there included.
    const QList<QByteArray> good{
        R"({"type": "Forest", "storageLimit": "1000000"})",
        R"({"type": "Partition", "childCount": 2, "children": [{"type": "Forest"}, {"type": "Dara"}]})",
        R"({"type": "S3", "account_details": {"end_point": "http://127.0.0.1:1", )" + s3Account + R"(}})",
        R"({"type": "Swift", "AuthURL": "http://127.0.0.1:1/auth/v1.0", "username": "u", "password": "p", "tennant": ""})",
        R"({"type": "Dara"})",
    };
    for (const QByteArray& body : good) {
        SCOPED_TRACE(body.toStdString());
        const Reply reply = call("PUT", path, body);
        EXPECT_EQ(reply.status, 200) << reply.body.toStdString();
        // The template comes back member for member as it was sent: a "storageLimit" given as the
        // string "1000000" stays a string and no defaults are filled in.
        EXPECT_EQ(call("GET", path).object(), QJsonDocument::fromJson(body).object());
    }
}

// A template file stored by an earlier release that no store can be made
// from is set aside at start with a warning; projects are made from the
// default template.
TEST_F(CommandServerTest, AnUnusableStoredTemplateIsSetAsideAtStart)
{
    const QDir projects(QDir(_dir.path()).filePath("projects"));
    // No node has been built yet at this point, so the test has to create the projects directory
    // itself.
    ASSERT_TRUE(QDir().mkpath(projects.path()));
    // Encrypted with the key the node will be built with, so that the node can open the file and
    // finds fault with the type inside it.
    const QByteArray box = _key.encrypt(R"({"type": "nonsense"})");
    QFile file(projects.filePath("contentStoreTemplate.json"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(box);
    file.close();

    // The file must be in place before this call, since the stored template is looked at during
    // start-up.
    startNode();
    EXPECT_FALSE(QFileInfo::exists(projects.filePath("contentStoreTemplate.json")));
    QFile aside(projects.filePath("contentStoreTemplate.json.unusable"));
    ASSERT_TRUE(aside.open(QIODevice::ReadOnly));
    // The bytes are the same as those written, so the old file was moved as it was and its content
    // can still be recovered with the key.
    EXPECT_EQ(aside.readAll(), box);
    EXPECT_EQ(call("GET", "/config/store_template/content").object(), (QJsonObject{{"type", "Forest"}}));
    const Reply made = call("POST", "/projects", R"({"name": "demo"})");
    EXPECT_EQ(made.status, 201) << made.body.toStdString();
}

// Every route of every mounted router, whatever routers there are when the
// test runs, asked without credentials, with another scheme and with wrong
// ones: refused with an empty body before anything behind the
// authentication ran.
TEST_F(CommandServerTest, CredentialsAreCheckedBeforeAnyRoute)
{
    startNode();
    const CommandServer::Mounts* mounts = _pylvan->commandServerMounts();
    ASSERT_NE(mounts, nullptr);
    QStringList segments;
    for (const auto& mounted : mounts->routers())
        segments << mounted.first;
    // The comparison includes the order in which the routers are listed. The root router comes
    // first with an empty segment. A newly mounted router has to be added here, although the loop
    // below would cover its routes without that.
    EXPECT_EQ(segments, (QStringList{"", "about", "projects", "config", "network", "identity", "eventlog", "statistics",
                                     "performance", "storagepolicy", "realm"}));

    // The placeholders are filled with well-formed values of 16 and 32 bytes, so the paths match
    // their routes and the refusal cannot be put down to a malformed path.
    const QString someId = toBase64Url(QByteArray(16, '\x01'));
    const QString someKey = toBase64Url(QByteArray(32, '\x02'));
    struct Refusal {
        const char* name;
        ApiTest::HeaderList headers;
        int status;
    };
    // 401 is for requests that bring no Basic credentials at all, 403 for those whose user or
    // password was checked and found wrong. The last row has a right Authorization beside a wrong
    // X-Authorization and is still refused, so the server does not fall back from one header to
    // the other.
    const QList<Refusal> refusals{
        {"no credentials", {}, 401},
        {"bearer token", {{"Authorization", "Bearer abc.def.ghi"}}, 401},
        {"wrong password", {{"Authorization", ApiTest::basic("admin", "wrong")}}, 403},
        {"wrong user", {{"Authorization", ApiTest::basic("root", password)}}, 403},
        {"wrong password, X-Authorization", {{"X-Authorization", ApiTest::basic("admin", "pW")}}, 403},
        {"wrong X-Authorization before a right Authorization",
         {{"X-Authorization", ApiTest::basic("admin", "wrong")}, {"Authorization", ApiTest::basic("admin", password)}},
         403},
    };
    // The counter goes up for requests that pass authentication. It is read before the loop and
    // compared after it, which shows that none got through, whatever the replies looked like.
    const quint64 admittedBefore = mounts->admitted();
    int routes = 0;
    // Each refused call comes from a loopback address of its own: failed
    // logins from one address are answered ever more slowly. The checked
    // failures are spaced out too: more than 100 within a second across all
    // addresses are answered 429 without a check.
    quint32 source = (127u << 24) + (1u << 16);
    for (const auto& mounted : mounts->routers()) {
        for (const auto& route : mounted.second->routeTable()) {
            QString path = route.second;
            // ":id" is replaced first, because the pattern on the next line matches it too and
            // would put a 32-byte key where a 16-byte id belongs.
            path.replace(QStringLiteral(":id"), someId);
            path.replace(QRegularExpression(QStringLiteral(":[a-z_]+")), someKey);
            // The root router's own route may have an empty path, and a request line needs a
            // target, so it becomes "/". Other paths get their segment in front: "about" with an
            // empty path gives "/about".
            const QString target = mounted.first.isEmpty() ? (path.isEmpty() ? QStringLiteral("/") : path)
                                                          : QLatin1Char('/') + mounted.first + path;
            ++routes;
            for (const Refusal& refusal : refusals) {
                SCOPED_TRACE((route.first.name() + ' ' + target + " (" + refusal.name + ')').toStdString());
                // Only the 403 cases count as checked failures, so only they wait. With 12 ms
                // before each there are at most 83 in a second, below the 100 at which 429 would
                // come instead.
                if (refusal.status == 403)
                    QThread::msleep(12);
                // The body would be enough for "/projects" to make a project. Should the request
                // get past the credentials, the project list checked after the loop would no
                // longer be empty.
                const Reply reply = ApiTest::call(_port, route.first.name().toUtf8(), target.toUtf8(),
                                                  R"({"name": "x"})", refusal.headers, QHostAddress(++source));
                EXPECT_EQ(reply.status, refusal.status);
                EXPECT_TRUE(reply.body.isEmpty());
                // The challenge header belongs to 401 alone. With 403 it must be absent and not
                // just empty, hence isNull().
                if (refusal.status == 401)
                    EXPECT_EQ(reply.header("WWW-Authenticate"), "Basic realm=\"pylvan\"");
                else
                    EXPECT_TRUE(reply.header("WWW-Authenticate").isNull());
            }
        }
    }
    // A lower bound, so that the loop cannot pass by finding few routes or none. New routes do not
    // break it; removing routes may.
    EXPECT_GE(routes, 32);
    EXPECT_EQ(mounts->admitted(), admittedBefore);
    EXPECT_TRUE(_pylvan->projectDatabase().projectDescriptors().empty());

    // Right credentials in either header pass; X-Authorization decides first.
    for (const ApiTest::HeaderList& right :
         {ApiTest::HeaderList{{"Authorization", ApiTest::basic("admin", password)}},
          ApiTest::HeaderList{{"X-Authorization", ApiTest::basic("admin", password)}},
          ApiTest::HeaderList{{"X-Authorization", ApiTest::basic("admin", password)},
                              {"Authorization", ApiTest::basic("admin", "wrong")}}})
        EXPECT_EQ(call("GET", "/about", {}, right).status, 200);
    // Three good requests raise the counter by exactly three. This also proves that the counter
    // works, without which the unchanged value after the refusals would mean nothing.
    EXPECT_EQ(mounts->admitted(), admittedBefore + 3);
}

} // namespace

} // namespace CommandServerTestLocal
