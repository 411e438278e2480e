/*
 * Keeps events in memory, sorted by timestamp, and drops exact duplicates. The add functions for
 * the severities set the severity, then pass through insertEvent(), which sets the category, to
 * addEvent(), which stores. One mutex guards the map; readers get copies made under it.
 */
#include "Log.h"

namespace EventLog {

const Category Log::_defaultCategory("Default Category");

void Log::onAddEvent(QDateTime, Event)
{
}

void Log::addEvent(Event event)
{
    const QDateTime timestamp = event.timestamp();
    // Runs before the lock is taken, so an override may call events() or toJson() without
    // deadlock. It also runs for an event that is then dropped as a duplicate.
    onAddEvent(timestamp, event);
    std::lock_guard<std::mutex> lock(_mutex);
    if (!containsEvent(event))
        _events.emplace(timestamp, std::move(event));
}

void Log::insertEvent(Event event, const Category& category)
{
    // Replaces a category the event already carries.
    event.setCategory(category);
    addEvent(std::move(event));
}

void Log::addTrace(Event event, const Category& category)
{
    event.setSeverity(Severity::Trace);
    insertEvent(std::move(event), category);
}

void Log::addNotice(Event event, const Category& category)
{
    event.setSeverity(Severity::Notice);
    insertEvent(std::move(event), category);
}

void Log::addWarning(Event event, const Category& category)
{
    event.setSeverity(Severity::Warning);
    insertEvent(std::move(event), category);
}

void Log::addError(Event event, const Category& category)
{
    event.setSeverity(Severity::Error);
    insertEvent(std::move(event), category);
}

void Log::addBug(Event event, const Category& category)
{
    event.setSeverity(Severity::Bug);
    insertEvent(std::move(event), category);
}

void Log::addCritical(Event event, const Category& category)
{
    event.setSeverity(Severity::Critical);
    insertEvent(std::move(event), category);
}

bool Log::containsEvent(Event event) const
{
    // Equal events have equal timestamps, so only this range needs comparing. Does not lock:
    // addEvent() already holds the mutex, which is not recursive.
    auto range = _events.equal_range(event.timestamp());
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second == event)
            return true;
    }
    return false;
}

std::multimap<QDateTime, Event> Log::events() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _events;
}

QJsonObject Log::toJson(std::optional<QDateTime> from, std::optional<QDateTime> to) const
{
    std::lock_guard<std::mutex> lock(_mutex);
    QJsonObject result;
    // upper_bound skips events stamped exactly at from.
    auto it = from ? _events.upper_bound(*from) : _events.begin();
    for (; it != _events.end(); ++it) {
        // The map is sorted by time, so the first event at or after to ends the loop.
        if (to && !(it->first < *to))
            break;
        result.insert(it->first.toString(Qt::ISODate), it->second.toJson());
    }
    return result;
}

} // namespace EventLog
