#include "Wemba/Util/AcceptBackoff.h"

#include "Wemba/Logging/Log.h"
#include "Wemba/Util/DescriptorPressure.h"

#include <QTcpServer>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

namespace {

std::atomic<int> reserve{0};

// Whether descriptor lies among the reserved highest ones below the soft
// limit. Descriptors are handed out lowest first, so an accepted one there
// means every lower one is taken.
bool inReserve(qintptr descriptor)
{
    const int reserved = reserve.load(std::memory_order_relaxed);
    if (reserved <= 0)
        return false;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return false;
    return descriptor >= qintptr(limit.rlim_cur) - reserved;
}

} // namespace

AcceptBackoff::AcceptBackoff(QTcpServer& server, QString name)
    : QObject(&server), _server(server), _name(std::move(name))
{
    _resume.setSingleShot(true);
    connect(&_resume, &QTimer::timeout, this, &AcceptBackoff::resume);
    connect(&_server, &QTcpServer::acceptError, this, &AcceptBackoff::acceptError);
}

void AcceptBackoff::setReservedDescriptors(int count)
{
    reserve.store(std::max(count, 0), std::memory_order_relaxed);
}

int AcceptBackoff::reservedDescriptors()
{
    return reserve.load(std::memory_order_relaxed);
}

bool AcceptBackoff::accepted(qintptr descriptor)
{
    if (inReserve(descriptor)) {
        ::close(int(descriptor));
        acceptError(QAbstractSocket::SocketResourceError);
        return false;
    }
    _nextPause = firstPauseMs;
    _warned = false;
    return true;
}

void AcceptBackoff::acceptError(QAbstractSocket::SocketError error)
{
    ++_errors;
    // Qt has paused already for every error it reports; pausing again is
    // harmless and keeps this independent of that.
    _server.pauseAccepting();
    const bool exhausted = error == QAbstractSocket::SocketResourceError;
    // Whoever holds descriptors it can spare lets some go. This listener
    // stays paused only until its own timer below, never longer.
    if (exhausted)
        DescriptorPressure::raise();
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
