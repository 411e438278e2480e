/*
 * Tests the channel that carries one routed connection through a router. Packets from the session
 * are sealed by queueMessage and handed out one per poll, either to a poll already waiting or from
 * the queue, and deliverMessage opens what the other end sealed and passes it to the dispatcher.
 * Ends builds two channels with matching keys, so a payload polled from one can be delivered to
 * the other. When something fails or a bound is exceeded, the channel logs it and calls
 * disconnected() on its own dispatcher.
 */
#include "Support/LogCapture.h"

#include "Wemba/Cryptography/Handshake.h"
#include "Wemba/Networking/PacketDispatcher.h"
#include "Wemba/Networking/RPC/Payload.h"
#include "Wemba/Networking/Relay/Channel.h"
#include "Wemba/Networking/Relay/Limits.h"
#include "Wemba/Networking/Relay/PollResponse.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace RelayChannelTestLocal {

using Relay::Channel;
using Relay::DeliverResult;
using TestSupport::LogCapture;

namespace {

// The session side of a channel: records what arrives and whether the
// connection was ended; refuses packets on request.
struct RecordingDispatcher : Packet::Dispatcher {
    void dispatch(const QByteArray& packet) override
    {
        // Throws before storing, so a refused packet never shows up in packets.
        if (refuse)
            throw RuntimeException(QStringLiteral("Unknown type of message"), {}, HERE);
        packets.push_back(packet);
    }
    void disconnected() override { ++disconnects; }

    std::vector<QByteArray> packets;
    int disconnects = 0;
    bool refuse = false;
};

// The two ends of one routed connection, keyed by a real handshake between
// the devices a and b.
struct Ends {
    Ends()
    {
        // The steps depend on each other: A's request lets B derive its result and response, and
        // only that response lets A derive the matching one. Each side's send sponge then fits the
        // other's receive sponge.
        Handshake::Initiator initiator(a, b.publicKey(), PrivateKey::random());
        QByteArray request = initiator.encodeRequest();
        const Handshake::Result atB = Handshake::Receiver(b).decodeRequest(request);
        QByteArray response = atB.response;
        const Handshake::Result atA = initiator.decodeResponse(response);
        const auto cipher = [](const Handshake::Result& r) {
            // If a result names no cipher, both ends fall back to the same value and so still
            // agree.
            return r.cipher.value_or(AuthenticatedEncryption::Cipher(0));
        };
        channelA = std::make_unique<Channel>(b.publicKey(), id, dispatcherA, atA.sendSponge, atA.receiveSponge,
                                             cipher(atA));
        channelB = std::make_unique<Channel>(a.publicKey(), id, dispatcherB, atB.sendSponge, atB.receiveSponge,
                                             cipher(atB));
    }

    PrivateKey a = PrivateKey::random();
    PrivateKey b = PrivateKey::random();
    QByteArray id = QByteArray(16, '\x2a');
    RecordingDispatcher dispatcherA;
    RecordingDispatcher dispatcherB;
    // Declared after the dispatchers and therefore destroyed before them, because a channel keeps
    // calling the dispatcher it was given.
    std::unique_ptr<Channel> channelA;
    std::unique_ptr<Channel> channelB;
};

// Log lines quote the values they insert.
bool logged(const LogCapture& capture, const QString& text, const QString& value)
{
    // Builds the whole line, such as: Disconnecting routed connection: "Too many packets waiting
    // for the router". The value must match completely, not just in part.
    return capture.fullMessages().contains(text + QStringLiteral(": \"") + value + QLatin1Char('"'));
}

PollResponse answerOf(const QFuture<QByteArray>& poll)
{
    // result() blocks until the poll is answered and rethrows if it failed, so use this only for a
    // poll that is known to have an answer.
    return RPC::Payload<PollResponse>::decode(poll.result());
}

} // namespace

TEST(RelayChannel, waitingPollsAreAnsweredInArrivalOrderAndOnlyTheOtherEndOpensThePackets)
{
    Ends ends;
    QFuture<QByteArray> first = ends.channelA->pollForMessage();
    QFuture<QByteArray> second = ends.channelA->pollForMessage();
    EXPECT_FALSE(first.isFinished());
    EXPECT_EQ(ends.channelA->waitingPolls(), 2);

    // Two polls are already waiting, so each packet goes straight to the oldest of them and
    // nothing stays in the queue.
    ends.channelA->queueMessage("one");
    ends.channelA->queueMessage("two");
    ASSERT_TRUE(first.isFinished() && second.isFinished());
    EXPECT_EQ(ends.channelA->waitingPolls(), 0);
    EXPECT_EQ(ends.channelA->queuedPackets(), 0);
    const PollResponse one = answerOf(first);
    const PollResponse two = answerOf(second);
    EXPECT_EQ(one.result(), DeliverResult::Success);
    // Sealed: a nonce, ciphertext and tag, never the plaintext.
    for (const QByteArray& sealed : {one.payload(), two.payload()}) {
        // 3 is the length of each plaintext, so a sealed packet has to be more than 16 bytes
        // longer than what went in.
        EXPECT_GT(sealed.size(), 3 + 16);
        EXPECT_FALSE(sealed.contains("one") || sealed.contains("two"));
    }

    // A's own decoder does not open A's packets; B's does.
    EXPECT_EQ(ends.channelB->deliverMessage(one.payload()), DeliverResult::Success);
    EXPECT_EQ(ends.channelB->deliverMessage(two.payload()), DeliverResult::Success);
    EXPECT_EQ(ends.dispatcherB.packets, (std::vector<QByteArray>{"one", "two"}));
    LogCapture capture;
    // Each direction has its own keys, so a packet sent back to its sender does not open. That
    // counts as a failed delivery and ends A's connection.
    EXPECT_EQ(ends.channelA->deliverMessage(one.payload()), DeliverResult::Failed);
    EXPECT_TRUE(ends.dispatcherA.packets.empty());
    EXPECT_EQ(ends.dispatcherA.disconnects, 1);
    EXPECT_TRUE(capture.contains(Severity::Warning, "Got an error while handling routed connection"));
}

TEST(RelayChannel, queuedPacketsGoOnePerPollOldestFirstAndTheSameSealedPacketTwiceOpensTwice)
{
    Ends ends;
    for (const char* packet : {"p1", "p2", "p3"})
        ends.channelB->queueMessage(packet);
    EXPECT_EQ(ends.channelB->queuedPackets(), 3);
    std::vector<QByteArray> sealed;
    for (int i = 0; i < 3; ++i) {
        QFuture<QByteArray> poll = ends.channelB->pollForMessage();
        ASSERT_TRUE(poll.isFinished());
        sealed.push_back(answerOf(poll).payload());
        // Three packets were queued and each poll takes exactly one, which leaves 2, 1 and then 0.
        EXPECT_EQ(ends.channelB->queuedPackets(), 2 - i);
    }
    // With the queue drained, a further poll waits for the next packet instead of returning an
    // empty answer.
    EXPECT_FALSE(ends.channelB->pollForMessage().isFinished());
    // Each packet has its own nonce.
    EXPECT_NE(sealed[0].left(24), sealed[1].left(24));
    // Delivered in the order they were sealed; the dispatcher must see the plaintexts in that same
    // order.
    for (const QByteArray& packet : sealed)
        EXPECT_EQ(ends.channelA->deliverMessage(packet), DeliverResult::Success);
    EXPECT_EQ(ends.dispatcherA.packets, (std::vector<QByteArray>{"p1", "p2", "p3"}));
}

TEST(RelayChannel, aDeliveryThatDoesNotOpenOrIsRefusedEndsTheConnection)
{
    Ends ends;
    QFuture<QByteArray> poll = ends.channelA->pollForMessage();
    ends.channelA->queueMessage("packet");
    const QByteArray sealed = answerOf(poll).payload();
    QByteArray flipped = sealed;
    // Flips a single bit in the last byte and keeps the length, so the size check passes and only
    // authentication can reject the packet.
    flipped[flipped.size() - 1] = char(flipped.at(flipped.size() - 1) ^ 1);

    // The order matters: the intact packet comes last. It has to open after three failed
    // deliveries, since its expected message comes from the dispatcher and not from decryption.
    const struct {
        const char* name;
        QByteArray payload;
        bool refuse;
        const char* message;
    } cases[] = {
        {"empty", QByteArray(), false, "Undersized datagram"},
        {"shorter than nonce and tag", sealed.left(30), false, "Undersized datagram"},
        {"tampered", flipped, false, "Couldn't decrypt data"},
        {"refused by the session", sealed, true, "Unknown type of message"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingDispatcher& target = ends.dispatcherB;
        target.refuse = c.refuse;
        const int before = target.disconnects;
        LogCapture capture;
        EXPECT_EQ(ends.channelB->deliverMessage(c.payload), DeliverResult::Failed);
        // The count rises by one for each case, so every failed delivery reports the end of the
        // connection again, even after earlier ones did.
        EXPECT_EQ(target.disconnects, before + 1);
        EXPECT_TRUE(target.packets.empty());
        EXPECT_TRUE(logged(capture, "Got an error while handling routed connection", c.message));
        EXPECT_EQ(capture.count(Severity::Warning), 1);
    }
    // Only the receiving end is told; the sender's dispatcher hears nothing about a packet that
    // failed at the other side.
    EXPECT_EQ(ends.dispatcherA.disconnects, 0);
}

// A router that never polls, or one that floods polls, ends the connection
// instead of making this end hold ever more.
TEST(RelayChannel, queuedPacketsAndWaitingPollsAreBounded)
{
    {
        Ends ends;
        // Filling the queue to exactly the maximum is allowed. The next packet ends the connection
        // and is not stored, so the count stays at the maximum.
        for (int i = 0; i < Relay::Limits::maximumQueuedPackets; ++i)
            ends.channelA->queueMessage("x");
        EXPECT_EQ(ends.dispatcherA.disconnects, 0);
        LogCapture capture;
        ends.channelA->queueMessage("one too many");
        EXPECT_EQ(ends.dispatcherA.disconnects, 1);
        EXPECT_EQ(ends.channelA->queuedPackets(), Relay::Limits::maximumQueuedPackets);
        EXPECT_TRUE(logged(capture, "Disconnecting routed connection", "Too many packets waiting for the router"));
        EXPECT_EQ(capture.count(Severity::Notice), 1);
    }
    {
        Ends ends;
        const QByteArray big(4 * 1024 * 1024, 'b');
        // Reckons each packet as its 4194304 bytes plus 64 for what sealing adds, then rounds
        // down. That many packets stay within the byte limit and one more exceeds it. The result
        // has to stay below maximumQueuedPackets, or the other bound would trip first.
        const int fit = int(Relay::Limits::maximumQueuedBytes / (big.size() + 64));
        for (int i = 0; i < fit; ++i)
            ends.channelA->queueMessage(big);
        EXPECT_EQ(ends.dispatcherA.disconnects, 0);
        ends.channelA->queueMessage(big);
        EXPECT_EQ(ends.dispatcherA.disconnects, 1);
        EXPECT_EQ(ends.channelA->queuedPackets(), fit);
    }
    {
        Ends ends;
        std::vector<QFuture<QByteArray>> polls;
        for (int i = 0; i < Relay::Limits::maximumWaitingPolls; ++i)
            polls.push_back(ends.channelA->pollForMessage());
        EXPECT_EQ(ends.dispatcherA.disconnects, 0);
        // The poll over the limit is not kept. It is answered at once with a Failed result rather
        // than an exception, while the earlier polls go on waiting.
        QFuture<QByteArray> extra = ends.channelA->pollForMessage();
        ASSERT_TRUE(extra.isFinished());
        EXPECT_EQ(answerOf(extra).result(), DeliverResult::Failed);
        EXPECT_EQ(ends.dispatcherA.disconnects, 1);
        EXPECT_EQ(ends.channelA->waitingPolls(), Relay::Limits::maximumWaitingPolls);
    }
}

TEST(RelayChannel, aPacketThatCannotBeSealedEndsTheConnectionAndAnEndedChannelFailsItsPolls)
{
    Ends ends;
    QFuture<QByteArray> waiting = ends.channelA->pollForMessage();
    LogCapture capture;
    // An empty packet cannot be sealed. The connection ends, but the waiting poll is not used up
    // for it and stays open.
    ends.channelA->queueMessage(QByteArray());
    EXPECT_EQ(ends.dispatcherA.disconnects, 1);
    EXPECT_FALSE(waiting.isFinished());
    EXPECT_TRUE(logged(capture, "Disconnecting routed connection", "Can't encode oversized packet"));

    // Destroying the channel must finish the polls it still holds, or their callers would block
    // forever. They get an exception, because there is no packet to hand over.
    ends.channelA.reset();
    ASSERT_TRUE(waiting.isFinished());
    EXPECT_THROW(waiting.result(), Exception);
}

} // namespace RelayChannelTestLocal
