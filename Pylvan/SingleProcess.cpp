#include "Pylvan/SingleProcess.h"

#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/RuntimeException.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSocketNotifier>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// How long accepting pauses after a failed accept.
constexpr int acceptRetryMs = 200;

// How often a lock is taken again after the lock file was replaced.
constexpr int lockRounds = 100;

} // namespace

const QByteArray SingleProcess::msgQuit = QByteArrayLiteral("quit");
const QByteArray SingleProcess::msgShow = QByteArrayLiteral("show");

SingleProcess::SingleProcess(const QString& path) : _listenAddress(path)
{
    if (!QCoreApplication::instance())
        LOG_BUG("Could not get valid core application pointer.");
    _acceptRetry.setSingleShot(true);
    _acceptRetry.setInterval(acceptRetryMs);
    connect(&_acceptRetry, &QTimer::timeout, this, [this] {
        if (_notifier)
            _notifier->setEnabled(true);
        acceptPending();
    });
}

int SingleProcess::maximumPathBytes()
{
    return int(sizeof(sockaddr_un::sun_path)) - 1;
}

QString SingleProcess::lockFilePath(const QString& socketPath)
{
    return socketPath + QStringLiteral(".lock");
}

SingleProcess::~SingleProcess()
{
    closeListener();
    if (_claimed && QFileInfo::exists(_listenAddress)) {
        if (QFile::remove(_listenAddress)) {
            LOG_INFO("Removed old socket: {_listenAddress}", _listenAddress);
        } else {
            _log->log(::Severity::Bug,
                      QStringLiteral("Could not remove old socket. Try removing \"%1\" manually.").arg(_listenAddress),
                      __PRETTY_FUNCTION__, __LINE__, {});
        }
    }
    // Only once the socket is gone: the next holder makes its own.
    unlock();
}

bool SingleProcess::lock()
{
    if (_lockDescriptor >= 0)
        return true;
    const QString path = lockFilePath(_listenAddress);
    const QByteArray encoded = QFile::encodeName(path);
    const auto fail = [&path](const char* what, int error) {
        const QString reason = QString::fromLocal8Bit(std::strerror(error));
        throw RuntimeException(QStringLiteral("Could not %1 the lock file \"%2\": %3")
                                   .arg(QLatin1String(what), path, reason),
                               {{QStringLiteral("path"), path}, {QStringLiteral("error"), reason}}, HERE);
    };
    // A holder removes the file before it lets go: a lock taken on a file
    // that is no longer the one at the path is given up and taken again on
    // the new one. Each round follows another holder's whole turn, so a few
    // rounds end it.
    for (int round = 0; round < lockRounds; ++round) {
        const int descriptor = ::open(encoded.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (descriptor < 0)
            fail("open", errno);
        int result;
        do {
            result = ::flock(descriptor, LOCK_EX | LOCK_NB);
        } while (result != 0 && errno == EINTR);
        if (result != 0) {
            const int error = errno;
            ::close(descriptor);
            if (error == EWOULDBLOCK)
                return false;
            fail("lock", error);
        }
        struct stat locked {};
        struct stat atPath {};
        if (::fstat(descriptor, &locked) != 0) {
            const int error = errno;
            ::close(descriptor);
            fail("lock", error);
        }
        if (::stat(encoded.constData(), &atPath) == 0 && atPath.st_dev == locked.st_dev
            && atPath.st_ino == locked.st_ino) {
            _lockDescriptor = descriptor;
            return true;
        }
        ::close(descriptor);
    }
    // Only when other processes take and give up the lock without pause.
    return false;
}

void SingleProcess::unlock()
{
    if (_lockDescriptor < 0)
        return;
    // Removed while still held, so that whoever opened it meanwhile finds
    // it gone once it gets the lock; closing the only descriptor of the
    // open file gives the lock up.
    const QString path = lockFilePath(_listenAddress);
    if (::unlink(QFile::encodeName(path).constData()) != 0 && errno != ENOENT) {
        const QString reason = QString::fromLocal8Bit(std::strerror(errno));
        LOG_WARNING("Could not remove the lock file {path}: {reason}", path, reason);
    }
    ::close(_lockDescriptor);
    _lockDescriptor = -1;
}

bool SingleProcess::listen()
{
    const QByteArray path = QFile::encodeName(_listenAddress);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    const int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (descriptor < 0) {
        _listenError = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    if (::bind(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(descriptor, 50) != 0) {
        _listenError = QString::fromLocal8Bit(std::strerror(errno));
        ::close(descriptor);
        return false;
    }
    _listenDescriptor = descriptor;
    _notifier = std::make_unique<QSocketNotifier>(descriptor, QSocketNotifier::Read);
    connect(_notifier.get(), &QSocketNotifier::activated, this, &SingleProcess::incomingConnection);
    LOG_VERBOSE("Listening on socket: {_listenAddress}", _listenAddress);
    _claimed = true;
    return true;
}

void SingleProcess::closeListener()
{
    _acceptRetry.stop();
    _notifier.reset();
    if (_listenDescriptor >= 0)
        ::close(_listenDescriptor);
    _listenDescriptor = -1;
}

bool SingleProcess::claim()
{
    if (_claimed)
        return true;
    // Checked before anything else: a path that no socket address holds
    // would otherwise fail in ways that do not say why.
    const int pathBytes = QFile::encodeName(_listenAddress).size();
    if (pathBytes > maximumPathBytes())
        throw RuntimeException(QStringLiteral("The data directory's path is too long for its lock socket: the socket's "
                                              "path takes %1 bytes, a local socket address holds at most %2. Choose a "
                                              "data directory with a shorter path.")
                                   .arg(pathBytes)
                                   .arg(maximumPathBytes()),
                               {{QStringLiteral("path"), _listenAddress}}, HERE);
    const QString directory = QFileInfo(_listenAddress).absolutePath();
    if (!QDir(directory).exists() && !QDir().mkpath(directory)) {
        LOG_ERROR("Could not create path to lockfile: {_listenAddress}", _listenAddress);
        throw RuntimeException(QStringLiteral("Could not create path to lockfile"), {{QStringLiteral("path"), _listenAddress}},
                               HERE);
    }
    if (!lock())
        return false;
    // A claim that fails gives the lock up at once.
    bool claimed = false;
    try {
        claimed = listenHoldingLock();
    } catch (...) {
        unlock();
        throw;
    }
    if (!claimed)
        unlock();
    return claimed;
}

bool SingleProcess::listenHoldingLock()
{
    // An instance that takes no lock on the file, such as one of an older
    // build, is found by its answer on the socket.
    if (echo())
        return false;

    if (listen())
        return true;

    // We hold the lock and nobody answered: a file in the way is the socket
    // of a process that died. Without such a file, listening itself fails.
    if (!QFileInfo(_listenAddress).exists() && !QFileInfo(_listenAddress).isSymLink())
        throw RuntimeException(QStringLiteral("Could not listen on local socket"),
                               {{QStringLiteral("path"), _listenAddress}, {QStringLiteral("error"), _listenError}},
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
                           {{QStringLiteral("path"), _listenAddress}, {QStringLiteral("error"), _listenError}},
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
    acceptPending();
}

void SingleProcess::acceptPending()
{
    while (_listenDescriptor >= 0) {
        const int descriptor = ::accept4(_listenDescriptor, nullptr, nullptr, SOCK_CLOEXEC);
        if (descriptor >= 0) {
            if (_acceptFailing) {
                _acceptFailing = false;
                LOG_NOTICE("Accepting connections on the lock socket again.");
            }
            receive(descriptor);
            continue;
        }
        const int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK)
            return;
        if (error == EINTR || error == ECONNABORTED)
            continue;
        // Out of descriptors or memory: the connection stays queued; try
        // again shortly rather than spin on a socket that stays readable.
        if (!_acceptFailing) {
            _acceptFailing = true;
            const QString reason = QString::fromLocal8Bit(std::strerror(error));
            LOG_WARNING("Could not accept a connection on the lock socket, trying again shortly: {reason}", reason);
        }
        if (_notifier)
            _notifier->setEnabled(false);
        _acceptRetry.start();
        return;
    }
}

void SingleProcess::receive(int descriptor)
{
    QLocalSocket connection;
    if (!connection.setSocketDescriptor(descriptor)) {
        ::close(descriptor);
        return;
    }
    if (connection.bytesAvailable() > 0 || connection.waitForReadyRead(1000)) {
        const QByteArray message = connection.readAll();
        if (!message.isEmpty())
            emit messageReceived(message);
    }
}
