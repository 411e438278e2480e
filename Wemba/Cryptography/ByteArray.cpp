/*
 * Holds bytes in a std::vector and zeroes them before the storage is given up. The destructor and
 * move assignment call wipe directly, while copy assignment leaves the old bytes to a temporary's
 * destructor. Slices and sums are built in a new vector that is moved into the result, so no
 * intermediate buffer is freed with bytes still in it.
 */
#include "Wemba/Cryptography/ByteArray.h"

#include "Wemba/Cryptography/ByteFunctions.h"
#include "Wemba/Util/Utilities.h"

#include <algorithm>
#include <cstring>

ByteArray::ByteArray(unsigned n) : _bytes(n, 0) {}

ByteArray::ByteArray(ByteArray&& other) noexcept : _bytes(std::move(other._bytes))
{
    // Leaves the source empty and usable, with nothing for its destructor to wipe.
    other._bytes.clear();
}

ByteArray::ByteArray(std::vector<unsigned char>&& bytes) : _bytes(std::move(bytes)) {}

ByteArray::ByteArray(const unsigned char* bytes, unsigned n) : _bytes(bytes, bytes + n) {}

ByteArray::ByteArray(const QByteArray& bytes)
    : _bytes(reinterpret_cast<const unsigned char*>(bytes.constData()),
             reinterpret_cast<const unsigned char*>(bytes.constData()) + bytes.size())
{
}

ByteArray::ByteArray(QByteArray&& bytes)
    : _bytes(reinterpret_cast<const unsigned char*>(bytes.constData()),
             reinterpret_cast<const unsigned char*>(bytes.constData()) + bytes.size())
{
    if (!bytes.isEmpty()) {
        // data() detaches a shared source, so only its own copy is zeroed.
        clearMemory(bytes.data(), bytes.size());
    }
    bytes.clear();
}

ByteArray::~ByteArray()
{
    wipe();
}

ByteArray& ByteArray::operator=(const ByteArray& other)
{
    if (this != &other) {
        // Copying first means that a failed allocation leaves this object unchanged. After the
        // swap the old bytes belong to copy, whose destructor zeroes them; a plain vector
        // assignment could free them as they are.
        ByteArray copy(other);
        swap(copy);
    }
    return *this;
}

ByteArray& ByteArray::operator=(ByteArray&& other) noexcept
{
    if (this != &other) {
        // Must come before the move, which may free the old buffer without zeroing it. On
        // self-assignment it would destroy the value, hence the check above.
        wipe();
        _bytes = std::move(other._bytes);
        other._bytes.clear();
    }
    return *this;
}

// Zeroes the contents but keeps the size.
void ByteArray::wipe()
{
    if (!_bytes.empty())
        clearMemory(_bytes.data(), static_cast<int>(_bytes.size()));
}

QByteArray ByteArray::toQByteArray() const
{
    if (_bytes.empty())
        return QByteArray();
    return QByteArray(schar(), static_cast<int>(_bytes.size()));
}

QString ByteArray::toBase64Url() const
{
    // The :: is needed because the member's own name hides the free functions. The constructor
    // from QByteArray is explicit, so this call cannot pick the ByteArray overload below and
    // recurse.
    return ::toBase64Url(toQByteArray());
}

QString toBase64Url(const ByteArray& bytes)
{
    return bytes.toBase64Url();
}

bool ByteArray::operator==(const ByteArray& other) const
{
    return _bytes == other._bytes;
}

bool ByteArray::operator==(const QByteArray& other) const
{
    // Equal sizes are established first, so memcmp stays within both buffers. The empty case skips
    // it because data() may then be null, which memcmp does not allow even for length 0.
    return _bytes.size() == static_cast<size_t>(other.size())
           && (_bytes.empty() || std::memcmp(_bytes.data(), other.constData(), _bytes.size()) == 0);
}

bool ByteArray::operator<(const ByteArray& other) const
{
    // std::vector<unsigned char> compares lexicographically, by unsigned byte.
    return _bytes < other._bytes;
}

ByteArray ByteArray::mid(size_t pos) const
{
    // An iterator beyond the end would be undefined. With 5 bytes, mid(3) gives the last two and
    // mid(5) is empty.
    if (pos >= _bytes.size())
        return ByteArray();
    return ByteArray(std::vector<unsigned char>(_bytes.begin() + static_cast<std::ptrdiff_t>(pos), _bytes.end()));
}

ByteArray ByteArray::left(size_t n) const
{
    const size_t count = std::min(n, _bytes.size());
    return ByteArray(std::vector<unsigned char>(_bytes.begin(), _bytes.begin() + static_cast<std::ptrdiff_t>(count)));
}

ByteArray ByteArray::operator+(const ByteArray& other) const
{
    std::vector<unsigned char> bytes;
    // Reserving the full size prevents a regrowth, which would free a buffer still holding the
    // first operand's bytes.
    bytes.reserve(_bytes.size() + other._bytes.size());
    bytes.insert(bytes.end(), _bytes.begin(), _bytes.end());
    bytes.insert(bytes.end(), other._bytes.begin(), other._bytes.end());
    return ByteArray(std::move(bytes));
}

ByteArray ByteArray::operator+(const QByteArray& other) const
{
    // The temporary copy of other is zeroed when it is destroyed.
    return *this + ByteArray(other);
}
