#pragma once

#include "Wemba/Logging/Severity.h"

#include <QDateTime>
#include <QMap>
#include <QString>
#include <QVariant>

// One event of the text log.
struct LogEvent {
    // Keeps the function text as given.
    LogEvent(Severity severity, const QString& message, const QString& function, int line,
             const QMap<QString, QVariant>& variables);
    // Cuts the function name out of the compiler's signature.
    LogEvent(Severity severity, const QString& message, const char* function, int line,
             const QMap<QString, QVariant>& variables);

    // The template with its placeholders filled, each value as LogValue::text
    // shows it.
    QString message() const;
    // message() and a line "\n\t<name> = <value>" per value the template does not mention.
    QString fullMessage() const;

    // "QString LogDir::nextFile(const QDir&, size_t)" -> "LogDir::nextFile".
    static QString functionName(const char* signature);

    Severity severity;
    QString thread;
    QDateTime time;
    QString function;
    int line;
    QString messageTemplate;
    QMap<QString, QVariant> variables;
};
