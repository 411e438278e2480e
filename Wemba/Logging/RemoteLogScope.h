#pragma once

#include "Wemba/Logging/LogRateLimiter.h"

#include <QString>

class LogInterface;

// Marks the log lines that the calling thread writes while the scope lives as
// caused by a remote source's input (an address, a peer's key): they are
// rate-limited per source by one process-wide LogRateLimiter, so that a
// stranger cannot make the log grow at will. The lines keep their texts; when
// lines of a source were dropped, one Notice line
// "Dropped <count> log lines caused by <source>" says how many, before that
// source's next line that passes (or once its window ended).
//
//   RemoteLogScope scope(sender.toString());
//   handle(datagram); // its log calls are limited per sender
//
// Scopes nest; the innermost one counts.
class RemoteLogScope {
public:
    explicit RemoteLogScope(const QString& source);
    ~RemoteLogScope();
    RemoteLogScope(const RemoteLogScope&) = delete;
    RemoteLogScope& operator=(const RemoteLogScope&) = delete;

    // The calling thread's innermost scope, or null.
    static const RemoteLogScope* current();
    const QString& source() const { return _source; }

    // The process-wide limiter (tests reset it).
    static LogRateLimiter& limiter();

    // Whether a line of the scope's source, logged at function and line, is
    // written; first writes the due lines about dropped ones to the log.
    // Nothing of the line itself is built before this says yes.
    bool admit(LogInterface& log, const char* function, int line) const;

private:
    const QString _source;
    const RemoteLogScope* const _outer;
};
