#include "Pylvan/SingleProcess.h"

#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/RuntimeException.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <memory>

const QByteArray SingleProcess::msgQuit = QByteArrayLiteral("quit");
const QByteArray SingleProcess::msgShow = QByteArrayLiteral("show");

SingleProcess::SingleProcess(const QString& path) : _lock(path), _listenAddress(path)
{
    if (!QCoreApplication::instance())
        LOG_BUG("Could not get valid core application pointer.");
}

SingleProcess::~SingleProcess()
{
    if (_claimed && QFileInfo::exists(_listenAddress)) {
        if (QFile::remove(_listenAddress)) {
            LOG_INFO("Removed old socket: {_listenAddress}", _listenAddress);
        } else {
            _log->log(::Severity::Bug,
                      QStringLiteral("Could not remove old socket. Try removing \"%1\" manually.").arg(_listenAddress),
                      __PRETTY_FUNCTION__, __LINE__, {});
        }
    }
}

bool SingleProcess::listen()
{
    if (!_server.listen(_listenAddress))
        return false;
    LOG_VERBOSE("Listening on socket: {_listenAddress}", _listenAddress);
    connect(&_server, &QLocalServer::newConnection, this, &SingleProcess::incomingConnection);
    _claimed = true;
    return true;
}

bool SingleProcess::claim()
{
    if (_claimed)
        return true;
    if (!_lock.tryLock())
        return false;
    if (echo())
        return false;

    const QString directory = QFileInfo(_listenAddress).absolutePath();
    if (!QDir(directory).exists() && !QDir().mkpath(directory)) {
        LOG_ERROR("Could not create path to lockfile: {_listenAddress}", _listenAddress);
        throw RuntimeException(QStringLiteral("Could not create path to lockfile"), {{QStringLiteral("path"), _listenAddress}},
                               HERE);
    }

    if (listen())
        return true;

    // We hold the lock and nobody answered: a file in the way is the socket
    // of a process that died. Without such a file, listening itself fails.
    if (!QFileInfo(_listenAddress).exists() && !QFileInfo(_listenAddress).isSymLink())
        throw RuntimeException(QStringLiteral("Could not listen on local socket"),
                               {{QStringLiteral("path"), _listenAddress}, {QStringLiteral("error"), _server.errorString()}},
                               HERE);
    if (!QFile::remove(_listenAddress)) {
        _log->log(::Severity::Bug,
                  QStringLiteral("Could not remove old socket. Try removing \"%1\" manually (%2).").arg(_listenAddress).arg(12),
                  __PRETTY_FUNCTION__, __LINE__, {});
        throw RuntimeException(QStringLiteral("Could not remove old socket"), {{QStringLiteral("path"), _listenAddress}},
                               HERE);
    }
    LOG_INFO("Removed stale socket.");
    _clearedOrphanSocket = true;
    if (listen())
        return true;
    LOG_BUG("Could not create a local server listening socket, aborting.");
    throw RuntimeException(QStringLiteral("Could not listen on local socket"),
                           {{QStringLiteral("path"), _listenAddress}, {QStringLiteral("error"), _server.errorString()}},
                           HERE);
}

bool SingleProcess::sendMessage(const QByteArray& message)
{
    _socket.connectToServer(_listenAddress, QIODevice::ReadWrite);
    if (!_socket.waitForConnected(100)) {
        _socket.abort();
        return false;
    }
    qint64 written = _socket.write(message);
    if (written == message.size() && !message.isEmpty())
        _socket.waitForBytesWritten(1000);
    // Bytes still queued after the wait did not reach the other side.
    if (written >= 0)
        written -= _socket.bytesToWrite();
    const bool complete = written == message.size();
    if (!complete)
        LOG_ERROR("Could not send message to already running client.");
    _socket.disconnectFromServer();
    if (_socket.state() != QLocalSocket::UnconnectedState)
        _socket.abort();
    return complete;
}

bool SingleProcess::echo()
{
    return sendMessage(QByteArray());
}

void SingleProcess::incomingConnection()
{
    while (_server.hasPendingConnections()) {
        std::unique_ptr<QLocalSocket> connection(_server.nextPendingConnection());
        if (!connection)
            break;
        if (connection->bytesAvailable() > 0 || connection->waitForReadyRead(1000)) {
            const QByteArray message = connection->readAll();
            if (!message.isEmpty())
                emit messageReceived(message);
        }
    }
}
