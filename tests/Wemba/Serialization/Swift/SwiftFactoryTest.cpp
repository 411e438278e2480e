/*
 * Exercises SwiftFactory from creating a store to loading it: the files it writes, the container
 * it puts on the server, and how it requests, shares, caches and retries tokens. Two kinds of peer
 * are used: a real Swift server, whose tests are skipped when it is unavailable, and a scripted
 * HttpResponder that produces failures, silence and exact request counts. The fixture gives each
 * test a new directory, responder, manager and factory, so no token is carried over. Requests run
 * on the thread of the test, so waiting there means spinning its event loop.
 */
#include "Wemba/Serialization/SwiftFactory.h"

#include "Support/HttpResponder.h"
#include "Support/LogCapture.h"
#include "Support/SwiftServer.h"
#include "Wemba/Serialization/Swift/SwiftTestSupport.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Serialization/StoragePolicy.h"
#include "Wemba/Serialization/StoreFactory.h"
#include "Wemba/Serialization/SwiftStore.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace SwiftFactoryTestLocal {

namespace {

using SwiftTestSupport::spinUntil;
using SwiftTestSupport::spinUntilTrue;
using Answer = TestSupport::HttpResponder::Answer;

// An empty result means the call went through without an Exception, which some tests compare
// against directly.
QString swiftFactoryError(const std::function<void()>& call)
{
    try {
        call();
    } catch (const Exception& e) {
        return e.message();
    }
    return QString();
}

class SwiftFactoryTest : public ::testing::Test {
protected:
    // A null server does not skip here, so the tests that need just the responder still run. The
    // reason is kept for those that do skip.
    void SetUp() override { _server = TestSupport::SwiftServer::instance(_skipReason); }

    // Only builds the name. The directory does not exist until the factory or the test makes it,
    // which lets tests check that a refusal left nothing behind.
    QString path(const QString& name = QStringLiteral("store")) const { return QDir(_temp.path()).filePath(name); }

    // Reads the server's URL, so a test must have passed the skip check before calling this.
    QJsonObject serverConfig(const QString& user = QStringLiteral("test:tester"),
                             const QString& key = QStringLiteral("testing")) const
    {
        return QJsonObject{{"type", "Swift"}, {"AuthURL", _server->authUrl}, {"username", user},
                           {"password", key}, {"tennant", ""}};
    }

    // The path selects the authentication form, and a different path also makes different
    // credentials as far as the factory's tokens are concerned.
    QJsonObject responderConfig(const QString& authPath = QStringLiteral("/auth/v1.0")) const
    {
        return QJsonObject{{"type", "Swift"}, {"AuthURL", _responder.url(authPath)}, {"username", "test:tester"},
                           {"password", "testing"}, {"tennant", ""}};
    }

    // The responder answers TempAuth with a token; container PUTs take the
    // scripted answers.
    void answerTempAuthAnd(QList<Answer> puts)
    {
        // The script is shared through a pointer because the handler may be copied and its call
        // operator is const; all copies then consume the same list.
        auto script = std::make_shared<QList<Answer>>(std::move(puts));
        // The storage URL leads back to this responder, so the container requests arrive here as
        // well.
        const QByteArray storage = _responder.url("/v1/AUTH_test").toLatin1();
        _responder.setHandler([script, storage](const TestSupport::HttpResponder::Request& request) {
            // Token requests do not use up the script. Matching the end of the path also covers
            // /other/v1.0.
            if (request.method == "GET" && request.target.endsWith("/v1.0"))
                return Answer{200, "OK", {{"X-Auth-Token", "AUTH_tk1"}, {"X-Storage-Url", storage}}, {}, false};
            // Once the script is used up the answer is an error, so one request too many fails
            // quickly instead of hanging.
            return script->isEmpty() ? Answer{500, "Internal Server Error", {}, {}, false} : script->takeFirst();
        });
    }

    // Counts since the responder was made or clearRequests() was last called.
    int requestsTo(const QByteArray& method) const
    {
        int count = 0;
        for (const auto& request : _responder.requests())
            count += request.method == method ? 1 : 0;
        return count;
    }

    // A file that is missing or not JSON gives an empty object, so the expectations on its values
    // fail instead of the reading.
    QJsonObject storeJson(const QString& store) const
    {
        QFile file(QDir(store).filePath("store.json"));
        file.open(QIODevice::ReadOnly);
        return QJsonDocument::fromJson(file.readAll()).object();
    }

    const TestSupport::SwiftServer* _server = nullptr;
    QString _skipReason;
    QTemporaryDir _temp;
    TestSupport::HttpResponder _responder;
    SwiftTestSupport::RecordingManager _manager;
    std::shared_ptr<StoragePolicy> _policy = std::make_shared<StoragePolicy>(0);
    // Declared last because it is built from the manager and the policy; it is also destroyed
    // before them.
    SwiftFactory _factory{_manager, _policy, nullptr};
};

// A macro because GTEST_SKIP returns from the function it stands in; inside a helper it would
// leave just the helper and the test would go on. The semicolon at the place of use ends the
// statement.
#define SWIFT_FACTORY_NEEDS_SERVER()                                                                               \
    if (!_server)                                                                                                  \
    GTEST_SKIP() << _skipReason.toStdString()

} // namespace

TEST_F(SwiftFactoryTest, CreateWritesTheStoreJsonAndTheContainer)
{
    SWIFT_FACTORY_NEEDS_SERVER();
    _factory.create(path(), serverConfig());
    const QJsonObject json = storeJson(path());
    // keys() is sorted, so this compares the complete set of keys, whatever order they were
    // written in.
    EXPECT_EQ(json.keys(), (QStringList{"container", "credentials", "key_encoding", "storageLimit", "type", "uuid"}));
    EXPECT_EQ(json.value("type"), "Swift");
    const QString container = json.value("container").toString();
    // Sixteen bytes are 128 bits; at 6 bits a character that takes 22 characters once the padding
    // is left off.
    EXPECT_EQ(container.size(), 22);
    EXPECT_EQ(QByteArray::fromBase64(container.toLatin1(), QByteArray::Base64UrlEncoding).size(), 16);
    EXPECT_EQ(json.value("credentials").toObject(), serverConfig());
    EXPECT_EQ(json.value("key_encoding"), "hex");
    // The limit is written as a string, and as "0" when the configuration has none.
    EXPECT_EQ(json.value("storageLimit"), "0");
    EXPECT_EQ(json.value("uuid").toString().size(), 22);
    // It holds the password: its owner alone may read it.
    EXPECT_EQ(QFileInfo(QDir(path()).filePath("store.json")).permissions(),
              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser | QFileDevice::WriteUser);
    // No temporary or additional file may remain beside the configuration.
    EXPECT_EQ(QDir(path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList{"store.json"});

    // The test logs in by itself, so the check of the container does not depend on the factory's
    // own token.
    const QByteArray token = _server->tempAuthToken(_server->user, _server->key);
    // The HEAD shows that the container exists under the name in the file. The DELETE then removes
    // it, as the server outlives this test.
    EXPECT_EQ(_server->request("HEAD", "/" + container, token), 204);
    EXPECT_EQ(_server->request("DELETE", "/" + container, token), 204);

    // A limit given as a string of digits comes back unchanged.
    QJsonObject limited = serverConfig();
    limited.insert("storageLimit", "1000");
    _factory.create(path("limited"), limited);
    EXPECT_EQ(storeJson(path("limited")).value("storageLimit"), "1000");
}

TEST_F(SwiftFactoryTest, ABadStorageLimitIsRefusedBeforeAnythingIsMade)
{
    // The number 5 is refused for its type, the strings for their content. toString() is empty for
    // a number, so the first message ends right after the colon and space.
    for (const QJsonValue& limit : {QJsonValue(5), QJsonValue("five"), QJsonValue("-1")}) {
        QJsonObject config = responderConfig();
        config.insert("storageLimit", limit);
        EXPECT_EQ(swiftFactoryError([&] { _factory.create(path(), config); }),
                  "storageLimit is invalid: " + limit.toString());
        EXPECT_FALSE(QFileInfo::exists(path()));
    }
    // Across the three attempts not even a token was requested, so the limit is checked before any
    // network traffic.
    EXPECT_TRUE(_responder.requests().isEmpty());
}

TEST_F(SwiftFactoryTest, TheRegistryRoutesSwiftButTheCredentialsWantItExactly)
{
    StoreFactory registry(*QThreadPool::globalInstance(), QJsonObject(), PublicKey(), _policy);
    // The cast gives null both for no factory and for one of another kind.
    EXPECT_NE(dynamic_cast<SwiftFactory*>(registry.getFactory("swift")), nullptr);
    QJsonObject config = responderConfig();
    // The lower-case type still finds the Swift factory, as the message comes from the credentials
    // and not from a failed lookup.
    config.insert("type", "swift");
    EXPECT_EQ(swiftFactoryError([&] { registry.create(path(), config); }), "store type is not Swift");
    // Correcting one key lets the next check speak: first the type, then the version, then the
    // missing tenant.
    config.insert("type", "Swift");
    config.insert("version", 1);
    EXPECT_EQ(swiftFactoryError([&] { registry.create(path(), config); }), "Unsupported Swift json version");
    config.remove("version");
    config.remove("tennant");
    EXPECT_EQ(swiftFactoryError([&] { registry.create(path(), config); }), "tennant is missing from json");
    // None of the three refusals may have created the directory.
    EXPECT_FALSE(QFileInfo::exists(path()));
}

TEST_F(SwiftFactoryTest, TempAuthGivesTheAccountsStorageUrl)
{
    SWIFT_FACTORY_NEEDS_SERVER();
    const Swift::Token token = _factory.synchronousGetToken(Swift::Credentials(serverConfig()));
    // The account in the URL comes from the part of the user name before the colon: test:tester
    // gives AUTH_test.
    EXPECT_EQ(token.storageUrl(), QStringLiteral("http://127.0.0.1:%1/v1/AUTH_test").arg(_server->proxyPort));
    EXPECT_TRUE(token.token().startsWith("AUTH_tk"));
}

TEST_F(SwiftFactoryTest, StoresWithTheSameCredentialsShareOneTokenRequest)
{
    SWIFT_FACTORY_NEEDS_SERVER();
    // The space at the end keeps longer paths that start the same way out of the count.
    const QString authLine = QStringLiteral("GET /auth/v1.0 ");
    // The server and its log are shared with other tests, so only the growth from here on means
    // anything.
    const int before = _server->logCount(authLine);
    _factory.create(path("one"), serverConfig("test:tester2", "testing2"));
    _factory.create(path("two"), serverConfig("test:tester2", "testing2"));
    for (const QString& name : {QStringLiteral("one"), QStringLiteral("two")}) {
        KeyValueFactory::LoadResult loaded = _factory.load(path(name), nullptr);
        ASSERT_TRUE(spinUntil(std::get<0>(loaded)));
        // A finished future may still hold an exception, so finishing alone does not prove that
        // the store loaded.
        EXPECT_EQ(SwiftTestSupport::failureOf(std::get<0>(loaded)), "");
    }
    // The log can lag behind the requests. After the first line has shown up, another 500 ms of
    // spinning gives a second one time to appear; the condition that is always false makes this a
    // plain delay.
    ASSERT_TRUE(_server->waitForLogCount(authLine, before + 1));
    spinUntilTrue([] { return false; }, 500);
    EXPECT_EQ(_server->logCount(authLine), before + 1);
}

TEST_F(SwiftFactoryTest, ARefusedLoginFailsCreateAndIsLoggedOnce)
{
    SWIFT_FACTORY_NEEDS_SERVER();
    TestSupport::LogCapture capture;
    // The start of the message is compared because the rest comes from the server's reply.
    const QString error = swiftFactoryError([&] { _factory.create(path(), serverConfig("test:tester", "wrong")); });
    EXPECT_TRUE(error.startsWith("Could not authenticate, Swift server error: ")) << error.toStdString();
    // Exactly one critical entry, so the failure is not reported again on its way from the token
    // request out of create().
    EXPECT_EQ(capture.count(Severity::Critical), 1);
    EXPECT_TRUE(capture.contains(Severity::Critical, "Could not authenticate, status code was"));
    EXPECT_FALSE(QFileInfo::exists(QDir(path()).filePath("store.json")));
}

TEST_F(SwiftFactoryTest, TheContainerPutIsTriedThreeTimes)
{
    // Two refusals and then success: the third attempt is still made and is enough.
    answerTempAuthAnd({{401, "Unauthorized"}, {401, "Unauthorized"}, {201, "Created"}});
    _factory.create(path(), responderConfig());
    EXPECT_TRUE(QFileInfo::exists(QDir(path()).filePath("store.json")));
    EXPECT_EQ(requestsTo("PUT"), 3);
    const QString container = storeJson(path()).value("container").toString();
    for (const auto& request : _responder.requests()) {
        if (request.method == "PUT") {
            // Every attempt must use the container name that ends up in the file, so a retry does
            // not pick a new name and leave an unused container behind.
            EXPECT_EQ(request.target, "/v1/AUTH_test/" + container.toLatin1());
            EXPECT_EQ(request.headers.value("x-auth-token"), "AUTH_tk1");
        }
    }

    // The fourth answer would succeed if it were ever asked for. The error and the count of three
    // show that the factory stops before it.
    answerTempAuthAnd({{401, "Unauthorized"}, {401, "Unauthorized"}, {401, "Unauthorized"}, {201, "Created"}});
    // The responder keeps its record when the handler changes, so the three earlier PUTs would
    // otherwise be counted again.
    _responder.clearRequests();
    EXPECT_EQ(swiftFactoryError([&] { _factory.create(path("refused"), responderConfig()); }), "Could not get Token");
    EXPECT_FALSE(QFileInfo::exists(QDir(path("refused")).filePath("store.json")));
    EXPECT_EQ(requestsTo("PUT"), 3);

    // Other errors are tried again with the cached token.
    answerTempAuthAnd({{500, "Oops"}, {503, "Busy"}, {201, "Created"}});
    _responder.clearRequests();
    // Server errors share the same limit of three attempts: 500 and 503 are passed over and the
    // 201 completes the store.
    _factory.create(path("retried"), responderConfig());
    EXPECT_EQ(requestsTo("PUT"), 3);
}

TEST_F(SwiftFactoryTest, SilencesEndTheBlockingWaits)
{
    SwiftFactory::Waits waits;
    // Both waits are shortened so that silence ends the calls quickly. The lower bound checked
    // below is 300 ms less 5 %, which is 285.
    waits.token = std::chrono::milliseconds(300);
    waits.createRequest = std::chrono::milliseconds(300);
    _factory.setWaits(waits);

    // No handler is set at this point, so the token request itself gets no answer and the first
    // wait is the one that runs out.
    _responder.setFallback(TestSupport::HttpResponder::silent());
    QElapsedTimer timer;
    timer.start();
    EXPECT_EQ(swiftFactoryError([&] { _factory.create(path("token"), responderConfig()); }), "Could not get token");
    // The wait ended by its own time, not at once; a coarse timer may end up
    // to 5 % early.
    EXPECT_GE(timer.elapsed(), 285);

    // Now the token is answered and the container PUT is met with silence, so the second wait is
    // the one tested.
    answerTempAuthAnd({TestSupport::HttpResponder::silent()});
    // Other credentials: the silent token request of before still runs.
    const QString error = swiftFactoryError([&] { _factory.create(path("put"), responderConfig("/other/v1.0")); });
    // Only the beginning is compared, because the URL ends in a container name the test does not
    // know.
    EXPECT_TRUE(error.startsWith("create() timed out. Could not open SwiftStore for url: " +
                                 _responder.url("/v1/AUTH_test/")))
        << error.toStdString();
}

TEST_F(SwiftFactoryTest, AFailedTokenIsServedForAWhileThenAskedAgain)
{
    SwiftFactory::Waits waits;
    // Long enough for the second request below to fall inside it, and shorter than the 500 ms
    // spent spinning later.
    waits.failedTokenRetry = std::chrono::milliseconds(400);
    _factory.setWaits(waits);
    _responder.setFallback({401, "Unauthorized"});
    const Swift::Credentials credentials(responderConfig());

    QFuture<Swift::Token> first = _factory.getToken(credentials);
    ASSERT_TRUE(spinUntil(first));
    EXPECT_TRUE(SwiftTestSupport::failureOf(first).startsWith("Could not authenticate, Swift server error: "));
    QFuture<Swift::Token> cached = _factory.getToken(credentials);
    // Finished at once, without any spinning in between, so the stored failure was handed out and
    // no new request was started.
    EXPECT_TRUE(cached.isFinished());
    EXPECT_EQ(_responder.requests().size(), 1);

    // 500 ms is past the 400 ms for which the failure is kept, so the next getToken() has to ask
    // the server again.
    spinUntilTrue([] { return false; }, 500);
    QFuture<Swift::Token> again = _factory.getToken(credentials);
    ASSERT_TRUE(spinUntil(again));
    EXPECT_EQ(_responder.requests().size(), 2);
    // refreshToken asks at once.
    ASSERT_TRUE(spinUntil(_factory.refreshToken(credentials)));
    // The second failure was only just stored, so getToken() would still have returned it;
    // refreshToken() does not look at that time.
    EXPECT_EQ(_responder.requests().size(), 3);
}

TEST_F(SwiftFactoryTest, RequestsGoOutOnTheFactorysThread)
{
    answerTempAuthAnd({{201, "Created"}});
    const Swift::Credentials credentials(responderConfig());
    QFuture<Swift::Token> fromThread;
    std::thread other([&] { fromThread = _factory.refreshToken(credentials); });
    // This thread blocks in join() without running its event loop, so refreshToken() must return
    // before the request has been sent. Waiting for this thread inside it would be a deadlock.
    other.join();
    ASSERT_TRUE(spinUntil(fromThread));
    EXPECT_EQ(SwiftTestSupport::failureOf(fromThread), "");

    std::atomic<bool> created{false};
    QString error;
    // create() blocks its own thread until the requests are done, and those run here. This thread
    // therefore has to spin before it joins.
    std::thread creator([&] {
        // An exception that leaves a thread's function ends the whole process, so it is caught
        // here and passed on as text.
        try {
            _factory.create(path(), responderConfig());
        } catch (const Exception& e) {
            error = e.message();
        }
        // Set last, so the error text is complete by the time the waiting loop sees the flag.
        created = true;
    });
    ASSERT_TRUE(spinUntilTrue([&] { return created.load(); }));
    creator.join();
    EXPECT_EQ(error, "");
    EXPECT_TRUE(QFileInfo::exists(QDir(path()).filePath("store.json")));
    // One token request and one container PUT: create() uses the token that refreshToken()
    // obtained before.
    ASSERT_EQ(_manager.calls(), 2);
    for (QThread* thread : _manager.threads())
        EXPECT_EQ(thread, QThread::currentThread());
}

TEST_F(SwiftFactoryTest, SixteenThreadsShareOneTokenRequest)
{
    // Without an answer the first token request stays in flight for the whole test, so each call
    // has a running request to join.
    _responder.setFallback(TestSupport::HttpResponder::silent());
    const Swift::Credentials credentials(responderConfig());
    std::vector<std::thread> threads;
    // Two slots for each of the 16 threads, sized beforehand so that no thread moves the elements
    // of another. Thread 15 writes slots 30 and 31.
    std::vector<QFuture<Swift::Token>> futures(32);
    for (int i = 0; i < 16; ++i) {
        // The index is captured by value because the loop changes it while the threads run.
        threads.emplace_back([&, i] {
            futures[size_t(2 * i)] = _factory.getToken(credentials);
            futures[size_t(2 * i + 1)] = _factory.refreshToken(credentials);
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    // The first request must have arrived before counting. The 300 ms after it let any further
    // queued request go out, which the two counts would then show.
    ASSERT_TRUE(_responder.waitForRequests(1));
    spinUntilTrue([] { return false; }, 300);
    EXPECT_EQ(_responder.requests().size(), 1);
    EXPECT_EQ(_manager.calls(), 1);
    // Futures compare equal when they are copies sharing one state, so this proves that getToken()
    // and refreshToken() handed out the very same future, not merely equal results.
    for (const auto& future : futures)
        EXPECT_EQ(future, futures.front());
}

TEST_F(SwiftFactoryTest, KeystoneTokensComeFromTheStandIn)
{
    SWIFT_FACTORY_NEEDS_SERVER();
    const QString storage = _server->storageUrl;
    const TestSupport::SwiftServer* server = _server;
    // The responder plays Keystone: it takes the login from the JSON body, trades it for a
    // TempAuth token at the real server and returns that in a Keystone reply. The token is
    // therefore valid for the container request that follows.
    _responder.setHandler([server, storage](const TestSupport::HttpResponder::Request& request) {
        const QJsonObject auth = QJsonDocument::fromJson(request.body).object().value("auth").toObject();
        const QJsonObject password = auth.value("passwordCredentials").toObject();
        // Tenant and user name are joined to the form TempAuth knows: test and tester become
        // test:tester.
        const QByteArray token = server->tempAuthToken(auth.value("tenantName").toString() + ":" +
                                                           password.value("username").toString(),
                                                       password.value("password").toString());
        if (token.isEmpty())
            return Answer{401, "Unauthorized", {}, R"({"error":{"code":401}})", false};
        const QJsonArray endpoints{QJsonObject{{"publicURL", storage}}};
        // Here the token is in a header and the body has no access object, so the factory finds no
        // token despite the successful status.
        if (request.target == "/v3/auth/tokens")
            return Answer{201, "Created", {{"X-Subject-Token", token}}, R"({"token":{"catalog":[]}})", false};
        QJsonObject access{{"token", QJsonObject{{"id", QString::fromLatin1(token)}}},
                           {"serviceCatalog", QJsonArray{QJsonObject{{"type", "object-store"}, {"endpoints", endpoints}}}}};
        QJsonObject body{{"access", access}};
        // This path adds the catalogue beside access. The /real path has it solely as an array
        // inside access, so the loop below goes through both reply forms.
        if (request.target == "/v2.0/tokens")
            body.insert("serviceCatalog", QJsonObject{{"endpoints", endpoints}});
        return Answer{200, "OK", {{"Content-Type", "application/json"}}, QJsonDocument(body).toJson(), false};
    });
    const QByteArray check = _server->tempAuthToken(_server->user, _server->key);
    for (const char* authPath : {"/v2.0/tokens", "/real/v2.0/tokens"}) {
        QJsonObject config = responderConfig(authPath);
        config.insert("username", "tester");
        config.insert("tennant", "test");
        // Skipping the leading slash keeps the name relative; QDir::filePath() returns an absolute
        // name unchanged, which would lie outside the temporary directory. The name still contains
        // a slash, so create() also has to make the parent directory.
        const QString store = path(authPath + 1);
        _factory.create(store, config);
        // The container is looked up on the real server with a token of the test's own, so it was
        // created there and not just acknowledged.
        EXPECT_EQ(_server->request("HEAD", "/" + storeJson(store).value("container").toString(), check), 204);
    }
    QJsonObject v3 = responderConfig("/v3/auth/tokens");
    v3.insert("username", "tester");
    v3.insert("tennant", "test");
    EXPECT_EQ(swiftFactoryError([&] { _factory.create(path("v3"), v3); }), "Could not create Token credentials");
}

TEST_F(SwiftFactoryTest, LoadRefusesMarkedAndForeignDirectories)
{
    // Made by hand because the files below are written into it without create().
    ASSERT_TRUE(QDir().mkpath(path()));
    // Truncating lets each case replace the file of the one before. An assertion in a lambda
    // leaves just the lambda, which must return void for it.
    const auto write = [&](const QString& name, const QByteArray& content) {
        QFile file(QDir(path()).filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
    };
    EXPECT_EQ(swiftFactoryError([&] { _factory.load(path("missing"), nullptr); }),
              "Could not load SwiftStore: Path does not exist");
    // The directory exists now but is empty, which has a message different from that of a missing
    // directory.
    EXPECT_EQ(swiftFactoryError([&] { _factory.load(path(), nullptr); }),
              "Could not load SwiftStore: Json config does not exist");
    // An acceptable configuration; each row below changes or adds a single key, so the message can
    // be traced to it.
    QJsonObject json{{"type", "Swift"},
                     {"container", "c"},
                     {"credentials", responderConfig()},
                     {"key_encoding", "hex"},
                     {"storageLimit", "0"},
                     {"uuid", "AAAAAAAAAAAAAAAAAAAAAA"}};
    // Type and key encoding are compared with their case, so swift and HEX are refused. The
    // version row adds a key the base does not have.
    const struct {
        const char* key;
        QJsonValue value;
        const char* error;
    } cases[] = {
        {"type", "swift", "Could not load SwiftStore: Json is not a valid Swift config"},
        {"version", 1, "Could not load SwiftStore: Json is unknown version"},
        {"container", "", "Could not load SwiftStore: Json container is not valid"},
        {"key_encoding", "HEX", "Could not load SwiftStore: Unsupported key-encoding (HEX)"},
        {"credentials", "x", "Could not load SwiftStore: Json credentials invalid"},
    };
    for (const auto& c : cases) {
        // Starting from the unchanged base keeps one row's change out of the next.
        QJsonObject changed = json;
        changed.insert(c.key, c.value);
        write("store.json", QJsonDocument(changed).toJson());
        EXPECT_EQ(swiftFactoryError([&] { _factory.load(path(), nullptr); }), c.error) << c.key;
    }
    // Valid JSON, but an array, so this is refused for its kind before any key is looked at.
    write("store.json", "[]");
    EXPECT_EQ(swiftFactoryError([&] { _factory.load(path(), nullptr); }),
              "Could not load SwiftStore: Json is not an object");
    // The acceptable configuration is put back so that the marker is the one reason left to refuse
    // the directory.
    write("store.json", QJsonDocument(json).toJson());
    // The marker is empty, so its presence alone decides.
    write("destroy", "");
    EXPECT_EQ(swiftFactoryError([&] { _factory.load(path(), nullptr); }),
              "Could not load SwiftStore: Destroy marker file present");
}

} // namespace SwiftFactoryTestLocal
