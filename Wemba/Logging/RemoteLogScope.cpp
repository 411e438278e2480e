/*
 * Keeps the scopes of each thread as a chain from the innermost outwards, and asks one shared
 * limiter whether a line may pass.
 */
#include "RemoteLogScope.h"

#include "Wemba/Logging/LogEvent.h"
#include "Wemba/Logging/LogInterface.h"

namespace {

thread_local const RemoteLogScope* innermost = nullptr;

} // namespace

RemoteLogScope::RemoteLogScope(const QString& source) : _source(source), _outer(innermost)
{
    innermost = this;
}

RemoteLogScope::~RemoteLogScope()
{
    // Scopes must end in the reverse order of their creation and on the thread that created them,
    // or the chain breaks.
    innermost = _outer;
}

const RemoteLogScope* RemoteLogScope::current()
{
    return innermost;
}

LogRateLimiter& RemoteLogScope::limiter()
{
    // Never destroyed: threads may log while the process exits.
    static LogRateLimiter* const limiter = new LogRateLimiter;
    return *limiter;
}

bool RemoteLogScope::admit(LogInterface& log, const char* function, int line) const
{
    const LogRateLimiter::Verdict verdict = limiter().admit(_source);
    // Reports go straight to the log, even when the line itself is refused.
    for (auto it = verdict.dropped.cbegin(); it != verdict.dropped.cend(); ++it)
        log.write(LogEvent(Severity::Notice,
                           QStringLiteral("Dropped %1 log lines caused by %2").arg(it.value()).arg(it.key()),
                           function, line, {}));
    return verdict.pass;
}
