#include "Wemba/Util/AcceptBackoff.h"

#include "Wemba/Logging/Log.h"

#include <QTcpServer>

#include <algorithm>

AcceptBackoff::AcceptBackoff(QTcpServer& server, QString name)
    : QObject(&server), _server(server), _name(std::move(name))
{
    _resume.setSingleShot(true);
    connect(&_resume, &QTimer::timeout, this, &AcceptBackoff::resume);
    connect(&_server, &QTcpServer::acceptError, this, &AcceptBackoff::acceptError);
}

void AcceptBackoff::accepted()
{
    _nextPause = firstPauseMs;
    _warned = false;
}

void AcceptBackoff::acceptError(QAbstractSocket::SocketError error)
{
    ++_errors;
    // Qt has paused already for every error it reports; pausing again is
    // harmless and keeps this independent of that.
    _server.pauseAccepting();
    const bool exhausted = error == QAbstractSocket::SocketResourceError;
    if (exhausted && !_warned) {
        _warned = true;
        LOG_WARNING("{_name} cannot accept connections, out of descriptors or memory; pausing and trying again",
                    _name);
    }
    if (!_resume.isActive())
        _resume.start(_nextPause);
    _nextPause = std::min(_nextPause * 2, longestPauseMs);
}

void AcceptBackoff::resume()
{
    if (_server.isListening())
        _server.resumeAccepting();
}
