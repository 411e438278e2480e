#pragma once

#include "Wemba/Logging/LogInterface.h"
#include "Wemba/Logging/LogTextFormatter.h"

#include <QFile>
#include <mutex>

#include <cstdio>

// Writes log lines at or above its threshold to a C stream or a file, one
// flushed line per event.
class TextLogger : public LogInterface {
public:
    // Writes to an already open stream, which stays open after the logger.
    // Throws ConfigurationException "Couldn't open handle for writing".
    TextLogger(FILE* handle, LogTextFormatter::Option option, Severity threshold);
    // Opens (creating) the file, appending or truncating. Throws
    // ConfigurationException "Couldn't open file '<path>' for writing".
    TextLogger(const QString& path, bool append, LogTextFormatter::Option option, Severity threshold);
    ~TextLogger() override;

    void write(const LogEvent& event) override;

private:
    std::mutex _mutex;
    QFile _file;
    LogTextFormatter _formatter;
    Severity _threshold;
};
