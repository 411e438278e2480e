// The realm registration route of the command API over a real HTTP server,
// a real certificate database and the realm double: the certificate checked
// and stored before the registration starts, the answer once the realm
// accepted, every refusal in its order, and one registration per realm at a
// time.
#include "ApiClient.h"
#include "RealmDouble.h"

#include "Pylvan/CommandServer/RealmRouter.h"
#include "Wemba/Cryptography/Cryptography.h"
#include "Wemba/HTTP/Dispatcher.h"
#include "Wemba/Model/PublicKeyObject.h"
#include "Wemba/Networking/CertificateDatabase.h"
#include "Wemba/Serialization/ModelToBix.h"
#include "Wemba/Util/Utilities.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

namespace RealmRouterTestLocal {

using namespace ApiTest;

namespace {

// Fixture giving each test its own HTTP server, realm double and certificate database. The router
// works on the two members below, so a test reads the effects of a request straight from realms
// and certificates, and ends a running registration through the double.
class RealmRouterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Cryptography::init();
        auto dispatcher = std::make_unique<HTTP::Dispatcher>();
        dispatcher->insert(QStringLiteral("realm"), std::make_unique<CommandServer::RealmRouter>(realms, certificates));
        // Port 0 lets the system pick a free port, so tests running side by side do not collide;
        // port() reads back the one chosen.
        _server = std::make_unique<HTTP::Server>(std::move(dispatcher), QHostAddress::LocalHost, 0);
    }
    void TearDown() override
    {
        // The server goes first, while the realms and certificates its router uses still exist.
        // Objects it left to deleteLater() are then deleted here, since no event loop runs between
        // this point and the end of the fixture to do it.
        _server.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    quint16 port() const { return _server->serverPort(); }
    Reply put(const QByteArray& body) { return ApiTest::call(port(), "PUT", "/realm/register", body); }

    // A certificate of the key, signed by it.
    static PeerCertificate certificateOf(const PrivateKey& key)
    {
        PeerCertificate certificate(key.publicKey().encode(), QStringLiteral("realm"), QString(),
                                    QDateTime::currentDateTimeUtc(), QByteArray("protocols"),
                                    Set<QString>{QStringLiteral("tcp://192.0.2.1:12345")}, {}, QByteArray());
        // Signing comes last because the signature covers the fields: a field changed afterwards
        // makes the certificate invalid, which the refusal cases use on purpose.
        certificate.sign(key);
        return certificate;
    }
    // The record as base64url text, the form the route takes. Without the type identifier the same
    // certificate is refused, so only a refusal case passes false.
    static QByteArray text(const ModelObject& record, bool withTypeIdentifier = true)
    {
        return toBase64Url(ModelToBix::convert(record, withTypeIdentifier)).toUtf8();
    }
    // Joins the two texts into JSON without escaping them, which holds only for values free of
    // quotes and backslashes, as base64url is.
    static QByteArray body(const QByteArray& realmKey, const QByteArray& certificate)
    {
        return R"({"realm_key": ")" + realmKey + R"(", "peer_certificate": ")" + certificate + "\"}";
    }
    // A lookup that yields a certificate with an empty peer key counts as nothing stored.
    bool stored(const PublicKey& key) const { return !certificates.getCertificate(PeerKey(key)).encodedPeerKey().isEmpty(); }

    RealmDouble realms;
    CertificateDatabase certificates;

private:
    std::unique_ptr<HTTP::Server> _server;
};

TEST_F(RealmRouterTest, RegistrationAnswersOnceTheRealmAccepted)
{
    const PrivateKey server = PrivateKey::random();
    const PeerKey realmKey(server.publicKey());
    // A client of its own instead of put(), which returns only with the reply: this reply comes
    // after acceptRegistration(), further down in the same test.
    HttpTest::Client client(port());
    client.send(requestBytes("PUT", "/realm/register",
                             body(realmKey.encodeBase64().toUtf8(), text(certificateOf(server))), {}));
    // Also stops waiting when bytes arrive, so an early refusal fails the next assertion at once,
    // with its text shown, instead of using up the whole wait.
    ASSERT_TRUE(HttpTest::waitUntil([&] { return realms.registrationRunning(realmKey) || !client.received().isEmpty(); }));
    ASSERT_TRUE(realms.registrationRunning(realmKey)) << client.received().toStdString();
    EXPECT_EQ(realms.registrationCalls, QList<PeerKey>{realmKey});
    // Stored before the registration started; no answer until the realm
    // accepts.
    EXPECT_TRUE(stored(server.publicKey()));
    // Gives an answer sent too early the time to arrive; without it the check below could pass
    // while that answer is still on its way.
    HttpTest::settle();
    EXPECT_TRUE(client.received().isEmpty());

    // A second registration for the realm meanwhile is refused.
    const Reply second = put(body(realmKey.encodeBase64().toUtf8(), text(certificateOf(server))));
    // The double hands back a failed future here and leaves the first registration in place, so
    // that one can still be accepted below.
    EXPECT_EQ(second.status, 500);
    EXPECT_EQ(second.header("Content-Type"), "application/problem+json");
    EXPECT_EQ(second.title(), "There is already a registration running for this realm.");

    // The double adds the realm before it fulfils the promise, so the realm is already known by
    // the time the client has its answer.
    realms.acceptRegistration(realmKey);
    const HttpTest::Answer answer = client.next();
    EXPECT_EQ(answer.status, 200);
    EXPECT_TRUE(answer.body.isEmpty());
    EXPECT_EQ(answer.headers.find(HTTP::Header::Key("Content-Type")), answer.headers.end());
    EXPECT_TRUE(realms.realm(realmKey).has_value());

    // Nothing ties the certificate to the realm key.
    const PrivateKey otherServer = PrivateKey::random();
    // Two unrelated keys: the registration runs under the realm key, while the certificate is
    // stored under the key it carries itself.
    const PeerKey otherRealm(PrivateKey::random().publicKey());
    HttpTest::Client another(port());
    another.send(requestBytes("PUT", "/realm/register",
                              body(otherRealm.encodeBase64().toUtf8(), text(certificateOf(otherServer))), {}));
    ASSERT_TRUE(HttpTest::waitUntil([&] { return realms.registrationRunning(otherRealm); }));
    EXPECT_TRUE(stored(otherServer.publicKey()));
    realms.acceptRegistration(otherRealm);
    EXPECT_EQ(another.next().status, 200);
}

TEST_F(RealmRouterTest, AFailedRegistrationKeepsTheCertificate)
{
    const PrivateKey server = PrivateKey::random();
    const PeerKey realmKey(server.publicKey());
    HttpTest::Client client(port());
    client.send(requestBytes("PUT", "/realm/register",
                             body(realmKey.encodeBase64().toUtf8(), text(certificateOf(server))), {}));
    ASSERT_TRUE(HttpTest::waitUntil([&] { return realms.registrationRunning(realmKey); }));
    // The double forgets the registration before it raises the error, so the later PUT for the
    // same realm is not met with "already a registration running".
    realms.failRegistration(realmKey, "Failed to connect to Realm");
    const HttpTest::Answer answer = client.next();
    EXPECT_EQ(answer.status, 500);
    // It says what to do: the registration is not retried.
    const QJsonObject problem = QJsonDocument::fromJson(answer.body).object();
    // The message of the exception becomes the title; the advice to the user stands apart in the
    // detail.
    EXPECT_EQ(problem.value("status"), 500);
    EXPECT_EQ(problem.value("title"), "Failed to connect to Realm");
    EXPECT_TRUE(problem.value("detail").toString().contains("send this PUT again")) << answer.body.toStdString();
    EXPECT_TRUE(stored(server.publicKey()));
    // The realm may be asked again.
    HttpTest::Client again(port());
    again.send(requestBytes("PUT", "/realm/register",
                            body(realmKey.encodeBase64().toUtf8(), text(certificateOf(server))), {}));
    ASSERT_TRUE(HttpTest::waitUntil([&] { return realms.registrationRunning(realmKey); }));
    realms.acceptRegistration(realmKey);
    EXPECT_EQ(again.next().status, 200);
    // One call for each PUT, so the route made no further attempt by itself after the failure.
    EXPECT_EQ(realms.registrationCalls.size(), 2);
}

// The key is checked first, then the certificate; a refused request starts
// no registration and stores nothing.
TEST_F(RealmRouterTest, RefusalsInTheirOrder)
{
    const PrivateKey server = PrivateKey::random();
    const QByteArray key = server.publicKey().encodeBase64().toUtf8();
    const QByteArray good = text(certificateOf(server));
    // Its owner is changed after signing, so the signature no longer fits the content.
    PeerCertificate forged = certificateOf(server);
    forged.owner(QStringLiteral("someone else"));
    // Names another key as its own while still carrying the signature made with the server's key.
    PeerCertificate foreign = certificateOf(server);
    foreign.encodedPeerKey(PrivateKey::random().publicKey().encode());

    const QString keyMessage = QStringLiteral("Invalid size byte array for public key");
    const QString certificateMessage = QStringLiteral("Peer certificate is invalid");
    // One request body with the status and title it must get; the name only marks the case in a
    // failure's output.
    struct Case {
        const char* name;
        QByteArray body;
        int status;
        QString title;
    };
    // Key faults give 500 and certificate faults 400, so the status shows which check refused. The
    // short and long keys miss the 32 bytes of a public key by one, 31 and 33, and come with a
    // good certificate, leaving the key as the only cause. With both parts bad the key's message
    // must win, which proves the order.
    const QList<Case> cases{
        {"empty body", "", 500, keyMessage},
        {"not JSON", "realm_key=x", 500, keyMessage},
        {"an empty object", "{}", 500, keyMessage},
        {"no key", R"({"peer_certificate": ")" + good + "\"}", 500, keyMessage},
        {"a short key", body(toBase64Url(QByteArray(31, 'k')).toUtf8(), good), 500, keyMessage},
        {"a long key", body(toBase64Url(QByteArray(33, 'k')).toUtf8(), good), 500, keyMessage},
        {"a key that is no text", R"({"realm_key": 12, "peer_certificate": ")" + good + "\"}", 500, keyMessage},
        {"a bad key and a bad certificate", body("short", "junk"), 500, keyMessage},
        {"no certificate", R"({"realm_key": ")" + key + "\"}", 400, certificateMessage},
        {"an empty certificate", body(key, ""), 400, certificateMessage},
        {"text that is no record", body(key, "bm90IGEgcmVjb3Jk"), 400, certificateMessage},
        {"a record of another type", body(key, text(PublicKeyObject::fromPublicKey(server.publicKey()))), 400,
         certificateMessage},
        {"a record without type identifier", body(key, text(certificateOf(server), false)), 400,
         certificateMessage},
        {"a truncated record", body(key, good.left(good.size() / 2)), 400, certificateMessage},
        {"a changed field", body(key, text(forged)), 400, certificateMessage},
        {"a signature by another key", body(key, text(foreign)), 400, certificateMessage},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Reply reply = put(c.body);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.header("Content-Type"), "application/problem+json");
        // Compares the whole object, so a refusal carries no detail, unlike a failed registration.
        EXPECT_EQ(reply.object(), (QJsonObject{{"status", c.status}, {"title", c.title}}));
    }
    // Checked once after the loop: the cases share one server and database, so a single
    // registration or stored certificate from any of them would show here.
    EXPECT_TRUE(realms.registrationCalls.isEmpty());
    EXPECT_EQ(certificates.size(), 0);
}

TEST_F(RealmRouterTest, OnlyPutIsServed)
{
    const Reply get = ApiTest::call(port(), "GET", "/realm/register");
    EXPECT_EQ(get.status, 405);
    EXPECT_EQ(get.header("Allow"), "OPTIONS, PUT");
    EXPECT_EQ(get.header("Content-Type"), "application/problem+json");
    EXPECT_EQ(ApiTest::call(port(), "POST", "/realm/register", "{}").status, 405);
    const Reply options = ApiTest::call(port(), "OPTIONS", "/realm/register");
    EXPECT_EQ(options.status, 200);
    EXPECT_EQ(options.header("Allow"), "OPTIONS, PUT");
    // Shares its beginning with the served path, so a route matched by prefix alone would not
    // pass.
    EXPECT_EQ(ApiTest::call(port(), "PUT", "/realm/registration", "{}").status, 404);
    EXPECT_TRUE(realms.registrationCalls.isEmpty());
}

} // namespace

} // namespace RealmRouterTestLocal
