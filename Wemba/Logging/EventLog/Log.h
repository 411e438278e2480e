#pragma once

#include "Event.h"

#include <QDateTime>
#include <QJsonObject>
#include <mutex>

#include <map>
#include <optional>

namespace EventLog {

// The structured, in-memory event log served to the operator. Derived logs
// override onAddEvent; they are destroyed through their own type.
class Log {
public:
    static const Category _defaultCategory;

    Log() = default;
    ~Log() = default;
    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;

    Category newCategory(const QString& name) const { return Category(name); }

    // Calls the hook, then stores the event unless an equal one is stored.
    void addEvent(Event event);
    void insertEvent(Event event, const Category& category = _defaultCategory);
    void addTrace(Event event, const Category& category = _defaultCategory);
    void addNotice(Event event, const Category& category = _defaultCategory);
    void addWarning(Event event, const Category& category = _defaultCategory);
    void addError(Event event, const Category& category = _defaultCategory);
    void addBug(Event event, const Category& category = _defaultCategory);
    void addCritical(Event event, const Category& category = _defaultCategory);

    // For use with the mutex held only.
    bool containsEvent(Event event) const;
    std::multimap<QDateTime, Event> events() const;

    // Events later than from and earlier than to (both bounds exclusive),
    // keyed by their timestamp in ISO 8601 without milliseconds.
    QJsonObject toJson(std::optional<QDateTime> from, std::optional<QDateTime> to) const;

protected:
    virtual void onAddEvent(QDateTime timestamp, Event event);

private:
    mutable std::mutex _mutex;
    std::multimap<QDateTime, Event> _events;
};

} // namespace EventLog
