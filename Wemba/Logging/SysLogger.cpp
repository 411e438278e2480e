/*
 * Formats events as single-line records and hands them to the system logger, either through
 * syslog() or, when a socket path is given, as datagrams built here. An empty path selects the
 * first way in the constructor, in send() and in the destructor alike. write() holds the mutex
 * through formatting and sending, which also guards the socket that send() opens on demand.
 */
#include "SysLogger.h"

#include <QFile>

#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

SysLogger::SysLogger(const QString& identity, const LogTextFormatter::Option& option, Severity threshold,
                     const QString& socketPath)
    : _identity(identity.toLocal8Bit()), _formatter(option), _threshold(threshold),
      _socketPath(QFile::encodeName(socketPath))
{
    // LOG_ODELAY puts off the connection until the first record.
    if (_socketPath.isEmpty())
        openlog(_identity.constData(), LOG_ODELAY, LOG_USER);
}

SysLogger::~SysLogger()
{
    if (_socketPath.isEmpty())
        closelog();
    else if (_socket >= 0)
        ::close(_socket);
}

int SysLogger::priority(Severity severity)
{
    // Syslog counts the other way round: the smaller the number, the more urgent the record.
    switch (severity) {
    case Severity::Trace:
    case Severity::Debug:
    case Severity::Verbose:
        return LOG_DEBUG;
    case Severity::Info:
        return LOG_INFO;
    case Severity::Notice:
        return LOG_NOTICE;
    case Severity::Warning:
        return LOG_WARNING;
    case Severity::Error:
        return LOG_ERR;
    case Severity::Critical:
        return LOG_CRIT;
    case Severity::Alert:
    case Severity::Bug:
        return LOG_ALERT;
    case Severity::Emergency:
        return LOG_EMERG;
    }
    return LOG_DEBUG;
}

void SysLogger::write(const LogEvent& event)
{
    std::lock_guard<std::mutex> lock(_mutex);
    if (event.severity < _threshold)
        return;
    // simplified() turns each run of white space, line breaks included, into one space and trims
    // the ends, so an event of several lines stays one record.
    const QByteArray text = _formatter.format(event).simplified().toLocal8Bit();
    send(priority(event.severity), text);
}

void SysLogger::send(int priority, const QByteArray& text)
{
    if (_socketPath.isEmpty()) {
        syslog(priority, "%s", text.constData());
        return;
    }
    // The system logger's local wire form: "<facility|priority>Mmm dd hh:mm:ss identity: text".
    if (_socket < 0) {
        // Opened with the first record and kept for the later ones.
        _socket = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (_socket < 0)
            return;
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The path must be shorter than the field, so that a zero byte remains after it. The size
        // is tested first, so an overlong path is neither copied nor connected.
        if (static_cast<size_t>(_socketPath.size()) >= sizeof(address.sun_path)
            || (std::memcpy(address.sun_path, _socketPath.constData(), _socketPath.size()),
                ::connect(_socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)) {
            ::close(_socket);
            // Back to "not open", so that the next record tries again; this one is lost.
            _socket = -1;
            return;
        }
    }
    char stamp[32] = {};
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // Fixed English names, which the process's locale cannot change.
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // The day is padded with a space, not a zero: "Mar  4 10:20:30".
    std::snprintf(stamp, sizeof(stamp), "%s %2d %02d:%02d:%02d", months[local.tm_mon % 12], local.tm_mday,
                  local.tm_hour, local.tm_min, local.tm_sec);
    // Facility and priority share one number: LOG_USER (8) with LOG_WARNING (4) gives "<12>".
    QByteArray record = QByteArrayLiteral("<") + QByteArray::number(LOG_USER | priority);
    record += '>';
    record += stamp;
    record += ' ';
    record += _identity;
    record += ": ";
    record += text;
    // A logger that is gone loses the record, as with the system logger.
    [[maybe_unused]] const ssize_t sent = ::send(_socket, record.constData(), record.size(), MSG_NOSIGNAL);
}
