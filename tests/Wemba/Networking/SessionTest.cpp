/*
 * Drives an RPC session with no network behind it. A recording connection collects what the
 * session sends, while the tests play the peer by handing raw frames to dispatch. A frame opens
 * with a type byte: 0 is a request, followed by a 16-byte protocol identifier, the call number as
 * a varint and the payload; 1 is an answer and 2 an error, each followed by the number and a body.
 * Handlers run on a thread pool and their answers come back through the event loop, so a test
 * first waits for the pool and then processes events before it looks at the sent packets.
 */
#include "Support/FakeHub.h"
#include "Support/TestProcedures.h"
#include "Support/Thrown.h"

#include "Wemba/Cryptography/PrivateKey.h"
#include "Wemba/Networking/PacketConnecting.h"
#include "Wemba/Networking/PacketConnection.h"
#include "Wemba/Networking/RPC/Promise.h"
#include "Wemba/Networking/RPC/ProtocolMap.h"
#include "Wemba/Networking/RPC/Session.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSemaphore>
#include <QThreadPool>

namespace SessionTestLocal {

using namespace TestProcedures;
using TestSupport::failureOf;

namespace {

// Records every packet the session sends.
class RecordingConnection : public Packet::Connection {
public:
    RecordingConnection(const PeerKey& peer, QList<QByteArray>& sent, QObject* parent)
        : Packet::Connection(peer, parent), _sent(sent)
    {
    }
    void send(const QByteArray& packet) override { _sent.append(packet); }
    QUrl peerAddress() const override { return QUrl("test://peer"); }

private:
    // A reference to the test's list, so packets can still be checked after the session and its
    // connection are gone. The list must outlive the connection.
    QList<QByteArray>& _sent;
};

class RecordingCandidate : public Packet::Connecting {
public:
    RecordingCandidate(const PeerKey& peer, QList<QByteArray>& sent) : _peer(peer), _sent(sent) {}
    std::unique_ptr<Packet::Connection, DelayedDestructor<Packet::Connection>> makeConnection(Packet::Dispatcher&,
                                                                                              QObject* parent) override
    {
        // The caller gets ownership; `made` is only an observer and dangles once that connection
        // is destroyed. A candidate reused for another session overwrites it.
        made = new RecordingConnection(_peer, _sent, parent);
        return std::unique_ptr<Packet::Connection, DelayedDestructor<Packet::Connection>>(made);
    }
    int compare(const Packet::Connecting& other) const override { return &other == this ? 0 : -1; }
    QByteArray session() const override { return QByteArray(16, '\x5a'); }
    PeerKey peerKey() const override { return _peer; }

    // The connection it made last.
    RecordingConnection* made = nullptr;

private:
    PeerKey _peer;
    QList<QByteArray>& _sent;
};

// Counts the answer bytes sessions report, per device.
class AnswerCountingHub : public FakeHub {
public:
    // Sums per peer. A peer never reported has no entry, and value() then reads as 0.
    void answerBytesFrom(const PeerKey& peer, quint64 bytes) override { answered[peer] += bytes; }
    QHash<PeerKey, quint64> answered;
};

// Only counts the notifications and leaves the session alone, so a test can go on using the
// session after it reported a disconnect.
class CountingOwner : public RPC::Session::Owner {
public:
    void disconnected(const RPC::Session&) override { ++calls; }
    int calls = 0;
};

struct LoggedResponse {
    RPC::Direction direction;
    QByteArray key;
    bool success;
};

// One session with an echo handler that answers at once and a Bytes handler that stays blocked
// until a test releases a permit, which lets tests hold requests in progress for as long as they
// need.
class SessionTest : public ::testing::Test {
protected:
    SessionTest()
    {
        // Returns the request unchanged, so the expected answer body is the very payload the test
        // sent.
        _map.addSync<EchoJson>([](RPC::Connection&, const QJsonObject& request) { return request; });
        _map.addAsync<Bytes>([this](const PeerKey&, const QJsonObject&) {
            // Blocks a pool thread until a permit arrives. Each request served takes one permit,
            // so releasing n lets n handlers finish.
            _gate.acquire();
            return QByteArray("done");
        });
        _session = std::make_unique<RPC::Session>(_candidate, _map, _hub, _owner);
        // Connected without a context object, so it lasts until the session itself is destroyed
        // and also records the failures logged during its destruction.
        QObject::connect(_session.get(), &RPC::Connection::logResponse,
                         [this](const PeerKey&, RPC::Direction direction, const QByteArray& key, bool success) {
                             _responses.append({direction, key, success});
                         });
    }
    ~SessionTest() override
    {
        // The permits must come first: waitForDone has no time limit and would hang on a handler
        // still blocked at the gate.
        _gate.release(100000);
        _pool.waitForDone();
        // Reset by hand because _responses is declared after _session and would be destroyed
        // before it, while an ending session may still log responses into that list.
        _session.reset();
        QCoreApplication::processEvents();
    }

    // Builds a request frame as the peer would send it. The tag is the call number already encoded
    // as a varint, for example 8001 in hex for 128.
    QByteArray request(const QByteArray& id, const QByteArray& tag, const QByteArray& payload = {})
    {
        return QByteArray(1, '\0') + id + tag + payload;
    }

    void waitForAnswers()
    {
        // Blocked handlers must have been released before this, or the wait never ends. Once the
        // pool is idle, the loop delivers the queued answers. It gives up silently after 100
        // rounds, leaving it to the caller's checks to notice an answer that is still due.
        _pool.waitForDone();
        for (int i = 0; i < 100 && _session->incomingRequests() > 0; ++i)
            QCoreApplication::processEvents();
    }

    QThreadPool _pool;
    RPC::Protocol::Map _map{_pool};
    // Starts with no permits, so Bytes requests block by default.
    QSemaphore _gate;
    FakeHub _hub;
    CountingOwner _owner;
    QList<QByteArray> _sent;
    const PeerKey _peer = PrivateKey::random().publicKey();
    // Holds a reference to _sent and copies _peer, so both have to be declared above it.
    RecordingCandidate _candidate{_peer, _sent};
    std::unique_ptr<RPC::Session> _session;
    QList<LoggedResponse> _responses;
};

TEST_F(SessionTest, requestFramesCarryTheNumberAsVarint)
{
    const QByteArray id = EchoJson::identifierBytes();
    struct Case {
        quint32 number;
        QByteArray tag;
    };
    // A varint holds seven bits per byte, lowest group first, with the high bit set when more
    // follow. 300 is 2 * 128 + 44: 44 with the high bit gives ac, then 02. 127 is the last number
    // that fits one byte, and the largest 32-bit number needs five, the last holding its top four
    // bits (0f).
    for (const Case& c : {Case{0, QByteArray::fromHex("00")}, Case{127, QByteArray::fromHex("7f")},
                          Case{128, QByteArray::fromHex("8001")}, Case{300, QByteArray::fromHex("ac02")},
                          Case{4294967295u, QByteArray::fromHex("ffffffff0f")}}) {
        _sent.clear();
        _session->setNextRequestNumber(c.number);
        _session->send(id, "payload", std::make_unique<RPC::Promise<QByteArray>>());
        ASSERT_EQ(_sent.size(), 1);
        EXPECT_EQ(_sent.first().toHex(), (QByteArray(1, '\0') + id + c.tag + "payload").toHex()) << c.number;
    }
    _sent.clear();
    // Relies on the last case of the loop having used 4294967295: the number is not set again
    // here, so the counter itself must wrap to 0.
    _session->send(id, {}, std::make_unique<RPC::Promise<QByteArray>>());
    EXPECT_EQ(_sent.first().toHex(), (QByteArray(1, '\0') + id + QByteArray(1, '\0')).toHex()) << "wrapped to 0";
}

TEST_F(SessionTest, answersResolveCalls)
{
    const QByteArray id = EchoJson::identifierBytes();
    RPC::Promise<QByteArray>* ok = new RPC::Promise<QByteArray>();
    // The promise belongs to the session once it is sent, so the future is taken beforehand.
    QFuture<QByteArray> okFuture = ok->future();
    _session->send(id, {}, std::unique_ptr<RPC::PromiseBase>(ok));
    RPC::Promise<QByteArray>* bad = new RPC::Promise<QByteArray>();
    QFuture<QByteArray> badFuture = bad->future();
    _session->send(id, {}, std::unique_ptr<RPC::PromiseBase>(bad));

    // Calls are numbered from 0 in the order sent, so this answers the first one and the error
    // frame below, with number 1, fails the second.
    _session->dispatch(QByteArray::fromHex("0100") + "answer");
    EXPECT_EQ(okFuture.result(), QByteArray("answer"));
    // The error text ends at its first zero byte, so only "abc" is reported. The explicit length
    // of 7 is what keeps the bytes after the zero in the frame.
    _session->dispatch(QByteArray::fromHex("0201") + QByteArray("abc\0xyz", 7));
    EXPECT_EQ(failureOf(badFuture), "abc");
    ASSERT_EQ(_responses.size(), 2);
    EXPECT_EQ(_responses[0].direction, RPC::Direction::Outgoing);
    // A logged key is the session's identifier followed by the call number as a varint, here the
    // single byte 0.
    EXPECT_EQ(_responses[0].key, _session->identifier() + QByteArray(1, '\0'));
    EXPECT_TRUE(_responses[0].success);
    EXPECT_FALSE(_responses[1].success);
}

// What the hub hears as answer bytes (a downloader's time-outs count from
// them besides its own answers): the bytes of a frame that grows past
// answerFrameBytes while calls wait. Not whole response frames, which only
// their own call hears of (a peer that answers other calls does not keep a
// call waiting on), nor the peer's own requests, nor bytes that come while
// no call waits (also those of a frame begun then), nor a few bytes at a
// time however often (keepalives), as long as packets are dispatched
// between them.
TEST(SessionAnswers, onlyLargeFramesArrivingWhileCallsWaitCountAsAnswerBytes)
{
    QThreadPool pool;
    RPC::Protocol::Map map{pool};
    map.addSync<EchoJson>([](RPC::Connection&, const QJsonObject& request) { return request; });
    AnswerCountingHub hub;
    CountingOwner owner;
    QList<QByteArray> sent;
    const PeerKey peer = PrivateKey::random().publicKey();
    RecordingCandidate candidate(peer, sent);
    RPC::Session session(candidate, map, hub, owner);
    ASSERT_NE(candidate.made, nullptr);
    // Announces a number of bytes read without delivering any data, so the tests control read
    // sizes and complete packets separately.
    const auto received = [&](quint64 bytes) { emit candidate.made->receivedBytes(bytes); };
    const QByteArray id = EchoJson::identifierBytes();

    // No call waits: neither small nor large reads count.
    received(40);
    received(RPC::Session::answerFrameBytes);
    EXPECT_EQ(hub.answered.value(peer), 0u);

    auto* call = new RPC::Promise<QByteArray>();
    const QFuture<QByteArray> answer = call->future();
    session.send(id, {}, std::unique_ptr<RPC::PromiseBase>(call));
    // The peer's own request, and keepalives between its packets.
    for (int i = 0; i < 100; ++i) {
        received(40);
        // Numbers up to 99 fit a one-byte varint. The 100 reads of 40 bytes never add up, because
        // each dispatch starts the count anew.
        session.dispatch(QByteArray(1, '\0') + id + QByteArray(1, char(i)) + "{}");
    }
    pool.waitForDone();
    EXPECT_EQ(hub.answered.value(peer), 0u);

    // A large frame arriving: its bytes count once it is past the mark.
    received(RPC::Session::answerFrameBytes - 1);
    EXPECT_EQ(hub.answered.value(peer), 0u);
    // Only the read that passes the mark is reported, with its own 1000 bytes; the
    // answerFrameBytes - 1 bytes before it are not added afterwards.
    received(1000);
    EXPECT_EQ(hub.answered.value(peer), 1000u);
    received(500);
    EXPECT_EQ(hub.answered.value(peer), 1500u);

    // The answer itself: its call has it, the hub hears nothing more.
    session.dispatch(QByteArray::fromHex("0100") + "answer");
    EXPECT_EQ(answer.result(), QByteArray("answer"));
    EXPECT_EQ(hub.answered.value(peer), 1500u);
    // Its dispatch started the count anew; no call waits any more.
    received(RPC::Session::answerFrameBytes);
    EXPECT_EQ(hub.answered.value(peer), 1500u);

    // Answers to other calls, small and many, while a call waits: none counts.
    auto* waiting = new RPC::Promise<QByteArray>();
    const QFuture<QByteArray> unanswered = waiting->future();
    session.send(id, {}, std::unique_ptr<RPC::PromiseBase>(waiting));
    for (int i = 0; i < 20; ++i) {
        auto* other = new RPC::Promise<QByteArray>();
        const QFuture<QByteArray> otherAnswer = other->future();
        session.send(id, {}, std::unique_ptr<RPC::PromiseBase>(other));
        // In the first round the count already stands at answerFrameBytes from the read above, so
        // this read passes the mark while calls wait. It still must not be reported, since that
        // frame began when no call was waiting.
        received(40);
        // The first call had number 0 and the waiting one has 1, so these calls are numbered 2 to
        // 21.
        session.dispatch(QByteArray::fromHex("01") + QByteArray(1, char(2 + i)) + "other");
        EXPECT_EQ(otherAnswer.result(), QByteArray("other"));
    }
    EXPECT_FALSE(unanswered.isFinished());
    EXPECT_EQ(hub.answered.value(peer), 1500u);
}

TEST_F(SessionTest, badFramesAreRefused)
{
    struct Case {
        QByteArray packet;
        QString message;
    };
    const QByteArray id = EchoJson::identifierBytes();
    // Dispatch refuses a bad frame by throwing. In 0107 the frame is well formed but no call 7 is
    // waiting; the message shows the number byte 07 in base64 without padding, "Bw". The varints
    // ff and 80 announce a further byte that never comes, and eleven bytes of 80 never reach a
    // last one.
    for (const Case& c : {
             Case{QByteArray(1, '\0'), "Undersized message: got 1 bytes"},
             Case{QByteArray(), "Undersized message: got 0 bytes"},
             Case{QByteArray(1, '\0') + id, "Incomplete request"},
             Case{QByteArray::fromHex("0300"), "Unknown type of message"},
             Case{QByteArray::fromHex("0107"), "Unknown RPC identifier Bw"},
             Case{QByteArray::fromHex("02ff"), "Could not read RPC identifier"},
             Case{QByteArray(1, '\0') + id + QByteArray::fromHex("80"), "Could not read RPC identifier"},
             Case{QByteArray(1, '\0') + id + QByteArray(11, '\x80'), "Could not read RPC identifier"},
         }) {
        EXPECT_EQ(TestSupport::thrownMessage([&] { _session->dispatch(c.packet); }), c.message) << c.packet.toHex().data();
    }
    EXPECT_TRUE(_sent.isEmpty());
}

TEST_F(SessionTest, servesRequestsAndAnswersFailuresWithErrorFrames)
{
    const QByteArray payload = RPC::Payload<QJsonObject>::encode(QJsonObject{{"a", 1}});
    _session->dispatch(request(EchoJson::identifierBytes(), QByteArray::fromHex("05"), payload));
    waitForAnswers();
    ASSERT_EQ(_sent.size(), 1);
    EXPECT_EQ(_sent[0], QByteArray::fromHex("0105") + payload);

    const QByteArray unknown(16, '\x11');
    // An unknown protocol is refused within dispatch, so there is nothing to wait for. The
    // two-byte number 128 must come back unchanged in the error frame.
    _session->dispatch(request(unknown, QByteArray::fromHex("8001")));
    ASSERT_EQ(_sent.size(), 2);
    EXPECT_EQ(_sent[1], QByteArray::fromHex("028001") + "Couldn't find protocol " + unknown.toHex());
    EXPECT_FALSE(_responses.last().success);
    EXPECT_EQ(_responses.last().direction, RPC::Direction::Incoming);
}

TEST_F(SessionTest, invalidIdentifierSendsNothing)
{
    auto promise = std::make_unique<RPC::Promise<QByteArray>>();
    QFuture<QByteArray> future = promise->future();
    // One byte short of an identifier. The failure reaches the caller through the promise rather
    // than as an exception.
    _session->send(QByteArray(15, '\x01'), "x", std::move(promise));
    EXPECT_EQ(failureOf(future), "Invalid protocol identifier");
    EXPECT_TRUE(_sent.isEmpty());
}

TEST_F(SessionTest, destructionFailsPendingAndInFlight)
{
    QList<QFuture<QByteArray>> futures;
    for (int i = 0; i < 2; ++i) {
        auto promise = std::make_unique<RPC::Promise<QByteArray>>();
        futures.append(promise->future());
        _session->send(EchoJson::identifierBytes(), {}, std::move(promise));
    }
    const QByteArray payload = RPC::Payload<QJsonObject>::encode(QJsonObject());
    // This handler blocks at the gate, so the request is still in progress when the session is
    // destroyed.
    _session->dispatch(request(Bytes::identifierBytes(), QByteArray::fromHex("09"), payload));
    EXPECT_EQ(_session->incomingRequests(), 1);
    _sent.clear();
    _session.reset();
    for (const auto& future : futures)
        EXPECT_EQ(failureOf(future), "Connection was terminated");
    int outgoing = 0, incoming = 0;
    for (const LoggedResponse& r : _responses) {
        EXPECT_FALSE(r.success);
        (r.direction == RPC::Direction::Outgoing ? outgoing : incoming)++;
    }
    EXPECT_EQ(outgoing, 2);
    EXPECT_EQ(incoming, 1);
    _gate.release();
    _pool.waitForDone();
    QCoreApplication::processEvents();
    EXPECT_TRUE(_sent.isEmpty()) << "a handler finishing after the end sends nothing";
}

// A call whose failure handler calls again through the dying session.
class CallingAgainPromise : public RPC::PromiseBase {
public:
    CallingAgainPromise(RPC::Session& session, QStringList& failures) : _session(session), _failures(failures) {}
    void succeed(const QByteArray&) override {}
    void fail(const Exception& error) override
    {
        // Appending before the check is what ends the chain: a call made from here fails at once
        // and re-enters this method, and the entry that brings the count to 50 calls no more.
        _failures.append(error.message());
        if (_failures.size() < 50)
            _session.send(EchoJson::identifierBytes(), "again",
                          std::make_unique<CallingAgainPromise>(_session, _failures));
    }

private:
    RPC::Session& _session;
    QStringList& _failures;
};

TEST_F(SessionTest, aCallMadeWhileTheSessionEndsIsRefusedNotSent)
{
    QStringList failures;
    for (int i = 0; i < 3; ++i)
        _session->send(EchoJson::identifierBytes(), {}, std::make_unique<CallingAgainPromise>(*_session, failures));
    ASSERT_EQ(_sent.size(), 3);
    _sent.clear();
    _session.reset();
    // The first call's failure calls again until 50 failures are counted,
    // each new call failing at once; then the other two calls fail. None
    // of them reached the connection.
    EXPECT_EQ(failures.size(), 52);
    EXPECT_EQ(failures.count("Connection was terminated"), 52);
    EXPECT_TRUE(_sent.isEmpty());
}

TEST_F(SessionTest, incomingRequestsAreCapped)
{
    const QByteArray payload = RPC::Payload<QJsonObject>::encode(QJsonObject());
    const int cap = RPC::Session::maximumIncomingRequests;
    // All of these carry the number 1, so the cap counts requests in progress, not distinct
    // numbers.
    for (int i = 0; i < cap; ++i)
        _session->dispatch(request(Bytes::identifierBytes(), QByteArray::fromHex("01"), payload));
    EXPECT_EQ(_session->incomingRequests(), cap);
    EXPECT_TRUE(_sent.isEmpty());
    _session->dispatch(request(Bytes::identifierBytes(), QByteArray::fromHex("02"), payload));
    ASSERT_EQ(_sent.size(), 1);
    EXPECT_EQ(_sent[0], QByteArray::fromHex("0202") + "Too many requests in progress");
    EXPECT_EQ(_session->incomingRequests(), cap);

    // Exactly cap permits are enough because the refused request never reached its handler. Its
    // error frame plus cap answers make the 1 + cap packets expected below.
    _gate.release(cap);
    waitForAnswers();
    EXPECT_EQ(_session->incomingRequests(), 0);
    EXPECT_EQ(_sent.size(), 1 + cap);
    _session->dispatch(request(EchoJson::identifierBytes(), QByteArray::fromHex("03"), payload));
    waitForAnswers();
    EXPECT_EQ(_sent.last(), QByteArray::fromHex("0103") + payload) << "served again once below the cap";
}

TEST_F(SessionTest, disconnectTellsTheOwner)
{
    _session->disconnected();
    EXPECT_EQ(_owner.calls, 1);
    // The session outlives the notice: it still knows its peer and resolves to itself.
    EXPECT_EQ(_session->peerKey(), _peer);
    EXPECT_EQ(_session->resolve(), _session.get());
}

} // namespace

namespace {

// Handlers on the pool finish while the hub's thread tears the session down:
// none of them may touch the session once it is gone, whichever side wins.
TEST_F(SessionTest, handlersFinishingOnThePoolRaceTheSessionsEnd)
{
    _pool.setMaxThreadCount(8);
    const QByteArray payload = RPC::Payload<QJsonObject>::encode(QJsonObject());
    for (int round = 0; round < 20; ++round) {
        // These sessions have no logResponse handler attached, so _responses stays as it was
        // during the rounds.
        _session = std::make_unique<RPC::Session>(_candidate, _map, _hub, _owner);
        for (int i = 0; i < 32; ++i)
            _session->dispatch(request(Bytes::identifierBytes(), QByteArray(1, char(i + 1)), payload));
        // Round 0 frees 16 of the 32 handlers before the session ends. Permits left over are kept:
        // 16 + 64 - 32 leaves 48, so handlers of later rounds can run without waiting. Odd rounds
        // also let queued answers reach the session before its end.
        _gate.release(16 + round % 16);
        if (round % 2)
            QCoreApplication::processEvents();
        _session.reset();
        _gate.release(64);
        _pool.waitForDone();
        QCoreApplication::processEvents();
        // Answers delivered before the reset may have been sent legitimately, so they are dropped
        // here.
        _sent.clear();
    }
    QCoreApplication::processEvents();
    EXPECT_TRUE(_sent.isEmpty()) << "nothing is sent for a session that is gone";
}

} // namespace

} // namespace SessionTestLocal
