#pragma once

#include "Wemba/Cryptography/ByteArray.h"

#include <QByteArray>

#include <array>
#include <cstdint>

namespace Dara {

// The key of a Dara store: exactly 32 raw bytes. Keys compare byte-wise as
// unsigned bytes, the order of memcmp.
class Key {
public:
    static constexpr int size = 32;

    // 32 zero bytes.
    Key();
    // Copies the 32 bytes; any other length throws RuntimeException.
    explicit Key(const QByteArray& bytes);
    // Copies 32 bytes from raw memory.
    static Key fromRaw(const unsigned char* bytes);

    QByteArray toQByteArray() const;
    ByteArray toByteArray() const;
    const unsigned char* data() const { return _bytes.data(); }

    bool operator<(const Key& other) const;
    bool operator==(const Key& other) const;
    bool operator!=(const Key& other) const { return !(*this == other); }

    // True when all 32 bytes are zero.
    bool isNull() const;
    void clear();
    // The first 8 bytes read as a big-endian unsigned number.
    std::uint64_t numeric() const;

private:
    std::array<unsigned char, size> _bytes;
};

} // namespace Dara
