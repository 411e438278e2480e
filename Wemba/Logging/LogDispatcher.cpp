/*
 * Fans events out to a list of sinks built once from flag bits and file paths. The constructor
 * adds the console, system and Qt sinks before the files, and write() visits them in that order on
 * the calling thread. File sinks are also listed by path, so that cutOverFile() can find one in
 * the process-wide log and hand it a size limit.
 */
#include "LogDispatcher.h"

#include "Wemba/Logging/Log.h"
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
    for (const QString& path : files) {
        auto file = std::make_unique<TextLogger>(path, true, static_cast<LogTextFormatter::Option>(0), threshold);
        // The raw pointer is taken before the move below empties file; _sinks owns the logger.
        _files.emplace_back(path, file.get());
        _sinks.push_back(std::move(file));
    }
}

LogDispatcher::~LogDispatcher() = default;

TextLogger* LogDispatcher::fileLogger(const QString& path) const
{
    for (const auto& file : _files)
        if (file.first == path)
            return file.second;
    return nullptr;
}

void LogDispatcher::write(const LogEvent& event)
{
    for (const std::unique_ptr<LogInterface>& sink : _sinks)
        sink->write(event);
}

bool LogDispatcher::cutOverFile(const QString& path, qint64 maximumBytes,
                                std::function<QString(const QString& current)> next)
{
    // Before Logging::init the process log is a LogBuffer, so the cast gives null and the result
    // is false.
    auto* dispatcher = dynamic_cast<LogDispatcher*>(&_logInstance());
    TextLogger* file = dispatcher ? dispatcher->fileLogger(path) : nullptr;
    if (!file)
        return false;
    file->setCutOver(maximumBytes, std::move(next));
    return true;
}
