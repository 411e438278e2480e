#include "Log.h"

#include "Wemba/Logging/LogBuffer.h"
#include "Wemba/Logging/LogDispatcher.h"
#include "Wemba/Logging/QtMessageHandlerRelay.h"

#include <atomic>
#include <vector>

namespace {

std::atomic<LogInterface*>& currentLog()
{
    // The object is never deleted and the atomic has no destructor to run, so
    // a thread that logs during or after static destruction still finds a log.
    static std::atomic<LogInterface*> log{new LogBuffer};
    return log;
}

// Start the buffer before main, so that nothing races to create it later.
[[maybe_unused]] const bool logCreated = (currentLog(), true);

} // namespace

LogInterface& _logInstance()
{
    return *currentLog().load(std::memory_order_acquire);
}

bool _writeLogAndReturnTrue(LogInterface& log, const char* function, int line, const QString& condition)
{
    log.write(LogEvent(Severity::Bug, QStringLiteral("Invariant {condition} failed"), function, line,
                       QMap<QString, QVariant>{{QStringLiteral("condition"), condition}}));
    return true;
}

namespace Logging {

void init(Severity threshold, const QStringList& files)
{
    // Throws, leaving the log as it is, when a sink cannot open its output.
    auto* dispatcher = new LogDispatcher(LogDispatcher::Default, threshold, files);
    auto* buffer = dynamic_cast<LogBuffer*>(&_logInstance());
    if (buffer)
        buffer->writeTo(*dispatcher);
    LogInterface* previous = exchangeLog(dispatcher);
    // The replaced object stays alive (a thread may still hold it), but
    // empty: its events have been written.
    if (buffer)
        buffer->clear();
    static std::vector<LogInterface*>* retired = new std::vector<LogInterface*>;
    retired->push_back(previous);
    QtMessageHandlerRelay::install();
}

LogInterface* exchangeLog(LogInterface* log)
{
    return currentLog().exchange(log, std::memory_order_acq_rel);
}

} // namespace Logging
