#pragma once

#include "Wemba/Logging/CollectVariables.h"
#include "Wemba/Logging/LogInterface.h"

#include <QStringList>

#include <cstdlib>
#include <memory>

// The process-wide text log. A LogBuffer until Logging::init, then a
// LogDispatcher. It is never destroyed, so threads that still log while the
// process exits find it alive.
LogInterface& _logInstance();
#define _log (&_logInstance())

// Logs the failed invariant at Bug and returns true.
bool _writeLogAndReturnTrue(LogInterface& log, const char* function, int line, const QString& condition);

namespace Logging {
// Replaces the buffer by a dispatcher with the threshold and the log files,
// replays what was buffered, and relays Qt's messages into the log.
void init(Severity threshold, const QStringList& files);

// Makes the given object the process-wide log and returns the one it replaces.
// The replaced object is not deleted: other threads may still be writing to it.
LogInterface* exchangeLog(LogInterface* log);
} // namespace Logging

// A log call: severity, template with {placeholders}, then the values whose
// source text names them, for example
//   LOG(Warning, "Cannot rename {oldPath} to {newPath}.", oldPath, newPath);
#define LOG(severity, message, ...)                                                        \
    _log->log(::Severity::severity, QStringLiteral(message), __PRETTY_FUNCTION__, __LINE__, \
              _CollectVariables(#__VA_ARGS__)(__VA_ARGS__))

#define LOG_TRACE(message, ...) LOG(Trace, message, ##__VA_ARGS__)
#define LOG_DEBUG(message, ...) LOG(Debug, message, ##__VA_ARGS__)
#define LOG_VERBOSE(message, ...) LOG(Verbose, message, ##__VA_ARGS__)
#define LOG_INFO(message, ...) LOG(Info, message, ##__VA_ARGS__)
#define LOG_NOTICE(message, ...) LOG(Notice, message, ##__VA_ARGS__)
#define LOG_WARNING(message, ...) LOG(Warning, message, ##__VA_ARGS__)
#define LOG_ERROR(message, ...) LOG(Error, message, ##__VA_ARGS__)
#define LOG_CRITICAL(message, ...) LOG(Critical, message, ##__VA_ARGS__)
#define LOG_ALERT(message, ...) LOG(Alert, message, ##__VA_ARGS__)
#define LOG_BUG(message, ...) LOG(Bug, message, ##__VA_ARGS__)
#define LOG_EMERGENCY(message, ...) LOG(Emergency, message, ##__VA_ARGS__)

// True (after logging Bug "Invariant {condition} failed") when the condition,
// which must not hold, holds:  if (INVARIANT_FAILED(name.isEmpty())) return false;
#define INVARIANT_FAILED(condition)                                                        \
    ((condition) && _writeLogAndReturnTrue(*_log, __PRETTY_FUNCTION__, __LINE__, QStringLiteral(#condition)))

// A condition the surrounding code guarantees: when it does not hold, logs Bug
// "Assertion {assertion} failed" and aborts.
#define WEMBA_ASSERT(condition)                                                            \
    do {                                                                                   \
        if (!(condition)) {                                                                \
            _log->log(::Severity::Bug, QStringLiteral("Assertion {assertion} failed"),     \
                      __PRETTY_FUNCTION__, __LINE__,                                       \
                      QMap<QString, QVariant>{{QStringLiteral("assertion"), QStringLiteral(#condition)}}); \
            std::abort();                                                                  \
        }                                                                                  \
    } while (false)
