/*
 * Receives Qt's messages through the process-wide message handler and writes each as a log event.
 * The place starts as what Qt's context gives and is then refined by patterns found in the
 * function signature and in the message text. The steps run in a fixed order, and a later match
 * replaces the function found by an earlier one.
 */
#include "QtMessageHandlerRelay.h"

#include "Wemba/Logging/Log.h"

#include <QRegularExpression>

namespace {

Severity severityOf(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
        return Severity::Debug;
    case QtWarningMsg:
        return Severity::Warning;
    case QtCriticalMsg:
        return Severity::Error;
    case QtFatalMsg:
        return Severity::Critical;
    default:
        return Severity::Bug;
    }
}

} // namespace

void QtMessageHandlerRelay::install()
{
    qInstallMessageHandler(&QtMessageHandlerRelay::relay);
}

void QtMessageHandlerRelay::uninstall()
{
    qInstallMessageHandler(nullptr);
}

void QtMessageHandlerRelay::relay(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    // The context may have no function name, as in builds without message context; the place then
    // stays empty unless the text supplies one.
    QString function = context.function ? QString::fromUtf8(context.function) : QString();
    int line = context.line;
    QString text = message;

    // Compiled once for every thread that reports a message, and never
    // destroyed: Qt may still report while the process's statics go. A dot
    // matches a line break too, so that a message of several lines is taken
    // whole.
    static const auto* const qualifiedCall = new QRegularExpression(QStringLiteral(" (\\w+::\\w+)\\("));
    static const auto* const fileLine =
        new QRegularExpression(QRegularExpression::anchoredPattern(QStringLiteral("^.*/([^/]+):(\\d+):\\d+: (.*)$")),
                               QRegularExpression::DotMatchesEverythingOption);
    static const auto* const qualifiedPrefix =
        new QRegularExpression(QRegularExpression::anchoredPattern(QStringLiteral("^(\\w+::\\w+): (.*)$")),
                               QRegularExpression::DotMatchesEverythingOption);

    // Cuts a signature down to class and method: "void LogDir::nextFile(int)" becomes
    // "LogDir::nextFile". A name with a further qualifier, such as "void A::B::c()", does not
    // match and stays whole.
    const QRegularExpressionMatch call = qualifiedCall->match(function);
    if (call.hasMatch())
        function = call.captured(1);

    const QRegularExpressionMatch located = fileLine->match(text);
    if (located.hasMatch()) {
        function = located.captured(1);
        // toUInt() gives 0 for a number that is too large.
        line = static_cast<int>(located.captured(2).toUInt());
        text = located.captured(3);
    }

    const QRegularExpressionMatch prefixed = qualifiedPrefix->match(text);
    if (prefixed.hasMatch()) {
        function = prefixed.captured(1);
        text = prefixed.captured(2);
    }

    _log->write(LogEvent(severityOf(type), text, function, line, {}));
}
