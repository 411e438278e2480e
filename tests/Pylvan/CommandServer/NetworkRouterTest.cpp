// The network routes over a real HTTP server on 127.0.0.1: a real
// certificate database, the hub double (whose log signals the tests emit as
// the hub's sessions do) and a real latency table fed by those signals.
#include "ApiClient.h"

#include "Pylvan/CommandServer/NetworkRouter.h"
#include "Support/FakeHub.h"
#include "Wemba/Cryptography/Cryptography.h"
#include "Wemba/HTTP/Dispatcher.h"
#include "Wemba/HTTP/Server.h"
#include "Wemba/Networking/CertificateDatabase.h"
#include "Wemba/Networking/Latency/Table.h"
#include "Wemba/Networking/RPC/Catalogue.h"
#include "Wemba/Networking/Support/Certificates.h"
#include "Wemba/Networking/Support/EventLoop.h"
#include "Wemba/Serialization/ModelToBix.h"
#include "Wemba/Util/Utilities.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QSet>

#include <memory>
#include <thread>

namespace NetworkRouterTestLocal {

namespace {

using ApiTest::Reply;

// The procedure id in the byte form the hub's log signals carry. Tests that log it expect it back
// by name: the RPC log and the latency rows both show it as "SynchronizationService2::GetValue".
const QByteArray networkRouterGetValue = RPC::Catalogue::SynchronizationService2::GetValueId.toByteArray();

// Each test calls serve() first, then talks to the router through call() over HTTP, while it
// drives the hub double and the certificate database directly. Members are destroyed in reverse
// order of declaration, so the server, which owns the router, goes before the latency table, the
// database and the hub it refers to. Keep that order when adding members.
class NetworkRouterTest : public ::testing::Test {
protected:
    void SetUp() override { Cryptography::init(); }
    void TearDown() override
    {
        // The server goes first, and with it the dispatcher and the router, while everything they
        // refer to still exists. It also leaves router_ dangling, so nothing may use that pointer
        // after this line.
        _server.reset();
        // Objects released with deleteLater() wait for an event loop to return to, and none runs
        // between tests. Delivering their deferred deletes here, for every receiver, keeps them
        // from outliving the test that made them.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // The router under "network", with or without a latency table.
    void serve(bool withLatency)
    {
        // The table must exist before the router, which gets a raw pointer to it. Without a table,
        // _latency.get() below is null, and that is how the router learns to leave its latency
        // route out.
        if (withLatency)
            _latency = std::make_unique<RPC::Latency::Table>(hub);
        auto dispatcher = std::make_unique<HTTP::Dispatcher>();
        auto router = std::make_unique<CommandServer::NetworkRouter>(certificates, hub, _latency.get());
        // The pointer is taken before the move, because the dispatcher owns the router afterwards
        // and the local unique_ptr is empty. router_ only borrows it, for tests that look at the
        // RPC log or the route table directly.
        router_ = router.get();
        dispatcher->insert(QStringLiteral("network"), std::move(router));
        // Port 0 lets the system pick a free port, so test runs side by side do not collide;
        // call() asks the server which one it got.
        _server = std::make_unique<HTTP::Server>(std::move(dispatcher), QHostAddress::LocalHost, 0);
    }

    // Needs serve() to have run, since _server is null until then.
    Reply call(const QByteArray& method, const QByteArray& target, const QByteArray& body = {},
               const ApiTest::HeaderList& headers = {})
    {
        return ApiTest::call(_server->serverPort(), method, target, body, headers);
    }

    // A signed certificate of a new key, stored in the database.
    PeerCertificate stored(const RPC::ProcedureIds& served = {TestCertificates::id(1)},
                           const QStringList& addresses = {"tcp://10.0.0.1:4000"})
    {
        // The key is random on each call, so two certificates from stored() belong to two peers
        // and the second never replaces the first.
        const PeerCertificate certificate =
            TestCertificates::make(PrivateKey::random(), QDateTime::currentDateTimeUtc(), served, addresses);
        // EXPECT rather than ASSERT: a fatal assertion returns without a value, which does not
        // compile in a function that returns a certificate.
        EXPECT_TRUE(certificates.addCertificate(certificate, false));
        return certificate;
    }

    // The key as it stands in URLs and JSON: 32 bytes are 256 bits, which at 6 bits a character
    // make 43 characters without padding.
    static QByteArray keyOf(const PeerCertificate& certificate) { return certificate.peerKey().encodeBase64().toUtf8(); }

    // One request of the hub's log: a request, and its answer unless answered is empty.
    void logged(const PeerKey& peer, RPC::Direction direction, int id, const QByteArray& procedure,
                std::optional<bool> answered)
    {
        // The id is predictable, so a test can answer or look up a request later by its number:
        // 148 becomes "request-148".
        const QByteArray requestId = "request-" + QByteArray::number(id);
        emit hub.logRequest(peer, direction, requestId, procedure);
        // This tests whether there is an answer, not what it is: false still emits a response, one
        // that reports failure, while nullopt leaves the request pending.
        if (answered)
            emit hub.logResponse(peer, direction, requestId, *answered);
    }

    FakeHub hub;
    CertificateDatabase certificates;
    // Not owned. It is null until serve() runs and valid until TearDown() resets the server.
    CommandServer::NetworkRouter* router_ = nullptr;

private:
    // Declared before _server so that it is destroyed after it: the router inside the server holds
    // a plain pointer to this table.
    std::unique_ptr<RPC::Latency::Table> _latency;
    std::unique_ptr<HTTP::Server> _server;
};

TEST_F(NetworkRouterTest, OwnKeyPeersAndStates)
{
    serve(false);
    const Reply own = call("GET", "/network/peer_key");
    ASSERT_EQ(own.status, 200);
    EXPECT_EQ(own.object(), (QJsonObject{{"peer_key", hub.peerKey().encodeBase64()}}));
    EXPECT_EQ(own.object().value("peer_key").toString().size(), 43);

    const PeerCertificate connected = stored();
    const PeerCertificate idle = stored();
    hub.setConnected(connected.peerKey(), true);
    // Connected, but without a certificate: never listed.
    const PeerKey stranger = PrivateKey::random().publicKey();
    // The stranger appears in no expected set below, not even for "?state=connected". The list is
    // drawn from the stored certificates, and the connection state only narrows it.
    hub.setConnected(stranger, true);

    // Collects the keys into a set, since the order of the list is not under test here. A set
    // would hide a key listed twice, which is why the loop also compares the array's size.
    const auto keysOf = [](const Reply& reply) {
        QSet<QString> keys;
        for (const QJsonValue& key : reply.array())
            keys.insert(key.toString());
        return keys;
    };
    const QSet<QString> both{keyOf(connected), keyOf(idle)};
    struct Case {
        QByteArray query;
        QSet<QString> keys;
    };
    // Only the exact lower-case names act as filters; "connecting" is known but matches no peer
    // here. "Connected", the empty value and "online" are not errors: they count as no filter and
    // give both peers.
    for (const Case& c : QList<Case>{{"", both},
                                     {"?state=connected", {keyOf(connected)}},
                                     {"?state=disconnected", {keyOf(idle)}},
                                     {"?state=connecting", {}},
                                     {"?state=Connected", both},
                                     {"?state=", both},
                                     {"?state=online", both}}) {
        SCOPED_TRACE(c.query.toStdString());
        const Reply reply = call("GET", "/network/peers" + c.query);
        ASSERT_EQ(reply.status, 200);
        EXPECT_EQ(keysOf(reply), c.keys);
        EXPECT_EQ(reply.array().size(), c.keys.size());
    }

    EXPECT_EQ(call("GET", "/network/peers/" + keyOf(connected) + "/state").object(),
              (QJsonObject{{"state", "Connected"}}));
    EXPECT_EQ(call("GET", "/network/peers/" + keyOf(idle) + "/state").object(),
              (QJsonObject{{"state", "Disconnected"}}));
    // A well-formed key with neither certificate nor connection still has a state, Disconnected.
    // The routes that need the certificate itself answer 404 for such a key instead.
    const QByteArray unseen = PeerKey(PrivateKey::random().publicKey()).encodeBase64().toUtf8();
    EXPECT_EQ(call("GET", "/network/peers/" + unseen + "/state").object(), (QJsonObject{{"state", "Disconnected"}}));
}

// Every route with a key in its path refuses a key that is not 32 bytes of
// base64url, naming the text unchanged.
TEST_F(NetworkRouterTest, MalformedPathKeysAreRefused)
{
    serve(false);
    const QByteArray good = PeerKey(PrivateKey::random().publicKey()).encodeBase64().toUtf8();
    ASSERT_EQ(good.size(), 43);
    // Four ways to miss 32 bytes: 42 characters carry 252 bits, hence 31 whole bytes; 44
    // characters carry 264 bits, or 33 bytes; "not-a-key" uses valid characters but is far too
    // short; "%21%21" is "!!" in the URL, outside the alphabet.
    for (const QByteArray& key : {good.left(42), good + "A", QByteArray("not-a-key"), QByteArray("%21%21")}) {
        for (const QByteArray& method_target :
             {QByteArray("GET /network/peers/%1/state"), QByteArray("GET /network/peers/%1"),
              QByteArray("GET /network/peers/%1/certificate"), QByteArray("PUT /network/peers/%1/certificate"),
              QByteArray("GET /network/speed/%1")}) {
            const QList<QByteArray> parts = method_target.split(' ');
            // The copy is needed because replace() changes the array in place and parts is const.
            const QByteArray target = QByteArray(parts[1]).replace("%1", key);
            SCOPED_TRACE(target.toStdString());
            // The PUT body is no certificate either, yet the expected title is about the key, so
            // the key has to be checked before the body.
            const Reply reply = call(parts[0], target, parts[0] == "PUT" ? QByteArray("x") : QByteArray());
            EXPECT_EQ(reply.status, 400);
            EXPECT_EQ(reply.header("Content-Type"), "application/problem+json");
            // The title holds the decoded path text, so the last key is reported as "!!" and not
            // as "%21%21". The other three contain no escapes and come back as sent.
            EXPECT_EQ(reply.title(), QStringLiteral("Invalid Peer Key ") +
                                         QUrl::fromPercentEncoding(key));
        }
    }
}

TEST_F(NetworkRouterTest, PeerInformationNamesTheServicesItsFilterHolds)
{
    serve(false);
    RPC::ProcedureIds sync = RPC::Catalogue::identifiersOf("SynchronizationService");
    // Pins the size of the service, so that a procedure added to or removed from the catalogue is
    // noticed here. Peers that serve the old set would no longer match the changed service.
    ASSERT_EQ(sync.size(), 14u);
    RPC::ProcedureIds all = sync;
    all.insert(RPC::procedureId(RPC::Catalogue::PunchingService::PunchId));
    all.insert(RPC::procedureId(RPC::Catalogue::RouterService::OpenConnectionId));
    all.insert(RPC::procedureId(RPC::Catalogue::RouterService::StartPollingId));
    RPC::ProcedureIds partialSync = sync;
    // Leaves 13 of the 14 procedures, the nearest miss there is.
    partialSync.erase(partialSync.begin());

    struct Case {
        const char* name;
        RPC::ProcedureIds served;
        QJsonArray protocols;
    };
    // A service is named when all its procedures are in the filter, not when some are. One of the
    // two router procedures used here gives no name, and neither do 13 of the 14 synchronization
    // ones. The names are compared as an array, so their order counts: punching, synchronization,
    // router.
    const QList<Case> cases{
        {"synchronization", sync, {"SynchronizationService"}},
        {"all three", all, {"PunchingService", "SynchronizationService", "RouterService"}},
        {"one router procedure only", {RPC::procedureId(RPC::Catalogue::RouterService::OpenConnectionId)}, {}},
        {"all but one synchronization procedure", partialSync, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PeerCertificate certificate = stored(c.served, {"tcp://10.0.0.1:4000", "utp://10.0.0.1:4001"});
        const Reply reply = call("GET", "/network/peers/" + keyOf(certificate));
        ASSERT_EQ(reply.status, 200);
        EXPECT_EQ(reply.object().value("protocols").toArray(), c.protocols);
        // Compared as a set, so the order in which the certificate yields its addresses does not
        // matter.
        QSet<QString> addresses;
        for (const QJsonValue& address : reply.object().value("addresses").toArray())
            addresses.insert(address.toString());
        EXPECT_EQ(addresses, (QSet<QString>{"tcp://10.0.0.1:4000", "utp://10.0.0.1:4001"}));
    }

    // A filter of procedures none of the three services has; no addresses.
    const PeerCertificate other = stored({TestCertificates::id(9)}, {});
    EXPECT_EQ(call("GET", "/network/peers/" + keyOf(other)).object(),
              (QJsonObject{{"addresses", QJsonArray()}, {"protocols", QJsonArray()}}));

    const QByteArray unknown = PeerKey(PrivateKey::random().publicKey()).encodeBase64().toUtf8();
    // Both routes are asked with a well-formed key, so the answer is 404 for a missing certificate
    // and not the 400 of a malformed key.
    for (const QByteArray& target : {"/network/peers/" + unknown, "/network/peers/" + unknown + "/certificate"}) {
        const Reply missing = call("GET", target);
        EXPECT_EQ(missing.status, 404);
        EXPECT_EQ(missing.title(), "PeerCertificate not found");
    }
}

TEST_F(NetworkRouterTest, CertificateIsReadInTheFormTheAcceptHeaderNames)
{
    serve(false);
    const PeerCertificate certificate = stored();
    // The expected bytes come from the same conversion with the type identifier included, so the
    // binary answer can be compared byte for byte and the text answer as its base64url form.
    const QByteArray bix = ModelToBix::convert(certificate, true);
    const QByteArray target = "/network/peers/" + keyOf(certificate) + "/certificate";

    // A null accept means that no Accept header is sent at all, which differs from sending an
    // empty one.
    struct Case {
        const char* accept;
        int status;
        QByteArray contentType;
        QByteArray body;
    };
    // Bytes are the default and win whenever they are acceptable, even when text/plain is listed
    // first. Text is sent when it is the only supported type named; an unsupported type beside it,
    // such as text/html, is passed over.
    const QList<Case> cases{
        {nullptr, 200, "application/octet-stream", bix},
        {"*/*", 200, "application/octet-stream", bix},
        {"application/octet-stream", 200, "application/octet-stream", bix},
        {"text/plain", 200, "text/plain; charset=utf-8", toBase64Url(bix).toUtf8()},
        {"text/plain, application/octet-stream", 200, "application/octet-stream", bix},
        {"text/html, text/plain", 200, "text/plain; charset=utf-8", toBase64Url(bix).toUtf8()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.accept ? c.accept : "no Accept");
        ApiTest::HeaderList headers;
        if (c.accept)
            headers << qMakePair(QByteArray("Accept"), QByteArray(c.accept));
        const Reply reply = call("GET", target, {}, headers);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.header("Content-Type"), c.contentType);
        EXPECT_EQ(reply.body, c.body);
    }
    // The Bix is led by the record's 16-byte type identifier.
    EXPECT_EQ(bix.size(), ModelToBix::convert(certificate, false).size() + 16);

    // Types with parameters match nothing.
    struct Refusal {
        const char* accept;
        QStringList members;
    };
    for (const Refusal& r : QList<Refusal>{
             {"application/json", {"application/json"}},
             {"text/html, application/xhtml+xml, */*;q=0.8", {"text/html", "application/xhtml+xml", "*/*;q=0.8"}},
             {"text/plain;q=1.0", {"text/plain;q=1.0"}}}) {
        SCOPED_TRACE(r.accept);
        const Reply reply = call("GET", target, {}, {{"Accept", r.accept}});
        EXPECT_EQ(reply.status, 406);
        const QString prefix = QStringLiteral("Request for unsupported Accept type :");
        ASSERT_TRUE(reply.title().startsWith(prefix)) << reply.title().toStdString();
        const QStringList named = reply.title().mid(prefix.size()).split(',');
        // The refused types are compared as a set, which leaves their order in the title open.
        EXPECT_EQ(QSet<QString>(named.begin(), named.end()), QSet<QString>(r.members.begin(), r.members.end()));
    }
}

TEST_F(NetworkRouterTest, CertificatesAreAddedOnlyWhenValidAndFresher)
{
    serve(false);
    const PrivateKey key = PrivateKey::random();
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const PeerCertificate certificate = TestCertificates::make(key, now);
    const QByteArray bix = ModelToBix::convert(certificate, true);
    const QByteArray text = toBase64Url(bix).toUtf8();
    const QByteArray target = "/network/peers/" + PeerKey(key.publicKey()).encodeBase64().toUtf8() + "/certificate";
    // A null type sends no Content-Type header. The target is fixed to one key, so each put
    // competes with the certificate already stored for that peer.
    const auto put = [&](const QByteArray& body, const char* type) {
        ApiTest::HeaderList headers;
        if (type)
            headers << qMakePair(QByteArray("Content-Type"), QByteArray(type));
        return call("PUT", target, body, headers);
    };

    const Reply first = put(text, "text/plain");
    EXPECT_EQ(first.status, 200) << first.body.toStdString();
    EXPECT_TRUE(first.body.isEmpty());
    EXPECT_EQ(certificates.getCertificate(key.publicKey()), certificate);
    // Read back in its text form.
    EXPECT_EQ(call("GET", target, {}, {{"Accept", "text/plain"}}).body, text);

    // The same certificate is valid but no fresher than the stored one. The database turns it
    // down, and the route reports that as 500, while a body it cannot accept gets 400.
    const Reply again = put(text, "text/plain");
    EXPECT_EQ(again.status, 500);
    EXPECT_EQ(again.title(), "certificate is already present");

    struct Case {
        const char* name;
        QByteArray body;
        const char* type;
        int status;
        QString title;
    };
    // All of these belong to the same key and differ in their time, which decides what counts as
    // fresher than the certificate stored at now.
    const PeerCertificate newer = TestCertificates::make(key, now.addSecs(10));
    const PeerCertificate newest = TestCertificates::make(key, now.addSecs(20));
    PeerCertificate forged = TestCertificates::make(key, now.addSecs(30));
    // Changing the addresses after signing leaves a signature over the old ones. At 30 seconds
    // ahead this would be the freshest acceptable time, so the signature alone must stop it.
    forged.encodedAddresses(Set<QString>{"tcp://203.0.113.9:1"});
    // Properly signed, but 400 seconds ahead is more than the database takes, whereas 20 seconds
    // is accepted. The route has one title for whatever the database declines, so this case shares
    // it with a repeated certificate.
    const PeerCertificate future = TestCertificates::make(key, now.addSecs(400));
    const QByteArray newestText = toBase64Url(ModelToBix::convert(newest, true)).toUtf8();
    // The order matters. The refusals run first, against the certificate stored above; then the
    // one at 10 seconds is accepted and the one at 20 replaces it. Swapped, the one at 10 would be
    // stale. Text is read up to the first NUL, so the garbage is ignored; the explicit length 8,
    // NUL plus seven letters, is what keeps those bytes in the body.
    const QList<Case> cases{
        {"json", text, "application/json", 400, "Unsupported content type : application/json"},
        {"upper-case type", text, "Text/Plain", 400, "Unsupported content type : Text/Plain"},
        {"bad signature", toBase64Url(ModelToBix::convert(forged, true)).toUtf8(), "text/plain", 400,
         "Peer certificate verification failed"},
        {"random bytes", QByteArray("\x01\x02\x03 not a certificate"), "application/octet-stream", 400,
         "Peer certificate verification failed"},
        {"truncated", bix.left(bix.size() / 2), "application/octet-stream", 400,
         "Peer certificate verification failed"},
        {"another record type", ModelToBix::convert(newer, false), "application/octet-stream", 400,
         "Peer certificate verification failed"},
        {"empty body", QByteArray(), "text/plain", 400, "Peer certificate verification failed"},
        {"too far ahead", toBase64Url(ModelToBix::convert(future, true)).toUtf8(), "text/plain", 500,
         "certificate is already present"},
        {"bytes, fresher", ModelToBix::convert(newer, true), "application/octet-stream", 200, {}},
        {"text with NUL and trailing bytes, charset", newestText + QByteArray("\0garbage", 8),
         "text/plain; charset=utf-8", 200, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Reply reply = put(c.body, c.type);
        EXPECT_EQ(reply.status, c.status) << reply.body.toStdString();
        // An accepted certificate is answered with an empty body, so there is a title to compare
        // only for refusals.
        if (c.status != 200) {
            EXPECT_EQ(reply.title(), c.title);
        }
    }
    // The refused ones left nothing behind; the two accepted ones replaced it.
    EXPECT_EQ(certificates.getCertificate(key.publicKey()), newest);
    EXPECT_EQ(certificates.size(), 1);

    // No Content-Type counts as text, "*/*" as bytes.
    const PrivateKey other = PrivateKey::random();
    const PeerCertificate otherCertificate = TestCertificates::make(other, now);
    const QByteArray otherTarget =
        "/network/peers/" + PeerKey(other.publicKey()).encodeBase64().toUtf8() + "/certificate";
    EXPECT_EQ(call("PUT", otherTarget, toBase64Url(ModelToBix::convert(otherCertificate, true)).toUtf8()).status, 200);
    const PeerCertificate otherNewer = TestCertificates::make(other, now.addSecs(5));
    EXPECT_EQ(call("PUT", otherTarget, ModelToBix::convert(otherNewer, true), {{"Content-Type", "*/*"}}).status, 200);
    EXPECT_EQ(certificates.getCertificate(other.publicKey()), otherNewer);

    // The framework bounds the body before anything decodes it.
    const Reply huge = call("PUT", otherTarget, QByteArray(2 * 1024 * 1024, 'A'));
    EXPECT_EQ(huge.status, 413);
}

TEST_F(NetworkRouterTest, RpcLogKeepsTheNewestHundredAndTheirOutcomes)
{
    serve(false);
    const PeerKey peer = PrivateKey::random().publicKey();
    // Of requests 0 to 149 the log keeps the newest hundred, 50 to 149. None has an answer yet.
    for (int i = 0; i < 150; ++i)
        logged(peer, RPC::Direction::Outgoing, i, networkRouterGetValue, std::nullopt);
    ASSERT_EQ(router_->rpcLog().entries().size(), 100u);
    // Answers of requests pushed out change nothing.
    for (int i = 0; i < 50; ++i)
        emit hub.logResponse(peer, RPC::Direction::Outgoing, "request-" + QByteArray::number(i), true);
    // The two routes split one log: "state" lists the entries still pending, "log" those that have
    // an answer. With nothing answered the split is 100 to 0.
    Reply state = call("GET", "/network/rpc/state");
    ASSERT_EQ(state.status, 200);
    EXPECT_EQ(state.array().size(), 100);
    EXPECT_TRUE(call("GET", "/network/rpc/log").array().isEmpty());

    // Answer the newest as a failure and one older as a success; one served
    // request with an unnamed procedure.
    emit hub.logResponse(peer, RPC::Direction::Outgoing, "request-149", false);
    emit hub.logResponse(peer, RPC::Direction::Outgoing, "request-60", true);
    // Same id, other direction: not the outgoing entry.
    emit hub.logResponse(peer, RPC::Direction::Incoming, "request-148", true);
    // A new entry at full capacity, so it pushes out request 50, the oldest left. No catalogue
    // name belongs to these bytes, hence the protocol "unknown".
    logged(peer, RPC::Direction::Incoming, 500, QByteArray::fromHex("00112233445566778899aabbccddeeff"), true);

    const QJsonArray log = call("GET", "/network/rpc/log").array();
    // Three answered entries, newest first by request and not by answer: 500, then 149, then 60.
    ASSERT_EQ(log.size(), 3);
    const QJsonObject served = log.at(0).toObject();
    EXPECT_EQ(served.value("protocol").toString(), "unknown");
    EXPECT_EQ(served.value("direction").toString(), "incoming");
    EXPECT_EQ(served.value("status").toString(), "Success");
    const QJsonObject failed = log.at(1).toObject();
    EXPECT_EQ(failed.keys(), (QStringList{"direction", "protocol", "remote", "requestedAt", "responsedAt", "status"}));
    EXPECT_EQ(failed.value("remote").toString(), toBase64Url(peer.encode()));
    EXPECT_EQ(failed.value("direction").toString(), "outgoing");
    EXPECT_EQ(failed.value("protocol").toString(), "SynchronizationService2::GetValue");
    EXPECT_EQ(failed.value("status").toString(), "Failure");
    EXPECT_TRUE(QDateTime::fromString(failed.value("requestedAt").toString(), Qt::TextDate).isValid());
    EXPECT_TRUE(QDateTime::fromString(failed.value("responsedAt").toString(), Qt::TextDate).isValid());
    EXPECT_EQ(log.at(2).toObject().value("status").toString(), "Success");

    // 100 entries in all: the new one pushed the oldest out.
    const QJsonArray pending = call("GET", "/network/rpc/state").array();
    // 3 answered and 97 pending: answering moves an entry from one list to the other without
    // freeing room.
    EXPECT_EQ(pending.size() + log.size(), 100);
    const QJsonObject newestPending = pending.at(0).toObject();
    EXPECT_EQ(newestPending.value("status").toString(), "Pending");
    EXPECT_FALSE(newestPending.contains("responsedAt"));
    // Newest first: request 148 leads the pending ones; request 51 is the
    // oldest still held.
    EXPECT_EQ(router_->rpcLog().entries().at(2).requestId, "request-148");
    EXPECT_EQ(router_->rpcLog().entries().back().requestId, "request-51");
    // A status number without a name of its own falls back to "Pending".
    EXPECT_EQ(CommandServer::NetworkRouter::RpcLog::statusName(7), "Pending");
}

// The peer list is kept between requests while no certificate changes; each
// change shows in the next answer: one stored here, one stored from another
// thread, one replaced, one dropped to stay within the capacity.
TEST_F(NetworkRouterTest, PeerListFollowsEveryCertificateChange)
{
    serve(false);
    // Compares the answer byte for byte with a list rendered from the database at that moment,
    // order and indentation included. A kept list that missed a change would differ here, before
    // the returned keys are even looked at.
    const auto listed = [this] {
        const Reply reply = call("GET", "/network/peers");
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.header("Content-Type"), "application/json");
        QJsonArray fresh;
        for (const PeerKey& key : certificates.peers())
            fresh.append(key.encodeBase64());
        EXPECT_EQ(reply.body, QJsonDocument(fresh).toJson(QJsonDocument::Indented));
        QSet<QString> keys;
        for (const QJsonValue& key : reply.array())
            keys.insert(key.toString());
        return keys;
    };
    EXPECT_EQ(call("GET", "/network/peers").body, "[\n]\n");
    EXPECT_TRUE(listed().isEmpty());
    const PeerCertificate first = stored();
    EXPECT_EQ(listed(), (QSet<QString>{keyOf(first)}));
    // Nothing changed since the previous line, so this request covers the repeated answer.
    EXPECT_EQ(listed(), (QSet<QString>{keyOf(first)}));

    PeerCertificate second;
    // Stores from a thread other than the test's, so the change is announced from there. The join
    // comes before second is read, so the two threads never touch it at once.
    std::thread other([&] { second = stored(); });
    other.join();
    EXPECT_EQ(listed(), (QSet<QString>{keyOf(first), keyOf(second)}));

    // The other routes see the same database.
    EXPECT_EQ(call("GET", "/network/peers?state=disconnected").array().size(), 2);
    EXPECT_EQ(call("GET", "/network/peers/" + keyOf(second)).status, 200);
}

TEST_F(NetworkRouterTest, PeerListLosesDroppedCertificatesAtOnce)
{
    // A database for two certificates, so the third forces one out. serve() always uses the
    // fixture's database, so this test builds its own server; that is declared after the database
    // and therefore destroyed before it.
    CertificateDatabase small(nullptr, 2);
    auto dispatcher = std::make_unique<HTTP::Dispatcher>();
    dispatcher->insert(QStringLiteral("network"),
                       std::make_unique<CommandServer::NetworkRouter>(small, hub, nullptr));
    HTTP::Server server(std::move(dispatcher), QHostAddress::LocalHost, 0);
    const auto listed = [&] {
        QSet<QString> keys;
        for (const QJsonValue& key : ApiTest::call(server.serverPort(), "GET", "/network/peers").array())
            keys.insert(key.toString());
        return keys;
    };
    QList<PeerCertificate> made;
    for (int i = 0; i < 3; ++i) {
        made << TestCertificates::make(PrivateKey::random(), QDateTime::currentDateTimeUtc(), {TestCertificates::id(1)},
                                       {"tcp://10.0.0.1:4000"});
        ASSERT_TRUE(small.addCertificate(made.last(), false));
        // Which certificate leaves is the database's decision, so the expected keys are read back
        // from it after every addition. The first two rounds fill it and the third drops one.
        QSet<QString> expected;
        for (const PeerKey& key : small.peers())
            expected.insert(key.encodeBase64());
        EXPECT_EQ(listed(), expected);
    }
    EXPECT_EQ(listed().size(), 2);
    // The first certificate added is the one that had to leave.
    EXPECT_FALSE(listed().contains(keyOf(made.first())));
}

TEST_F(NetworkRouterTest, SpeedsAndLatency)
{
    serve(true);
    EXPECT_EQ(call("GET", "/network/speed").object(), (QJsonObject{{"download", 0}, {"upload", 0}}));
    const QByteArray peer = PeerKey(PrivateKey::random().publicKey()).encodeBase64().toUtf8();
    EXPECT_EQ(call("GET", "/network/speed/" + peer).object(), (QJsonObject{{"download", 0}, {"upload", 0}}));

    // No rows yet: "count" 0, the others null.
    EXPECT_EQ(call("GET", "/network/latency?aggregator=*").object(),
              (QJsonObject{{"average", QJsonValue()},
                           {"count", 0},
                           {"max", QJsonValue()},
                           {"median", QJsonValue()},
                           {"min", QJsonValue()},
                           {"sum", QJsonValue()}}));

    const PeerKey a = PrivateKey::random().publicKey();
    const PeerKey b = PrivateKey::random().publicKey();
    // Three answered requests make three rows: a outgoing and successful, a incoming and failed, b
    // outgoing and successful. The counts below follow from these: two outgoing, one of them for
    // a, and one failure.
    logged(a, RPC::Direction::Outgoing, 1, networkRouterGetValue, true);
    logged(a, RPC::Direction::Incoming, 2, networkRouterGetValue, false);
    logged(b, RPC::Direction::Outgoing, 3, networkRouterGetValue, true);

    EXPECT_EQ(call("GET", "/network/latency").array().size(), 3);
    EXPECT_EQ(call("GET", "/network/latency?direction=out").array().size(), 2);
    EXPECT_EQ(call("GET", "/network/latency?direction=out&peerkey=" + a.encodeBase64().toUtf8()).array().size(), 1);
    EXPECT_EQ(call("GET", "/network/latency?status=failure").array().size(), 1);
    const QJsonArray rows = call("GET", "/network/latency?protocol=SynchronizationService2::GetValue").array();
    ASSERT_EQ(rows.size(), 3);
    EXPECT_EQ(rows.at(0).toObject().keys(), (QStringList{"direction", "peerkey", "protocol", "status", "time"}));

    const QJsonObject all = call("GET", "/network/latency?aggregator=*").object();
    EXPECT_EQ(all.keys(), (QStringList{"average", "count", "max", "median", "min", "sum"}));
    EXPECT_EQ(all.value("count").toInt(), 3);
    // A repeated aggregator parameter adds to the selection, and the answer holds just the
    // functions asked for.
    EXPECT_EQ(call("GET", "/network/latency?aggregator=count&aggregator=max").object().keys(),
              (QStringList{"count", "max"}));
    // The values joined make "*".
    EXPECT_EQ(call("GET", "/network/latency?aggregator=*&aggregator=").object().size(), 6);

    // Without an aggregator each group holds its rows as an array; with one, as below, each group
    // holds an object of results. For peerkey the groups are named by the base64url key.
    const QJsonObject grouped = call("GET", "/network/latency?groupBy=direction").object();
    EXPECT_EQ(grouped.keys(), (QStringList{"in", "out"}));
    EXPECT_EQ(grouped.value("out").toArray().size(), 2);
    const QJsonObject counted = call("GET", "/network/latency?groupBy=peerkey&aggregator=count").object();
    EXPECT_EQ(counted.value(a.encodeBase64()).toObject(), (QJsonObject{{"count", 2}}));
    EXPECT_EQ(counted.value(b.encodeBase64()).toObject(), (QJsonObject{{"count", 1}}));

    struct Case {
        QByteArray query;
        QString title;
    };
    // A known aggregator beside an unknown one does not save the request, and the title names only
    // the unknown one. "time" is a field of every row but still no column to group by.
    for (const Case& c : QList<Case>{{"aggregator=p95", "Invalid latency aggregator: p95"},
                                     {"aggregator=count&aggregator=p95", "Invalid latency aggregator: p95"},
                                     {"groupBy=host", "Invalid latency column: host"},
                                     {"groupBy=time&aggregator=count", "Invalid latency column: time"}}) {
        SCOPED_TRACE(c.query.toStdString());
        const Reply reply = call("GET", "/network/latency?" + c.query);
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(reply.title(), c.title);
    }
}

TEST_F(NetworkRouterTest, LatencyRouteExistsOnlyWithATable)
{
    serve(false);
    const Reply reply = call("GET", "/network/latency?aggregator=*");
    EXPECT_EQ(reply.status, 404);
    // The table is checked as well as the answer, since a registered route could also reply 404.
    // Paths there are relative to the router, without "/network".
    for (const auto& route : router_->routeTable())
        EXPECT_NE(route.second, "/latency");
}

// The router goes before the hub: its connections go with it, and the hub's
// later signals reach nothing.
TEST_F(NetworkRouterTest, DestroyedRouterNoLongerListens)
{
    // Built directly, without a server, because this test has to destroy the router while the hub
    // lives on.
    auto router = std::make_unique<CommandServer::NetworkRouter>(certificates, hub, nullptr);
    const PeerKey peer = PrivateKey::random().publicKey();
    emit hub.logRequest(peer, RPC::Direction::Outgoing, "r", networkRouterGetValue);
    EXPECT_EQ(router->rpcLog().entries().size(), 1u);
    router.reset();
    // There is nothing left to assert on: a connection that survived would run its handler on the
    // destroyed router. Both signals are sent, the response for "r", a request the log had held.
    emit hub.logRequest(peer, RPC::Direction::Outgoing, "s", networkRouterGetValue);
    emit hub.logResponse(peer, RPC::Direction::Outgoing, "r", true);
}

} // namespace

} // namespace NetworkRouterTestLocal
