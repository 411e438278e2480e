#include "QtMessageHandlerRelay.h"

#include "Wemba/Logging/Log.h"

#include <QRegExp>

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
    QString function = context.function ? QString::fromUtf8(context.function) : QString();
    int line = context.line;
    QString text = message;

    QRegExp qualifiedCall(QStringLiteral(" (\\w+::\\w+)\\("));
    if (qualifiedCall.indexIn(function) != -1)
        function = qualifiedCall.cap(1);

    QRegExp fileLine(QStringLiteral("^.*/([^/]+):(\\d+):\\d+: (.*)$"));
    if (fileLine.exactMatch(text)) {
        function = fileLine.cap(1);
        line = static_cast<int>(fileLine.cap(2).toUInt());
        text = fileLine.cap(3);
    }

    QRegExp qualifiedPrefix(QStringLiteral("^(\\w+::\\w+): (.*)$"));
    if (qualifiedPrefix.exactMatch(text)) {
        function = qualifiedPrefix.cap(1);
        text = qualifiedPrefix.cap(2);
    }

    _log->write(LogEvent(severityOf(type), text, function, line, {}));
}
