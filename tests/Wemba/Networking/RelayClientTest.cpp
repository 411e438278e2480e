/*
 * Checks how a device answers the routed procedures while the test itself acts as the router. R's
 * hub sends the requests to B over a session, and the test seals and opens packets with keys from
 * handshakes it made, since no device stands behind a caller. A connection follows a fixed order:
 * open it under an identifier, accept the handshake answer, then deliver packets to B and poll for
 * what B sends. B's hub takes up and drops connections in its own time, so the tests spin until
 * its state shows the change. The last test does without devices and uses a connection that is no
 * session.
 */
#include "Support/FakeConnection.h"
#include "Support/LogCapture.h"
#include "Support/RelayNode.h"
#include "Support/TestProcedures.h"
#include "Support/Thrown.h"

#include "Wemba/Cryptography/Handshake.h"
#include "Wemba/Networking/Datagram/Decoder.h"
#include "Wemba/Networking/Datagram/Encoder.h"
#include "Wemba/Networking/RPC/Payload.h"
#include "Wemba/Networking/RPC/ProtocolMap.h"
#include "Wemba/Networking/Relay/Limits.h"
#include "Wemba/Networking/Relay/RoutedService.h"
#include "Wemba/Networking/Relay/RoutedUrl.h"

#include <gtest/gtest.h>

#include <QThreadPool>

#include <memory>

namespace RelayClientTestLocal {

using namespace Relay;
using RelayNodes::Node;
using RelayNodes::spinFor;
using TestSupport::failureOf;
using TestSupport::LogCapture;

namespace {

// The test plays the router R between B, a real device serving the routed
// service, and callers whose keys only the test holds.
struct RouterAndCallee : ::testing::Test {
    void SetUp() override
    {
        r = std::make_unique<Node>(pool, false);
        b = std::make_unique<Node>(pool);
        r->meet(*b);
        b->meet(*r);
        lease = std::make_unique<Packet::Lease>(r->hub().lease(b->peer()));
        // Both hubs are asked, because one end can count the session as connected before the other
        // does.
        ASSERT_TRUE(spinFor([&] { return r->hub().isConnectedTo(b->peer()) && b->hub().isConnectedTo(r->peer()); }));
    }
    void TearDown() override
    {
        // The lease goes before the hub that gave it, and the pool is waited for last, once
        // neither node can hand it more work.
        lease.reset();
        r.reset();
        b.reset();
        pool.waitForDone();
    }

    // Sends one procedure from R to B and spins until it is answered. Without a failure pointer an
    // error fails the test; with one, the caller judges the message. A failed call returns a
    // default response, because reading the result of a failed future would throw.
    template <typename P>
    typename P::ResponseType call(const typename P::RequestType& request, QString* failure = nullptr)
    {
        QFuture<typename P::ResponseType> future = r->hub().send<P>(b->peer(), request);
        EXPECT_TRUE(spinFor([&] { return future.isFinished(); }));
        const QString message = failureOf(future);
        if (failure)
            *failure = message;
        else
            EXPECT_EQ(message, QString());
        return message.isEmpty() ? future.result() : typename P::ResponseType();
    }

    // One caller's side of a routed connection to B: its key, the handshake
    // and, once B answered, the keys of the connection.
    struct Caller {
        explicit Caller(const PeerKey& callee) : initiator(key, callee, PrivateKey::random()) {}
        PeerKey peer() const { return key.publicKey(); }
        // Must run before cipher() or either sponge is used, since result stays null until B's
        // handshake answer has been decoded.
        void accept(const ConnectionResponse& response)
        {
            QByteArray bytes = response.payload();
            result = std::make_unique<Handshake::Result>(initiator.decodeResponse(bytes));
        }
        // The handshake result may name no cipher; cipher 0 is used then.
        AuthenticatedEncryption::Cipher cipher() const
        {
            return result->cipher.value_or(AuthenticatedEncryption::Cipher(0));
        }

        // Declared before initiator, which is built from it: members are initialised in this
        // order, whatever the constructor lists.
        PrivateKey key = PrivateKey::random();
        Handshake::Initiator initiator;
        std::unique_ptr<Handshake::Result> result;
    };

    // Opens a routed connection from a new caller under the identifier.
    std::unique_ptr<Caller> open(const QByteArray& identifier)
    {
        auto caller = std::make_unique<Caller>(b->peer());
        const ConnectionResponse response = call<Routed::OpenConnection>(
            ConnectionRequest(caller->peer().encode(), identifier, caller->initiator.encodeRequest()));
        // An ASSERT would not compile here, as it returns without a value. A refusal is therefore
        // reported and the function carries on.
        EXPECT_EQ(response.status(), ConnectionSuccess::Transmitted);
        caller->accept(response);
        return caller;
    }

    // Declared first, so it is destroyed after the nodes that were given a reference to it.
    QThreadPool pool;
    std::unique_ptr<Node> r;
    std::unique_ptr<Node> b;
    std::unique_ptr<Packet::Lease> lease;
};

const QByteArray first(16, '\x01');
const QByteArray second(16, '\x02');

} // namespace

TEST_F(RouterAndCallee, anAcceptedConnectionCarriesSealedRpcAndRefusalsRegisterNothing)
{
    std::unique_ptr<Caller> a = open(first);
    // The answer to the open request does not prove that B's hub lists the connection yet, hence
    // the wait.
    ASSERT_TRUE(spinFor([&] { return b->hub().isConnectedTo(a->peer()); }));
    // B sees the caller under a routed address with the router's key first and the far end's key
    // second.
    EXPECT_EQ(b->hub().connectedAddress(a->peer()), routedUrl(r->peer(), a->peer()));
    EXPECT_EQ(b->hub().connectedAddress(a->peer()).path(), r->peer().encodeBase64() + "/" + a->peer().encodeBase64());
    Client* client = b->clientFor(r->peer());
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->connections(), 1);

    // A calls TestService::None on B: the request frame sealed with A's key.
    const QByteArray request = QByteArray(1, '\0') + TestProcedures::None::identifierBytes() + QByteArray(1, '\0')
                               + RPC::Payload<PylvanNone>::encode(PylvanNone());
    // Each direction has its own sponge: A seals with the sending one here and opens B's answer
    // with the receiving one below.
    const QByteArray sealed = Datagram::Encoder(a->result->sendSponge, a->cipher()).encode(request);
    EXPECT_EQ(call<Routed::DeliverMessage>(DeliverRequest(first, sealed)).result(), DeliverResult::Success);
    // Success of the delivery only says that B took the packet. The RPC answer travels separately,
    // as the payload of a poll, because B reaches the caller only through polls.
    const PollResponse answer = call<Routed::PollForMessage>(PollRequest(first));
    EXPECT_EQ(answer.result(), DeliverResult::Success);
    const QByteArray response = Datagram::Decoder(a->result->receiveSponge, a->cipher()).decode(answer.payload());
    EXPECT_EQ(response.left(2), QByteArray::fromHex("0100"));
    EXPECT_FALSE(answer.payload().contains(response));
    EXPECT_FALSE(sealed.contains(request));

    // Refusals: the first three answer Rejected, a handshake that does not
    // decode fails the call; none registers anything or reaches B's hub.
    const PeerKey other = PrivateKey::random().publicKey();
    // The source is a function because each case makes its own caller, whose key is not known
    // until the loop runs.
    const struct {
        const char* name;
        bool repeatIdentifier;
        std::function<QByteArray(const Caller&)> source;
        bool garbage;
    } cases[] = {
        {"identifier known", true, [](const Caller& c) { return c.peer().encode(); }, false},
        {"31-byte source", false, [](const Caller& c) { return c.peer().encode().left(31); }, false},
        {"source not the handshake's key", false, [&](const Caller&) { return other.encode(); }, false},
        {"handshake does not decode", false, [](const Caller& c) { return c.peer().encode(); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new key for each case, so the state check below cannot be answered by a connection
        // from an earlier case.
        Caller caller(b->peer());
        const QByteArray handshake = c.garbage ? QByteArray("not a handshake") : caller.initiator.encodeRequest();
        QString failure;
        const ConnectionResponse refused = call<Routed::OpenConnection>(
            ConnectionRequest(c.source(caller), c.repeatIdentifier ? first : second, handshake), &failure);
        // A failed call hands back a default response, so its status says nothing and only the
        // message is checked.
        if (c.garbage) {
            EXPECT_FALSE(failure.isEmpty());
        } else {
            EXPECT_EQ(failure, QString());
            EXPECT_EQ(refused.status(), ConnectionSuccess::Rejected);
            EXPECT_TRUE(refused.payload().isEmpty());
        }
        // The one connection still counted is the one opened at the start, which the repeated
        // identifier has not replaced.
        EXPECT_EQ(client->connections(), 1);
        EXPECT_NE(b->hub().connectionStateFor(caller.peer()), Packet::State::Connected);
    }
    EXPECT_TRUE(b->hub().isConnectedTo(a->peer()));
}

TEST_F(RouterAndCallee, aShortDeliveryEndsOnlyItsConnectionAndUnknownIdentifiersAreFailures)
{
    std::unique_ptr<Caller> a1 = open(first);
    std::unique_ptr<Caller> a2 = open(second);
    ASSERT_TRUE(spinFor([&] { return b->hub().isConnectedTo(a1->peer()) && b->hub().isConnectedTo(a2->peer()); }));

    LogCapture capture;
    // Twenty bytes are too few for a datagram. The delivery is answered Failed and the error ends
    // this connection, while the session with the router and the second connection go on.
    EXPECT_EQ(call<Routed::DeliverMessage>(DeliverRequest(first, QByteArray(20, 'x'))).result(), DeliverResult::Failed);
    EXPECT_TRUE(capture.fullMessages().contains(
        "Got an error while handling routed connection: \"Undersized datagram\""));
    ASSERT_TRUE(spinFor([&] { return !b->hub().isConnectedTo(a1->peer()); }));
    EXPECT_TRUE(b->hub().isConnectedTo(a2->peer()));

    // The ended connection's entry is dead: a poll and a delivery fail.
    const QByteArray unknown(16, '\x7f');
    // One identifier has been used up and the other was never opened; both get the same answer.
    for (const QByteArray& identifier : {first, unknown}) {
        EXPECT_EQ(call<Routed::PollForMessage>(PollRequest(identifier)).result(), DeliverResult::Failed);
        EXPECT_EQ(call<Routed::DeliverMessage>(DeliverRequest(identifier, QByteArray(64, 'x'))).result(),
                  DeliverResult::Failed);
    }
    // Disconnected of an unknown identifier changes nothing; of a live one it
    // ends that connection.
    call<Routed::Disconnected>(DisconnectedRequest(unknown));
    // The call had no failure pointer, so it also showed that an unknown identifier is answered
    // without an error.
    EXPECT_TRUE(b->hub().isConnectedTo(a2->peer()));
    call<Routed::Disconnected>(DisconnectedRequest(second));
    ASSERT_TRUE(spinFor([&] { return !b->hub().isConnectedTo(a2->peer()); }));
    // Two connections were opened and both have ended, yet one is counted: this number is not that
    // of the live connections.
    EXPECT_EQ(b->clientFor(r->peer())->connections(), 1);
}

TEST_F(RouterAndCallee, endingTheSessionWithTheRouterEndsEveryConnectionThroughIt)
{
    std::unique_ptr<Caller> a1 = open(first);
    std::unique_ptr<Caller> a2 = open(second);
    ASSERT_TRUE(spinFor([&] { return b->hub().isConnectedTo(a1->peer()) && b->hub().isConnectedTo(a2->peer()); }));
    // Nothing is waiting to be sent, so this poll is still open when the session ends and has to
    // be finished by that.
    QFuture<PollResponse> waiting = r->hub().send<Routed::PollForMessage>(b->peer(), PollRequest(first));

    // R gives up its lease first, so it no longer asks for the session that B then ends.
    lease.reset();
    b->hub().disconnect(r->peer());
    ASSERT_TRUE(spinFor([&] { return !b->hub().isConnectedTo(a1->peer()) && !b->hub().isConnectedTo(a2->peer()); }));
    ASSERT_TRUE(spinFor([&] { return waiting.isFinished(); }));
    EXPECT_NE(failureOf(waiting), QString());
}

// A connection the router never polls carries nothing either way: it ends
// once the first-poll bound has passed, with the calls B made over it failed
// at once. One the router polled once stays past the bound.
TEST_F(RouterAndCallee, aConnectionTheRouterNeverPollsEndsAfterTheBoundAndItsCallsFail)
{
    Client* client = b->clientFor(r->peer());
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->firstPollMs(), Limits::firstPollMs);
    // Set before the connections are opened, so that both run under the short bound.
    client->setFirstPollMs(300);
    std::unique_ptr<Caller> polled = open(first);
    std::unique_ptr<Caller> never = open(second);
    ASSERT_TRUE(spinFor([&] { return b->hub().isConnectedTo(polled->peer()) && b->hub().isConnectedTo(never->peer()); }));
    QFuture<PollResponse> waiting = r->hub().send<Routed::PollForMessage>(b->peer(), PollRequest(first));
    // No device stands behind this caller, so nobody can answer the call; it finishes only when
    // the connection ends.
    QFuture<PylvanNone> stuck = b->hub().send<TestProcedures::None>(never->peer(), PylvanNone());

    LogCapture capture;
    ASSERT_TRUE(spinFor([&] { return !b->hub().isConnectedTo(never->peer()); }, 5000));
    EXPECT_TRUE(capture.fullMessages().contains("Disconnecting routed connection: The router never polled it"));
    ASSERT_TRUE(spinFor([&] { return stuck.isFinished(); }, 1000));
    EXPECT_EQ(failureOf(stuck), "Connection was terminated");
    // The condition is never met, so this simply runs the event loop for 600 ms, twice the bound
    // of 300 ms, after the other connection has already timed out.
    spinFor([] { return false; }, 600);
    EXPECT_TRUE(b->hub().isConnectedTo(polled->peer()));
    EXPECT_FALSE(waiting.isFinished());
}

// Every routed procedure acts on the session it came over; any other
// connection is refused.
TEST(RelayClient, routedRequestsOverAConnectionThatIsNoSessionAreRefused)
{
    QThreadPool pool;
    RPC::Protocol::Map map(pool);
    Client::install(map);
    FakeConnection caller(PrivateKey::random().publicKey());
    // Mostly default records: the refusal depends on the connection, not on what the request
    // holds.
    const struct {
        QByteArray procedure;
        QByteArray request;
    } requests[] = {
        {Routed::OpenConnection::identifierBytes(), RPC::Payload<ConnectionRequest>::encode(ConnectionRequest())},
        {Routed::PollForMessage::identifierBytes(), RPC::Payload<PollRequest>::encode(PollRequest(first))},
        {Routed::DeliverMessage::identifierBytes(), RPC::Payload<DeliverRequest>::encode(DeliverRequest())},
        {Routed::Disconnected::identifierBytes(), RPC::Payload<DisconnectedRequest>::encode(DisconnectedRequest())},
    };
    for (const auto& r : requests) {
        // Dispatching and reading the result share one lambda, so the error is caught whether it
        // is thrown at once or kept in the future.
        EXPECT_EQ(TestSupport::thrownMessage([&] {
                      QFuture<QByteArray> answer = map.dispatch(r.procedure, caller, r.request);
                      answer.waitForFinished();
                      answer.result();
                  }),
                  "Could not relay over connection");
    }
}

} // namespace RelayClientTestLocal
