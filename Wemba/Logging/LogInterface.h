#pragma once

#include "Wemba/Logging/LogEvent.h"

// A sink of the text log.
class LogInterface {
public:
    virtual ~LogInterface() = default;
    virtual void write(const LogEvent& event) = 0;

    // Builds the event on the calling thread and writes it.
    void log(Severity severity, const QString& message, const char* function, int line,
             const QMap<QString, QVariant>& variables);
};
