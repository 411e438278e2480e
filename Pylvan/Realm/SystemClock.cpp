/*
 * Reads the system's UTC time and makes timers owned by the given parent.
 */
#include "Pylvan/Realm/SystemClock.h"

#include "Pylvan/Realm/SystemTimer.h"

QDateTime Realm::SystemClock::now() const
{
    return QDateTime::currentDateTimeUtc();
}

Realm::Timer* Realm::SystemClock::makeTimer(QObject* parent)
{
    return new SystemTimer(parent);
}
