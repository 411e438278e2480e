#include "Wemba/Networking/TCP/Socket.h"

#include "Wemba/Logging/Log.h"
#include "Wemba/Networking/AddressLosses.h"

#include <QMetaObject>
#include <QPointer>
#include <QSslSocket>

namespace TCP {

namespace {

// What the Qt socket reads ahead of its owner at most, until the owner sets
// it: bytes the owner does not take wait in the kernel, whose full buffer
// stops the sender. Held by every connection beside the receive budget, so no
// more than its base.
constexpr qint64 readBufferBytes = 64 * 1024;

// After the dial or adoption, so that the read buffer's bound also holds for
// the socket beneath a TLS one.
void tuneSocket(QSslSocket& socket)
{
    socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
    socket.setReadBufferSize(readBufferBytes);
}

// The log lines name the Qt socket as _socket.
void logSocketError(const QSslSocket& _socket)
{
    LOG_NOTICE("Connection {_socket.peerAddress().toString()} error {_socket.errorString()}",
               _socket.peerAddress().toString(), _socket.errorString());
}

void logSslError(const QSslSocket& _socket, const QSslError& error)
{
    LOG_NOTICE("Connection {_socket.peerAddress().toString()} error {error.errorString()}",
               _socket.peerAddress().toString(), error.errorString());
}

} // namespace

Socket::Socket(QObject* parent, Stream::Timer::Factory timers)
    : Stream::Socket(parent, std::move(timers)), _socket(new QSslSocket(this)), _readAhead(readBufferBytes)
{
}

// Signals are connected only after the dial has started, so that the states
// of its start (host lookup) reach nobody.
Socket::Socket(const QString& host, bool tls, quint16 port, QObject* parent)
    : Socket(parent, Stream::Timer::systemFactory())
{
    if (tls)
        _socket->connectToHostEncrypted(host, port, QIODevice::ReadWrite, QAbstractSocket::AnyIPProtocol);
    else
        _socket->connectToHost(host, port, QIODevice::ReadWrite, QAbstractSocket::AnyIPProtocol);
    tuneSocket(*_socket);
    connectSignals(true);
    reportEarlyOutcome();
}

Socket::Socket(const QHostAddress& address, quint16 port, QObject* parent)
    : Socket(parent, Stream::Timer::systemFactory())
{
    _socket->connectToHost(address, port, QIODevice::ReadWrite);
    tuneSocket(*_socket);
    connectSignals(false);
    reportEarlyOutcome();
}

Socket::Socket(qintptr descriptor, QObject* parent, Stream::Timer::Factory timers)
    : Socket(parent, std::move(timers))
{
    const bool adopted = _socket->setSocketDescriptor(descriptor, QAbstractSocket::ConnectedState,
                                                      QIODevice::ReadWrite);
    tuneSocket(*_socket);
    connectSignals(false);
    if (!adopted) {
        LOG_NOTICE("Couldn't adopt socket {descriptor}: {_socket->errorString()}", descriptor,
                   _socket->errorString());
        // Reported once the owner has taken the socket.
        QMetaObject::invokeMethod(this, [this] { disconnected(); }, Qt::QueuedConnection);
    }
}

Socket::~Socket()
{
    // Closing the Qt socket below must reach nobody.
    QObject::disconnect(_socket, nullptr, this, nullptr);
    // What was sent goes out as far as the system takes it, as if each send
    // had flushed.
    if (_socket->state() == QAbstractSocket::ConnectedState)
        _socket->flush();
    delete _socket;
}

void Socket::connectSignals(bool hostName)
{
    connect(_socket, &QIODevice::readyRead, this, &Socket::readReady);
    connect(_socket, &QAbstractSocket::stateChanged, this,
            [this](QAbstractSocket::SocketState state) { stateChanged(state); });
    connect(_socket, &QAbstractSocket::disconnected, this, [this] { disconnected(); });
    connect(_socket, &QAbstractSocket::errorOccurred, this, &Socket::onError);
    connect(_socket, &QIODevice::bytesWritten, this, [this](qint64 bytes) { emit sentBytes(quint64(bytes)); });
    if (hostName)
        connect(_socket, qOverload<const QList<QSslError>&>(&QSslSocket::sslErrors), this, &Socket::onSslError);
    connect(&AddressLosses::instance(), &AddressLosses::lost, this, &Socket::addressesLost);
}

// The Qt socket keeps the local address it was connected on.
void Socket::addressesLost(const Set<QHostAddress>& gone)
{
    if (_socket->state() != QAbstractSocket::ConnectedState ||
        !gone.contains(AddressLosses::plain(_socket->localAddress())))
        return;
    LOG_NOTICE("Connection {peerAddress().toString()} ends: local address {_socket->localAddress().toString()} is gone",
               peerAddress().toString(), _socket->localAddress().toString());
    QPointer<Socket> self(this);
    _socket->abort();
    if (self)
        disconnected();
}

void Socket::reportEarlyOutcome()
{
    // A dial to an address can connect, or be refused, while it starts,
    // before any signal is connected; the owner that takes the socket hears
    // the outcome from the event loop.
    switch (_socket->state()) {
    case QAbstractSocket::ConnectedState:
        QMetaObject::invokeMethod(
            this, [this] { stateChanged(QAbstractSocket::ConnectedState); }, Qt::QueuedConnection);
        break;
    case QAbstractSocket::UnconnectedState:
        // Whatever the error (out of descriptors too), the dial is over.
        QMetaObject::invokeMethod(
            this,
            [this] {
                QPointer<Socket> self(this);
                onError(_socket->error());
                if (self && !isDisconnected())
                    disconnected();
            },
            Qt::QueuedConnection);
        break;
    default:
        break;
    }
}

void Socket::send(const QByteArray& bytes)
{
    if (_socket->state() != QAbstractSocket::ConnectedState)
        return;
    _socket->write(bytes);
    // One flush for everything sent in this turn of the event loop: the
    // frames of a burst leave in a few large writes instead of one system
    // call each.
    if (!_flushPosted) {
        _flushPosted = true;
        QMetaObject::invokeMethod(this, [this] { flushWrites(); }, Qt::QueuedConnection);
    }
    sent();
}

void Socket::flushWrites()
{
    _flushPosted = false;
    if (_socket->state() == QAbstractSocket::ConnectedState)
        _socket->flush();
}

void Socket::disconnect()
{
    _socket->disconnectFromHost();
}

QUrl Socket::peerAddress() const
{
    QUrl url;
    url.setScheme(_socket->isEncrypted() ? QStringLiteral("tls") : QStringLiteral("tcp"));
    const QString name = _socket->peerName();
    // A device reaching a listener on every address over IPv4 is named by
    // its IPv4 address, not the mapped IPv6 form.
    QHostAddress host = _socket->peerAddress();
    bool mapped = false;
    const quint32 v4 = host.toIPv4Address(&mapped);
    if (mapped && host.protocol() == QAbstractSocket::IPv6Protocol)
        host = QHostAddress(v4);
    url.setHost(name.isEmpty() ? host.toString() : name);
    url.setPort(_socket->peerPort());
    return url;
}

quint16 Socket::localPort() const
{
    return _socket->localPort();
}

quint16 Socket::peerPort() const
{
    return _socket->peerPort();
}

QAbstractSocket::SocketState Socket::state() const
{
    return _socket->state();
}

int Socket::compare(const Stream::Socket& other) const
{
    auto tcp = dynamic_cast<const Socket*>(&other);
    if (tcp && peerPort() < tcp->localPort())
        return -1;
    return 1;
}

void Socket::readReady()
{
    if (_socket->bytesAvailable() <= 0) {
        // Nothing to read still counts as hearing from the peer.
        receivedData(_socket->readAll());
        return;
    }
    // The delivery may end this socket's owner; the Qt socket lives on until
    // this object is deleted later.
    QPointer<Socket> self(this);
    while (self && _socket->bytesAvailable() > 0) {
        // What the owner does not take now stays with the Qt socket, whose
        // buffer is bounded: then the kernel's fills, and the sender waits.
        const int limit = receiveLimit();
        if (limit == 0)
            return;
        const int wanted = int(qMin<qint64>(_socket->bytesAvailable(), limit));
        // Straight into the owner's buffer, when it has one.
        if (char* space = receiveSpace(wanted)) {
            const qint64 read = _socket->read(space, wanted);
            receivedInPlace(int(qMax<qint64>(read, 0)));
            if (read <= 0)
                return;
            continue;
        }
        const QByteArray bytes = _socket->read(wanted);
        if (bytes.isEmpty())
            return;
        receivedData(bytes);
    }
}

void Socket::setReadAhead(qint64 bytes)
{
    if (bytes == _readAhead)
        return;
    _readAhead = bytes;
    _socket->setReadBufferSize(bytes);
}

void Socket::readAgain()
{
    if (_socket->bytesAvailable() > 0)
        readReady();
}

void Socket::onError(QAbstractSocket::SocketError error)
{
    switch (error) {
    case QAbstractSocket::RemoteHostClosedError:
        // The disconnected signal follows.
        return;
    case QAbstractSocket::ConnectionRefusedError:
    case QAbstractSocket::HostNotFoundError:
    case QAbstractSocket::SocketAccessError:
    case QAbstractSocket::SocketTimeoutError:
    case QAbstractSocket::NetworkError:
        disconnected();
        return;
    default:
        logSocketError(*_socket);
        // A dial that could not even start (out of descriptors) leaves the
        // socket unconnected with nothing more to come.
        if (_socket->state() == QAbstractSocket::UnconnectedState)
            disconnected();
        return;
    }
}

void Socket::onSslError(const QList<QSslError>& errors)
{
    QPointer<Socket> self(this);
    disconnected();
    if (!self)
        return;
    for (const QSslError& error : errors)
        logSslError(*_socket, error);
}

} // namespace TCP
