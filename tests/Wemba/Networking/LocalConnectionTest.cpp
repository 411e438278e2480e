/*
 * Checks the connection a device keeps to its own key, where a sent packet goes to the dispatcher
 * of the same process. The first two tests drive a candidate and its connection directly, with a
 * dispatcher that records what it receives. The last one builds an RPC session on such a
 * candidate, so one session sends the request, serves it and takes the answer.
 */
#include "Support/FakeHub.h"
#include "Support/TestProcedures.h"
#include "Support/Thrown.h"

#include "Wemba/Cryptography/PrivateKey.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Networking/LocalConnecting.h"
#include "Wemba/Networking/LocalConnection.h"
#include "Wemba/Networking/PacketDispatcher.h"
#include "Wemba/Networking/RPC/Promise.h"
#include "Wemba/Networking/RPC/ProtocolMap.h"
#include "Wemba/Networking/RPC/Session.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThreadPool>

namespace LocalConnectionTestLocal {

using namespace TestProcedures;

namespace {

class RecordingDispatcher : public Packet::Dispatcher {
public:
    void dispatch(const QByteArray& packet) override
    {
        // This one packet raises instead of being recorded, which lets a test see where a
        // dispatcher's exception ends up.
        if (packet == "throw")
            throw RuntimeException(QStringLiteral("refused"), {}, HERE);
        packets.append(packet);
    }
    void disconnected() override { ++disconnects; }
    QList<QByteArray> packets;
    int disconnects = 0;
};

class NoOwner : public RPC::Session::Owner {
public:
    void disconnected(const RPC::Session&) override {}
};

TEST(LocalConnection, sendDispatchesAtOnce)
{
    const PeerKey self = PrivateKey::random().publicKey();
    Local::Connecting candidate(self);
    RecordingDispatcher dispatcher;
    auto connection = candidate.makeConnection(dispatcher, nullptr);
    connection->send("packet");
    // No event loop turns between send and this check, so a queued delivery would leave the list
    // empty here.
    ASSERT_EQ(dispatcher.packets, QList<QByteArray>{"packet"}) << "before send returned";
    // The dispatcher's exception passes through send to the caller, and the zero count below shows
    // that it does not end the connection.
    EXPECT_EQ(TestSupport::thrownMessage([&] { connection->send("throw"); }), "refused");
    EXPECT_EQ(connection->peerKey(), self);
    EXPECT_EQ(connection->peerAddress().toString(), "loopback:" + self.encodeBase64());
    EXPECT_FALSE(connection->indirect());
    EXPECT_EQ(dispatcher.disconnects, 0);
}

TEST(LocalConnection, candidateIdentity)
{
    const PeerKey self = PrivateKey::random().publicKey();
    Local::Connecting candidate(self);
    Local::Connecting other(PrivateKey::random().publicKey());
    EXPECT_EQ(candidate.session(), QByteArray(16, '\0'));
    EXPECT_EQ(candidate.peerKey(), self);
    // The result is 1 even against itself, so compare cannot serve as a sorting order.
    EXPECT_EQ(candidate.compare(candidate), 1);
    EXPECT_EQ(candidate.compare(other), 1);
}

TEST(LocalConnection, callToTheOwnKeyIsServedByTheSameSession)
{
    QThreadPool pool;
    RPC::Protocol::Map map(pool);
    map.addSync<EchoJson>([](RPC::Connection&, const QJsonObject& request) {
        QJsonObject answer = request;
        // The extra field sets the answer apart from the request, so a request merely handed back
        // would not pass.
        answer["served"] = true;
        return answer;
    });
    FakeHub hub;
    NoOwner owner;
    const PeerKey self = PrivateKey::random().publicKey();
    Local::Connecting candidate(self);
    RPC::Session session(candidate, map, hub, owner);
    EXPECT_EQ(session.identifier(), QByteArray(16, '\0'));
    EXPECT_EQ(session.peerKey(), self);

    int incomingRequests = 0;
    QObject::connect(&session, &RPC::Connection::logRequest,
                     [&](const PeerKey&, RPC::Direction direction, const QByteArray&, const QByteArray&) {
                         incomingRequests += direction == RPC::Direction::Incoming;
                     });
    auto promise = std::make_unique<RPC::Promise<QJsonObject>>();
    // The future has to be taken before the promise is moved into send.
    QFuture<QJsonObject> future = promise->future();
    session.send(EchoJson::identifierBytes(), RPC::Payload<QJsonObject>::encode(QJsonObject{{"q", 1}}),
                 std::move(promise));
    EXPECT_EQ(incomingRequests, 1) << "the request was dispatched inside send";
    // The answer needs turns of the event loop. The limit of 100 turns makes a lost answer fail
    // the assertion below instead of hanging the test.
    for (int i = 0; i < 100 && !future.isFinished(); ++i)
        QCoreApplication::processEvents();
    ASSERT_TRUE(future.isFinished());
    EXPECT_EQ(future.result(), (QJsonObject{{"q", 1}, {"served", true}}));
}

} // namespace

} // namespace LocalConnectionTestLocal
