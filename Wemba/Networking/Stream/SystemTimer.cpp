/*
 * Implements the timer interface on a QTimer that fires once per start; starting it while active
 * begins the wait anew.
 */
#include "Wemba/Networking/Stream/SystemTimer.h"

namespace Stream {

SystemTimer::SystemTimer(QObject* parent) : Timer(parent)
{
    _timer.setSingleShot(true);
    connect(&_timer, &QTimer::timeout, this, &Timer::timeout);
}

void SystemTimer::start(int ms)
{
    _timer.start(ms);
}

void SystemTimer::stop()
{
    _timer.stop();
}

bool SystemTimer::isActive() const
{
    return _timer.isActive();
}

} // namespace Stream
