#pragma once

#include <QByteArray>
#include <QFuture>

#include <optional>

namespace Stream {

// The receiving half of a stream's framing. It buffers what it is fed and
// cuts complete frames off the front, assigning each the next nonce of the
// direction on the caller's thread; the decryption itself runs on the global
// thread pool. Used on the connection's thread.
class Decoder {
public:
    virtual ~Decoder();
    // At most one complete frame from the buffer: empty when none is held,
    // otherwise the future of its packet, failing when the frame does not
    // authenticate. Throws RuntimeException "Length L is too long" for a
    // length field above the maximum, consuming nothing.
    virtual std::optional<QFuture<QByteArray>> decode() = 0;
    // Appends bytes to the buffer.
    virtual void feed(const QByteArray& bytes) = 0;
};

} // namespace Stream
