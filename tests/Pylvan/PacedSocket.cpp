#include "PacedSocket.h"

namespace DaemonSupport {

PacedSocket::PacedSocket(const QHostAddress& address, quint16 port) : TCP::Socket(address, port)
{
    QObject::connect(&_ticks, &QTimer::timeout, [this] { tick(); });
}

void PacedSocket::pace(int burst, int bytesPerTick, int tickMs)
{
    _burst = burst;
    _bytesPerTick = bytesPerTick;
    _ticks.start(tickMs);
}

void PacedSocket::send(const QByteArray& bytes)
{
    if (!_ticks.isActive()) {
        TCP::Socket::send(bytes);
        return;
    }
    _pending += bytes;
    const QByteArray now = _pending.left(_burst);
    _burst -= now.size();
    _pending.remove(0, now.size());
    if (!now.isEmpty())
        TCP::Socket::send(now);
}

void PacedSocket::tick()
{
    const QByteArray next = _pending.left(_bytesPerTick);
    _pending.remove(0, next.size());
    if (!next.isEmpty())
        TCP::Socket::send(next);
}

} // namespace DaemonSupport
