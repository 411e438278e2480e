/*
 * Turns a log event into one line: time, severity name, thread, place, message, each part subject
 * to the options and to what the event holds. The time may be shortened against that of the event
 * formatted before, so the formatter carries state from call to call and guards it with a mutex.
 * The helpers above the class choose the colour of a severity and decide which severities go
 * without their place in compact lines.
 */
#include "LogTextFormatter.h"

namespace {

const QChar escape(0x1B);

QString colour(Severity severity)
{
    switch (severity) {
    case Severity::Trace:
    case Severity::Debug:
        return QStringLiteral("[0;1;30m");
    case Severity::Verbose:
    case Severity::Info:
        return QStringLiteral("[0;37m");
    case Severity::Notice:
        return QStringLiteral("[0;1;37m");
    case Severity::Warning:
        return QStringLiteral("[0;1;33m");
    case Severity::Error:
        return QStringLiteral("[0;1;31m");
    // Critical and everything above it share this form.
    default:
        return QStringLiteral("[0;1;41;33m");
    }
}

// Trace and Debug are not in this set, so compact lines keep the place for them as well as for
// Error and above.
bool quiet(Severity severity)
{
    return severity == Severity::Verbose || severity == Severity::Info || severity == Severity::Notice
           || severity == Severity::Warning;
}

} // namespace

LogTextFormatter::LogTextFormatter(Option option)
    : _color(option & Color), _compact(option & Compact), _elideDate(option & ElideDate)
{
}

QString LogTextFormatter::format(const LogEvent& event)
{
    // Comparing with _previous and replacing it must be one step; otherwise a line from another
    // thread could come between and the shortened time would refer to the wrong line.
    std::lock_guard<std::mutex> lock(_mutex);
    const QDateTime& t = event.time;
    QString line;
    if (_color)
        line += escape + QStringLiteral("[0;0m");

    // _previous is null until the first event has been formatted, so the first line has its full
    // date.
    const bool newDate = _previous.isNull() || t.date() != _previous.date();
    if (_compact) {
        const QTime now = t.time();
        // The largest unit that changed decides the form. After 10:20:30.100, an event at
        // 10:20:30.250 shows "  .250", one at 10:20:31.005 shows "31.005" and one at 10:21:31.005
        // shows "10:21:31.005".
        const QTime before = _previous.time();
        if (newDate)
            line += t.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz"));
        else if (now.hour() != before.hour() || now.minute() != before.minute())
            line += t.toString(QStringLiteral("hh:mm:ss.zzz"));
        else if (now.second() != before.second())
            line += t.toString(QStringLiteral("ss.zzz"));
        else
            line += t.toString(QStringLiteral("'  .'zzz"));
    } else if (_elideDate) {
        line += t.toString(newDate ? QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz") : QStringLiteral("hh:mm:ss.zzz"));
    } else {
        line += t.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz"));
    }
    _previous = t;

    if (_color)
        line += escape + colour(event.severity);
    if (!_compact)
        line += QLatin1Char(' ') + Enum::toString(event.severity);
    if (!event.thread.isEmpty())
        line += QStringLiteral(" [") + event.thread + QLatin1Char(']');
    if (!event.function.isEmpty() && (!_compact || !quiet(event.severity)))
        line += QLatin1Char(' ') + event.function + QLatin1Char(':') + QString::number(event.line);
    line += QLatin1Char(' ') + event.fullMessage();
    if (_color)
        line += escape + QStringLiteral("[0;0m");
    return line;
}
