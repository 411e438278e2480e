// Reads a fuzz input as a script: bytes and little-endian words, and zeros
// once the input has run out, so a target's loop never reads past its end.
#pragma once

#include <QByteArray>

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace FuzzSupport {

class Script {
public:
    Script(const uint8_t* data, size_t size) : _data(data), _size(size) {}
    bool atEnd() const { return _at >= _size; }
    unsigned byte() { return _at < _size ? _data[_at++] : 0u; }
    unsigned word() { return byte() | (byte() << 8); }
    // Up to length bytes, fewer where the input ends.
    QByteArray bytes(unsigned length)
    {
        const size_t take = std::min<size_t>(length, _size - std::min(_at, _size));
        QByteArray out(reinterpret_cast<const char*>(_data + _at), int(take));
        _at += take;
        return out;
    }

private:
    const uint8_t* _data;
    size_t _size;
    size_t _at = 0;
};

} // namespace FuzzSupport
