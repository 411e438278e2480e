#pragma once

#include "Wemba/Cryptography/AuthenticatedEncryption.h"
#include "Wemba/Cryptography/PeerKey.h"
#include "Wemba/Cryptography/Sponge.h"
#include "Wemba/Networking/Datagram/Decoder.h"
#include "Wemba/Networking/Datagram/Encoder.h"
#include "Wemba/Networking/Relay/DeliverResult.h"
#include "Wemba/Util/Promise.h"

#include <QByteArray>
#include <QFuture>

#include <deque>

namespace Packet {
class Dispatcher;
}

namespace Relay {

// One routed connection at one end: seals what this end sends under the
// sending key of the end-to-end handshake and keeps it until the router polls
// for it, and opens what the router delivers with the receiving key. Lives
// exactly as long as its Relay::Connection; used on the hub's thread only.
//
// At most one of the queue of sealed packets and the queue of waiting polls
// is non-empty. Both are bounded (Relay::Limits): past a bound the connection
// ends, as for any other failure to send.
class Channel {
public:
    Channel(const PeerKey& peer, const QByteArray& identifier, Packet::Dispatcher& dispatcher, Sponge sending,
            Sponge receiving, AuthenticatedEncryption::Cipher cipher);
    // Fails every waiting poll, so the router learns that this end is gone.
    ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // The router's poll: a finished future of the encoded PollResponse with
    // the oldest queued packet, or a future that the next queued packet
    // finishes. Too many waiting polls end the connection; the poll then gets
    // PollResponse Failed.
    QFuture<QByteArray> pollForMessage();
    // Seals the packet and hands it to the oldest waiting poll, or queues it.
    // A packet that cannot be sealed or would overfill the queue ends the
    // connection (Notice "Disconnecting routed connection: ...").
    void queueMessage(const QByteArray& packet);
    // Opens a delivered packet and dispatches it. A packet that does not open
    // or that the session refuses ends the connection (Warning "Got an error
    // while handling routed connection: ...") and gives Failed.
    DeliverResult deliverMessage(const QByteArray& payload);
    // Tells the session running over the channel that it has ended.
    void disconnect();

    const PeerKey& peer() const { return _peer; }
    const QByteArray& identifier() const { return _identifier; }
    int queuedPackets() const { return int(_outgoing.size()); }
    int waitingPolls() const { return int(_polls.size()); }
    // Whether the router has polled the channel once.
    bool polled() const { return _polled; }

private:
    void enqueue(const QByteArray& packet);

    const PeerKey _peer;
    const QByteArray _identifier;
    Packet::Dispatcher& _dispatcher;
    const Datagram::Encoder _encoder;
    std::deque<QByteArray> _outgoing;
    qint64 _outgoingBytes = 0;
    const Datagram::Decoder _decoder;
    std::deque<::Promise<QByteArray>> _polls;
    bool _polled = false;
};

} // namespace Relay
