#include "Wemba/Networking/Stream/Buffer.h"

#include <cstring>

namespace Stream {

Buffer::Buffer(const QByteArray& bytes) : _bytes(bytes) {}

namespace {

// False for an array made by QByteArray::fromRawData: its bytes belong to
// someone else (a transport's receive buffer) and may change once the call
// that handed them over returns, so they must be copied, never shared.
bool streamBufferMayShare(const QByteArray& bytes)
{
    QByteArray handle(bytes);
    return handle.data_ptr()->offset == sizeof(QByteArrayData);
}

} // namespace

bool Buffer::retains() const
{
    return _bytes.capacity() >= retainedCapacity && _bytes.capacity() <= _retainLimit && _bytes.isDetached();
}

void Buffer::feed(const QByteArray& bytes)
{
    if (bytes.isEmpty())
        return;
    if (_bytes.isEmpty() && !retains() && streamBufferMayShare(bytes)) {
        _bytes = bytes;
        _start = 0;
        return;
    }
    if (_start > 0) {
        // Only the unread tail moves; it is less than one frame, and each
        // byte moves at most once before its frame is taken.
        const int held = size();
        if (_bytes.isDetached()) {
            std::memmove(_bytes.data(), _bytes.constData() + _start, size_t(held));
            _bytes.resize(held);
        } else {
            _bytes = _bytes.mid(_start);
        }
        _start = 0;
    }
    _bytes.append(bytes);
    // Marks the storage as reserved, so that emptying the array keeps it.
    if (_bytes.capacity() >= retainedCapacity && _bytes.isDetached())
        _bytes.reserve(_bytes.capacity());
}

QByteArray Buffer::peek(int n) const
{
    if (n < 0 || n > size())
        return QByteArray();
    return QByteArray(data(), n);
}

QByteArray Buffer::read(int n)
{
    if (n < 0 || n > size())
        return QByteArray();
    QByteArray taken(data(), n);
    skip(n);
    return taken;
}

void Buffer::setRetainLimit(int bytes)
{
    _retainLimit = bytes;
    if (size() == 0 && _room == 0 && _bytes.capacity() > bytes) {
        _bytes = QByteArray();
        _start = 0;
    }
}

char* Buffer::space(int n)
{
    const int held = size();
    if (!_bytes.isDetached()) {
        // Shared or no storage: the held bytes move into storage of this
        // buffer's own.
        QByteArray own;
        own.reserve(held + n);
        own.append(data(), held);
        _bytes = own;
    } else if (_start > 0) {
        std::memmove(_bytes.data(), _bytes.constData() + _start, size_t(held));
        _bytes.resize(held);
    }
    _start = 0;
    // Growing storage at least doubles (reserving marks it kept when the
    // array empties, as feed() does).
    if (_bytes.capacity() < held + n) {
        int grown = qMax(held + n, qMin(2 * _bytes.capacity(), held + 2 * n));
        if (held + n <= _retainLimit)
            grown = qMin(grown, _retainLimit);
        _bytes.reserve(grown);
    }
    _bytes.resize(held + n);
    _room = n;
    return _bytes.data() + held;
}

void Buffer::commit(int n)
{
    const int unused = _room - qBound(0, n, _room);
    _room = 0;
    _bytes.resize(_bytes.size() - unused);
}

bool Buffer::skip(int n)
{
    if (n < 0 || n > size())
        return false;
    _start += n;
    _smallTakesInARow = n < retainedCapacity / 4 ? _smallTakesInARow + 1 : 0;
    if (_start == _bytes.size()) {
        // Reserved storage stays for the next frames, until only small ones
        // have come for a while; shared or small storage goes now.
        if (retains() && _smallTakesInARow < smallTakesBeforeRelease)
            _bytes.resize(0);
        else
            _bytes = QByteArray();
        _start = 0;
    } else if (_bytes.capacity() > _retainLimit && size() <= _retainLimit) {
        // Storage grown for a frame beyond the limit goes with that frame;
        // the bytes after it move into storage of their size.
        _bytes = QByteArray(data(), size());
        _start = 0;
    }
    return true;
}

} // namespace Stream
