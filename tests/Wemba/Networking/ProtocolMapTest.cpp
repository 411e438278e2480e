/*
 * Exercises the map that routes a 16-byte identifier and an encoded request to a registered
 * handler and answers with a future of encoded bytes. Asynchronous handlers decode on the
 * dispatching thread, then run their function on the map's pool with the peer's key; synchronous
 * ones run inline with the connection itself. Bad identifiers, and undecodable requests to
 * asynchronous handlers, throw out of dispatch(), while the other failures tried here end up in
 * the future. Functions write to captured locals, so a test has to wait for the future before it
 * reads them or returns.
 */
#include "Support/FakeConnection.h"
#include "Support/TestProcedures.h"

#include "Wemba/Cryptography/PrivateKey.h"
#include "Wemba/Networking/RPC/ProtocolMap.h"
#include "Wemba/Util/Watcher.h"
#include "Support/Thrown.h"
#include "Support/LogCapture.h"
#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/RemoteLogScope.h"

#include <gtest/gtest.h>

#include <memory>

#include <QSemaphore>
#include <QThread>
#include <QThreadPool>

#include <atomic>
#include <stdexcept>

namespace ProtocolMapTestLocal {

using namespace TestProcedures;
using TestSupport::failureOf;
using TestSupport::thrownMessage;

namespace {

// Member order matters: the map is given the pool and the connection the peer, so each is declared
// after what it needs. The destructor waits for running tasks while the map and connection still
// exist; the pool's own destructor runs only after they are gone.
class ProtocolMapTest : public ::testing::Test {
protected:
    ProtocolMapTest() : _peer(PrivateKey::random().publicKey()), _connection(_peer) {}
    ~ProtocolMapTest() override { _pool.waitForDone(); }

    QByteArray json(const QJsonObject& object) { return RPC::Payload<QJsonObject>::encode(object); }

    QThreadPool _pool;
    RPC::Protocol::Map _map{_pool};
    PeerKey _peer;
    FakeConnection _connection;
};

// Counts its own destruction, in a count that lives as long as the handler
// (the fixture's map, and with it a kept handler, outlives the test's body).
class CountingHandler : public RPC::Protocol::Handler {
public:
    CountingHandler(QByteArray answer, std::shared_ptr<int> destroyed)
        : _answer(std::move(answer)), _destroyed(std::move(destroyed))
    {
    }
    ~CountingHandler() override { ++*_destroyed; }
    // The answer is set before the future is handed out, so the caller gets a finished one, and
    // the request is never looked at.
    QFuture<QByteArray> dispatch(RPC::Connection&, const QByteArray&) override
    {
        ::Promise<QByteArray> promise;
        promise.setResult(_answer);
        return promise.future();
    }

private:
    QByteArray _answer;
    std::shared_ptr<int> _destroyed;
};

TEST_F(ProtocolMapTest, refusesIdentifiersOfOtherLengthsAndUnknownOnes)
{
    // A registered handler keeps the map from being empty, so the unknown identifiers miss among
    // real entries.
    _map.addSync<EchoJson>([](RPC::Connection&, const QJsonObject& request) { return request; });
    EXPECT_EQ(thrownMessage([&] { _map.dispatch(QByteArray(15, 'x'), _connection, json({})); }),
              "identifier should be 16 bytes");
    EXPECT_EQ(thrownMessage([&] { _map.dispatch(QByteArray(17, 'x'), _connection, json({})); }),
              "identifier should be 16 bytes");
    EXPECT_EQ(thrownMessage([&] { _map.dispatch(QByteArray(), _connection, json({})); }),
              "identifier should be 16 bytes");
    EXPECT_EQ(thrownMessage([&] { _map.dispatch(Bytes::identifierBytes(), _connection, json({})); }),
              "Couldn't find protocol 0f1e2d3c4b5a69788796a5b4c3d2e1f0");
    // The message is formed from the 16 bytes, so the upper-case spelling here comes back in lower
    // case.
    EXPECT_EQ(thrownMessage([&] { _map.dispatch(QByteArray::fromHex("ABCDEF0123456789ABCDEF0123456789"),
                                                _connection, json({})); }),
              "Couldn't find protocol abcdef0123456789abcdef0123456789");
}

TEST_F(ProtocolMapTest, aSecondHandlerForOneIdentifierIsDroppedAtOnce)
{
    const auto firstDestroyed = std::make_shared<int>(0);
    const auto secondDestroyed = std::make_shared<int>(0);
    EXPECT_TRUE(_map.insert(Bytes::identifier(), std::make_unique<CountingHandler>("first", firstDestroyed)));
    EXPECT_FALSE(_map.insert(Bytes::identifier(), std::make_unique<CountingHandler>("second", secondDestroyed)));
    // insert() takes ownership even when it refuses: the second handler is gone by the time it
    // returns, and the first stays in place.
    EXPECT_EQ(*secondDestroyed, 1);
    EXPECT_EQ(*firstDestroyed, 0);
    EXPECT_FALSE(_map.addSync<Bytes>([](RPC::Connection&, const QJsonObject&) { return QByteArray("third"); }));
    EXPECT_EQ(_map.dispatch(Bytes::identifierBytes(), _connection, json({})).result(), QByteArray("first"));
}

TEST_F(ProtocolMapTest, asyncHandlersRunOnThePoolAndSyncOnesInline)
{
    QThread* asyncThread = nullptr;
    int activeInPool = -1;
    PeerKey seenPeer;
    _map.addAsync<EchoJson>([&](const PeerKey& peer, const QJsonObject& request) {
        asyncThread = QThread::currentThread();
        // The task counts itself as active, so one running function gives 1; run elsewhere, it
        // would find this pool idle.
        activeInPool = _pool.activeThreadCount();
        seenPeer = peer;
        return request;
    });
    QThread* syncThread = nullptr;
    QUrl seenAddress;
    _map.addSync<Bytes>([&](RPC::Connection& connection, const QJsonObject&) {
        syncThread = QThread::currentThread();
        seenAddress = connection.peerAddress();
        return QByteArray("inline");
    });

    const QFuture<QByteArray> async = _map.dispatch(EchoJson::identifierBytes(), _connection, json({{"a", 1}}));
    EXPECT_EQ(async.result(), json({{"a", 1}}));
    EXPECT_NE(asyncThread, QThread::currentThread());
    EXPECT_NE(asyncThread, nullptr);
    EXPECT_EQ(activeInPool, 1) << "the function runs as a task of the map's own pool";
    EXPECT_EQ(seenPeer, _peer);

    const QFuture<QByteArray> sync = _map.dispatch(Bytes::identifierBytes(), _connection, json({}));
    // Asked before result(), which would wait and so hide a future that was not finished yet.
    EXPECT_TRUE(sync.isFinished()) << "a synchronous handler's future is finished at once";
    EXPECT_EQ(syncThread, QThread::currentThread());
    EXPECT_EQ(sync.result(), QByteArray("inline"));
    EXPECT_EQ(seenAddress, _connection.peerAddress());
}

TEST_F(ProtocolMapTest, anAsyncFunctionLogsInTheDispatchingThreadsRemoteScope)
{
    // The limiter is reached through a static function and outlives the test, so it is reset here
    // and again at the end.
    RemoteLogScope::limiter().reset();
    // Tells a function that never ran from one that ran without a scope, which stores a null
    // string.
    QString seenSource = QStringLiteral("none");
    _map.addAsync<EchoJson>([&](const PeerKey&, const QJsonObject& request) {
        const RemoteLogScope* scope = RemoteLogScope::current();
        seenSource = scope ? scope->source() : QString();
        LOG_WARNING("Refused a remote's request.");
        return request;
    });
    TestSupport::LogCapture capture;
    // Each round makes a new scope, yet three times the limit in requests gives only one limit's
    // worth of warnings, so the count outlasts a single scope. Waiting inside the loop keeps the
    // writes to seenSource in turn.
    for (int i = 0; i < 3 * LogRateLimiter::defaultLimit; ++i) {
        const RemoteLogScope scope(QStringLiteral("remote one"));
        _map.dispatch(EchoJson::identifierBytes(), _connection, json({})).waitForFinished();
    }
    EXPECT_EQ(seenSource, QStringLiteral("remote one"));
    EXPECT_EQ(capture.count(Severity::Warning), LogRateLimiter::defaultLimit);

    // Outside a scope the function runs outside one too.
    _map.dispatch(EchoJson::identifierBytes(), _connection, json({})).waitForFinished();
    EXPECT_TRUE(seenSource.isNull());
    // One more warning gets through although the remote's allowance is used up: the limit does not
    // apply outside a scope.
    EXPECT_EQ(capture.count(Severity::Warning), LogRateLimiter::defaultLimit + 1);
    RemoteLogScope::limiter().reset();
}

TEST_F(ProtocolMapTest, asyncDispatchReturnsBeforeTheFunctionEnds)
{
    QSemaphore release;
    _map.addAsync<Notify>([&](const PeerKey&, const QJsonObject&) { release.acquire(); });
    const QFuture<QByteArray> future = _map.dispatch(Notify::identifierBytes(), _connection, json({}));
    // The function cannot pass acquire() until the release below, so this holds whatever the
    // timing. An ASSERT would return early on failure, leaving the task blocked and the fixture's
    // destructor waiting for it.
    EXPECT_FALSE(future.isFinished());
    release.release();
    EXPECT_EQ(failureOf(future), QString());
    EXPECT_EQ(future.result(), QByteArray()) << "a void procedure answers with no bytes";
}

TEST_F(ProtocolMapTest, failuresReachTheFutureOrThrowOutOfDispatch)
{
    _map.addAsync<EchoJson>([](const PeerKey&, const QJsonObject& request) -> QJsonObject {
        if (request.contains("foreign"))
            throw std::runtime_error("not one of ours");
        throw RuntimeException("async refused", {}, HERE);
    });
    _map.addSync<Bytes>([](RPC::Connection&, const QJsonObject&) -> QByteArray {
        throw RuntimeException("sync refused", {}, HERE);
    });
    _map.addSync<None>([](RPC::Connection&, const PylvanNone& none) { return none; });

    EXPECT_EQ(failureOf(_map.dispatch(EchoJson::identifierBytes(), _connection, json({}))), "async refused");
    // Qt's own stand-in for a foreign exception carries no message.
    const QFuture<QByteArray> foreign = _map.dispatch(EchoJson::identifierBytes(), _connection, json({{"foreign", 1}}));
    // The dereference needs a failure to be present; only its message is empty.
    EXPECT_EQ(Watcher::Callbacks::failureOf(foreign)->message(), QString());
    const QFuture<QByteArray> sync = _map.dispatch(Bytes::identifierBytes(), _connection, json({}));
    EXPECT_TRUE(sync.isFinished());
    EXPECT_EQ(failureOf(sync), "sync refused");

    // Request bytes that do not decode (a record that refers to one never
    // read): thrown by an asynchronous handler on
    // the dispatching thread, stored in the future by a synchronous one.
    QJsonParseError parserError;
    // The expected text is taken from Qt's parser itself, so its wording is not fixed here.
    QJsonDocument::fromJson("{not json", &parserError);
    EXPECT_EQ(thrownMessage([&] { _map.dispatch(EchoJson::identifierBytes(), _connection, "{not json"); }),
              parserError.errorString());
    EXPECT_EQ(failureOf(_map.dispatch(None::identifierBytes(), _connection, QByteArray("\x01", 1))),
              "Could not deserialize ModelObject");
    // An array is valid JSON but no object. The function itself would fail with "sync refused", so
    // this message shows that decoding comes first.
    EXPECT_EQ(failureOf(_map.dispatch(Bytes::identifierBytes(), _connection, "[1]")),
              "Json document is not an object");
}

TEST_F(ProtocolMapTest, filterContainsEveryRegisteredIdentifier)
{
    EXPECT_FALSE(_map.bloomFilter().isValid()) << "no procedures, no filter";
    EXPECT_TRUE(_map.bloomFilter().implements({}));
    _map.addSync<EchoJson>([](RPC::Connection&, const QJsonObject& r) { return r; });
    _map.addSync<None>([](RPC::Connection&, const PylvanNone& r) { return r; });
    _map.addAsync<Notify>([](const PeerKey&, const QJsonObject&) {});
    // The map gave an invalid filter while it was empty; a valid one now shows that later
    // registrations are taken in.
    const RPC::Protocol::Filter filter = _map.bloomFilter();
    EXPECT_TRUE(filter.isValid());
    EXPECT_EQ(_map.identifiers(), RPC::ProcedureIds({EchoJson::identifier(), None::identifier(), Notify::identifier()}));
    EXPECT_TRUE(filter.implements(_map.identifiers()));
    EXPECT_TRUE(filter.implements({}));
    EXPECT_TRUE(filter.implements({Notify::identifier()}));
    EXPECT_EQ(filter, RPC::Protocol::Filter(_map.identifiers(), 0.001));
}

} // namespace

} // namespace ProtocolMapTestLocal
