#pragma once

#include "Wemba/Logging/LogEvent.h"

#include <QList>
#include <mutex>
#include <vector>
#include <QStringList>

// Records every event of the process-wide text log, from every thread, while
// the object lives. The log keeps writing to its own sinks as before.
//
//   TestSupport::LogCapture capture;
//   functionThatLogs();
//   EXPECT_TRUE(capture.contains(Severity::Warning, "Can't remove old log file."));
namespace TestSupport {

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // The recorded events, oldest first.
    QList<LogEvent> events() const;
    // message() of each recorded event.
    QStringList messages() const;
    // fullMessage() of each recorded event.
    QStringList fullMessages() const;
    // True when an event of the severity has a message() containing the text.
    bool contains(Severity severity, const QString& text) const;
    // The number of events of the severity.
    int count(Severity severity) const;
    void clear();

    // Used by the process log's tap.
    void record(const LogEvent& event);

private:
    mutable std::mutex _mutex;
    // Not a QList: copies handed out must not share storage with this list,
    // which other threads keep appending to.
    std::vector<LogEvent> _events;
};

} // namespace TestSupport
