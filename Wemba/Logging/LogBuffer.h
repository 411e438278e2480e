#pragma once

#include "Wemba/Logging/LogInterface.h"

#include <QList>
#include <mutex>

// Keeps every event, oldest first, until the real sinks exist.
class LogBuffer : public LogInterface {
public:
    LogBuffer() = default;
    ~LogBuffer() override = default;

    void write(const LogEvent& event) override;
    // Writes every buffered event to the target, oldest first, without taking
    // the lock: it is called once, before other threads exist.
    void writeTo(LogInterface& target) const;
    // Drops the buffered events.
    void clear();

private:
    mutable std::mutex _mutex;
    QList<LogEvent> _events;
};
