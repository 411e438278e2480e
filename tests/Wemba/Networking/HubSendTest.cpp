/*
 * Sends requests through a fake hub that serves them from its own protocol map, so the client and
 * the server side of a call run in one process. The fixture registers four handlers, and tests
 * reach them through futures from the hub or through a Sender that calls member functions of its
 * owner. Answers depend on the main thread's event loop, so the tests of calls spin that loop
 * there instead of blocking on a future. The last test checks how peers are chosen by the
 * procedures their filters contain.
 */
#include "Support/FakeHub.h"
#include "Support/PostedEvents.h"
#include "Support/TestProcedures.h"

#include "Wemba/Networking/RPC/Catalogue.h"
#include "Wemba/Networking/RPC/ProtocolMap.h"
#include "Wemba/Networking/RPC/Sender.h"
#include "Wemba/Util/Watcher.h"
#include "Support/Thrown.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>
#include <QThreadPool>
#include <QtConcurrent>

namespace HubSendTestLocal {

using namespace TestProcedures;
using TestSupport::failureOf;

namespace {

// Runs the event loop until the condition holds.
void spinUntil(const std::function<bool()>& condition)
{
    while (!condition())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

// A device that serves the test service to itself through the hub.
class HubSendTest : public ::testing::Test {
protected:
    HubSendTest()
    {
        reservePostedEvents(4096);
        // Adds the caller's key to the echoed object, so that a test can tell whom the handler
        // took the request to come from.
        _map.addAsync<EchoJson>([](const PeerKey& caller, const QJsonObject& request) {
            QJsonObject response = request;
            response["caller"] = caller.encodeBase64();
            return response;
        });
        _map.addSync<None>([](RPC::Connection&, const PylvanNone& request) { return request; });
        _map.addSync<Bytes>([](RPC::Connection&, const QJsonObject& request) {
            return request.value("bytes").toString().toLatin1();
        });
        _map.addAsync<Notify>([this](const PeerKey&, const QJsonObject&) { ++_notified; });
    }
    ~HubSendTest() override
    {
        // Pending calls still need the event loop, so they are spun out before the pool is waited
        // for. Afterwards the members go in reverse order: the hub before the map it points to,
        // and the map before its pool.
        spinUntil([this] { return _hub.pending() == 0; });
        _pool.waitForDone();
    }

    template <typename T>
    T await(QFuture<T> future)
    {
        // Blocking in result() right away would stop the loop that delivers the answer. Once the
        // future is finished, result() returns the value or rethrows the failure.
        spinUntil([&] { return future.isFinished(); });
        return future.result();
    }

    QThreadPool _pool;
    RPC::Protocol::Map _map{_pool};
    FakeHub _hub{&_map};
    std::atomic<int> _notified{0};
};

TEST_F(HubSendTest, typedCallsRoundTripForEveryKindOfPayload)
{
    const QJsonObject echoed = await(_hub.send<EchoJson>(_hub.peerKey(), QJsonObject({{"n", 7}})));
    EXPECT_EQ(echoed, QJsonObject({{"n", 7}, {"caller", _hub.peerKey().encodeBase64()}}));
    EXPECT_EQ(await(_hub.send<None>(_hub.peerKey(), PylvanNone())), PylvanNone());
    EXPECT_EQ(await(_hub.send<Bytes>(_hub.peerKey(), QJsonObject({{"bytes", "raw"}}))), QByteArray("raw"));
    QFuture<void> notified = _hub.send<Notify>(_hub.peerKey(), QJsonObject());
    spinUntil([&] { return notified.isFinished(); });
    EXPECT_EQ(failureOf(notified), QString());
    EXPECT_EQ(_notified, 1);
}

TEST_F(HubSendTest, callersOnOtherThreadsGetTheirAnswers)
{
    QThreadPool callers;
    QList<QFuture<QJsonObject>> calls;
    const PeerKey self = _hub.peerKey();
    for (int i = 0; i < 8; ++i) {
        // Here result() may block, since it holds up a pool thread only, while the main thread
        // keeps the loop turning in await below. The index sent with each call shows that no
        // answer went to the wrong caller.
        calls.append(QtConcurrent::run(&callers, [this, self, i] {
            return _hub.send<EchoJson>(self, QJsonObject({{"i", i}})).result();
        }));
    }
    for (int i = 0; i < calls.size(); ++i)
        EXPECT_EQ(await(calls[i]).value("i").toInt(), i);
    callers.waitForDone();
}

TEST_F(HubSendTest, serverErrorsReachTheCaller)
{
    // A map without handlers makes the lookup fail, and the error has to travel back with the
    // identifier in hex.
    RPC::Protocol::Map empty(_pool);
    FakeHub lonely(&empty);
    QFuture<QJsonObject> unknown = lonely.send<EchoJson>(lonely.peerKey(), QJsonObject());
    spinUntil([&] { return unknown.isFinished(); });
    EXPECT_EQ(failureOf(unknown), "Couldn't find protocol " + QString::fromLatin1(EchoJson::identifierBytes().toHex()));
}

// Receives answers through its sender, on the hub's thread.
class Owner : public QObject {
public:
    explicit Owner(RPC::Hub& hub) : sender(hub, this) {}
    void onEcho(const QJsonObject& response) { responses.append(response); }
    void onNotified() { ++notified; }
    void onError(const Exception& e) { errors.append(e.message()); }

    RPC::Sender<Owner> sender;
    QList<QJsonObject> responses;
    QStringList errors;
    int notified = 0;
};

TEST_F(HubSendTest, senderDeliversToItsOwnerWhileItLives)
{
    Owner owner(_hub);
    owner.sender.send<EchoJson>(_hub.peerKey(), QJsonObject({{"x", 1}}), &Owner::onEcho);
    owner.sender.send<Notify>(_hub.peerKey(), QJsonObject(), &Owner::onNotified, &Owner::onError);
    RPC::Protocol::Map empty(_pool);
    FakeHub lonely(&empty);
    Owner refused(lonely);
    refused.sender.send<EchoJson>(lonely.peerKey(), QJsonObject(), &Owner::onEcho, &Owner::onError);
    // Both hubs have to be idle before the counts are read, since this test keeps no future to
    // wait on.
    spinUntil([&] { return _hub.pending() == 0 && lonely.pending() == 0; });
    ASSERT_EQ(owner.responses.size(), 1);
    EXPECT_EQ(owner.responses[0].value("x").toInt(), 1);
    EXPECT_EQ(owner.notified, 1);
    EXPECT_TRUE(owner.errors.isEmpty());
    EXPECT_EQ(refused.errors, QStringList({"Couldn't find protocol " + QString::fromLatin1(EchoJson::identifierBytes().toHex())}));
}

TEST_F(HubSendTest, connectedPeersImplementingListsOnlyDevicesWithTheWholeService)
{
    const PeerKey full = PrivateKey::random().publicKey();
    const PeerKey partial = PrivateKey::random().publicKey();
    const PeerKey none = PrivateKey::random().publicKey();
    const PeerKey offline = PrivateKey::random().publicKey();
    const RPC::ProcedureIds all = TestService::identifiers();
    // One missing identifier is enough to rule a device out. The others fail in different ways:
    // none has no filter at all, and offline has a full filter but is never set connected.
    RPC::ProcedureIds some = all;
    some.erase(Notify::identifier());
    _hub.setFilter(full, RPC::Protocol::Filter(all, 0.001));
    _hub.setFilter(offline, RPC::Protocol::Filter(all, 0.001));
    _hub.setFilter(partial, RPC::Protocol::Filter(some, 0.001));
    _hub.setFilter(_hub.peerKey(), _map.bloomFilter());
    for (const PeerKey& peer : {full, partial, none, _hub.peerKey()})
        _hub.setConnected(peer, true);

    EXPECT_EQ(_hub.connectedPeersImplementing<TestService>(false), Set<PeerKey>({full}));
    EXPECT_EQ(_hub.connectedPeersImplementing<TestService>(true), Set<PeerKey>({full, _hub.peerKey()}));
    // This query ignores the connection, so offline appears here and not in the two results above.
    EXPECT_EQ(_hub.peersImplementing(TestService::name(), TestService::identifiers()),
              Set<PeerKey>({full, offline, _hub.peerKey()}));
}

} // namespace

} // namespace HubSendTestLocal
