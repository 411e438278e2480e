/*
 * Writes formatted lines to a stream or file and moves on to a new file when the current one is
 * full. write() does its file work under the mutex and, when the size limit is reached, marks the
 * cut-over as running and leaves the lock before it calls cutOver(). That function finds the next
 * file unlocked, then takes the lock again to switch. Meanwhile other threads go on writing to the
 * old file.
 */
#include "TextLogger.h"

#include "Wemba/Logging/ConfigurationException.h"

#include <QTextCodec>

namespace {

const QIODevice::OpenMode appendMode = QIODevice::WriteOnly | QIODevice::Text | QIODevice::Append;

} // namespace

TextLogger::TextLogger(FILE* handle, LogTextFormatter::Option option, Severity threshold)
    : _formatter(option), _threshold(threshold)
{
    if (!handle || !_file.open(handle, QIODevice::WriteOnly | QIODevice::Text, QFileDevice::DontCloseHandle))
        throw ConfigurationException("Couldn't open handle for writing", {}, HERE);
}

TextLogger::TextLogger(const QString& path, bool append, LogTextFormatter::Option option, Severity threshold)
    : _file(path), _formatter(option), _threshold(threshold)
{
    const QIODevice::OpenMode mode =
        QIODevice::WriteOnly | QIODevice::Text | (append ? QIODevice::Append : QIODevice::Truncate);
    if (!_file.open(mode))
        throw ConfigurationException(QStringLiteral("Couldn't open file '%1' for writing").arg(path),
                                     {{"path", path}}, HERE);
}

TextLogger::~TextLogger() = default;

void TextLogger::write(const LogEvent& event)
{
    if (event.severity < _threshold)
        return;
    // Formatting takes only the formatter's lock.
    const QByteArray line = (_formatter.format(event) + QLatin1Char('\n')).toUtf8();

    QString current;
    NextFile next;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (!_file.isOpen() || !_file.isWritable())
            return;
        _file.write(line);
        if (!QTextCodec::codecForLocale()) {
            std::fputs("Error: No codec available for log output.\n", stderr);
            return;
        }
        _file.flush();
        // Checked after the write, so a line is never split: with a limit of 1000 and 990 bytes in
        // the file, a line of 50 bytes still goes there whole, and then the cut-over starts.
        if (_cutOverAt <= 0 || _cutting || _file.size() < _cutOverAt)
            return;
        _cutting = true;
        // Copies taken under the lock, since setCutOver() may replace the function while cutOver()
        // runs without it.
        current = _file.fileName();
        next = _next;
    }
    // The lock must be released by now: the function may log into this logger, and the mutex
    // cannot be locked twice by one thread.
    cutOver(current, next);
}

void TextLogger::cutOver(const QString& current, const NextFile& nextFile)
{
    // The function may log, into this very logger: its lines go to the
    // current file while _cutting is set.
    const QString next = nextFile(current);
    QFile opened(next);
    // A trial opening, which also creates the file, so that the current file is given up only for
    // one that could be opened.
    const bool usable = !next.isEmpty() && next != current && opened.open(appendMode);
    opened.close();

    std::lock_guard<std::mutex> lock(_mutex);
    _cutting = false;
    if (usable) {
        _file.close();
        _file.setFileName(next);
        if (_file.open(appendMode)) {
            _cutOverAt = _maximumBytes;
            return;
        }
        // The new file went away meanwhile: the old one takes the lines again.
        _file.setFileName(current);
        _file.open(appendMode);
    }
    // Counts from the present size: with a limit of 1000 and 1040 bytes in the file, the next try
    // comes at 2040.
    _cutOverAt = _file.size() + _maximumBytes;
}

void TextLogger::setCutOver(qint64 maximumBytes, NextFile next)
{
    std::lock_guard<std::mutex> lock(_mutex);
    _maximumBytes = maximumBytes;
    _next = std::move(next);
    // Tests _next because next has been moved from. A stream has no file name, so it gets 0 and
    // never cuts over.
    _cutOverAt = _next && maximumBytes > 0 && !_file.fileName().isEmpty() ? maximumBytes : 0;
}

QString TextLogger::path() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _file.fileName();
}
