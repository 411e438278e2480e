/*
 * Copies 32-byte keys in and out of raw memory and byte arrays, and compares, tests and clears
 * them. Each constructor here sets all 32 bytes or throws, so the comparisons do not read unset
 * memory.
 */
#include "Wemba/Serialization/Dara/Key.h"

#include "Wemba/Logging/EventLog/SourceCodeLocation.h"
#include "Wemba/Logging/RuntimeException.h"

#include <cstring>

namespace Dara {

Key::Key()
{
    _bytes.fill(0);
}

Key::Key(const QByteArray& bytes)
{
    if (bytes.size() != size)
        throw RuntimeException("Dara::Key must be 32 bytes in size.", {{"size", QString::number(bytes.size())}},
                               HERE);
    std::memcpy(_bytes.data(), bytes.constData(), size);
}

Key Key::fromRaw(const unsigned char* bytes)
{
    Key key;
    std::memcpy(key._bytes.data(), bytes, size);
    return key;
}

QByteArray Key::toQByteArray() const
{
    return QByteArray(reinterpret_cast<const char*>(_bytes.data()), size);
}

ByteArray Key::toByteArray() const
{
    return ByteArray(_bytes.data(), size);
}

bool Key::operator<(const Key& other) const
{
    return std::memcmp(_bytes.data(), other._bytes.data(), size) < 0;
}

bool Key::operator==(const Key& other) const
{
    return std::memcmp(_bytes.data(), other._bytes.data(), size) == 0;
}

bool Key::isNull() const
{
    for (unsigned char byte : _bytes)
        if (byte != 0)
            return false;
    return true;
}

void Key::clear()
{
    _bytes.fill(0);
}

std::uint64_t Key::numeric() const
{
    std::uint64_t result = 0;
    // Each step shifts the earlier bytes up by eight bits, so byte 0 ends in the top eight: 00 00
    // 00 00 00 00 01 02 gives 258.
    for (int i = 0; i < 8; ++i)
        result = (result << 8) | _bytes[i];
    return result;
}

} // namespace Dara
