/*
 * Names two event categories and turns each event added to the log into a Qt signal.
 */
#include "Pylvan/PylvanEventLog.h"

PylvanEventLog::PylvanEventLog(QObject* parent) : QObject(parent)
{
    // Receivers in other threads get eventAdded queued.
    qRegisterMetaType<EventLog::Event>("EventLog::Event");
}

EventLog::Category PylvanEventLog::networkingCategory() const
{
    return newCategory(QStringLiteral("Pylvan::Networking"));
}

EventLog::Category PylvanEventLog::syncingCategory() const
{
    return newCategory(QStringLiteral("Pylvan::Synchronization"));
}

void PylvanEventLog::onAddEvent(QDateTime timestamp, EventLog::Event event)
{
    // A directly connected slot runs inside this call, before onAddEvent returns.
    emit eventAdded(timestamp, event);
}
