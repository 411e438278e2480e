#include "LogInterface.h"

#include "Wemba/Logging/RemoteLogScope.h"

// Inside a RemoteLogScope the event is written only when its source has not
// used up its share.
void LogInterface::log(Severity severity, const QString& message, const char* function, int line,
                       const QMap<QString, QVariant>& variables)
{
    const RemoteLogScope* scope = RemoteLogScope::current();
    if (scope && !scope->admit(*this, function, line))
        return;
    write(LogEvent(severity, message, function, line, variables));
}
