#pragma once

#include "Category.h"
#include "Frame.h"
#include "Severity.h"

#include <QDateTime>
#include <QJsonObject>
#include <QList>

#include <optional>

namespace EventLog {

// An event: frames (newest context first), a time, a severity and an optional
// category. It is also the payload of every Exception.
class Event {
public:
    // No frames, the current UTC time, Undefined, no category.
    Event();
    // Reads the JSON form; throws RuntimeException on the first bad key.
    explicit Event(const QJsonObject& json);

    QList<Frame> frames() const { return _frames; }
    // The frame list itself, for callers that add context in front.
    QList<Frame>& framesRef() { return _frames; }
    void insertFrame(const Frame& frame) { _frames.prepend(frame); }

    const QDateTime& timestamp() const { return _timestamp; }
    Severity severity() const { return _severity; }
    const std::optional<Category>& category() const { return _category; }
    void setSeverity(Severity severity) { _severity = severity; }
    void setCategory(const Category& category) { _category = category; }
    void setTimestamp(const QDateTime& timestamp) { _timestamp = timestamp; }

    QJsonObject toJson() const;

    bool operator==(const Event& other) const;
    bool operator!=(const Event& other) const { return !(*this == other); }
    bool operator<(const Event& other) const;

private:
    QList<Frame> _frames;
    QDateTime _timestamp;
    Severity _severity = Severity::Undefined;
    std::optional<Category> _category;
};

} // namespace EventLog
