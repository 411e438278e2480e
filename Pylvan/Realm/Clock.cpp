/*
 * Provides one process-wide system clock, created thread-safely on first use.
 */
#include "Pylvan/Realm/Clock.h"

#include "Pylvan/Realm/SystemClock.h"

Realm::Clock::~Clock() = default;

Realm::Clock& Realm::Clock::system()
{
    static SystemClock clock;
    return clock;
}
