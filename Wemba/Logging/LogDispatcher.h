#pragma once

#include "Wemba/Logging/LogInterface.h"

#include <QStringList>

class TextLogger;

#include <functional>
#include <memory>
#include <utility>
#include <vector>

// Passes every event to its sinks, in order. The sinks are fixed by the
// constructor; each applies the threshold itself.
class LogDispatcher : public LogInterface {
public:
    enum Add {
        Console = 1, // stderr, coloured, the date only when it changes
        SysLog = 4,  // the system logger, under the application's name
        QtLog = 8,   // Qt's message log
    };
    // The console (2 selects no sink).
    static const int Default;

    // Builds the sinks the flags select, then one log file per path (appended
    // to). Throws the exception of a sink that cannot open its output.
    LogDispatcher(int flags, Severity threshold, const QStringList& files);
    ~LogDispatcher() override;

    void write(const LogEvent& event) override;

    // The logger of the file opened at path, or null.
    TextLogger* fileLogger(const QString& path) const;

    // Once the process log's file opened at path (one of Logging::init's
    // files) holds maximumBytes, its lines go on in the file next(current)
    // names (see TextLogger). False when the process log is no dispatcher
    // with such a file.
    static bool cutOverFile(const QString& path, qint64 maximumBytes,
                            std::function<QString(const QString& current)> next);

private:
    std::vector<std::unique_ptr<LogInterface>> _sinks;
    // The file sinks among them, in the order of their paths.
    std::vector<std::pair<QString, TextLogger*>> _files;
};
