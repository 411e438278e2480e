#include "Wemba/Networking/Stream/Buffer.h"

namespace Stream {

Buffer::Buffer(const QByteArray& bytes) : _bytes(bytes) {}

void Buffer::feed(const QByteArray& bytes)
{
    _bytes.append(bytes);
}

QByteArray Buffer::peek(int n) const
{
    if (n < 0 || n > _bytes.size())
        return QByteArray();
    return _bytes.left(n);
}

QByteArray Buffer::read(int n)
{
    if (n < 0 || n > _bytes.size())
        return QByteArray();
    QByteArray taken = _bytes.left(n);
    _bytes.remove(0, n);
    return taken;
}

} // namespace Stream
