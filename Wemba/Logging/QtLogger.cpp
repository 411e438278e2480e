/*
 * Passes log events on to Qt's message functions. An event below the threshold, or one arriving
 * while the same thread is already forwarding, is dropped. Otherwise its text is split at line
 * breaks and each part is sent with the Qt level that fits the severity.
 */
#include "QtLogger.h"

#include <QMessageLogger>
#include <QStringList>

QtLogger::QtLogger(Severity threshold) : _threshold(threshold)
{
}

void QtLogger::write(const LogEvent& event)
{
    if (event.severity < _threshold)
        return;
    // Should Qt's messages come back into the log (the relay is installed),
    // a message forwarded from here is not forwarded again.
    static thread_local bool forwarding = false;
    if (forwarding)
        return;
    // The flag is shared by every QtLogger in the thread, so it must be cleared on each way out
    // after this point.
    forwarding = true;

    // All three arguments are filled in by one call, so a "%1" within the message is not replaced.
    const QString text = QStringLiteral("%1:%2 %3")
                             .arg(event.function, QString::number(event.line), event.fullMessage());
    const QMessageLogger logger(nullptr, 0, nullptr); // category "default", no place
    for (const QString& part : text.split(QLatin1Char('\n'))) {
        const QByteArray bytes = part.toUtf8();
        // The text goes in as an argument of "%s", so percent signs in it stay as they are.
        switch (event.severity) {
        case Severity::Trace:
            logger.debug("%s", bytes.constData());
            break;
        case Severity::Debug:
        case Severity::Verbose:
        case Severity::Info:
        case Severity::Notice:
            logger.info("%s", bytes.constData());
            break;
        case Severity::Warning:
        case Severity::Error:
            logger.warning("%s", bytes.constData());
            break;
        // Even the highest severities stop at critical, as Qt's fatal level would end the program.
        case Severity::Critical:
        case Severity::Alert:
        case Severity::Bug:
        case Severity::Emergency:
            logger.critical("%s", bytes.constData());
            break;
        default:
            logger.debug("%s", bytes.constData());
            break;
        }
    }
    forwarding = false;
}
