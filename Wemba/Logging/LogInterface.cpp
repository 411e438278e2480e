#include "LogInterface.h"

void LogInterface::log(Severity severity, const QString& message, const char* function, int line,
                       const QMap<QString, QVariant>& variables)
{
    write(LogEvent(severity, message, function, line, variables));
}
