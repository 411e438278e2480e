#pragma once

// A TCP socket for a test's peer of a daemon that sends at a pace the test
// sets: a frame trickled a byte at a time, or arriving at a given rate.
#include "Wemba/Networking/TCP/Socket.h"

#include <QByteArray>
#include <QHostAddress>
#include <QTimer>

namespace DaemonSupport {

// Once paced, writes the first `burst` bytes of what it is given at once and
// the rest `bytesPerTick` bytes every `tickMs`; before, all at once.
class PacedSocket : public TCP::Socket {
public:
    PacedSocket(const QHostAddress& address, quint16 port);

    void pace(int burst, int bytesPerTick, int tickMs);
    void send(const QByteArray& bytes) override;

private:
    void tick();

    QTimer _ticks;
    QByteArray _pending;
    int _burst = 0;
    int _bytesPerTick = 0;
};

} // namespace DaemonSupport
