/*
 * Wraps an event in an exception and renders its frames as text: both constructors fill the same
 * event, what() and message() read it, and withFrameEvent() returns an extended copy, leaving this
 * exception's own event as it was.
 */
#include "Exception.h"

Exception::Exception(const QString& message, const std::map<QString, QString>& namedValues,
                     const EventLog::SourceCodeLocation& location)
{
    _event.insertFrame(EventLog::Frame(message, namedValues, location));
}

Exception::Exception(const EventLog::Event& event) : _event(event)
{
}

const char* Exception::what() const noexcept
{
    const QList<EventLog::Frame> frames = _event.frames();
    QByteArray text;
    if (frames.isEmpty()) {
        text = EventLog::SourceCodeLocation::unknown().toString().toUtf8();
    } else {
        text = frames.first().location().toString().toUtf8();
        for (const EventLog::Frame& frame : frames)
            text += ": " + frame.description().toUtf8();
    }
    // The returned pointer points into _what, not into the local text, so it outlives this call; a
    // later what() on the same object replaces the bytes.
    _what = text;
    return _what.constData();
}

QString Exception::message() const
{
    const QList<EventLog::Frame> frames = _event.frames();
    return frames.isEmpty() ? QString() : frames.first().description();
}

EventLog::Event Exception::withFrameEvent(const QString& description,
                                          const std::map<QString, QString>& namedValues,
                                          const EventLog::SourceCodeLocation& location) const
{
    EventLog::Event event = _event;
    event.insertFrame(EventLog::Frame(description, namedValues, location));
    return event;
}
