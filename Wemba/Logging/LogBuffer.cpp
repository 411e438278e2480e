/*
 * Collects events under a mutex and replays them in the order they were appended, keeping them
 * until clear().
 */
#include "LogBuffer.h"

void LogBuffer::write(const LogEvent& event)
{
    std::lock_guard<std::mutex> lock(_mutex);
    _events.append(event);
}

void LogBuffer::writeTo(LogInterface& target) const
{
    for (const LogEvent& event : _events)
        target.write(event);
}

void LogBuffer::clear()
{
    std::lock_guard<std::mutex> lock(_mutex);
    _events.clear();
}
