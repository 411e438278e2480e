#pragma once

// A TCP socket for a test's peer of a daemon that sends at a pace the test
// sets: a frame trickled a byte at a time, or arriving at a given rate.
#include "Wemba/Networking/TCP/Socket.h"

#include <QByteArray>
#include <QHostAddress>
#include <QTimer>

#include <deque>
#include <utility>

namespace DaemonSupport {

// Once paced, writes the first `burst` bytes of what it is given at once and
// the rest `bytesPerTick` bytes every `tickMs`; before, all at once. A paced
// socket's link may go quiet: after the bytes it has written reach a mark,
// it writes nothing for a while.
class PacedSocket : public TCP::Socket {
public:
    PacedSocket(const QHostAddress& address, quint16 port);

    void pace(int burst, int bytesPerTick, int tickMs);
    // Once `afterBytes` bytes in all have been written, nothing for `ms`
    // milliseconds; may be called for several marks, in rising order.
    void quiet(qint64 afterBytes, int ms);
    void send(const QByteArray& bytes) override;

private:
    void tick();

    QTimer _ticks;
    QByteArray _pending;
    int _burst = 0;
    int _bytesPerTick = 0;
    qint64 _written = 0;
    // The marks not reached yet, and the ticks left of the quiet one.
    std::deque<std::pair<qint64, int>> _quiet;
    int _quietTicks = 0;
};

} // namespace DaemonSupport
