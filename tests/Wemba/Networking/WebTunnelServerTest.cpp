// The HTTP tunnel's accepting side on 127.0.0.1: the published prefix and the
// bound port, openings and their refusals, the session table, held requests
// and their pairing with messages, keepalives, inactivity and messages that
// cannot be sealed. The test plays the client by hand: its own handshake and
// seal, and HTTP requests on raw sockets so that it can hold many at once.
#include "Support/FakeHub.h"
#include "Support/LogCapture.h"
#include "Support/RawHttp.h"
#include "Support/TcpDevice.h"
#include "Support/TestProcedures.h"
#include "Support/TunnelHub.h"
#include "Support/Thrown.h"

#include "Wemba/Cryptography/Handshake.h"
#include "Wemba/Logging/ConfigurationException.h"
#include "Wemba/Networking/PacketConnecting.h"
#include "Wemba/Networking/PacketConnection.h"
#include "Wemba/Networking/PacketDispatcher.h"
#include "Wemba/Networking/RPC/Payload.h"
#include "Wemba/Networking/Steganography.h"
#include "Wemba/Networking/Web/Constants.h"
#include "Wemba/Networking/Web/Decoder.h"
#include "Wemba/Networking/Web/Encoder.h"
#include "Wemba/Networking/Web/Listener.h"
#include "Wemba/Networking/Web/ListenerHandler.h"
#include "Wemba/Networking/Web/Server/Connection.h"
#include "Wemba/Networking/Web/Server/State.h"
#include "Wemba/Util/Utilities.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTcpServer>
#include <QElapsedTimer>
#include <QTcpSocket>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>

namespace WebTunnelServerTestLocal {

namespace {

using Cipher = AuthenticatedEncryption::Cipher;
using TestSupport::LogCapture;

const QHostAddress loopback(QHostAddress::LocalHost);

// Listening on port 0 makes the system pick a port. The local server closes on return, which frees
// the number for the caller to bind.
quint16 freePort()
{
    QTcpServer server;
    EXPECT_TRUE(server.listen(loopback, 0));
    return server.serverPort();
}

// The client's half of one session: its handshake result, the session path
// and its seals.
struct Client {
    int status = 0;
    QByteArray location;
    QString path;
    // Both stay null unless the opening was answered 201, so seal() and open() may only be called
    // on a client with that status.
    std::unique_ptr<Web::Encoder> encoder;
    std::unique_ptr<Web::Decoder> decoder;

    QByteArray seal(const QByteArray& message) const { return encoder->encode(message); }
    QByteArray open(const RawPost& post) const { return decoder->decode(post.body()); }
};

// Plays the initiator of the handshake. It draws a fresh key pair, posts the request hidden in an
// image to "/", and on 201 turns the hidden response into the two seals. Because the key is new on
// each call, two calls look like two different peers to the server.
Client openSession(quint16 port, const PeerKey& server)
{
    const PrivateKey own = PrivateKey::random();
    const Handshake::Initiator initiator(own, server, PrivateKey::random());
    RawPost post(port, QStringLiteral("/"), Steganography::obfuscate(initiator.encodeRequest()));
    Client client;
    EXPECT_TRUE(post.waitAnswered());
    // Status and Location are copied before the check below, so a caller can still inspect a
    // refused opening.
    client.status = post.status();
    client.location = post.header("Location");
    if (client.status != 201)
        return client;
    EXPECT_EQ(post.header("Content-Type"), "image/bmp");
    QByteArray response = Steganography::deobfuscate(post.body());
    const Handshake::Result result = initiator.decodeResponse(response);
    // Without a cipher in the result, the seals fall back to the enum's value 0.
    const Cipher cipher = result.cipher.value_or(Cipher(0));
    client.path = QUrl::fromEncoded(client.location).path();
    // Directions are from the client's side: the send sponge seals what goes to the server and the
    // receive sponge opens what comes back. Swapped, neither end could open the other's messages.
    client.encoder = std::make_unique<Web::Encoder>(result.sendSponge, cipher);
    client.decoder = std::make_unique<Web::Decoder>(result.receiveSponge, cipher);
    return client;
}

class WebTunnelServerTest : public ::testing::Test {
protected:
    // With both the bind port and the public port 0, the system chooses the port and the listener
    // publishes that one, so tests ask listener.port() for it.
    WebTunnelServerTest() : listener(loopback, 0, QStringLiteral("127.0.0.1"), 0, QStringLiteral("/"), false, hub)
    {
    }

    // Opens a session and returns the client with the server's session.
    std::pair<Client, TunnelHub::Session*> open()
    {
        Client client = openSession(listener.port(), hub.peerKey());
        EXPECT_EQ(client.status, 201);
        // The newest session is the last in the hub. The pointer does not own it: the hub does, so
        // it dangles once the test erases that session. It is null when no session was made, which
        // is why tests assert it before use.
        return {std::move(client), hub.sessions.empty() ? nullptr : hub.sessions.back().get()};
    }

    // Pumps events until the count matches, because a request just posted is not held until the
    // server has read and handled it.
    bool heldBecomes(TunnelHub::Session& session, int held)
    {
        return pumpUntil([&] { return session.state().heldRequests() == held; });
    }

    // Must be declared before the listener, which takes a reference to it on construction. Members
    // are destroyed in reverse order, so the hub also outlives the listener.
    TunnelHub hub;
    Web::Listener listener;
};

TEST(WebTunnelPrefix, PublishedUrlsAndConfigurationErrors)
{
    struct Case {
        QString host;
        // Wider than 16 bits so that the table can carry 65536, one past the largest port.
        unsigned port;
        QString path;
        bool tls;
        QString expected; // the URL, or the error
    };
    // Port 0 leaves the port out of the URL, while 443 is written out even though it is the
    // default for https. The last two rows are refused with an exception.
    const Case cases[] = {
        {"h", 8080, "/", false, "http://h:8080/"},
        {"h", 443, "/", true, "https://h:443/"},
        {"h", 0, "/tunnel/", false, "http://h/tunnel/"},
        {"h", 65536, "/", false, "Invalid prefix"},
        {"", 8080, "/", false, "No hostname given for HTTP listener"},
    };
    for (const Case& c : cases) {
        // Takes either the URL or the exception's message, so one comparison serves both outcomes
        // and a bad prefix that is accepted shows up as a mismatch.
        QString got;
        try {
            got = Web::Listener::calculatePrefix(c.host, c.port, c.path, c.tls).toString();
        } catch (const ConfigurationException& e) {
            got = e.message();
        }
        EXPECT_EQ(got, c.expected) << c.host.toStdString() << " " << c.port << " " << got.toStdString();
    }
}

TEST(WebTunnelPrefix, SessionUrlAppendsTheKeyToThePrefixPath)
{
    const QByteArray key = QByteArray::fromHex("00ff10203040fe01");
    const QString text = toBase64Url(key);
    // Eight bytes are 64 bits, which at six bits a character need 11 characters. Padding with "="
    // would have made it 12.
    ASSERT_EQ(text.size(), 11);
    // The key is joined to the path as it stands, with no slash put in between: "/t" gives "/t"
    // directly followed by the key. A prefix has to end in "/" for the key to be a segment of its
    // own.
    const struct {
        QString prefix;
        QString expected;
    } cases[] = {
        {"http://h:1/", "http://h:1/" + text},
        {"https://h:443/tunnel/", "https://h:443/tunnel/" + text},
        {"http://h:1/t", "http://h:1/t" + text},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Web::Listener::Handler::sessionUrl(QUrl(c.prefix), key).toString(), c.expected);
}

TEST(WebTunnelPrefix, ListeningPortFollowsBindThenPublicPort)
{
    TunnelHub hub;
    const quint16 bind = freePort();
    // TLS ends in front: the server speaks plain HTTP on the bind port.
    Web::Listener tls(loopback, bind, QStringLiteral("h"), 443, QStringLiteral("/"), true, hub);
    EXPECT_EQ(tls.prefix(), QUrl(QStringLiteral("https://h:443/")));
    EXPECT_EQ(tls.port(), bind);
    EXPECT_EQ(tls.addresses(), QSet<QUrl>{tls.prefix()});
    EXPECT_EQ(openSession(bind, hub.peerKey()).status, 201);

    // With no bind port given, the public port is also the one listened on.
    const quint16 published = freePort();
    Web::Listener onPublic(loopback, 0, QStringLiteral("h"), published, QStringLiteral("/"), false, hub);
    EXPECT_EQ(onPublic.port(), published);

    // Neither port given: a port the system chooses, published as bound.
    Web::Listener chosen(loopback, 0, QStringLiteral("h"), 0, QStringLiteral("/"), false, hub);
    EXPECT_NE(chosen.port(), 0);
    // QUrl::port() gives -1 when a URL has no port, and -1 forced into 16 bits becomes 65535, so
    // that value is ruled out along with 0.
    EXPECT_NE(chosen.port(), 65535);
    EXPECT_EQ(chosen.prefix().port(), chosen.port());

    // The first listener is still alive and holds this port, so the second bind fails and has to
    // surface as a configuration error from the constructor.
    EXPECT_THROW(Web::Listener(loopback, bind, QStringLiteral("h"), 0, QStringLiteral("/"), false, hub),
                 ConfigurationException);
}

TEST_F(WebTunnelServerTest, OpeningAnswersCreatedWithTheSessionKey)
{
    // The opening through Qt's own HTTP client.
    const PrivateKey own = PrivateKey::random();
    const Handshake::Initiator initiator(own, hub.peerKey(), PrivateKey::random());
    QNetworkAccessManager manager;
    QNetworkRequest request(listener.prefix());
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("image/bmp"));
    // Declared after the manager, so the reply is deleted first. The manager is the reply's parent
    // and would otherwise delete it before the smart pointer did.
    std::unique_ptr<QNetworkReply> reply(
        manager.post(request, Steganography::obfuscate(initiator.encodeRequest())));
    ASSERT_TRUE(pumpUntil([&] { return reply->isFinished(); }));
    EXPECT_EQ(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 201);
    EXPECT_EQ(reply->header(QNetworkRequest::ContentTypeHeader).toString(), "image/bmp");
    const QUrl location = QUrl::fromEncoded(reply->rawHeader("Location"));
    EXPECT_EQ(location.host(), "127.0.0.1");
    EXPECT_EQ(location.port(), listener.port());
    // Dropping one character removes the leading slash and leaves the bare key. That holds only
    // while the prefix path is "/", which is asserted below.
    const QString key = location.path().mid(1);
    ASSERT_EQ(key.size(), 11);
    ASSERT_EQ(listener.prefix().path(), "/");
    ASSERT_EQ(hub.sessions.size(), 1u);
    EXPECT_EQ(fromBase64Url(key).size(), Web::sessionKeySize);
    // The same initiator that wrote the request decodes the response, since it holds the private
    // keys this handshake was started with.
    QByteArray response = Steganography::deobfuscate(reply->readAll());
    EXPECT_FALSE(initiator.decodeResponse(response).handshakeId.isEmpty());
    // The server has to know the peer by the public half of the first key given to the initiator,
    // not by the random third one.
    EXPECT_EQ(hub.sessions[0]->connection->peerKey(), PeerKey(own.publicKey()));
    EXPECT_EQ(hub.sessions[0]->state().sessionUrl(), location);

    // peerAddress: the client's address over "http", no port, no path.
    EXPECT_EQ(hub.sessions[0]->connection->peerAddress(), QUrl(QStringLiteral("http://127.0.0.1")));
}

// Sends one procedure call through a tunnel session and reads the answer from the same HTTP
// exchange. The hub comes from a TcpDevice here instead of the fixture, because something has to
// answer EchoJson.
TEST(WebTunnelSession, RpcAnswersThroughTheTunnel)
{
    TcpDevice device;
    Web::Listener listener(loopback, 0, QStringLiteral("127.0.0.1"), 0, QStringLiteral("/"), false, device.hub);
    Client client = openSession(listener.port(), device.hub.peerKey());
    ASSERT_EQ(client.status, 201);

    // The procedure echoes its argument, so the encoded payload serves twice: as the end of the
    // call and as the end of the expected answer.
    const QJsonObject question{{"question", 42}};
    const QByteArray payload = RPC::Payload<QJsonObject>::encode(question);
    // The call's own request is held for the answer.
    RawPost call(listener.port(), client.path,
                 client.seal(QByteArray(1, '\0') + TestProcedures::EchoJson::identifierBytes() + QByteArray(1, '\0') +
                             payload));
    ASSERT_TRUE(call.waitAnswered());
    EXPECT_EQ(call.status(), 200);
    // The length is given explicitly because the literal contains a zero byte, at which the
    // constructor without a length would stop.
    EXPECT_EQ(client.open(call), QByteArray("\x01\x00", 2) + payload);
}

TEST_F(WebTunnelServerTest, RefusedRequests)
{
    // One real session exists throughout, so the unknown key is looked up in a table that is not
    // empty, and the session count further down has to stay at 1.
    const Client valid = open().first;
    // Eight bytes is the right length for a key, so this one passes the length check that stops
    // the seven-byte key and fails at the lookup.
    const QString unknownKey = toBase64Url(QByteArray(8, '\x01'));
    const struct {
        const char* name;
        QString path;
        QByteArray body;
        int status;
        Severity severity; // of the one log line
        QString logged;    // empty: nothing logged
    } cases[] = {
        {"empty opening", "/", QByteArray(), 400, Severity::Error, ""},
        {"no image", "/", "not an image at all", 400, Severity::Error, ""},
        {"image of no handshake", "/", Steganography::obfuscate("hello"), 400, Severity::Notice,
         "Failed HTTP handshake: "},
        {"seven-byte key", "/" + toBase64Url(QByteArray(7, 'k')), QByteArray(), 404, Severity::Error,
         "Invalid session key in request \"/" + toBase64Url(QByteArray(7, 'k')) + "\""},
        {"unknown key", "/" + unknownKey, QByteArray(), 404, Severity::Error,
         "Unknown session key and not listening in request \"/" + unknownKey + "\""},
    };
    for (const auto& c : cases) {
        // A new capture for each row, set up before the request goes out, so the counts start at
        // zero and miss nothing.
        LogCapture capture;
        RawPost post(listener.port(), c.path, c.body);
        ASSERT_TRUE(post.waitAnswered()) << c.name;
        EXPECT_EQ(post.status(), c.status) << c.name;
        EXPECT_TRUE(post.body().isEmpty()) << c.name;
        // Adding up three severities catches a second line at another level, which a check of the
        // expected severity alone would let through.
        const int logged = capture.count(Severity::Notice) + capture.count(Severity::Warning) +
                           capture.count(Severity::Error);
        // Two rows have an empty `logged`. The empty opening must log nothing at all, while the
        // body that is no image must log exactly one Error, whose text is left open.
        if (c.logged.isEmpty() && QByteArray(c.name) == "empty opening") {
            EXPECT_EQ(logged, 0) << c.name;
        } else {
            EXPECT_EQ(logged, 1) << c.name << capture.messages().join("|").toStdString();
            if (!c.logged.isEmpty())
                EXPECT_TRUE(capture.contains(c.severity, c.logged)) << c.name << capture.messages().join("|").toStdString();
            else
                EXPECT_EQ(capture.count(c.severity), 1) << c.name;
        }
    }
    // Still the session opened at the start: no refused request may leave one behind.
    EXPECT_EQ(hub.sessions.size(), 1u);

    // Only characters outside the alphabet: an opening; segments after a key
    // are ignored.
    const PrivateKey own = PrivateKey::random();
    const Handshake::Initiator initiator(own, hub.peerKey(), PrivateKey::random());
    RawPost odd(listener.port(), QStringLiteral("/!!!"), Steganography::obfuscate(initiator.encodeRequest()));
    ASSERT_TRUE(odd.waitAnswered());
    EXPECT_EQ(odd.status(), 201);
    RawPost poll(listener.port(), valid.path + QStringLiteral("/more/segments"), QByteArray());
    // The second opening was appended behind it, so index 0 is still the session of `valid`. A
    // held request there shows that the extra segments did not disturb the lookup.
    ASSERT_TRUE(heldBecomes(*hub.sessions[0], 1));
}

TEST_F(WebTunnelServerTest, EndedSessionsLeaveTheTable)
{
    const Client first = open().first;
    const Client second = open().first;
    ASSERT_EQ(hub.sessions.size(), 2u);

    // The first session ends: a request naming it erases its entry once.
    hub.sessions.erase(hub.sessions.begin());
    drainEvents();
    {
        LogCapture capture;
        RawPost post(listener.port(), first.path, QByteArray());
        ASSERT_TRUE(post.waitAnswered());
        EXPECT_EQ(post.status(), 404);
        EXPECT_TRUE(capture.contains(Severity::Warning, "Erasing session \"" + first.path.mid(1) + "\""));
        EXPECT_TRUE(capture.contains(Severity::Error, "Unknown session key and not listening in request"));
    }
    {
        // The same request again: the entry is gone by now, so the lookup fails with the Error
        // alone and no second Warning about erasing.
        LogCapture capture;
        RawPost post(listener.port(), first.path, QByteArray());
        ASSERT_TRUE(post.waitAnswered());
        EXPECT_EQ(post.status(), 404);
        EXPECT_EQ(capture.count(Severity::Warning), 0);
        EXPECT_EQ(capture.count(Severity::Error), 1);
    }

    // Entries of ended sessions nobody names go at the next opening.
    hub.sessions.erase(hub.sessions.begin());
    drainEvents();
    // Starts before the third opening, so it covers both the sweep and the request after it. The
    // sweep logs no Warning. Had the entry survived, the request would have logged one while
    // erasing it.
    LogCapture capture;
    const Client third = open().first;
    RawPost post(listener.port(), second.path, QByteArray());
    ASSERT_TRUE(post.waitAnswered());
    EXPECT_EQ(post.status(), 404);
    EXPECT_EQ(capture.count(Severity::Warning), 0) << "the entry was swept before the request";
}

TEST_F(WebTunnelServerTest, HeldRequestsAnswerMessagesOldestFirst)
{
    auto [client, session] = open();
    ASSERT_TRUE(session);
    std::vector<std::unique_ptr<RawPost>> posts;
    // Each request is seen as held before the next is sent. They travel on separate sockets, so
    // without the wait their order of arrival, which the pairing below depends on, would not be
    // fixed.
    for (int i = 0; i < 3; ++i) {
        posts.push_back(std::make_unique<RawPost>(listener.port(), client.path, QByteArray()));
        ASSERT_TRUE(heldBecomes(*session, i + 1));
    }
    session->connection->send("first");
    session->connection->send("second");
    ASSERT_TRUE(posts[0]->waitAnswered());
    ASSERT_TRUE(posts[1]->waitAnswered());
    EXPECT_EQ(client.open(*posts[0]), "first");
    EXPECT_EQ(client.open(*posts[1]), "second");
    EXPECT_EQ(posts[0]->header("Content-Type"), "image/bmp");
    // Three held less two answered leaves posts[2], now the oldest.
    EXPECT_EQ(session->state().heldRequests(), 1);

    // Six more, one at a time: seven held, the oldest leaves unanswered.
    LogCapture capture;
    for (int i = 0; i < 6; ++i) {
        posts.push_back(std::make_unique<RawPost>(listener.port(), client.path, QByteArray()));
        // The count climbs from 1 to 6 over five posts. The sixth pushes out the oldest and leaves
        // the count at 6 again, so waiting for a number would prove nothing. The notice is awaited
        // instead.
        if (i < 5) {
            ASSERT_TRUE(heldBecomes(*session, i + 2));
        }
    }
    ASSERT_TRUE(pumpUntil([&] { return capture.count(Severity::Notice) == 1; }));
    EXPECT_TRUE(capture.contains(Severity::Notice, "Too many outstanding requests..."));
    EXPECT_EQ(session->state().heldRequests(), Web::maximumHeldRequests);
    for (int i = 0; i < 6; ++i)
        session->connection->send(QByteArray::number(i));
    // posts[0] and posts[1] are answered and posts[2] was pushed out, so message i belongs to
    // posts[3 + i], up to posts[8].
    for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(posts[3 + i]->waitAnswered());
        EXPECT_EQ(client.open(*posts[3 + i]), QByteArray::number(i));
    }
    EXPECT_TRUE(posts[2]->received().isEmpty());

    // A message with no request held waits for the next one.
    session->connection->send("waiting");
    RawPost late(listener.port(), client.path, QByteArray());
    ASSERT_TRUE(late.waitAnswered());
    EXPECT_EQ(client.open(late), "waiting");
}

// Follows what a request body does on its way in: messages are dispatched, while keepalives, empty
// messages and bodies that do not open are not. In each case the request itself is held afterwards
// and can carry a later answer.
TEST_F(WebTunnelServerTest, RequestBodiesReachTheDispatcher)
{
    auto [client, session] = open();
    ASSERT_TRUE(session);
    RecordingDispatcher& dispatcher = session->dispatcher;

    RawPost message(listener.port(), client.path, client.seal("hello"));
    ASSERT_TRUE(pumpUntil([&] { return dispatcher.packets.size() == 1; }));
    EXPECT_EQ(dispatcher.packets[0], "hello");

    RawPost keepAlive(listener.port(), client.path, client.seal(Web::keepAliveMessage));
    // Two, because the request that brought "hello" is still held as well.
    ASSERT_TRUE(heldBecomes(*session, 2));
    EXPECT_EQ(dispatcher.packets.size(), 1);

    {
        // An empty message: noticed, not dispatched, and nothing drains.
        session->connection->send("one");
        session->connection->send("two");
        ASSERT_TRUE(message.waitAnswered());
        ASSERT_TRUE(keepAlive.waitAnswered());
        session->connection->send("queued");
        LogCapture capture;
        // Empty but not null: the encoder refuses a null message.
        RawPost empty(listener.port(), client.path, client.seal(QByteArray("")));
        ASSERT_TRUE(pumpUntil([&] { return capture.contains(Severity::Notice, "Received empty message."); }));
        // One request held and one message waiting at the same time shows that the empty message
        // ended the handling before the two were paired.
        EXPECT_EQ(session->state().heldRequests(), 1);
        EXPECT_EQ(session->state().waitingMessages(), 1);
        EXPECT_EQ(dispatcher.packets.size(), 1);
        // This next request sets the pairing going again. The oldest held request, `empty`, takes
        // "queued", and `poll` stays held until "again" is sent.
        RawPost poll(listener.port(), client.path, QByteArray());
        ASSERT_TRUE(empty.waitAnswered());
        EXPECT_EQ(client.open(empty), "queued");
        session->connection->send("again");
        ASSERT_TRUE(poll.waitAnswered());
    }

    // Sealed under another key: the loss is reported once, the request held.
    const Client stranger = openSession(listener.port(), hub.peerKey());
    RawPost forged(listener.port(), client.path, stranger.seal("forged"));
    ASSERT_TRUE(pumpUntil([&] { return dispatcher.disconnects == 1; }));
    EXPECT_EQ(session->state().heldRequests(), 1);
    EXPECT_EQ(dispatcher.packets.size(), 1);

    // A large body in two pieces is dispatched once, after its last byte.
    const QByteArray large(300000, 'L');
    quint64 received = 0;
    QObject::connect(session->connection.get(), &Packet::Connection::receivedBytes,
                     [&](quint64 bytes) { received += bytes; });
    const QByteArray sealed = client.seal(large);
    // Sends only the first 1000 bytes of the body and keeps the others back until sendRest().
    RawPost pieces(listener.port(), client.path, sealed, 1000);
    // Bytes are reported as they arrive, so reaching 1000 proves the server has the first piece,
    // while the packet count must not have moved yet.
    ASSERT_TRUE(pumpUntil([&] { return received >= 1000; }));
    EXPECT_EQ(dispatcher.packets.size(), 1);
    pieces.sendRest();
    ASSERT_TRUE(pumpUntil([&] { return dispatcher.packets.size() == 2; }));
    EXPECT_EQ(dispatcher.packets[1], large);
    // Counts the sealed image as it travelled: more than the 300000 bytes of the message, but
    // without the HTTP headers.
    EXPECT_EQ(received, quint64(sealed.size()));
}

TEST_F(WebTunnelServerTest, TimersKeepAliveAndReportInactivity)
{
    auto [client, session] = open();
    ASSERT_TRUE(session);
    // The timers are children of the state and are found by object name, so renaming them there
    // breaks this lookup.
    auto* keepAlive = session->state().findChild<QTimer*>(QStringLiteral("keepalive"));
    auto* inactivity = session->state().findChild<QTimer*>(QStringLiteral("inactivity"));
    ASSERT_TRUE(keepAlive && inactivity);
    EXPECT_EQ(keepAlive->interval(), 15000);
    // In milliseconds, three keepalive periods.
    EXPECT_EQ(inactivity->interval(), 45000);
    EXPECT_TRUE(keepAlive->isActive() && inactivity->isActive());

    RawPost poll(listener.port(), client.path, QByteArray());
    ASSERT_TRUE(heldBecomes(*session, 1));
    // QTimer::timeout is a private signal, so it is raised by name through the meta-object. This
    // also spares the test the real 15 and 45 seconds.
    QMetaObject::invokeMethod(keepAlive, "timeout");
    ASSERT_TRUE(poll.waitAnswered());
    EXPECT_EQ(client.open(poll), Web::keepAliveMessage);
    EXPECT_EQ(session->dispatcher.disconnects, 0);

    QMetaObject::invokeMethod(inactivity, "timeout");
    EXPECT_EQ(session->dispatcher.disconnects, 1);

    // The state lives exactly as long as its connection.
    QPointer<Web::Server::State> state(&session->state());
    session->connection.reset();
    drainEvents();
    EXPECT_TRUE(state.isNull());
    // Taking the connection down must not report a second loss.
    EXPECT_EQ(session->dispatcher.disconnects, 1);
}

TEST_F(WebTunnelServerTest, MessagesThatCannotBeSealedAreDropped)
{
    auto [client, session] = open();
    ASSERT_TRUE(session);
    // Queued before any request is held: a null message, one whose image is
    // over the sealer's limit, then one that fits.
    session->connection->send(QByteArray());
    // One byte more than the largest message the encoder accepts, 16772540.
    session->connection->send(QByteArray(16772541, 'x'));
    session->connection->send("after");
    // Sealing is tried when a request is there to answer. This single request outlasts both
    // failures and carries the third message, so a dropped message does not use up a request.
    RawPost poll(listener.port(), client.path, QByteArray());
    ASSERT_TRUE(poll.waitAnswered());
    EXPECT_EQ(client.open(poll), "after");
    // One for each of the two dropped messages.
    EXPECT_EQ(session->dispatcher.disconnects, 2);
    EXPECT_EQ(session->state().waitingMessages(), 0);
}

TEST(WebTunnelSeal, LargestMessageFitsTheSealer)
{
    // Both ends start from the same sponge, so the decoder opens what the encoder seals without
    // any handshake.
    const Sponge sponge(QByteArray(Sponge::seedBytes, '\x33'), false);
    const Web::Encoder encoder(sponge, Cipher::XChachaPoly);
    const Web::Decoder decoder(sponge, Cipher::XChachaPoly);
    const QByteArray largest(16772540, 'm');
    // Measures the image alone, without a seal: 16772598 - 16772540 = 58 bytes on top of the
    // message.
    EXPECT_EQ(Steganography::obfuscate(largest).size(), 16772598);
    EXPECT_EQ(decoder.decode(encoder.encode(largest)), largest);
    EXPECT_EQ(TestSupport::thrownMessage([&] { encoder.encode(QByteArray(16772541, 'm')); }),
              "Can't encode oversized packet");
    // A default-constructed QByteArray is null, and the encoder reports it with the same text as
    // an oversized message.
    EXPECT_EQ(TestSupport::thrownMessage([&] { encoder.encode(QByteArray()); }), "Can't encode oversized packet");
    // An empty, non-null message travels as an image.
    EXPECT_EQ(decoder.decode(encoder.encode(QByteArray(""))), QByteArray());
}

} // namespace

namespace {

TEST(WebTunnelListenerEnd, OpenConnectionsOutliveItSafely)
{
    TunnelHub hub;
    // Held by pointer so that the test can end it while the hub and the client's socket live on.
    auto listener = std::make_unique<Web::Listener>(loopback, 0, QStringLiteral("127.0.0.1"), 0,
                                                    QStringLiteral("/"), false, hub);
    // A kept-alive connection with one request answered.
    QTcpSocket socket;
    socket.connectToHost(loopback, listener->port());
    QByteArray received;
    QObject::connect(&socket, &QTcpSocket::readyRead, [&] { received += socket.readAll(); });
    // The path has the shape of a session key, eleven characters, but no session was opened, so
    // the answer is 404. HTTP/1.1 keeps the connection open by default, which lets the same socket
    // send again.
    const QByteArray request = "POST /AAAAAAAAAAA HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n";
    socket.write(request);
    ASSERT_TRUE(pumpUntil([&] { return received.contains("404"); }));

    // The listener goes; its connections go later. A request arriving
    // meanwhile must not reach the handler that went with it.
    listener.reset();
    socket.write(request);
    socket.flush();
    // An answer that must not come cannot be awaited, so events are run for 200 ms to give a wrong
    // one time to arrive.
    QElapsedTimer elapsed;
    elapsed.start();
    while (!elapsed.hasExpired(200))
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    drainEvents();
    // Just the answer from before the listener went.
    EXPECT_EQ(received.count("404"), 1);
}

} // namespace

} // namespace WebTunnelServerTestLocal
