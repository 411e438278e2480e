#include "LogDispatcher.h"

#include "Wemba/Logging/QtLogger.h"
#include "Wemba/Logging/SysLogger.h"
#include "Wemba/Logging/TextLogger.h"

#include <QCoreApplication>

#include <cstdio>

const int LogDispatcher::Default = 3;

LogDispatcher::LogDispatcher(int flags, Severity threshold, const QStringList& files)
{
    if (flags & Console)
        _sinks.push_back(std::make_unique<TextLogger>(
            stderr, static_cast<LogTextFormatter::Option>(LogTextFormatter::Color | LogTextFormatter::ElideDate),
            threshold));
    if (flags & SysLog)
        _sinks.push_back(std::make_unique<SysLogger>(QCoreApplication::applicationName(),
                                                     static_cast<LogTextFormatter::Option>(0), threshold));
    if (flags & QtLog)
        _sinks.push_back(std::make_unique<QtLogger>(threshold));
    for (const QString& path : files)
        _sinks.push_back(
            std::make_unique<TextLogger>(path, true, static_cast<LogTextFormatter::Option>(0), threshold));
}

LogDispatcher::~LogDispatcher() = default;

void LogDispatcher::write(const LogEvent& event)
{
    for (const std::unique_ptr<LogInterface>& sink : _sinks)
        sink->write(event);
}
