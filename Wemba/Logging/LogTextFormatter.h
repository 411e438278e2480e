#pragma once

#include "Wemba/Logging/LogEvent.h"

#include <QDateTime>
#include <mutex>
#include <QString>

// Turns log events into text lines. Each sink has its own formatter, because
// the time shown depends on the previous event the formatter formatted.
class LogTextFormatter {
public:
    enum Option {
        Color = 1,     // ANSI colour sequences around the line
        Compact = 2,   // shortened times, no severity name, no place for Verbose to Warning
        ElideDate = 4, // the date only when it changes (ignored with Compact)
    };

    explicit LogTextFormatter(Option option);

    // One line without a line terminator, for example
    // "2024-03-04 10:20:30.100 Warning [Main Thread] LogDir::nextFile:12 message".
    QString format(const LogEvent& event);

private:
    bool _color;
    bool _compact;
    bool _elideDate;
    QDateTime _previous;
    std::mutex _mutex;
};
