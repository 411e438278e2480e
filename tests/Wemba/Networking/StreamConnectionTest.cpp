// Stream candidates and connections over in-memory sockets: the handshake on
// the byte stream, framing, stream order of received packets, failures,
// keepalive and loss.
#include "Support/EventLoop.h"
#include "Support/FakeCandidate.h"
#include "Support/LogCapture.h"
#include "Support/ManualClock.h"
#include "Support/MemorySocket.h"

#include "Wemba/Cryptography/Constants.h"
#include "Wemba/Cryptography/Handshake.h"
#include "Wemba/Cryptography/SymmetricKey.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Networking/PacketDispatcher.h"
#include "Wemba/Networking/Stream/Connection.h"
#include "Wemba/Networking/Stream/Initiator.h"
#include "Wemba/Networking/Stream/Receiver.h"
#include "Wemba/Util/PrettyPrint.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFutureInterface>
#include <QThreadPool>
#include <QtEndian>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

namespace StreamConnectionTestLocal {

using Cipher = AuthenticatedEncryption::Cipher;
using TestSupport::LogCapture;

namespace {

// Log lines are compared as whole strings, so this prefix and the next message must match the
// logged text to the character, including the trailing space before the rendered error.
const QString readError = QStringLiteral("Got error while trying to read from socket: ");
const QString incompleteMessage = QStringLiteral("Handshake is incomplete, trying again later");

// The Warning line of a read failure, with the message as the log renders it.
QString readErrorLine(const QString& message)
{
    // The message passes through prettyPrint as a QVariant because the log renders its arguments
    // that way; appending the bare text could miss whatever the rendering adds.
    return readError + prettyPrint(QVariant(message));
}

class RecordingDispatcher : public Packet::Dispatcher {
public:
    void dispatch(const QByteArray& packet) override
    {
        // The packet is recorded before the hook runs, so a packet whose hook throws still shows
        // up in the list. DispatchErrorIsLoggedAndEndsTheConnection depends on this to see
        // "first".
        packets.append(packet);
        if (onDispatch)
            onDispatch(packet);
    }
    void disconnected() override { ++disconnects; }

    QList<QByteArray> packets;
    int disconnects = 0;
    std::function<void(const QByteArray&)> onDispatch;
};

// Pairs the owning pointer, which a test moves into a candidate or connection, with a plain
// pointer that stays behind for delivering bytes and inspecting writes. After the move the plain
// pointer owns nothing.
struct Socket {
    MemorySocket* socket;
    MemorySocketPtr owner;
};

// With a clock, the socket gets that clock's factory, so deadlines and keepalives come due when a
// test advances it. Without one the socket is built with its defaults.
Socket makeSocket(ManualClock* clock = nullptr)
{
    auto socket = clock ? new MemorySocket(clock->factory()) : new MemorySocket();
    return {socket, MemorySocketPtr(socket)};
}

QByteArray bigEndian16(int value)
{
    QByteArray bytes(2, '\0');
    // The value is narrowed to 16 bits and the high byte goes first, so 0x0102 becomes the bytes
    // 01 02, and 0xffff becomes two 0xff bytes.
    qToBigEndian(quint16(value), bytes.data());
    return bytes;
}

// The first bytes of a request whose (encrypted) length field announces the
// largest payload, as a peer that knows the receiver's key can make them.
QByteArray requestHeadClaimingLargestPayload(const PrivateKey& initiatorKey, const PublicKey& receiverKey)
{
    const PrivateKey ephemeral = PrivateKey::random();
    // The order of absorbing and encrypting decides each key. The static key is encrypted under a
    // key derived after the first shared secret, the length under one derived after the second as
    // well. Swapping any two steps would give bytes the receiver can't decrypt.
    Sponge transcript(QByteArray(), true);
    const ByteArray first = ephemeral.sharedSecret(receiverKey);
    transcript.absorb(first.uchar(), unsigned(first.size()));
    const QByteArray encryptedStatic =
        SymmetricKey(transcript).encrypt(SymmetricKey::noNonce, initiatorKey.publicKey().encode(), 0);
    const ByteArray second = initiatorKey.sharedSecret(receiverKey);
    transcript.absorb(second.uchar(), unsigned(second.size()));
    // The first four bytes of the request label go in as the nonce, whereas the static key above
    // was encrypted with noNonce. The plaintext is the largest value two bytes can hold, 65535.
    const QByteArray length = SymmetricKey(transcript).encrypt(
        QByteArray(Cryptography::Constants::handshakeRequestLabel, 4), bigEndian16(0xffff), 0);
    return ephemeral.publicKey().encode() + encryptedStatic + length;
}

// Two devices' keys and the candidates of one stream between them.
class StreamHandshake : public ::testing::Test {
protected:
    // Work still queued in the event loop runs here, while the fixture's keys exist, instead of
    // spilling into the next test.
    void TearDown() override { drainEvents(); }

    PrivateKey initiatorKey = PrivateKey::random();
    PrivateKey receiverKey = PrivateKey::random();
};

TEST_F(StreamHandshake, ReceiverTriesFirstAt82BytesAndKeepsEveryByteOfAnIncompleteRequest)
{
    // The request is built by the handshake class alone, without a stream candidate, so the test
    // decides exactly how its bytes are split.
    const QByteArray request =
        Handshake::Initiator(initiatorKey, receiverKey.publicKey(), PrivateKey::random()).encodeRequest();
    ASSERT_GT(request.size(), 82);
    Socket socket = makeSocket();
    Stream::Receiver receiver(std::move(socket.owner), receiverKey, nullptr);
    LogCapture log;

    // left(81) covers offsets 0 to 80, mid(81, 1) is the 82nd byte and mid(82) is the rest.
    // Together they give the request exactly once, so the final success shows that failed attempts
    // consumed nothing.
    socket.socket->deliver(request.left(81));
    EXPECT_FALSE(log.messages().contains(incompleteMessage)) << "81 bytes are not tried";
    socket.socket->deliver(request.mid(81, 1));
    EXPECT_EQ(log.messages().count(incompleteMessage), 1) << "the 82nd byte makes an attempt";
    EXPECT_EQ(receiver.status(), Packet::Connecting::Pending);
    EXPECT_TRUE(socket.socket->writes.isEmpty()) << "the receiver speaks second";

    socket.socket->deliver(request.mid(82));
    EXPECT_EQ(receiver.status(), Packet::Connecting::Succeeded);
    // The single write is the response, sent once the request was complete.
    ASSERT_EQ(socket.socket->writes.size(), 1);
    EXPECT_EQ(receiver.session().size(), 8);
    EXPECT_EQ(receiver.peerKey(), PeerKey(initiatorKey.publicKey()));
}

TEST_F(StreamHandshake, InitiatorTriesFirstAt50BytesAndBothEndsShareTheSession)
{
    Socket socket = makeSocket();
    // The true argument says that the socket is already connected, so the request is written
    // during construction and can be read on the next line.
    Stream::Initiator initiator(std::move(socket.owner), initiatorKey, receiverKey.publicKey(), true, nullptr);
    ASSERT_EQ(socket.socket->writes.size(), 1) << "a connected initiator speaks at once";
    // This is a copy that can be changed, because decodeRequest takes the bytes it reads out of
    // its argument.
    QByteArray request = socket.socket->writes.first();
    // The test plays the receiving end itself. The result carries both the response to feed back
    // and the handshake id that the initiator must arrive at as its session.
    const Handshake::Result served = Handshake::Receiver(receiverKey).decodeRequest(request);
    ASSERT_GT(served.response.size(), 50);
    LogCapture log;

    socket.socket->deliver(served.response.left(49));
    EXPECT_FALSE(log.messages().contains(incompleteMessage));
    // The 50th byte alone triggers the first attempt. It finds the response incomplete, which is
    // logged once, and the candidate keeps waiting for the remainder.
    socket.socket->deliver(served.response.mid(49, 1));
    EXPECT_EQ(log.messages().count(incompleteMessage), 1);
    socket.socket->deliver(served.response.mid(50));
    EXPECT_EQ(initiator.status(), Packet::Connecting::Succeeded);
    EXPECT_EQ(initiator.session(), served.handshakeId);
    EXPECT_EQ(initiator.session().size(), 8);
    EXPECT_EQ(initiator.peerKey(), PeerKey(receiverKey.publicKey()));
    EXPECT_EQ(socket.socket->writes.size(), 1) << "the initiator answers nothing";
}

TEST_F(StreamHandshake, DiallingInitiatorWritesItsRequestOnceAtConnectedState)
{
    Socket socket = makeSocket();
    // Passing false means that the socket is still dialling, so construction writes nothing and
    // the request waits for the connected state.
    Stream::Initiator initiator(std::move(socket.owner), initiatorKey, receiverKey.publicKey(), false, nullptr);
    for (auto state : {QAbstractSocket::HostLookupState, QAbstractSocket::ConnectingState})
        socket.socket->report(state);
    EXPECT_TRUE(socket.socket->writes.isEmpty());
    socket.socket->report(QAbstractSocket::ConnectedState);
    // The repeated report checks that a second connected state does not send a second request,
    // which the peer would read as part of the stream after the handshake.
    socket.socket->report(QAbstractSocket::ConnectedState);
    ASSERT_EQ(socket.socket->writes.size(), 1);
    QByteArray request = socket.socket->writes.first();
    EXPECT_NO_THROW(Handshake::Receiver(receiverKey).decodeRequest(request));
    // Decoding removes the request from the buffer, so an empty remainder shows that the write
    // held nothing beyond it.
    EXPECT_TRUE(request.isEmpty()) << "exactly one request";
}

TEST_F(StreamHandshake, RefusedMessagesCloseTheSocketAndFail)
{
    // The same damage is tried on both roles: a receiver gets a spoiled request, an initiator a
    // spoiled response.
    for (const bool initiating : {false, true}) {
        Socket socket = makeSocket();
        std::unique_ptr<Stream::Connecting> candidate;
        QByteArray message;
        if (initiating) {
            candidate = std::make_unique<Stream::Initiator>(std::move(socket.owner), initiatorKey,
                                                            receiverKey.publicKey(), true, nullptr);
            // The response has to answer the very request this initiator wrote, otherwise it would
            // be refused even before the altered byte matters.
            QByteArray request = socket.socket->writes.first();
            message = Handshake::Receiver(receiverKey).decodeRequest(request).response;
        } else {
            candidate = std::make_unique<Stream::Receiver>(std::move(socket.owner), receiverKey, nullptr);
            message = Handshake::Initiator(initiatorKey, receiverKey.publicKey(), PrivateKey::random())
                          .encodeRequest();
        }
        // Flipping the lowest bit of the last byte, 0x5a to 0x5b for example, keeps the message at
        // full length. The candidate therefore has to refuse it and can't just wait for more
        // bytes.
        message[message.size() - 1] = char(message[message.size() - 1] ^ 0x01);
        int failures = 0;
        QObject::connect(candidate.get(), &Packet::Connecting::failed, [&] { ++failures; });
        LogCapture log;
        socket.socket->deliver(message);
        EXPECT_TRUE(socket.socket->closed()) << initiating;
        EXPECT_EQ(failures, 1) << initiating;
        EXPECT_EQ(candidate->status(), Packet::Connecting::Failed);
        // The comparison works both ways: an initiator must have logged at least one Verbose
        // event, a receiver none.
        EXPECT_EQ(log.count(Severity::Verbose) > 0, initiating) << "only the initiator logs why";
    }
}

TEST_F(StreamHandshake, CandidatesCompareByTheirSockets)
{
    Socket first = makeSocket();
    Socket second = makeSocket();
    Stream::Receiver a(std::move(first.owner), receiverKey, nullptr);
    Stream::Receiver b(std::move(second.owner), receiverKey, nullptr);
    EXPECT_EQ(a.compare(a), 0);
    // Candidates delegate to their sockets, so the expected value is taken from the sockets and
    // not written as a constant.
    EXPECT_EQ(a.compare(b), first.socket->compare(*second.socket));
    EXPECT_EQ(b.compare(a), second.socket->compare(*first.socket));
    // Two distinct sockets must not tie. If both directions returned 0 they would be equal and
    // this check would fail.
    EXPECT_NE(a.compare(b), b.compare(a));
    FakeCandidate other;
    EXPECT_EQ(a.compare(other), 1) << "not a stream candidate";
    EXPECT_EQ(a.localPort(), 7);
}

TEST_F(StreamHandshake, LostSocketFailsAPendingCandidateOnly)
{
    Socket pending = makeSocket();
    Stream::Receiver receiver(std::move(pending.owner), receiverKey, nullptr);
    int failures = 0;
    QObject::connect(&receiver, &Packet::Connecting::failed, [&] { ++failures; });
    pending.socket->lose();
    // The second loss finds the candidate already failed and must not emit the signal again.
    pending.socket->lose();
    EXPECT_EQ(failures, 1);
}

// A linked pair of candidates that have both succeeded.
class StreamPair : public StreamHandshake {
protected:
    void SetUp() override
    {
        Socket a = makeSocket(clock());
        Socket b = makeSocket(clock());
        // Linking comes before the candidates because the initiator writes its request while it is
        // being constructed; an unlinked socket would have no peer to pass it to.
        MemorySocket::link(*a.socket, *b.socket);
        initiatorSocket = a.socket;
        receiverSocket = b.socket;
        // The receiver is built first so that it is already attached to its socket when the
        // request arrives.
        receiver = std::make_unique<Stream::Receiver>(std::move(b.owner), receiverKey, nullptr);
        initiator = std::make_unique<Stream::Initiator>(std::move(a.owner), initiatorKey, receiverKey.publicKey(),
                                                        true, nullptr);
        // Both ends have to be checked: the receiver succeeds on the request, while the initiator
        // succeeds only after the response has travelled back.
        ASSERT_TRUE(pumpUntil([&] {
            return initiator->status() == Packet::Connecting::Succeeded
                   && receiver->status() == Packet::Connecting::Succeeded;
        }));
    }

    void TearDown() override
    {
        // Connections go first, then candidates, and the base class drains the event loop last.
        // All of this happens before the fixture's members are destroyed, so the dispatchers that
        // the connections refer to are still there.
        initiatorConnection.reset();
        receiverConnection.reset();
        initiator.reset();
        receiver.reset();
        StreamHandshake::TearDown();
    }

    // SetUp calls this, not a constructor, so a derived fixture's override takes effect. Null
    // gives sockets without a manual clock.
    virtual ManualClock* clock() { return nullptr; }

    // Making a connection does not process bytes that arrived earlier; poll does. Both connections
    // are made before either is polled, so both ends are in place when packets start to flow.
    void connectBoth()
    {
        initiatorConnection = initiator->makeConnection(initiatorDispatcher, nullptr);
        receiverConnection = receiver->makeConnection(receiverDispatcher, nullptr);
        initiatorConnection->poll();
        receiverConnection->poll();
    }

    MemorySocket* initiatorSocket = nullptr;
    MemorySocket* receiverSocket = nullptr;
    std::unique_ptr<Stream::Initiator> initiator;
    std::unique_ptr<Stream::Receiver> receiver;
    RecordingDispatcher initiatorDispatcher;
    RecordingDispatcher receiverDispatcher;
    std::unique_ptr<Packet::Connection, DelayedDestructor<Packet::Connection>> initiatorConnection;
    std::unique_ptr<Packet::Connection, DelayedDestructor<Packet::Connection>> receiverConnection;
};

TEST_F(StreamPair, BothEndsHoldTheSameSessionAndExchangePacketsBothWays)
{
    EXPECT_EQ(initiator->session(), receiver->session());
    EXPECT_EQ(initiator->session().size(), 8);
    EXPECT_EQ(initiator->peerKey(), PeerKey(receiverKey.publicKey()));
    EXPECT_EQ(receiver->peerKey(), PeerKey(initiatorKey.publicKey()));
    connectBoth();
    // The socket has moved to the connection, so the candidate no longer counts as alive, though
    // its session can still be read.
    EXPECT_FALSE(initiator->alive());
    EXPECT_EQ(initiator->session(), receiver->session()) << "the session outlives the socket hand-over";

    quint64 sent = 0;
    quint64 received = 0;
    QObject::connect(initiatorConnection.get(), &Packet::Connection::sentBytes, [&](quint64 n) { sent += n; });
    QObject::connect(receiverConnection.get(), &Packet::Connection::receivedBytes, [&](quint64 n) { received += n; });
    initiatorConnection->send("request");
    initiatorConnection->send(QByteArray());
    receiverConnection->send("response");
    ASSERT_TRUE(pumpUntil([&] {
        // Each frame adds 20 bytes to its packet: "request" makes 27 and the empty packet 20, so
        // 47 bytes arrive. The response is not counted, since the signals followed are the
        // initiator's sending and the receiver's receiving.
        return received == 7 + 20 + 20 && !initiatorDispatcher.packets.isEmpty()
               && !receiverDispatcher.packets.isEmpty();
    }));
    drainEvents();
    EXPECT_EQ(receiverDispatcher.packets, QList<QByteArray>{"request"}) << "the keepalive is not dispatched";
    EXPECT_EQ(initiatorDispatcher.packets, QList<QByteArray>{"response"});
    // The empty packet was the initiator's last send, so its frame is the last write.
    EXPECT_EQ(initiatorSocket->writes.last().size(), 20) << "an empty packet goes out as a 20-byte frame";
    EXPECT_EQ(sent, quint64(7 + 20 + 20));
}

TEST_F(StreamPair, FramesOfTheHandshakeChunkComeOutOnPoll)
{
    // The initiator's end is still a candidate at this point, so both frames are kept among its
    // unread bytes.
    receiverConnection = receiver->makeConnection(receiverDispatcher, nullptr);
    receiverConnection->send("one");
    receiverConnection->send("two");
    // Both frames wait in the initiator's received bytes.
    drainEvents();
    initiatorConnection = initiator->makeConnection(initiatorDispatcher, nullptr);
    drainEvents();
    // Even with the event loop drained, the new connection leaves the inherited bytes alone until
    // it is polled. The owner can thus finish its own setup before the first dispatch.
    EXPECT_TRUE(initiatorDispatcher.packets.isEmpty());
    initiatorConnection->poll();
    ASSERT_TRUE(pumpUntil([&] { return initiatorDispatcher.packets.size() == 2; }));
    EXPECT_EQ(initiatorDispatcher.packets, (QList<QByteArray>{"one", "two"}));
}

TEST_F(StreamPair, DispatchErrorIsLoggedAndEndsTheConnection)
{
    connectBoth();
    // The hook throws out of dispatch. The connection has to catch this, log it like a failed read
    // and close, without letting it escape into the event loop.
    receiverDispatcher.onDispatch = [](const QByteArray&) {
        throw RuntimeException(QStringLiteral("Unknown frame kind"), {}, HERE);
    };
    LogCapture log;
    initiatorConnection->send("first");
    initiatorConnection->send("second");
    ASSERT_TRUE(pumpUntil([&] { return receiverDispatcher.disconnects == 1; }));
    drainEvents();
    EXPECT_EQ(receiverDispatcher.packets, QList<QByteArray>{"first"}) << "nothing after the refused packet";
    EXPECT_TRUE(log.messages().contains(readErrorLine("Unknown frame kind")));
    EXPECT_TRUE(receiverSocket->closed());
}

// The bytes of a frame count as received as they arrive, before the frame
// is whole: a large packet crossing a slow link shows its connection busy
// all along (the hub's time of the last bytes from a device counts them).
TEST_F(StreamPair, PartsOfAFrameCountAsReceivedAsTheyArrive)
{
    connectBoth();
    quint64 received = 0;
    QObject::connect(receiverConnection.get(), &Packet::Connection::receivedBytes, [&](quint64 n) { received += n; });
    // The initiator's writes go to a socket of no one; the test hands them
    // over piece by piece.
    Socket elsewhere = makeSocket();
    MemorySocket::link(*initiatorSocket, *elsewhere.socket);
    // Writes made so far, the handshake request among them, are skipped so that the pieces hold
    // nothing but the new frame.
    const int before = int(initiatorSocket->writes.size());
    const QByteArray packet(256 * 1024, 'p');
    initiatorConnection->send(packet);
    // All writes since then are joined, so the test does not depend on how many writes one packet
    // takes.
    QByteArray frames;
    for (int i = before; i < initiatorSocket->writes.size(); ++i)
        frames += initiatorSocket->writes[i];
    ASSERT_GT(frames.size(), packet.size());
    constexpr int piece = 1000;
    // The strict comparison leaves at least one byte undelivered, so the frame can't complete
    // inside the loop. For 262164 bytes it delivers 262 pieces, or 262000 bytes.
    for (int offset = 0; offset + piece < frames.size(); offset += piece) {
        receiverSocket->deliver(frames.mid(offset, piece));
        // The count is checked right after each delivery with no event loop in between, so it has
        // to rise as the bytes are read.
        EXPECT_EQ(received, quint64(offset + piece));
    }
    EXPECT_TRUE(receiverDispatcher.packets.isEmpty()) << "the frame is not whole yet";
    // The offset is the start of the last piece. For 262164 bytes, 262163 / 1000 * 1000 gives
    // 262000 and leaves 164 bytes. Subtracting one first also covers an exact multiple: 3000 bytes
    // give offset 2000, not an empty piece at 3000.
    receiverSocket->deliver(frames.mid((frames.size() - 1) / piece * piece));
    EXPECT_EQ(received, quint64(frames.size()));
    ASSERT_TRUE(pumpUntil([&] { return receiverDispatcher.packets.size() == 1; }));
    EXPECT_EQ(receiverDispatcher.packets.first(), packet);
}

TEST_F(StreamPair, DestroyingCandidateClosesItsSocket)
{
    // This candidate has not handed its socket to a connection, so destroying it must close the
    // socket.
    initiator.reset();
    EXPECT_TRUE(initiatorSocket->closed());
    EXPECT_TRUE(pumpUntil([&] { return receiverSocket->isDisconnected(); })) << "the peer learns of it";
}

// Connections made directly over sockets, for both kinds of codec.
class StreamConnection : public ::testing::TestWithParam<std::optional<Cipher>> {
protected:
    // Builds one end and returns its socket through the reference. The two ends of a stream must
    // be made with opposite values of first; with equal values neither could decode what the other
    // sends.
    std::unique_ptr<Stream::Connection> connection(MemorySocket*& socket, RecordingDispatcher& dispatcher,
                                                   bool first, ManualClock* clock = nullptr)
    {
        Socket made = makeSocket(clock);
        socket = made.socket;
        const Sponge a(QByteArray(Sponge::seedBytes, '\x0a'), false);
        const Sponge b(QByteArray(Sponge::seedBytes, '\x0b'), false);
        // The first sponge keys what this end sends, the second what it receives. With first set
        // it sends under the 0x0a seed and receives under 0x0b; the other end is the mirror image.
        // The empty buffer means no bytes are left over from a handshake.
        return std::make_unique<Stream::Connection>(dispatcher, std::move(made.owner), first ? a : b,
                                                    first ? b : a, PeerKey(), Stream::Buffer(), GetParam(),
                                                    nullptr);
    }

    // The two ends of one stream; the test hands the sender's writes over.
    struct Ends {
        MemorySocket* senderSocket = nullptr;
        MemorySocket* receiverSocket = nullptr;
        RecordingDispatcher senderDispatcher;
        RecordingDispatcher receiverDispatcher;
        // The connections are declared after the dispatchers they refer to, so they are destroyed
        // before them.
        std::unique_ptr<Stream::Connection> sender;
        std::unique_ptr<Stream::Connection> receiver;
    };
    // The sockets are deliberately left unlinked: what the sender writes stays in its list until
    // the test delivers it.
    void open(Ends& ends)
    {
        ends.sender = connection(ends.senderSocket, ends.senderDispatcher, true);
        ends.receiver = connection(ends.receiverSocket, ends.receiverDispatcher, false);
    }

    void TearDown() override { drainEvents(); }

    QString tagFailure() const
    {
        // The codecs report a bad tag with different texts. A set cipher gives the first, the
        // empty parameter, meaning the legacy codec, the second.
        return GetParam() ? QStringLiteral("Couldn't decrypt data") : QStringLiteral("Failed tag check");
    }
};

TEST_P(StreamConnection, AlteredTagIsLoggedAndDisconnectsAndNothingLaterIsDispatched)
{
    MemorySocket* senderSocket;
    MemorySocket* receiverSocket;
    RecordingDispatcher senderDispatcher;
    RecordingDispatcher receiverDispatcher;
    auto sender = connection(senderSocket, senderDispatcher, true);
    auto receiver = connection(receiverSocket, receiverDispatcher, false);
    sender->send("good");
    sender->send("altered");
    sender->send("after");
    QByteArray altered = senderSocket->writes[1];
    // The frame of the 7-byte packet has 27 bytes, so this flips one bit at offset 24. The length
    // field at the front is untouched, and the frame is still cut at the right place and fails in
    // decryption.
    altered[altered.size() - 3] = char(altered[altered.size() - 3] ^ 0x40);

    LogCapture log;
    // The good and the altered frame arrive in one chunk, and the third follows before the event
    // loop has run. The connection must therefore discard a frame it may already have accepted
    // when the failure comes to light.
    receiverSocket->deliver(senderSocket->writes[0] + altered);
    receiverSocket->deliver(senderSocket->writes[2]);
    ASSERT_TRUE(pumpUntil([&] { return receiverDispatcher.disconnects > 0; }));
    drainEvents();
    EXPECT_EQ(receiverDispatcher.packets, QList<QByteArray>{"good"});
    EXPECT_EQ(receiverDispatcher.disconnects, 1);
    EXPECT_EQ(receiverSocket->disconnectCalls, 1);
    QStringList warnings;
    for (const LogEvent& event : log.events())
        if (event.severity == Severity::Warning)
            warnings.append(event.message());
    // Comparing the full list also proves that the failure was logged once and that the discarded
    // frame added no warning.
    EXPECT_EQ(warnings, QStringList{readErrorLine(tagFailure())});
}

TEST_P(StreamConnection, LengthAboveTheMaximumIsLoggedAndDisconnectsInsteadOfThrowing)
{
    MemorySocket* senderSocket;
    MemorySocket* receiverSocket;
    RecordingDispatcher senderDispatcher;
    RecordingDispatcher receiverDispatcher;
    auto sender = connection(senderSocket, senderDispatcher, true);
    auto receiver = connection(receiverSocket, receiverDispatcher, false);
    sender->send("before");
    QByteArray tooLong(4, '\0');
    // The value is 2^24 + 1, or 01 00 00 01 in big-endian bytes. With a cipher set the length
    // travels in the clear and these four bytes are sent as they are.
    qToBigEndian(quint32(16777217), tooLong.data());
    if (!GetParam()) {
        // The legacy length is encrypted under the next counter.
        const Sponge b(QByteArray(Sponge::seedBytes, '\x0a'), false);
        Sponge schedule(b);
        // The key is squeezed before the counter. The sponge's output depends on this order, so
        // swapping the two would give neither value correctly.
        const SymmetricKey key(schedule.squeeze(32));
        // The frame holding "before" has used the starting counter, so the second frame's length
        // needs the next one: a start of 41 gives 42.
        const quint64 counter = schedule.squeezeInt<unsigned long long>() + 1;
        QByteArray nonce(8, '\0');
        qToBigEndian(counter, nonce.data());
        tooLong = key.encrypt(nonce, tooLong, 0);
    }
    LogCapture log;
    // The extra 64 bytes put data behind the bad length, and the next delivery comes after it was
    // refused. Neither may throw or be logged as another error.
    EXPECT_NO_THROW(receiverSocket->deliver(senderSocket->writes[0] + tooLong + QByteArray(64, 'x')));
    EXPECT_NO_THROW(receiverSocket->deliver(QByteArray(64, 'y')));
    ASSERT_TRUE(pumpUntil([&] { return !receiverDispatcher.packets.isEmpty(); }));
    EXPECT_EQ(receiverDispatcher.packets, QList<QByteArray>{"before"}) << "the frame before it still counts";
    EXPECT_TRUE(log.messages().contains(readErrorLine(QStringLiteral("Length 16777217 is too long"))));
    EXPECT_EQ(log.count(Severity::Warning), 1);
    EXPECT_EQ(receiverDispatcher.disconnects, 1);
}

TEST_P(StreamConnection, ManyFramesOfOneChunkReachTheDispatcherInStreamOrder)
{
    Ends ends;
    open(ends);
    // Large frames first: their decryptions tend to finish last.
    QList<QByteArray> expected;
    // The letter and the appended index make each packet distinct, so a swap can't go unnoticed.
    // Packet 0 is 1048576 times 'a' followed by "0"; packet 27 is 28 times 'b' followed by "27".
    for (int i = 0; i < 64; ++i)
        expected.append(QByteArray(i < 8 ? 1 << 20 : 1 + i, char('a' + i % 26)) + QByteArray::number(i));
    for (const QByteArray& packet : expected)
        ends.sender->send(packet);
    ends.receiverSocket->deliver(ends.senderSocket->written());
    // One delivery splits the chunk into all 64 frames. None has been dispatched yet, because
    // results are handled in the event loop, which has not run.
    EXPECT_EQ(ends.receiver->framesInFlight(), expected.size());
    ASSERT_TRUE(pumpUntil([&] { return ends.receiverDispatcher.packets.size() == expected.size(); }));
    // A plain boolean check keeps a failure from printing megabytes of packet contents.
    EXPECT_TRUE(ends.receiverDispatcher.packets == expected);
}

TEST_P(StreamConnection, SecondDisconnectionReportIsIgnored)
{
    MemorySocket* socket;
    RecordingDispatcher dispatcher;
    // The local variable hides the fixture's method of the same name, even within its own
    // initialiser, hence the explicit this.
    auto connection = this->connection(socket, dispatcher, true);
    socket->lose();
    socket->lose();
    EXPECT_EQ(dispatcher.disconnects, 1);
}

TEST_P(StreamConnection, FramesDecryptedAfterTheLossStillReachTheDispatcher)
{
    MemorySocket* senderSocket;
    MemorySocket* receiverSocket;
    RecordingDispatcher senderDispatcher;
    RecordingDispatcher receiverDispatcher;
    auto sender = connection(senderSocket, senderDispatcher, true);
    auto receiver = connection(receiverSocket, receiverDispatcher, false);
    sender->send("late");
    receiverSocket->deliver(senderSocket->writes[0]);
    // The loss is reported while the frame is still in flight, so disconnected reaches the
    // dispatcher before the packet does. Implementations of Packet::Dispatcher must accept a
    // dispatch after disconnected.
    receiverSocket->lose();
    EXPECT_EQ(receiverDispatcher.disconnects, 1);
    ASSERT_TRUE(pumpUntil([&] { return !receiverDispatcher.packets.isEmpty(); }));
    EXPECT_EQ(receiverDispatcher.packets, QList<QByteArray>{"late"});
}

TEST_P(StreamConnection, KeepaliveAfter15SecondsWithoutSendingAndNoneUnderTraffic)
{
    ManualClock clock;
    MemorySocket* socket;
    RecordingDispatcher dispatcher;
    auto connection = this->connection(socket, dispatcher, true, &clock);
    // One millisecond short of the interval nothing is sent; the next step reaches 15000 ms and
    // produces one empty frame.
    clock.advance(14999);
    EXPECT_TRUE(socket->writes.isEmpty());
    clock.advance(1);
    ASSERT_EQ(socket->writes.size(), 1);
    EXPECT_EQ(socket->writes[0].size(), 20);

    // A packet every 10 s: no keepalive between them.
    for (int i = 0; i < 6; ++i) {
        connection->send("traffic");
        // Each send restarts the 15-second wait, and 10 seconds are not enough to complete it.
        clock.advance(10000);
        // Without this the silence limit would strike in the third round, at 15 + 3 * 10 = 45
        // seconds.
        socket->deliver(QByteArray()); // what the peer sends keeps it alive
    }
    // Write 0 is the keepalive from the start of the test. The others must be traffic frames of 7
    // + 20 bytes; a stray keepalive would show up as 20.
    for (int i = 1; i < socket->writes.size(); ++i)
        EXPECT_EQ(socket->writes[i].size(), 27) << i;
    EXPECT_FALSE(socket->closed());
    clock.advance(15000);
    EXPECT_EQ(socket->writes.last().size(), 20);
}

TEST_P(StreamConnection, PeerSilentFor45SecondsIsDropped)
{
    ManualClock clock;
    MemorySocket* socket;
    RecordingDispatcher dispatcher;
    auto connection = this->connection(socket, dispatcher, true, &clock);
    clock.advance(30000);
    socket->deliver(QByteArray()); // an empty read still counts as life
    // The silence is measured from the empty delivery, not from the start: 74999 ms have passed in
    // total and the connection is still open.
    clock.advance(44999);
    EXPECT_FALSE(socket->closed());
    EXPECT_EQ(dispatcher.disconnects, 0);
    clock.advance(1);
    EXPECT_TRUE(socket->closed());
    EXPECT_EQ(dispatcher.disconnects, 1);
    // Keepalives went out during the wait, so the number of writes is noted here and not assumed
    // to be zero.
    const int writes = socket->writes.size();
    clock.advance(100000);
    EXPECT_EQ(socket->writes.size(), writes) << "no keepalive after the loss";
}

INSTANTIATE_TEST_SUITE_P(Codecs, StreamConnection,
                         ::testing::Values(std::optional<Cipher>(), std::optional<Cipher>(Cipher::XChachaPoly)),
                         [](const ::testing::TestParamInfo<std::optional<Cipher>>& info) {
                             // The names become part of the test names, where GoogleTest accepts
                             // only letters, digits and underscores.
                             return std::string(info.param ? "XChachaPoly" : "Legacy");
                         });

// The Keccak duplex refuses an empty plaintext, so under cipher 0 the
// keepalive cannot be framed: the connection logs it and closes the socket,
// and nothing escapes the timer.
TEST(StreamConnectionKeccak, KeepaliveThatCannotBeFramedClosesTheConnection)
{
    ManualClock clock;
    Socket a = makeSocket(&clock);
    Socket b = makeSocket(&clock);
    MemorySocket::link(*a.socket, *b.socket);
    MemorySocket* socket = a.socket;
    RecordingDispatcher dispatcherA;
    RecordingDispatcher dispatcherB;
    const Sponge one(QByteArray(Sponge::seedBytes, '\x01'), false);
    const Sponge two(QByteArray(Sponge::seedBytes, '\x02'), false);
    // The two ends take the sponges in opposite order, so what A sends under one is what B reads
    // under it.
    Stream::Connection connectionA(dispatcherA, std::move(a.owner), one, two, PeerKey(), Stream::Buffer(),
                                   Cipher::Keccak, nullptr);
    Stream::Connection connectionB(dispatcherB, std::move(b.owner), two, one, PeerKey(), Stream::Buffer(),
                                   Cipher::Keccak, nullptr);
    // A packet with content passes first, which shows that the later failure comes from the empty
    // plaintext and not from mismatched keys. It is sent at time zero, so the keepalive is due
    // after the full 15 seconds.
    connectionA.send("works");
    ASSERT_TRUE(pumpUntil([&] { return !dispatcherB.packets.isEmpty(); }));
    EXPECT_EQ(dispatcherB.packets, QList<QByteArray>{"works"});

    LogCapture log;
    EXPECT_NO_THROW(clock.advance(15000));
    EXPECT_TRUE(socket->closed());
    EXPECT_EQ(dispatcherA.disconnects, 1);
    // Both ends' keepalives fall due at once.
    const QString expected = QStringLiteral("Got error while trying to encode a packet: ")
                             + prettyPrint(QVariant(QStringLiteral("SymmetricKey can not encrypt empty message")));
    EXPECT_EQ(log.messages(), (QStringList{expected, expected}));
    ASSERT_TRUE(pumpUntil([&] { return dispatcherB.disconnects == 1; }));
    drainEvents();
}

// A decoder whose frames the test finishes by hand, in any order.
class ScriptedDecoder : public Stream::Decoder {
public:
    // The decoder keeps a reference to the caller's vector, so the vector must outlive it.
    // StreamOrder holds both and finishes frames through its own side.
    explicit ScriptedDecoder(std::vector<QFutureInterface<QByteArray>>& frames) : _frames(frames) {}

    // Each fed byte makes one more frame available.
    void feed(const QByteArray& bytes) override { _available += bytes.size(); }
    std::optional<QFuture<QByteArray>> decode() override
    {
        // Empty means that no whole frame is available: either fewer bytes were fed than frames
        // asked for, or the scripted frames have run out. Four bytes and four frames give four
        // futures, then nothing.
        if (_next >= _available || _next >= int(_frames.size()))
            return std::nullopt;
        return _frames[size_t(_next++)].future();
    }
    // Bytes fed but not yet turned into a frame: six bytes with four frames taken leave two.
    int buffered() const override { return qMax(0, _available - _next); }

private:
    std::vector<QFutureInterface<QByteArray>>& _frames;
    int _available = 0;
    int _next = 0;
};

class NullEncoder : public Stream::Encoder {
public:
    // Packets pass through unframed; the connection needs an encoder, but these tests look at the
    // receiving side.
    QByteArray encode(const QByteArray& packet) override { return packet; }
};

class StreamOrder : public ::testing::Test {
protected:
    void SetUp() override
    {
        frames.resize(4);
        for (auto& frame : frames)
            frame.reportStarted();
        Socket made = makeSocket();
        socket = made.socket;
        connection = std::make_unique<Stream::Connection>(dispatcher, std::move(made.owner),
                                                          std::make_unique<NullEncoder>(),
                                                          std::make_unique<ScriptedDecoder>(frames), PeerKey(),
                                                          nullptr);
        // One byte per frame makes the connection take all four futures at once, so every test
        // starts with four frames in flight.
        socket->deliver(QByteArray(int(frames.size()), 'f'));
    }

    void TearDown() override
    {
        // Frames that a test left open are finished before the connection goes, so nothing stays
        // waiting on them. Those already completed are skipped.
        for (auto& frame : frames)
            if (!frame.isFinished())
                frame.reportFinished();
        connection.reset();
        drainEvents();
    }

    void succeed(int i, const QByteArray& packet)
    {
        // The result must be stored before the future is finished, since Qt ignores results
        // reported afterwards.
        frames[size_t(i)].reportResult(packet);
        frames[size_t(i)].reportFinished();
    }
    void fail(int i)
    {
        // The future stores the exception and throws it again when its result is asked for, which
        // is how a real decryption failure reaches the connection.
        frames[size_t(i)].reportException(RuntimeException(QStringLiteral("Failed tag check"), {}, HERE));
        frames[size_t(i)].reportFinished();
    }

    std::vector<QFutureInterface<QByteArray>> frames;
    MemorySocket* socket = nullptr;
    RecordingDispatcher dispatcher;
    std::unique_ptr<Stream::Connection> connection;
};

TEST_F(StreamOrder, LaterFramesWaitForEarlierOnes)
{
    EXPECT_EQ(connection->framesInFlight(), 4);
    succeed(3, "d");
    succeed(1, "b");
    drainEvents();
    EXPECT_TRUE(dispatcher.packets.isEmpty()) << "frame 0 is still being decrypted";
    succeed(0, "a");
    // Frame 0 releases frame 1, which was already done, but frame 3 stays held behind frame 2. The
    // second drain would expose it if it slipped through.
    ASSERT_TRUE(pumpUntil([&] { return dispatcher.packets.size() == 2; }));
    drainEvents();
    EXPECT_EQ(dispatcher.packets, (QList<QByteArray>{"a", "b"}));
    succeed(2, QByteArray());
    // An empty packet is not dispatched, so the wait watches the frames in flight. The empty frame
    // still has to take its turn before "d" can follow.
    ASSERT_TRUE(pumpUntil([&] { return connection->framesInFlight() == 0; }));
    EXPECT_EQ(dispatcher.packets, (QList<QByteArray>{"a", "b", "d"})) << "the keepalive is dropped in its place";
}

TEST_F(StreamOrder, NothingAfterTheFirstFailedFrameIsDispatched)
{
    LogCapture log;
    succeed(3, "d");
    succeed(2, "c");
    fail(1);
    drainEvents();
    EXPECT_TRUE(dispatcher.packets.isEmpty());
    // The failure of frame 1 is already known but must not take effect yet, or the valid packet
    // ahead of it would be lost.
    EXPECT_FALSE(socket->closed()) << "frame 0 comes first";
    succeed(0, "a");
    ASSERT_TRUE(pumpUntil([&] { return socket->closed(); }));
    drainEvents();
    EXPECT_EQ(dispatcher.packets, QList<QByteArray>{"a"});
    EXPECT_EQ(log.count(Severity::Warning), 1);
    EXPECT_TRUE(log.messages().contains(readErrorLine("Failed tag check")));
    // Frames 2 and 3 had decrypted successfully and are thrown away, leaving nothing in flight.
    EXPECT_EQ(connection->framesInFlight(), 0);
}

TEST_F(StreamOrder, ResultsAfterTheConnectionIsDestroyedGoNowhere)
{
    // The futures belong to the fixture and outlive the connection, so they can still complete
    // with a result and with an exception after it is gone.
    connection.reset();
    succeed(0, "a");
    fail(1);
    drainEvents();
    EXPECT_TRUE(dispatcher.packets.isEmpty());
    EXPECT_EQ(dispatcher.disconnects, 0) << "a destroyed connection reports nothing";
}

// Many frames decrypting on the pool while the receiving connection goes
// away: nothing reaches its dispatcher afterwards.
TEST(StreamConnectionLifetime, DestroyedWithManyFramesInFlight)
{
    for (int round = 0; round < 4; ++round) {
        Socket a = makeSocket();
        Socket b = makeSocket();
        MemorySocket* receiverSocket = b.socket;
        MemorySocket* senderSocket = a.socket;
        RecordingDispatcher senderDispatcher;
        RecordingDispatcher receiverDispatcher;
        const Sponge one(QByteArray(Sponge::seedBytes, '\x01'), false);
        const Sponge two(QByteArray(Sponge::seedBytes, '\x02'), false);
        Stream::Connection sender(senderDispatcher, std::move(a.owner), one, two, PeerKey(), Stream::Buffer(),
                                  Cipher::XChachaPoly, nullptr);
        auto receiver = std::make_unique<Stream::Connection>(receiverDispatcher, std::move(b.owner), two, one,
                                                             PeerKey(), Stream::Buffer(), Cipher::XChachaPoly,
                                                             nullptr);
        for (int i = 0; i < 200; ++i)
            sender.send(QByteArray(4096 + i, char(i)));
        receiverSocket->deliver(senderSocket->written());
        EXPECT_EQ(receiver->framesInFlight(), 200);
        // The rounds allow zero to three passes of the event loop, so the connection is destroyed
        // at different stages, from nothing handled to possibly some packets dispatched.
        for (int i = 0; i < round; ++i)
            QCoreApplication::processEvents();
        // How many packets got through depends on the thread pool, so the count is taken here and
        // must merely stay the same afterwards.
        const int dispatched = receiverDispatcher.packets.size();
        receiver.reset();
        drainEvents();
        EXPECT_EQ(receiverDispatcher.packets.size(), dispatched);
        // Whatever arrived must be an unbroken run from the first packet. Sizes from 4096 to 4295
        // tell the packets apart.
        for (int i = 0; i < dispatched; ++i)
            EXPECT_EQ(receiverDispatcher.packets[i], QByteArray(4096 + i, char(i)));
    }
}

// An accepted socket gets a deadline and a cap on what it may send before
// the handshake completes.
class StreamReceiverLimits : public StreamHandshake {
protected:
    ManualClock clock;
};

TEST_F(StreamReceiverLimits, HandshakeNotDoneWithin45SecondsFails)
{
    Socket socket = makeSocket(&clock);
    Stream::Receiver receiver(std::move(socket.owner), receiverKey, nullptr);
    int failures = 0;
    QObject::connect(&receiver, &Packet::Connecting::failed, [&] { ++failures; });
    // Ten bytes are fewer than the 82 needed for an attempt, so the candidate is neither refused
    // nor finished and is left to its deadline.
    socket.socket->deliver(QByteArray(10, 'x'));
    clock.advance(44999);
    EXPECT_EQ(receiver.status(), Packet::Connecting::Pending);
    clock.advance(1);
    EXPECT_EQ(receiver.status(), Packet::Connecting::Failed);
    EXPECT_EQ(failures, 1);
    EXPECT_TRUE(socket.socket->closed());
}

TEST_F(StreamReceiverLimits, CompletedHandshakeOutlivesTheDeadline)
{
    Socket socket = makeSocket(&clock);
    Stream::Receiver receiver(std::move(socket.owner), receiverKey, nullptr);
    socket.socket->deliver(
        Handshake::Initiator(initiatorKey, receiverKey.publicKey(), PrivateKey::random()).encodeRequest());
    ASSERT_EQ(receiver.status(), Packet::Connecting::Succeeded);
    // More than twice the 45-second limit passes with no further bytes, so a deadline still
    // running after success would fail the candidate here.
    clock.advance(100000);
    EXPECT_EQ(receiver.status(), Packet::Connecting::Succeeded);
    EXPECT_FALSE(socket.socket->closed());
}

TEST_F(StreamReceiverLimits, MoreThan64KiBBeforeTheHandshakeCompletesDisconnects)
{
    const QByteArray head = requestHeadClaimingLargestPayload(initiatorKey, receiverKey.publicKey());
    // The first size is exactly at the cap and must be tolerated; the second is one byte over.
    for (const int size : {65536, 65537}) {
        Socket socket = makeSocket(&clock);
        Stream::Receiver receiver(std::move(socket.owner), receiverKey, nullptr);
        LogCapture log;
        // The pieces are 4096 bytes long: 65536 makes 16 of them, and 65537 adds one piece of a
        // single byte, cut by qMin. The cap therefore applies to the total received, not to one
        // delivery.
        for (int sent = 0; sent < size; sent += 4096)
            socket.socket->deliver((head + QByteArray(size, '\0')).mid(sent, qMin(4096, size - sent)));
        // The announced payload of 65535 bytes plus the head is longer than either size, so the
        // request is incomplete in both rounds and the size alone separates the outcomes.
        EXPECT_EQ(log.messages().contains(incompleteMessage), true) << size;
        EXPECT_EQ(socket.socket->closed(), size > 65536) << size;
        EXPECT_EQ(receiver.status(), size > 65536 ? Packet::Connecting::Failed : Packet::Connecting::Pending);
    }
}

} // namespace

} // namespace StreamConnectionTestLocal
