#include "TextLogger.h"

#include "Wemba/Logging/ConfigurationException.h"

#include <QTextCodec>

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

    std::lock_guard<std::mutex> lock(_mutex);
    if (!_file.isOpen() || !_file.isWritable())
        return;
    _file.write(line);
    if (!QTextCodec::codecForLocale()) {
        std::fputs("Error: No codec available for log output.\n", stderr);
        return;
    }
    _file.flush();
}
