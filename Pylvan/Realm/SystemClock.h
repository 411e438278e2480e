#pragma once

#include "Pylvan/Realm/Clock.h"

namespace Realm {

// The system's clock: QDateTime's current UTC time and SystemTimers. It has
// no state; Clock::system() is the one the daemon uses.
class SystemClock : public Clock {
public:
    QDateTime now() const override;
    Timer* makeTimer(QObject* parent) override;
};

} // namespace Realm
