/*
 * Keeps the times of admitted events, oldest first, and admits another while fewer than the
 * maximum remain in the window.
 */
#include "Wemba/Networking/RateLimiter.h"

#include <QMutexLocker>

RateLimiter::RateLimiter(int maximum, std::chrono::milliseconds window, Clock clock)
    : _maximum(maximum)
    , _window(window.count())
    , _clock(std::move(clock))
{
    _timer.start();
}

bool RateLimiter::checkTick()
{
    return admit(false);
}

bool RateLimiter::addTick()
{
    return admit(true);
}

qint64 RateLimiter::forgetOld()
{
    const qint64 now = _clock ? _clock() : _timer.elapsed();
    // With a window of 1000, an event at 0 still counts at 1000 and is dropped at 1001.
    while (!_accepted.isEmpty() && now - _accepted.first() > _window)
        _accepted.removeFirst();
    return now;
}

bool RateLimiter::isIdle()
{
    QMutexLocker locker(&_mutex);
    forgetOld();
    return _accepted.isEmpty();
}

bool RateLimiter::admit(bool record)
{
    QMutexLocker locker(&_mutex);
    const qint64 now = forgetOld();
    // A maximum of zero or less admits nothing.
    const bool admitted = _maximum > 0 && _accepted.size() < _maximum;
    if (admitted && record)
        _accepted.append(now);
    return admitted;
}
