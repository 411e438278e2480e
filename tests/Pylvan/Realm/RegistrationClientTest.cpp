// The registration client between a device and a realm on real hubs of the
// in-process loopback network, with the makers' API service on a local HTTP
// server and time for the wait on the realm moved by hand: the code digest,
// the look-up and its refusals, the certificate checks, the request the
// realm receives, the wait for the realm's connection and a client destroyed
// before it finished. Every packet the device sends is kept, to show that the
// registration code never leaves it.
#include "Pylvan/Realm/RegistrationClient.h"

#include "Pylvan/Realm/Support/ManualRealmClock.h"
#include "Pylvan/Realm/Support/RegistrationTesting.h"
#include "Support/Thrown.h"
#include "Wemba/Networking/Support/EventLoop.h"

#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Networking/RPC/Catalogue.h"
#include "Wemba/Util/TimedNetworkAccessManager.h"
#include "Wemba/Util/Utilities.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QJsonArray>
#include <QSemaphore>

#include <memory>

namespace RegistrationClientTestLocal {

using Realm::RegistrationClient;
using RegistrationTesting::ApiStandIn;
using RegistrationTesting::Node;
using RegistrationTesting::PacketCapture;
using RegistrationTesting::RealmStandIn;
using TestSupport::failureOf;

namespace {

// The frames of the exception a future failed with, outermost first.
template <typename T>
QStringList framesOf(QFuture<T> future)
{
    // waitForFinished() already rethrows a stored exception, so the catch covers both calls. A
    // future that finished with a result gives an empty list, which fails a comparison with
    // expected frames. The wait runs no event loop, so pass a future that has already settled.
    QStringList frames;
    try {
        future.waitForFinished();
        future.result();
    } catch (const Exception& e) {
        for (const EventLog::Frame& frame : e.event().frames())
            frames << frame.description();
    }
    return frames;
}

TEST(RegistrationCodeDigest, IsKeccak256InBase64Url)
{
    EXPECT_EQ(RegistrationClient::hashSecret("abc"), "TgKcmbrBrJ_O1UbcIxxRM9HX1iL1TGI20LM1j0HyuLJ");
    EXPECT_EQ(fromBase64Url(RegistrationClient::hashSecret("abc")).toHex(),
              "4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45");
    // Keccak's padding, not SHA3-256's.
    EXPECT_NE(fromBase64Url(RegistrationClient::hashSecret("abc")),
              QCryptographicHash::hash("abc", QCryptographicHash::Sha3_256));
    // The inputs cover the empty text, characters of more than one UTF-8 byte, a text longer than
    // Keccak-256's 136-byte block, and characters with a meaning in URLs. The digest must be taken
    // over the UTF-8 bytes.
    for (const QString& code : {QString(), QString("a"), QString("Zürich-Ω-7731"), QString("x").repeated(200),
                               QString("a&b#c/d+e f")}) {
        const QString digest = RegistrationClient::hashSecret(code);
        // 32 digest bytes are 256 bits. At 6 bits a character that takes 43 characters, with the
        // "=" padding left off.
        EXPECT_EQ(digest.size(), 43) << code.toStdString();
        EXPECT_EQ(digest, RegistrationClient::hashSecret(code));
        EXPECT_EQ(fromBase64Url(digest), QCryptographicHash::hash(code.toUtf8(), QCryptographicHash::Keccak_256));
        EXPECT_TRUE(QRegularExpression("^[A-Za-z0-9_-]{43}$").match(digest).hasMatch()) << digest.toStdString();
    }
}

TEST(RegistrationLookupUrl, CarriesTheDigestAsOneEncodedQueryItem)
{
    // Left bare, "&" would start a second query item, "#" would cut the rest off as a fragment and
    // "+" could be read as a space. The expected bytes therefore hold %26, %23 and %2B.
    const struct {
        QString hashed;
        QByteArray encoded;
    } cases[] = {
        {"TgKcmbrBrJ_O1UbcIxxRM9HX1iL1TGI20LM1j0HyuLJ",
         "https://api.example/realms/lookup_pod?hashed_secret=TgKcmbrBrJ_O1UbcIxxRM9HX1iL1TGI20LM1j0HyuLJ"},
        {"a&b", "https://api.example/realms/lookup_pod?hashed_secret=a%26b"},
        {"a#b", "https://api.example/realms/lookup_pod?hashed_secret=a%23b"},
        {"../x/y", "https://api.example/realms/lookup_pod?hashed_secret=..%2Fx%2Fy"},
        {"a+b c=d", "https://api.example/realms/lookup_pod?hashed_secret=a%2Bb%20c%3Dd"},
        {"é", "https://api.example/realms/lookup_pod?hashed_secret=%C3%A9"},
    };
    for (const auto& c : cases) {
        const QUrl url = RegistrationClient::lookupUrl("https://api.example", c.hashed);
        EXPECT_EQ(url.toEncoded(), c.encoded);
        EXPECT_EQ(url.path(), "/realms/lookup_pod");
        // Decoding must give back exactly one pair with the original text, which shows that the
        // encoding was applied once and not twice.
        EXPECT_EQ(QUrlQuery(url).queryItems(QUrl::FullyDecoded),
                  (QList<QPair<QString, QString>>{{"hashed_secret", c.hashed}}));
    }
}

struct RegistrationClientTest : ::testing::Test {
    // This introduces one side to the other. A test that passes a realm key, and so skips the
    // look-up, has to give the device the realm's certificate itself, by device.meet(realm) or
    // addCertificate().
    RegistrationClientTest() { realm.meet(device); }
    ~RegistrationClientTest() override
    {
        // The order matters: the client goes while its hub, network and clock still exist, then
        // the pool's running work ends, and last the events which that work may have posted are
        // delivered.
        client.reset();
        pool.waitForDone();
        HubDevices::drainEvents();
    }

    RegistrationClient& start(const QString& code, bool hashed = false, std::optional<PeerKey> realmKey = {},
                              std::optional<Realm::UserKey> userKey = {},
                              std::optional<Realm::DeviceKey> deviceKey = {}, const QString& apiUrl = {})
    {
        // The new client is built before the assignment destroys the previous one, so a test can
        // call start() repeatedly. The returned reference is good until the next start() or
        // client.reset().
        client = std::make_unique<RegistrationClient>(device.hub(), device.hub().certificates(), network, code,
                                                      hashed, apiUrl.isEmpty() ? api.url() : apiUrl, realmKey,
                                                      userKey, deviceKey, nullptr, clock);
        return *client;
    }
    QFuture<RegistrationClient::Response> settled()
    {
        // The future is a copy that shares the client's state, so it stays readable after the
        // client is replaced or destroyed. Pumping is needed because network replies arrive as
        // events on this thread. If the pump gives up, the test is marked failed and the future
        // comes back unfinished.
        QFuture<RegistrationClient::Response> future = client->future();
        EXPECT_TRUE(pumpUntil([&] { return future.isFinished(); }));
        return future;
    }
    // True when any packet the device sent, or any request the API stand-in
    // saw, holds the bytes.
    bool deviceSent(const QByteArray& bytes) const
    {
        // This is a plain byte search, so an encoded form of a text has to be searched for
        // separately. A hit does not tell whether a packet or an API request held the bytes.
        for (const QByteArray& packet : capture.packets())
            if (packet.contains(bytes))
                return true;
        for (const ApiStandIn::Seen& seen : api.seen())
            if (seen.bytes.contains(bytes))
                return true;
        return false;
    }

    // Members are destroyed in reverse order, so the pool, which both nodes use, goes last.
    QThreadPool pool;
    PacketCapture capture;
    // The capture is handed to the device's node alone, so packets sent by the realm are not in
    // it.
    Node device{pool, {}, &capture};
    Node realm{pool, RegistrationTesting::realmProcedures()};
    RealmStandIn realmSide{realm.device.map};
    ApiStandIn api;
    // This limit runs in real time, unlike the wait on the realm, which follows the manual clock
    // below. It keeps the tests with a silent server short.
    TimedNetworkAccessManager network{nullptr, std::chrono::seconds(2)};
    ManualRealmClock clock;
    std::unique_ptr<RegistrationClient> client;
};

TEST_F(RegistrationClientTest, LooksUpTheRealmAndRegistersWithTheDigestOnly)
{
    const QString code = "Plain-Code-7731";
    const QString digest = RegistrationClient::hashSecret(code);
    const PeerCertificate realmCertificate = realm.certificate();
    api.answer(200, RegistrationTesting::lookupBody(realmCertificate));
    start(code);
    const auto future = settled();
    // Checked with ASSERT because result() on a failed future would throw out of the test body.
    ASSERT_EQ(failureOf(future), QString());
    EXPECT_EQ(future.result().realmKey, realm.peer());
    EXPECT_EQ(future.result().json, RealmStandIn::defaultAnswer({}));

    ASSERT_EQ(api.seen().size(), 1);
    const ApiStandIn::Seen seen = api.seen().first();
    EXPECT_EQ(seen.path, "/realms/lookup_pod");
    EXPECT_EQ(seen.query.queryItems(QUrl::FullyDecoded), (QList<QPair<QString, QString>>{{"hashed_secret", digest}}));
    EXPECT_EQ(seen.query.queryItemValue("hashed_secret").size(), 43);

    ASSERT_EQ(realmSide.count(), 1);
    const RealmStandIn::Call call = realmSide.calls().first();
    EXPECT_EQ(call.procedure, "RegisterUser");
    EXPECT_EQ(call.caller, device.peer());
    // The whole object is compared, so an extra member such as user_key would fail here too.
    EXPECT_EQ(call.request, (QJsonObject{{"secret", digest}}));
    EXPECT_EQ(RPC::Catalogue::RealmService::RegisterUser::identifierBytes().toHex(), "48888977b705867b5e040528341bea79");
    // The realm's certificate came from the look-up.
    EXPECT_EQ(device.hub().certificates().getCertificate(realm.peer()), realmCertificate);

    // The capture sees the digest on both ways out, never the code.
    EXPECT_TRUE(deviceSent(digest.toUtf8()));
    // The hit above gives these checks their weight: on empty records they would pass without
    // showing anything.
    EXPECT_FALSE(deviceSent(code.toUtf8()));
    EXPECT_FALSE(deviceSent(code.toUtf8().toBase64()));
    EXPECT_FALSE(deviceSent(QUrl::toPercentEncoding(code)));
}

TEST_F(RegistrationClientTest, KeysAreSentOnlyTogether)
{
    device.meet(realm);
    const PrivateKey userPrivate = PrivateKey::random();
    const Realm::UserKey userKey(QByteArray("sealed"), userPrivate.publicKey());
    const Realm::DeviceKey deviceKey(device.device.key, userPrivate);
    const QString digest = RegistrationClient::hashSecret("code");
    // Of the four combinations, the pair alone adds members to the request. One key without the
    // other is dropped silently: the registration still succeeds with just the secret.
    const struct {
        std::optional<Realm::UserKey> user;
        std::optional<Realm::DeviceKey> device;
        QJsonObject expected;
    } cases[] = {
        {userKey, deviceKey, {{"secret", digest}, {"user_key", userKey.toJson()}, {"device_key", deviceKey.toJson()}}},
        {userKey, std::nullopt, {{"secret", digest}}},
        {std::nullopt, deviceKey, {{"secret", digest}}},
        {std::nullopt, std::nullopt, {{"secret", digest}}},
    };
    int expectedCalls = 0;
    for (const auto& c : cases) {
        start("code", false, realm.peer(), c.user, c.device);
        ASSERT_EQ(failureOf(settled()), QString());
        // The realm's count runs on across the clients of this loop, so each round must add
        // exactly one call: 1, 2, 3, 4.
        ASSERT_EQ(realmSide.count(), ++expectedCalls);
        EXPECT_EQ(realmSide.calls().last().request, c.expected);
    }
    // A realm key given skips the look-up.
    EXPECT_TRUE(api.seen().isEmpty());
}

TEST_F(RegistrationClientTest, HashedFlagSendsTheTextUnchangedAndEncoded)
{
    device.meet(realm);
    api.answer(200, RegistrationTesting::lookupBody(realm.certificate()));
    // The text is no digest at all, which shows that the flag turns hashing off without any check
    // of the form. The "/../" in it must not change the path of the look-up.
    const QString given = "a&b#c/../d+e f?g=h";
    start(given, true);
    ASSERT_EQ(failureOf(settled()), QString());
    ASSERT_EQ(api.seen().size(), 1);
    EXPECT_EQ(api.seen().first().path, "/realms/lookup_pod");
    EXPECT_EQ(api.seen().first().query.queryItems(QUrl::FullyDecoded),
              (QList<QPair<QString, QString>>{{"hashed_secret", given}}));
    EXPECT_EQ(realmSide.calls().first().request, (QJsonObject{{"secret", given}}));

    // A digest goes out as its 43 characters.
    const QString digest = RegistrationClient::hashSecret("x");
    start(digest, true);
    ASSERT_EQ(failureOf(settled()), QString());
    ASSERT_EQ(api.seen().size(), 2);
    // The digest's alphabet is letters, digits, "-" and "_", none of which needs percent-encoding,
    // so the raw URL ends with it unchanged.
    EXPECT_TRUE(api.seen().last().rawUrl.endsWith("/realms/lookup_pod?hashed_secret=" + digest.toLatin1()));
    EXPECT_EQ(realmSide.calls().last().request, (QJsonObject{{"secret", digest}}));
}

TEST_F(RegistrationClientTest, LookupRefusalsAndServerErrors)
{
    const struct {
        int status;
        QString message;
        bool prefixOnly;
    } cases[] = {
        {442, "Invalid registration code.", false},
        {404, "Unknown registration code.", false},
        {500, "Failed to connect to the api server: ", true},
        {403, "Failed to connect to the api server: ", true},
    };
    // The body holds a valid certificate in each round, so the failure has to come from the status
    // code. With 442 and 404 the message is fixed; with 500 and 403 further text follows the
    // prefix, and just its presence is checked.
    for (const auto& c : cases) {
        api.answer(c.status, RegistrationTesting::lookupBody(realm.certificate()));
        start("code");
        const QString failure = failureOf(settled());
        if (c.prefixOnly) {
            EXPECT_TRUE(failure.startsWith(c.message)) << failure.toStdString();
            EXPECT_GT(failure.size(), c.message.size()) << failure.toStdString();
        } else {
            EXPECT_EQ(failure, c.message);
        }
    }
    EXPECT_EQ(realmSide.count(), 0);
}

TEST_F(RegistrationClientTest, SilentApiServerFailsWhenTheManagerAbortsTheReply)
{
    RegistrationTesting::SilentServer silent;
    start("code", false, {}, {}, {}, silent.url());
    const QString failure = failureOf(settled());
    EXPECT_TRUE(failure.startsWith("Failed to connect to the api server: ")) << failure.toStdString();
    EXPECT_GT(failure.size(), QString("Failed to connect to the api server: ").size());
    EXPECT_EQ(realmSide.count(), 0);
}

TEST_F(RegistrationClientTest, UnusableCertificatesSendNothingToAnyRealm)
{
    // Changing the owner after signing leaves a signature that no longer fits the content. The
    // borrowed certificate below has the opposite defect: its content is unchanged but the
    // signature comes from a key other than the realm's.
    PeerCertificate forged = realm.certificate();
    forged.owner("someone else");
    const PrivateKey stranger = PrivateKey::random();
    PeerCertificate borrowed = realm.certificate();
    borrowed.sign(stranger);
    // Passing false leaves out the record type in front of the data. The last two cases use these
    // bytes, once bare and once behind 16 bytes of "x" in the place of the type.
    const QByteArray bareRecord = ModelToBix::convert(realm.certificate(), false);
    const struct {
        const char* name;
        QByteArray body;
    } cases[] = {
        {"no member", "{}"},
        {"not json", "<html>"},
        {"not a string", R"({"peer_certificate": 7})"},
        {"not base64url", R"({"peer_certificate": "!!!!"})"},
        {"altered after signing", RegistrationTesting::lookupBody(forged)},
        {"signed by another key", RegistrationTesting::lookupBody(borrowed)},
        {"record without its type", QJsonDocument(QJsonObject{{"peer_certificate", toBase64Url(bareRecord)}}).toJson()},
        {"another record type",
         QJsonDocument(QJsonObject{{"peer_certificate", toBase64Url(QByteArray(16, 'x') + bareRecord)}}).toJson()},
    };
    for (const auto& c : cases) {
        api.answer(200, c.body);
        start("code");
        // All eight cases give the same two frames, so the failure does not tell a malformed body
        // from a bad signature.
        EXPECT_EQ(framesOf(settled()), (QStringList{"Realm Peer Key is Invalid", "Received invalid peer certificate."}))
            << c.name;
    }
    EXPECT_EQ(realmSide.count(), 0);
    // Not even a packet for opening a connection may have gone out, since the certificate is
    // checked before the realm is contacted.
    EXPECT_TRUE(capture.packets().isEmpty());
    EXPECT_FALSE(device.hub().isConnectedTo(realm.peer()));
}

TEST_F(RegistrationClientTest, RealmMustOfferRealmService)
{
    // This node is built without the realm procedures. Its certificate is valid and passes the
    // look-up, so the refusal comes from the services it offers.
    Node other{pool, {TestCertificates::id(9)}};
    RealmStandIn otherSide{other.device.map};
    api.answer(200, RegistrationTesting::lookupBody(other.certificate()));
    start("code");
    EXPECT_EQ(failureOf(settled()), "Peer doesn't support RealmService.");

    // A realm key whose certificate the device does not hold: at once.
    start("code", false, PrivateKey::random().publicKey());
    // No events are pumped before this check, so the constructor itself must have failed the
    // future.
    EXPECT_TRUE(client->future().isFinished());
    EXPECT_EQ(failureOf(client->future()), "Peer doesn't support RealmService.");

    // A certificate from more than 300 s ahead is not taken.
    api.answer(200, RegistrationTesting::lookupBody(realm.certificate(true, -400)));
    start("code");
    EXPECT_EQ(failureOf(settled()), "Peer doesn't support RealmService.");
    EXPECT_EQ(otherSide.count() + realmSide.count(), 0);
}

TEST_F(RegistrationClientTest, OversizedLookupBodyIsRefused)
{
    QByteArray big = RegistrationTesting::lookupBody(realm.certificate());
    // Spaces fill the body up to one byte over the bound: a body of n bytes gets 1048577 - n of
    // them.
    big.append(QByteArray(RegistrationClient::maxLookupBodyBytes + 1 - big.size(), ' '));
    api.answer(200, big);
    start("code");
    EXPECT_EQ(failureOf(settled()), "The look-up answer is larger than 1048576 bytes.");

    // At the bound the body is read (trailing spaces are still JSON).
    big.chop(1);
    // With one byte less the body is exactly 1048576 bytes, so the bound itself is still allowed.
    api.answer(200, big);
    start("code");
    EXPECT_EQ(failureOf(settled()), QString());
    EXPECT_EQ(realmSide.count(), 1);
}

TEST_F(RegistrationClientTest, RealmAnswersReachTheFuture)
{
    device.meet(realm);
    auto invitations = [](int count) {
        QJsonArray boxes;
        for (int i = 0; i < count; ++i)
            boxes.append(QStringLiteral("box%1").arg(i));
        return QJsonObject{{"invitation", QJsonObject{{"encrypted_invitations", boxes}}}};
    };

    // 1000 invitations are the largest answer accepted, and they must arrive complete. With 1001
    // the whole answer is refused, not shortened.
    realmSide.answerWith([&](const QJsonObject&) { return invitations(1000); });
    start("code", false, realm.peer());
    auto future = settled();
    ASSERT_EQ(failureOf(future), QString());
    EXPECT_EQ(future.result().json, invitations(1000));

    realmSide.answerWith([&](const QJsonObject&) { return invitations(1001); });
    start("code", false, realm.peer());
    EXPECT_EQ(failureOf(settled()), "The registration answer holds more than 1000 encrypted invitations.");

    // The return type is written out because a body that only throws would be deduced as void. The
    // exception's text has to reach the device's future unchanged.
    realmSide.answerWith([](const QJsonObject&) -> QJsonObject {
        throw RuntimeException("This code was already used", {}, HERE);
    });
    start("code", false, realm.peer());
    EXPECT_EQ(failureOf(settled()), "This code was already used");
}

TEST_F(RegistrationClientTest, RealmConnectingWithinTheWaitGetsTheRequest)
{
    // The device cannot dial the realm; the realm dials the device 5 s on.
    device.hub().certificates().addCertificate(realm.certificate(false), false);
    start("code", false, realm.peer());
    clock.advance(5000);
    // Another peer's connection changes nothing.
    client->onPeerConnected(PrivateKey::random().publicKey());
    EXPECT_FALSE(client->future().isFinished());
    EXPECT_EQ(realmSide.count(), 0);

    // The lease makes the realm open the connection and is held to the end of the test.
    const Packet::Lease lease = realm.hub().lease(device.peer());
    const auto future = settled();
    ASSERT_EQ(failureOf(future), QString());
    EXPECT_EQ(realmSide.count(), 1);
    // The wait ended with the connection.
    clock.advance(60000);
    EXPECT_EQ(failureOf(future), QString());
    EXPECT_EQ(realmSide.count(), 1);
}

TEST_F(RegistrationClientTest, RealmNeverConnectingFailsOnceAfterFifteenSeconds)
{
    device.hub().certificates().addCertificate(realm.certificate(false), false);
    start("code", false, realm.peer());
    clock.advance(14999);
    // Gives anything already queued a chance to run, so that a failure one millisecond early would
    // show.
    QCoreApplication::processEvents();
    EXPECT_FALSE(client->future().isFinished());
    clock.advance(1);
    // The last millisecond completes 15000 ms, and the future must be finished as soon as
    // advance() returns, without pumping.
    ASSERT_TRUE(client->future().isFinished());
    EXPECT_EQ(framesOf(client->future()), QStringList{"Failed to connect to Realm"});

    // A connection afterwards sends nothing.
    const Packet::Lease lease = realm.hub().lease(device.peer());
    ASSERT_TRUE(pumpUntil([&] { return device.hub().isConnectedTo(realm.peer()); }));
    // Called by hand on top of the real connection: once the future has failed, even a direct call
    // must not reach the realm.
    client->sendRegistrationRequest();
    clock.advance(30000);
    HubDevices::drainEvents();
    EXPECT_EQ(realmSide.count(), 0);
    EXPECT_EQ(client->future().resultCount(), 0);
}

TEST_F(RegistrationClientTest, DestroyedClientFailsItsFutureAndDropsTheLateAnswer)
{
    device.meet(realm);
    QSemaphore entered;
    QSemaphore release;
    // The handler blocks on a pool thread until the test releases it, which keeps the call open
    // while the client is destroyed. It captures both semaphores by reference, so it must have
    // returned before they go out of scope.
    realmSide.answerWith([&](const QJsonObject& request) {
        entered.release();
        release.acquire();
        return RealmStandIn::defaultAnswer(request);
    });
    start("code", false, realm.peer());
    const QFuture<RegistrationClient::Response> future = client->future();
    ASSERT_TRUE(pumpUntil([&] { return entered.available() == 1; }));
    client.reset();
    ASSERT_TRUE(future.isFinished());
    EXPECT_EQ(failureOf(future), "The promise was destroyed before it finished.");
    // The release has to come before waitForDone(), which would otherwise wait for ever on the
    // blocked handler. Draining then delivers the late answer to the device, where no client is
    // left to take it.
    release.release();
    pool.waitForDone();
    HubDevices::drainEvents();
    EXPECT_EQ(failureOf(future), "The promise was destroyed before it finished.");
    EXPECT_EQ(future.resultCount(), 0);

    // In the middle of the look-up.
    RegistrationTesting::SilentServer silent;
    start("code", false, {}, {}, {}, silent.url());
    const QFuture<RegistrationClient::Response> looking = client->future();
    // One socket under the server means the connection has arrived, so the reset below interrupts
    // a look-up that is really under way.
    ASSERT_TRUE(pumpUntil([&] { return silent.findChildren<QTcpSocket*>().size() == 1; }));
    client.reset();
    EXPECT_EQ(failureOf(looking), "The promise was destroyed before it finished.");
    // Runs what the aborted request left queued while the silent server still exists.
    HubDevices::drainEvents();
}

} // namespace

} // namespace RegistrationClientTestLocal
