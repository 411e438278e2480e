#pragma once

#include <QByteArray>

#include <limits>

namespace Stream {

// The received bytes of a stream that no frame has taken yet. Taking bytes
// off the front only moves a start offset; the taken bytes are dropped when
// more arrive. A buffer that has held large frames keeps its storage for the
// next ones, so that a stream of large frames does not allocate (and fault in)
// fresh memory for each; otherwise the first bytes fed into an empty buffer
// are shared with the caller, not copied.
class Buffer {
public:
    // Storage of at least this many bytes is kept when the buffer empties,
    // unless the last smallTakesBeforeRelease takes were all under a quarter
    // of it.
    static constexpr int retainedCapacity = 256 * 1024;
    static constexpr int smallTakesBeforeRelease = 64;

    Buffer() = default;
    explicit Buffer(const QByteArray& bytes);

    void feed(const QByteArray& bytes);
    int size() const { return _bytes.size() - _start; }
    // The held bytes, size() of them; valid until the next feed.
    const char* data() const { return _bytes.constData() + _start; }
    // The first n bytes, or a null array when fewer are held; removes nothing.
    QByteArray peek(int n) const;
    // Removes and returns the first n bytes; a null array, removing nothing,
    // when fewer are held.
    QByteArray read(int n);
    // Removes the first n bytes; false, removing nothing, when fewer are held.
    bool skip(int n);

    // Storage of more than this many bytes is not kept: it is given back
    // once the bytes it held for a frame are taken, and growing for bytes
    // that fit within it stops there; storage kept beyond it with no bytes
    // in it goes now. Unlimited by default.
    void setRetainLimit(int bytes);
    int capacity() const { return _bytes.capacity(); }

    // Room for up to n more bytes after the held ones (n > 0), for a socket to
    // read into in place; commit() then says how many came. Nothing else may
    // be called in between.
    char* space(int n);
    // The first n bytes of the room given by space() hold received bytes now;
    // the rest of it is dropped.
    void commit(int n);

private:
    bool retains() const;

    QByteArray _bytes;
    // Bytes before it are taken.
    int _start = 0;
    int _smallTakesInARow = 0;
    int _retainLimit = std::numeric_limits<int>::max();
    // The room handed out by space() and not yet committed.
    int _room = 0;
};

} // namespace Stream
