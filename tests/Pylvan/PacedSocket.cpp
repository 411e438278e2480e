/*
 * Queues a socket's outgoing bytes: once pacing is on, a send passes at most what is left of the
 * burst, and timer ticks release the rest in slices, pausing at set byte offsets.
 */
#include "PacedSocket.h"

#include <algorithm>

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
    _written += now.size();
    if (!now.isEmpty())
        TCP::Socket::send(now);
}

void PacedSocket::quiet(qint64 afterBytes, int ms)
{
    _quiet.emplace_back(afterBytes, ms);
}

void PacedSocket::tick()
{
    if (_quietTicks > 0) {
        --_quietTicks;
        return;
    }
    qint64 room = _bytesPerTick;
    if (!_quiet.empty()) {
        // Cuts the slice short so that it does not run past the pause's offset, which counts only
        // bytes sent while pacing.
        room = std::min(room, _quiet.front().first - _written);
        if (room <= 0) {
            // This tick is silent too, hence the minus one: 500 ms at 50 ms per tick leaves 9
            // more.
            _quietTicks = std::max(1, _quiet.front().second / _ticks.interval()) - 1;
            _quiet.pop_front();
            return;
        }
    }
    const QByteArray next = _pending.left(int(room));
    _pending.remove(0, next.size());
    _written += next.size();
    if (!next.isEmpty())
        TCP::Socket::send(next);
}

} // namespace DaemonSupport
