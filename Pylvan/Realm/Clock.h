#pragma once

#include <QDateTime>

class QObject;

namespace Realm {

class Timer;

// The one source of time of the realm code: the current instant and the
// timers. Realm objects take a Clock& (Clock::system() in the daemon) and ask
// it for "now" and for every timer they run, so that a test can move time by
// hand. now() may be called from any thread.
class Clock {
public:
    virtual ~Clock();

    // The current instant, in UTC.
    virtual QDateTime now() const = 0;
    // The same instant in local time, as the realm's last-update time is kept.
    QDateTime localNow() const { return now().toLocalTime(); }
    // A new stopped single-shot timer owned by parent, running on the
    // calling thread.
    virtual Timer* makeTimer(QObject* parent) = 0;

    // The system time and timers of the calling thread's event loop.
    static Clock& system();
};

} // namespace Realm
