#pragma once

#include <QByteArray>

namespace Stream {

// The received bytes of a stream that no frame has taken yet.
class Buffer {
public:
    Buffer() = default;
    explicit Buffer(const QByteArray& bytes);

    void feed(const QByteArray& bytes);
    int size() const { return _bytes.size(); }
    // The first n bytes, or a null array when fewer are held; removes nothing.
    QByteArray peek(int n) const;
    // Removes and returns the first n bytes; a null array, removing nothing,
    // when fewer are held.
    QByteArray read(int n);

private:
    QByteArray _bytes;
};

} // namespace Stream
