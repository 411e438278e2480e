/*
 * Binds the abstract timer to its event-loop implementation, so that callers need only the
 * interface.
 */
#include "Wemba/Networking/Stream/Timer.h"

#include "Wemba/Networking/Stream/SystemTimer.h"

namespace Stream {

Timer::~Timer() = default;

Timer::Factory Timer::systemFactory()
{
    return [](QObject* parent) -> Timer* { return new SystemTimer(parent); };
}

} // namespace Stream
