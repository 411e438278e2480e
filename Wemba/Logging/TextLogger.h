#pragma once

#include "Wemba/Logging/LogInterface.h"
#include "Wemba/Logging/LogTextFormatter.h"

#include <QFile>
#include <functional>
#include <mutex>

#include <cstdio>

// Writes log lines at or above its threshold to a C stream or a file, one
// flushed line per event. A file logger may be told to cut over: once its
// file holds the given number of bytes, the lines go on in a new file whose
// path the cut-over function gives (it may prune old files and may log; its
// lines still go to the old file).
class TextLogger : public LogInterface {
public:
    // The path of the file to go on in, given the current one; empty to go on
    // in the current file.
    using NextFile = std::function<QString(const QString& current)>;

    // Writes to an already open stream, which stays open after the logger.
    // Throws ConfigurationException "Couldn't open handle for writing".
    TextLogger(FILE* handle, LogTextFormatter::Option option, Severity threshold);
    // Opens (creating) the file, appending or truncating. Throws
    // ConfigurationException "Couldn't open file '<path>' for writing".
    TextLogger(const QString& path, bool append, LogTextFormatter::Option option, Severity threshold);
    ~TextLogger() override;

    void write(const LogEvent& event) override;

    // Cuts over to next(current) once the file holds maximumBytes or more.
    // When the next file cannot be opened, the lines stay in the current one
    // and the next try comes after another maximumBytes. Only for a logger
    // of a file; any thread.
    void setCutOver(qint64 maximumBytes, NextFile next);
    // The path of the file written now; empty for a C stream.
    QString path() const;

private:
    // Opens the next file and makes it the current one. Called without the
    // mutex, by one thread at a time.
    void cutOver(const QString& current, const NextFile& next);

    mutable std::mutex _mutex;
    QFile _file;
    LogTextFormatter _formatter;
    Severity _threshold;
    qint64 _maximumBytes = 0;
    NextFile _next;
    // The size at which the next cut-over is due; 0 without cut-over.
    qint64 _cutOverAt = 0;
    // A thread is cutting over; the others go on writing.
    bool _cutting = false;
};
