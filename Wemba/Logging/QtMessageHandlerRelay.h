#pragma once

#include <QtGlobal>

// Feeds Qt's own messages (qDebug, qWarning, ...) into the text log.
class QtMessageHandlerRelay {
public:
    static void install();
    // Installs no handler, which restores Qt's default output.
    static void uninstall();

    // The handler: one log event per message.
    static void relay(QtMsgType type, const QMessageLogContext& context, const QString& message);
};
