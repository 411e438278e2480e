#pragma once

#include "Wemba/Cryptography/AuthenticatedEncryption.h"
#include "Wemba/Cryptography/Sponge.h"
#include "Wemba/Networking/PacketConnection.h"
#include "Wemba/Networking/Stream/Buffer.h"
#include "Wemba/Networking/Stream/Decoder.h"
#include "Wemba/Networking/Stream/Delivery.h"
#include "Wemba/Networking/Stream/Encoder.h"
#include "Wemba/Networking/Stream/ReceiveBudget.h"
#include "Wemba/Networking/Stream/Socket.h"
#include "Wemba/Util/DelayedDestructor.h"
#include "Wemba/Util/Watcher.h"

#include <QFuture>

#include <deque>
#include <memory>
#include <optional>

namespace Packet {
class Dispatcher;
}

class Exception;

namespace Stream {

// An established stream after the handshake: packets go out as frames of the
// negotiated codec, received frames are decrypted on the global thread pool
// and reach the dispatcher on the connection's thread in stream order. An
// empty packet is the keepalive, sent after an interval without sending and
// never dispatched; a peer silent for three intervals is disconnected. The
// first frame that fails, a length field above the maximum or a packet the
// dispatcher refuses ends the connection: the socket is closed and nothing
// after it is dispatched.
//
// What the connection holds of incoming frames, received bytes and frames not
// yet dispatched, counts against the receive budget: beyond its base it takes
// a free share if one is free, and beyond that it reads a frame only once the
// budget has granted the whole frame, and otherwise pauses its socket (the
// first time, the log says so, naming the peer). The account counts as a
// member's or a stranger's by the budget's member test, asked when the
// connection is made, whenever it needs more than it holds, and at every
// check. Between
// frames it asks for the read-ahead, so that a stream of large frames keeps
// being read while the frames before are decrypted and dispatched, as long as
// the pool has room; the socket pauses only when the pool is spent. While it
// holds more than its base it checks every second: an arriving frame that got
// no byte for the stall time, one that trickled below the budget's floor
// over its window while others wait (a member is then put on probation), one
// whose link was quiet in two such windows in a row and whose frame has
// brought the base already, and a stranger's pool bytes against the lease
// (one that falls behind it while others wait), close the connection with a
// warning naming the peer; a frame within the base that comes slower than the
// floor for the yield time while others wait, or over a link quiet in two
// windows in a row, gives its room back with a notice and reads on within the
// base; a free share it did not use since the last check goes back, with the
// storage kept for large frames. The account is
// the peer's, counted with its other connections.
class Connection : public Packet::Connection, public Delivery {
    Q_OBJECT
public:
    // Milliseconds without sending before a keepalive; silence for three
    // intervals disconnects.
    static constexpr unsigned keepaliveInterval = 15000;
    // Milliseconds between checks of the budget's lease while pool bytes are
    // held.
    static constexpr int leaseCheckInterval = 1000;
    // Bytes the connection may always read beyond the frames it holds, asked
    // of the budget like a frame when it is beyond its share: the next
    // frame's length, and a block of small frames, come while the frames
    // before them are decrypted and dispatched. Without it, a connection
    // whose queued frames fill its share stops reading until one of them is
    // dispatched, and a stream of large frames (values of up to 1 MiB) is
    // read one frame after another's dispatch instead of alongside it.
    static constexpr int readAhead = 64 * 1024;
    // How far the transport reads ahead of the connection (the socket's own
    // buffer, beside the budget) while it holds a free share; otherwise no
    // further than the budget's base. Large frames at full speed need more
    // than the base in one read: with a 64 KiB buffer a TCP connection reads
    // a 1 MiB frame in sixteen turns of the event loop.
    static constexpr qint64 freeShareSocketReadAhead = 256 * 1024;

    // The encoder from the sending direction's sponge, the decoder from the
    // receiving one's, both of the kind the cipher names (none: legacy).
    static std::unique_ptr<Encoder> encoderFor(Sponge sponge, std::optional<AuthenticatedEncryption::Cipher> cipher);
    static std::unique_ptr<Decoder> decoderFor(Sponge sponge, Buffer buffer,
                                               std::optional<AuthenticatedEncryption::Cipher> cipher);

    // Becomes the socket's delivery and parent; buffer holds the bytes that
    // came after the handshake.
    Connection(Packet::Dispatcher& dispatcher, std::unique_ptr<Socket, DelayedDestructor<Socket>> socket,
               Sponge encoderSponge, Sponge decoderSponge, const PeerKey& peer, Buffer buffer,
               std::optional<AuthenticatedEncryption::Cipher> cipher, QObject* parent);
    // The same with codecs made elsewhere.
    Connection(Packet::Dispatcher& dispatcher, std::unique_ptr<Socket, DelayedDestructor<Socket>> socket,
               std::unique_ptr<Encoder> encoder, std::unique_ptr<Decoder> decoder, const PeerKey& peer,
               QObject* parent);
    ~Connection() override;

    // Frames and writes the packet; a packet that cannot be framed is logged
    // and closes the socket.
    void send(const QByteArray& packet) override;
    // Decodes what the buffer already holds.
    void poll() override;
    QUrl peerAddress() const override;

    void receivedData(const QByteArray& bytes) override;
    // Received bytes are read straight into the decoder's buffer.
    char* receiveSpace(int n) override;
    void receivedInPlace(int n) override;
    void disconnected() override;
    void sendKeepalive() override;
    // The room left within the share and the grant; 0 pauses the socket.
    int receiveLimit() override;

    // Frames cut from the stream whose packets have not been dispatched yet.
    int framesInFlight() const { return int(_frames.size()); }
    // Received bytes of frames not yet dispatched, and what the budget lets
    // the connection hold now.
    qint64 heldBytes() const;
    qint64 heldLimit() const { return _heldLimit; }

private:
    // Cuts the complete frames the decoder holds.
    void decodeFrames();
    // Dispatches the finished frames at the front of the queue.
    void deliverFinished();
    // Runs deliverFinished from the event loop, once however often it is asked
    // before that.
    void postDelivery();
    void readFailed(const Exception& e);
    // Dispatches nothing more, gives back what the budget granted and closes
    // the socket.
    void stopReading();
    // The received bytes of frames not yet dispatched, with the arriving
    // frame whole or the read-ahead.
    qint64 committedBytes() const;
    // Tells the budget what the connection is about to hold, and resumes
    // the socket's reading when there is room again.
    void reconcileBudget();
    // Closes the connection when it falls behind the budget's lease; gives
    // back a free share it did not use since the last check.
    void checkLease();
    // Gives back the arriving frame's room, keeping its bytes: the frame
    // reads on within the base and asks again once it has filled it.
    void park();

    Packet::Dispatcher& _dispatcher;
    std::unique_ptr<Socket, DelayedDestructor<Socket>> _socket;
    std::unique_ptr<Encoder> _encoder;
    std::unique_ptr<Decoder> _decoder;
    Watcher::Bag<Connection>* _watchers;
    // In stream order; a frame is dispatched only after all before it.
    std::deque<QFuture<QByteArray>> _frames;
    // The bytes on the wire of each frame in _frames, and their sum.
    std::deque<int> _frameBytes;
    qint64 _queuedBytes = 0;
    ReceiveBudget::Account _budget;
    qint64 _heldLimit;
    // The budget's account holds or waits for pool bytes.
    bool _pooled = false;
    // The connection was about to hold more than the base since the last
    // check of its lease.
    bool _beyondBase = false;
    // What the decoder keeps storage for: the base, or a free share.
    qint64 _storageLimit;
    // Runs while the account holds more than the base.
    Timer* _leaseTimer;
    // Bytes of the stream received in all.
    qint64 _received = 0;
    // A frame failed: nothing more is dispatched.
    bool _failed = false;
    // The decoder refused its input: nothing more is decoded.
    bool _decodeStopped = false;
    // A delivery is queued for frames that finished when they were cut.
    bool _deliveryPosted = false;
    // The log has said that the budget holds the connection's frames back.
    bool _toldWaiting = false;
    // The arriving frame gave its room back: the budget is asked again only
    // once the frame fills the base, or once it is whole.
    bool _parked = false;
    // The log has said that a frame gave its room back.
    bool _toldYield = false;
    // The log has said that a frame kept its room over a quiet link.
    bool _toldQuiet = false;
};

} // namespace Stream
