/*
 * Records one log call as data and renders its text on demand. The constructors take the name of
 * the current thread and the UTC time, so an event has to be built on the thread that logs.
 * message() fills the template from the variables, and fullMessage() appends those the template
 * leaves out.
 */
#include "LogEvent.h"

#include "Wemba/Logging/LogValues.h"

#include <QObject>
#include <QThread>

namespace {

QString currentThreadName()
{
    QThread* thread = QThread::currentThread();
    return thread ? thread->objectName() : QString();
}

} // namespace

LogEvent::LogEvent(Severity severity, const QString& message, const QString& function, int line,
                   const QMap<QString, QVariant>& variables)
    : severity(severity), thread(currentThreadName()), time(QDateTime::currentDateTimeUtc()),
      function(function), line(line), messageTemplate(message), variables(variables)
{
}

LogEvent::LogEvent(Severity severity, const QString& message, const char* function, int line,
                   const QMap<QString, QVariant>& variables)
    : LogEvent(severity, message, functionName(function), line, variables)
{
}

QString LogEvent::functionName(const char* signature)
{
    const QString text = QString::fromLatin1(signature).trimmed();
    const int open = text.indexOf(QLatin1Char('('));
    int start;
    int end;
    if (open >= 0) {
        // The search runs backwards from the parenthesis, so blanks among the parameters do not
        // count. In "QString LogDir::nextFile(const QDir&, size_t)" open is 24 and the blank is at
        // 7, which gives start 8 and a name of 16 characters.
        start = text.lastIndexOf(QLatin1Char(' '), open) + 1; // 0 when there is no blank
        end = open;
    } else {
        start = text.lastIndexOf(QLatin1Char(' ')) + 1;
        end = text.size();
    }
    const QString name = text.mid(start, end - start);
    return name.isEmpty() ? text : name;
}

QString LogEvent::message() const
{
    const QString& text = messageTemplate;
    QString result;
    int pos = 0;
    while (pos < text.size()) {
        const int open = text.indexOf(QLatin1Char('{'), pos);
        if (open < 0) {
            result += text.midRef(pos);
            break;
        }
        const int close = text.indexOf(QLatin1Char('}'), open);
        // Without a closing brace the rest of the template is copied as it stands.
        if (close < 0) {
            result += text.midRef(pos);
            break;
        }
        result += text.midRef(pos, open - pos);
        const QString name = text.mid(open + 1, close - open - 1);
        // For "Cannot rename {oldPath}" open is 14 and close 22, so the name is the 7 characters
        // from 15. An unknown name stays in the text with its braces. Only the template is
        // scanned, so braces inside a value are not expanded.
        auto it = variables.constFind(name);
        if (it != variables.constEnd())
            result += LogValue::text(it.value());
        else
            result += text.midRef(open, close - open + 1);
        pos = close + 1;
    }
    return result;
}

QString LogEvent::fullMessage() const
{
    QString result = message();
    for (auto it = variables.constBegin(); it != variables.constEnd(); ++it) {
        const QString placeholder = QLatin1Char('{') + it.key() + QLatin1Char('}');
        if (!messageTemplate.contains(placeholder))
            result += QObject::tr("\n\t%1 = %2").arg(it.key()).arg(LogValue::text(it.value()));
    }
    return result;
}
