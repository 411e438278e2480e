#pragma once

#include "Wemba/Logging/LogInterface.h"
#include "Wemba/Logging/LogTextFormatter.h"

#include <QByteArray>
#include <mutex>
#include <QString>

// Sends log lines at or above its threshold to the system logger, one record
// per event with the value lines joined into it.
class SysLogger : public LogInterface {
public:
    // Opens the connection to the system logger (openlog, facility LOG_USER).
    // With a socket path, records go as datagrams to that local socket
    // instead, in the system logger's wire form.
    SysLogger(const QString& identity, const LogTextFormatter::Option& option, Severity threshold,
              const QString& socketPath = QString());
    ~SysLogger() override;

    void write(const LogEvent& event) override;

    // The syslog priority of a severity (LOG_DEBUG ... LOG_EMERG).
    static int priority(Severity severity);

private:
    void send(int priority, const QByteArray& text);

    std::mutex _mutex;
    QByteArray _identity; // the system logger keeps a pointer to these bytes
    LogTextFormatter _formatter;
    Severity _threshold;
    QByteArray _socketPath;
    int _socket = -1;
};
