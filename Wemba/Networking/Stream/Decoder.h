#pragma once

#include <QByteArray>
#include <QFuture>

#include <deque>
#include <limits>
#include <optional>

class QException;

namespace Stream {

// The receiving half of a stream's framing. It buffers what it is fed and
// cuts complete frames off the front, assigning each the next nonce of the
// direction on the caller's thread. Frames up to inlineLimit bytes of packet
// are opened right there, straight from the buffer, and come back as finished
// futures; larger ones are opened on the global thread pool. Used on the
// connection's thread.
class Decoder {
public:
    // The largest packet opened on the caller's thread: below it the trip
    // through the pool (a copy of the frame, a task, a watcher and a queued
    // delivery) costs more than the decryption. It covers a 64 KiB payload
    // with the headers wrapped around it on the way (the RPC frame, a routed
    // connection's own frame and the router's records add less than 1 KiB),
    // so that a 64 KiB block, directly or through a router, is opened once
    // on each hop without the pool. Opening such a frame holds the event loop
    // for some tens of microseconds, less than one turn of the pool costs, and
    // frames are still handed on strictly in stream order.
    static constexpr int inlineLimit = 65 * 1024;

    virtual ~Decoder();
    // At most one complete frame from the buffer: empty when none is held,
    // otherwise the future of its packet, failing when the frame does not
    // authenticate. Throws RuntimeException "Length L is too long" for a
    // length field above the maximum, consuming nothing.
    virtual std::optional<QFuture<QByteArray>> decode() = 0;
    // Appends bytes to the buffer.
    virtual void feed(const QByteArray& bytes) = 0;
    // Room at the end of the buffer for up to n received bytes, written in
    // place and then reported with received(); nullptr (the default) when
    // the decoder takes bytes only through feed().
    virtual char* space(int n);
    // n bytes of that room hold received bytes; once after every space()
    // that gave room.
    virtual void received(int n);
    // The received bytes no frame has taken yet.
    virtual int buffered() const = 0;
    // The bytes on the wire of the frame at the front of the buffer when
    // decode() last found its length but not all of its bytes; 0 otherwise.
    int awaitedBytes() const { return _awaited; }
    // The bytes on the wire of the last frame decode() cut.
    int frameBytes() const { return _frameBytes; }
    // Storage of more than this many bytes, the buffer's or a packet's, is
    // not kept for later frames, and kept packet storage stays within it in
    // all; lowering it gives back what is kept beyond it now. Unlimited by
    // default.
    virtual void limitStorage(int bytes);

protected:
    // Storage for a packet of `size` bytes, detached, with room for at least
    // `room` bytes from its start: the storage of one of the last few packets
    // that nobody else holds any more, otherwise fresh. A stream of large
    // frames thus reuses a few buffers instead of faulting in fresh memory
    // for each.
    QByteArray packetStorage(int size, int room);
    // Keeps the storage for packetStorage; the caller may go on writing into
    // its bytes through a pointer taken before, until it hands them on.
    void recycleLater(const QByteArray& storage);
    // A frame was opened inline: after many in a row, kept storage goes.
    void openedInline();
    // What decode() found at the front of the buffer: a frame of that many
    // bytes still arriving (0: not even its length), or one it cuts now.
    void awaiting(int bytes) { _awaited = bytes; }
    void cutting(int bytes)
    {
        _awaited = 0;
        _frameBytes = bytes;
    }

    // A future that has finished with the packet.
    static QFuture<QByteArray> finished(const QByteArray& packet);
    // A future that has failed with the exception.
    static QFuture<QByteArray> failed(const QException& exception);

private:
    // The storage of the last packets opened on the pool, newest last.
    std::deque<QByteArray> _recycled;
    int _inlineInARow = 0;
    int _awaited = 0;
    int _frameBytes = 0;
    int _storageLimit = std::numeric_limits<int>::max();
};

} // namespace Stream
