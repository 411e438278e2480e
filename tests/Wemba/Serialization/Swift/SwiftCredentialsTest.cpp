/*
 * Checks how Swift::Credentials picks an authentication form from its URL, what request it sends,
 * which input it refuses, how it orders, and how it reads token replies. Requests go to a local
 * HttpResponder, so the tests inspect what really went over the connection. Most reply tests call
 * the static parsers directly and need no network. Refusals are compared by their exact message,
 * which also fixes the order of the checks.
 */
#include "Wemba/Serialization/Swift/Credentials.h"

#include "Support/HttpResponder.h"
#include "Support/Thrown.h"
#include "Wemba/Serialization/Swift/SwiftTestSupport.h"
#include "Wemba/Logging/RuntimeException.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <functional>

namespace SwiftCredentialsTestLocal {

namespace {

// Turns a thrown RuntimeException into its message. An empty result means nothing was thrown, so a
// case that expects a message also fails when the call succeeds. Exceptions of other types pass
// through and fail the test.
QString swiftCredentialsError(const std::function<void()>& call)
{
    try {
        call();
    } catch (const RuntimeException& e) {
        return e.message();
    }
    return QString();
}

// A complete, acceptable object without a version key. The cases below change one key of it, so
// the error they get can only come from that key.
QJsonObject swiftCredentialsJson()
{
    return QJsonObject{{"type", "Swift"},
                       {"AuthURL", "http://127.0.0.1:8080/auth/v1.0"},
                       {"username", "test:tester"},
                       {"password", "testing"},
                       {"tennant", ""}};
}

} // namespace

// The path decides: it has to end in /v1.0, with one trailing slash allowed and the case of the
// letter significant. Anything after it, as in /v1.00 or /v1.0/x, selects Keystone.
TEST(SwiftCredentialsTest, TheAuthUrlChoosesTempAuthOrKeystone)
{
    const struct {
        const char* path;
        bool tempAuth;
    } cases[] = {{"/auth/v1.0", true},     {"/auth/v1.0/", true}, {"/v1.0", true},       {"/auth/V1.0", false},
                 {"/auth/v1.0/x", false}, {"/v2.0/tokens", false}, {"/v3/auth/tokens", false}, {"/v1.00", false}};
    for (const auto& c : cases) {
        // A fresh responder and manager for each case make the first recorded request the one this
        // case sent.
        TestSupport::HttpResponder responder;
        SwiftTestSupport::RecordingManager manager;
        const Swift::Credentials credentials(QUrl(responder.url(c.path)), "test:tester", "testing", "test");
        EXPECT_EQ(credentials.isTempAuth(), c.tempAuth) << c.path;
        // The reply must stay alive while waiting, since deleting a QNetworkReply aborts its
        // request.
        qunique_ptr<QNetworkReply> reply = credentials.requestToken(manager);
        // This has to be an assertion that stops the test, because first() below needs a non-empty
        // list.
        ASSERT_TRUE(responder.waitForRequests(1)) << c.path;
        const TestSupport::HttpResponder::Request request = responder.requests().first();
        // The path is sent as given, including a trailing slash.
        EXPECT_EQ(request.target, QByteArray(c.path));
        if (c.tempAuth) {
            EXPECT_EQ(request.method, "GET");
            EXPECT_EQ(request.headers.value("x-auth-user"), "test:tester");
            EXPECT_EQ(request.headers.value("x-auth-key"), "testing");
        } else {
            EXPECT_EQ(request.method, "POST");
            EXPECT_EQ(request.headers.value("content-type"), "application/json");
            const QJsonObject body = QJsonDocument::fromJson(request.body).object();
            // Comparing whole objects ignores the order of keys but fails on any additional
            // member, so the user name must appear unsplit and nothing else may be sent.
            EXPECT_EQ(body, (QJsonObject{{"auth", QJsonObject{{"tenantName", "test"},
                                                               {"passwordCredentials",
                                                                QJsonObject{{"username", "test:tester"},
                                                                            {"password", "testing"}}}}}}));
        }
    }
}

TEST(SwiftCredentialsTest, TheCredentialsObjectIsCheckedKeyByKey)
{
    const auto without = [](const QString& key) {
        QJsonObject json = swiftCredentialsJson();
        json.remove(key);
        return json;
    };
    // insert() replaces an existing key or adds a new one, which is how the version row gets its
    // key.
    const auto with = [](const QString& key, const QJsonValue& value) {
        QJsonObject json = swiftCredentialsJson();
        json.insert(key, value);
        return json;
    };
    // Type is examined before version, and version before the remaining keys. The last two rows
    // lack AuthURL and the rest as well, yet report the earlier problem.
    const struct {
        QJsonValue json;
        const char* error;
    } cases[] = {
        {QJsonValue(QJsonArray{1}), "Json value is not an object"},
        {without("type"), "type is missing from json"},
        {with("type", ""), "type is empty"},
        {with("type", "swift"), "store type is not Swift"},
        {with("version", 1), "Unsupported Swift json version"},
        {without("AuthURL"), "AuthURL is missing from json"},
        {with("AuthURL", ""), "AuthURL is empty"},
        {without("username"), "username is missing from json"},
        {with("password", ""), "password is empty"},
        {without("tennant"), "tennant is missing from json"},
        // The first failure in key order wins.
        {QJsonObject{{"type", "S3"}, {"version", 2}}, "store type is not Swift"},
        {QJsonObject{{"type", "Swift"}, {"version", 2}}, "Unsupported Swift json version"},
    };
    // The object is built just for its exception. In the failure text the array row prints as an
    // empty object, because toObject() gives that for a value of another kind.
    for (const auto& c : cases)
        EXPECT_EQ(swiftCredentialsError([&] { Swift::Credentials credentials(c.json); }), c.error)
            << QJsonDocument(c.json.toObject()).toJson().toStdString();
    // The constructor with separate arguments has its own wording, "may not be empty" instead of
    // "is empty". The tenant is empty in these calls too and is not what gets reported.
    EXPECT_EQ(swiftCredentialsError([] { Swift::Credentials(QUrl(), "u", "p", ""); }), "Auth URL may not be empty");
    EXPECT_EQ(swiftCredentialsError([] { Swift::Credentials(QUrl("http://a/v1.0"), "", "p", ""); }),
              "username may not be empty");
    EXPECT_EQ(swiftCredentialsError([] { Swift::Credentials(QUrl("http://a/v1.0"), "u", "", ""); }),
              "password may not be empty");
}

// The tenant key must be present but may be empty, unlike the other fields. The comparison of the
// whole object also shows that toJson() adds no key, such as a version, that was not there before.
TEST(SwiftCredentialsTest, AnEmptyTenantIsKeptAndTheJsonComesBack)
{
    const Swift::Credentials credentials(swiftCredentialsJson());
    EXPECT_EQ(credentials.tennant(), "");
    EXPECT_EQ(credentials.toJson().toObject(), swiftCredentialsJson());
    EXPECT_TRUE(credentials.isTempAuth());
}

TEST(SwiftCredentialsTest, CredentialsOrderByUserPasswordTenantThenUrl)
{
    const Swift::Credentials a(QUrl("http://a/v1.0"), "user", "one", "t");
    const Swift::Credentials same(QUrl("http://a/v1.0"), "user", "one", "t");
    const Swift::Credentials otherPassword(QUrl("http://a/v1.0"), "user", "two", "t");
    const Swift::Credentials otherUrl(QUrl("http://b/v1.0"), "user", "one", "t");
    // Two objects count as equivalent when neither is less than the other.
    EXPECT_FALSE(a < same);
    EXPECT_FALSE(same < a);
    EXPECT_TRUE(a < otherPassword);
    EXPECT_FALSE(otherPassword < a);
    EXPECT_TRUE(a < otherUrl);
    // The other fields are all later than those of a, so this holds only if the user name is
    // compared first.
    const Swift::Credentials earlierUser(QUrl("http://z/v1.0"), "alice", "zzz", "z");
    EXPECT_TRUE(earlierUser < a);
}

TEST(SwiftCredentialsTest, ReplyFormsAndTheirRefusals)
{
    const QJsonObject token{{"id", "tok"}};
    const auto keystone = [](const QJsonObject& body) {
        return QJsonDocument(body).toJson(QJsonDocument::Compact);
    };
    // The documented shape: the catalogue beside "access".
    const Swift::Token documented = Swift::Credentials::parseKeystone(keystone(
        {{"access", QJsonObject{{"token", token}}},
         {"serviceCatalog", QJsonObject{{"endpoints", QJsonArray{QJsonObject{{"publicURL", "http://s/v1/A"}}}}}}}));
    // The token is read from access.token.id and the storage URL from the first endpoint's
    // publicURL.
    EXPECT_EQ(documented.token(), "tok");
    EXPECT_EQ(documented.storageUrl(), "http://s/v1/A");
    // A real Keystone v2 server's: a catalogue array inside "access", the
    // first object-store entry counting.
    const Swift::Token real = Swift::Credentials::parseKeystone(keystone(
        {{"access",
          QJsonObject{{"token", token},
                      {"serviceCatalog",
                       QJsonArray{QJsonObject{{"type", "compute"},
                                              {"endpoints", QJsonArray{QJsonObject{{"publicURL", "http://c"}}}}},
                                  QJsonObject{{"type", "object-store"},
                                              {"endpoints", QJsonArray{QJsonObject{{"publicURL", "http://o"}}}}}}}}}}));
    EXPECT_EQ(real.storageUrl(), "http://o");

    // A body without access or without a token counts as a failed login, and so does text that is
    // not JSON. A catalogue inside access counts only as an array; as an object it yields no
    // endpoints. Where the structure is there but the id or publicURL is missing, the empty value
    // gets as far as the Token, which refuses it.
    const struct {
        QByteArray body;
        const char* error;
    } cases[] = {
        {keystone({{"access", QJsonObject{{"token", token}}}, {"serviceCatalog", QJsonObject{{"endpoints", QJsonArray{}}}}}),
         "No endpoints found in reply"},
        {keystone({{"access", QJsonObject{{"token", token},
                                          {"serviceCatalog", QJsonObject{{"endpoints", QJsonArray{QJsonObject{
                                                                                           {"publicURL", "x"}}}}}}}}}),
         "No endpoints found in reply"},
        {keystone({{"serviceCatalog", QJsonObject{}}}), "Swift KeyStone authentication failed"},
        {keystone({{"access", QJsonObject{}}}), "Swift KeyStone authentication failed"},
        {"not json", "Swift KeyStone authentication failed"},
        {keystone({{"access", QJsonObject{{"token", QJsonObject{}}}},
                   {"serviceCatalog", QJsonObject{{"endpoints", QJsonArray{QJsonObject{{"publicURL", "u"}}}}}}}),
         "Can not create Token with empty token"},
        {keystone({{"access", QJsonObject{{"token", token}}},
                   {"serviceCatalog", QJsonObject{{"endpoints", QJsonArray{QJsonObject{}}}}}}),
         "Can not create Token with empty storage URL"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(swiftCredentialsError([&] { Swift::Credentials::parseKeystone(c.body); }), c.error)
            << c.body.toStdString();

    // The flag before each value separates missing from empty. With the URL flag true, an empty
    // URL is refused by the Token; with it false, the same empty URL counts as a failed login.
    EXPECT_EQ(swiftCredentialsError([] { Swift::Credentials::parseTempAuth(true, "t", true, ""); }),
              "Can not create Token with empty storage URL");
    EXPECT_EQ(swiftCredentialsError([] { Swift::Credentials::parseTempAuth(true, "t", false, ""); }),
              "Swift TempAuth authentication failed");
    EXPECT_EQ(swiftCredentialsError([] { Swift::Credentials::parseTempAuth(false, "", true, "u"); }),
              "Swift TempAuth authentication failed");
    // The explicit length of 13 keeps the zero byte and the four letters after it in the array: 8
    // + 1 + 4. The storage URL ends at the zero byte.
    EXPECT_EQ(Swift::Credentials::parseTempAuth(true, "t", true, QByteArray("http://s\0tail", 13)).storageUrl(),
              "http://s");
}

TEST(SwiftCredentialsTest, AKeystoneBodyOverOneMebibyteCarriesNoToken)
{
    TestSupport::HttpResponder responder;
    SwiftTestSupport::RecordingManager manager;
    // The padding alone is as long as the limit, so the JSON in front of it takes the body over.
    // Spaces after a JSON document are valid, so without the limit this body would parse and give
    // a token.
    const QByteArray padding(Swift::Credentials::keystoneBodyLimit, ' ');
    responder.enqueue({200, "OK", {}, R"({"access":{"token":{"id":"t"}},"serviceCatalog":{"endpoints":[{"publicURL":"u"}]}})" + padding});
    const Swift::Credentials credentials(QUrl(responder.url("/v2.0/tokens")), "u", "p", "t");
    qunique_ptr<QNetworkReply> reply = credentials.requestToken(manager);
    // The reply makes progress through this thread's event loop, so the wait has to spin it.
    // parseReply() is then given a finished reply.
    ASSERT_TRUE(SwiftTestSupport::spinUntilTrue([&] { return reply->isFinished(); }));
    EXPECT_EQ(swiftCredentialsError([&] { credentials.parseReply(*reply); }), "Swift KeyStone authentication failed");
}

} // namespace SwiftCredentialsTestLocal
