#pragma once

#include <QtGlobal>

// A random-access byte stream kept as content-addressed chunks. A stream is
// made either for writing or for reading. Failures throw RuntimeException.
class KeyStream {
public:
    virtual ~KeyStream() = default;

    // Copies up to size bytes from the offset; returns the number copied
    // (0 when there is nothing to read from).
    virtual quint64 read(char* data, quint64 offset, quint64 size) = 0;
    // Stores the bytes at the offset, growing the stream; returns the number written.
    virtual quint64 write(const char* data, quint64 offset, quint64 size) = 0;
    virtual bool isMadeForWriting() const = 0;
};
