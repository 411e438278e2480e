#include "Wemba/Networking/UDP/Socket.h"

#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/LogValues.h"
#include "Wemba/Networking/AddressLosses.h"
#include "Wemba/Networking/UDP/Listener.h"

#include <utp.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace UDP {

namespace {

// Compacting the buffer only once half of it is written keeps large writes
// linear.
constexpr int compactBytes = 64 * 1024;

} // namespace

Socket::Socket(Listener& listener) : Stream::Socket(nullptr), _listener(&listener)
{
    QObject::connect(&AddressLosses::instance(), &AddressLosses::lost, this, &Socket::addressesLost);
}

Socket::~Socket()
{
    if (!_handle)
        return;
    utp_set_userdata(_handle, nullptr);
    if (!_closed && _listener)
        _listener->close(_handle);
}

void Socket::adopt(UTPSocket* handle)
{
    _handle = handle;
    utp_set_userdata(handle, this);
}

void Socket::noteLocalAddress()
{
    if (!_handle || !_localAddress.isNull())
        return;
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (utp_getpeername(_handle, reinterpret_cast<sockaddr*>(&peer), &length) != 0 ||
        (peer.ss_family != AF_INET && peer.ss_family != AF_INET6))
        return;
    // Connecting a datagram socket sends nothing: the system only chooses
    // the route and with it the source address.
    const int probe = ::socket(peer.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0)
        return;
    sockaddr_storage local{};
    socklen_t localLength = sizeof local;
    if (::connect(probe, reinterpret_cast<const sockaddr*>(&peer), length) == 0 &&
        ::getsockname(probe, reinterpret_cast<sockaddr*>(&local), &localLength) == 0)
        _localAddress = AddressLosses::plain(QHostAddress(reinterpret_cast<const sockaddr*>(&local)));
    ::close(probe);
}

void Socket::addressesLost(const Set<QHostAddress>& gone)
{
    if (_closed || _localAddress.isNull() || !gone.contains(_localAddress))
        return;
    LOG_NOTICE("uTP connection to {peerAddress().toString()} ends: local address {_localAddress.toString()} is gone",
               peerAddress().toString(), _localAddress.toString());
    end();
}

void Socket::send(const QByteArray& bytes)
{
    _buffer.append(bytes);
    flush();
}

void Socket::flush()
{
    QPointer<Socket> self(this);
    if (_handle && !_closed && _offset < _buffer.size()) {
        // libutp only reads the bytes: a buffer shared with the caller's
        // packet is not copied for it.
        ssize_t taken = utp_write(_handle, const_cast<char*>(_buffer.constData()) + _offset,
                                  size_t(_buffer.size() - _offset));
        if (!self)
            return;
        if (taken < 0)
            taken = 0;
        _offset += int(taken);
        if (_offset == _buffer.size()) {
            _buffer.clear();
            _offset = 0;
        } else if (_offset >= compactBytes && _offset * 2 >= _buffer.size()) {
            _buffer.remove(0, _offset);
            _offset = 0;
        }
        emit sentBytes(quint64(taken));
        if (!self)
            return;
    }
    if (_listener)
        _listener->checkTimeouts();
    if (self)
        sent();
}

void Socket::disconnect()
{
    if (_closed)
        return;
    _closed = true;
    if (_handle && _listener)
        _listener->close(_handle);
    disconnected();
}

void Socket::end()
{
    if (!_closed) {
        _closed = true;
        if (_handle && _listener)
            _listener->close(_handle);
    }
    disconnected();
}

void Socket::reportState(int utpState)
{
    switch (utpState) {
    case UTP_STATE_CONNECT: {
        QPointer<Socket> self(this);
        Stream::Socket::stateChanged(QAbstractSocket::ConnectedState);
        if (self)
            flush();
        break;
    }
    case UTP_STATE_WRITABLE:
        flush();
        break;
    case UTP_STATE_EOF:
        disconnected();
        break;
    case UTP_STATE_DESTROYING:
        // libutp frees the handle after this: it must never be used again.
        _handle = nullptr;
        _closed = true;
        disconnected();
        break;
    default:
        break;
    }
}

void Socket::reportRead(const unsigned char* bytes, size_t size)
{
    const char* data = reinterpret_cast<const char*>(bytes);
    int count = int(size);
    if (_held.isEmpty()) {
        if (count == 0) {
            receivedData(QByteArray());
            return;
        }
        // Valid during the callback only; the stream layer copies what it
        // keeps. The delivery is asked until it takes nothing more, so that
        // bytes are held only once it has paused the reading: it resumes it,
        // and readAgain() hands them on. (A delivery that took part of the
        // bytes and was not asked again would never resume, and the held
        // bytes would close the window for good.)
        QPointer<Socket> self(this);
        while (count > 0) {
            const int taken = qMin(count, receiveLimit());
            if (taken == 0)
                break;
            receivedData(QByteArray::fromRawData(data, taken));
            if (!self)
                return;
            data += taken;
            count -= taken;
        }
    }
    if (count == 0)
        return;
    if (_held.size() + count > maximumHeldBytes) {
        const LogValue::Number bytes{static_cast<qint64>(count)};
        LOG_NOTICE("uTP peer sent {bytes} bytes beyond its window", bytes);
        end();
        return;
    }
    _held.append(data, count);
}

void Socket::readAgain()
{
    QPointer<Socket> self(this);
    const int before = _held.size();
    while (self && !_held.isEmpty()) {
        const int taken = qMin(_held.size(), receiveLimit());
        if (taken == 0)
            break;
        const QByteArray bytes = _held.left(taken);
        _held.remove(0, taken);
        receivedData(bytes);
    }
    // The window opens again by what was handed on, also when the delivery
    // paused again before taking everything. The peer hears of it now: a
    // sender that has filled the window and had all of it acknowledged
    // sends nothing more that would be acknowledged: libutp's deferred
    // acknowledgement would wait for the next datagram, which never comes.
    if (self && _handle && !_closed && _held.size() < before && _listener) {
        utp_read_drained(_handle);
        _listener->issueDeferredAcks();
    }
}

void Socket::reportError(int utpError)
{
    if (utpError == UTP_ECONNREFUSED) {
        const QString message = QString::fromLatin1(utp_error_code_names[UTP_ECONNREFUSED]);
        LOG_WARNING("Error on UDP socket: {message}", message);
    }
    // Refused, reset or timed out: the stream is over, and an attempt waiting
    // for it must hear so.
    end();
}

quint16 Socket::peerPort() const
{
    if (!_handle)
        return 0;
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    if (utp_getpeername(_handle, reinterpret_cast<sockaddr*>(&storage), &length) != 0)
        return 0;
    if (storage.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
    if (storage.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
    return 0;
}

QUrl Socket::peerAddress() const
{
    if (!_handle)
        return QUrl();
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    if (utp_getpeername(_handle, reinterpret_cast<sockaddr*>(&storage), &length) != 0)
        return QUrl();
    QHostAddress host(reinterpret_cast<const sockaddr*>(&storage));
    bool mapped = false;
    const quint32 v4 = host.toIPv4Address(&mapped);
    if (mapped)
        host = QHostAddress(v4);
    QUrl url;
    url.setScheme(QStringLiteral("udp"));
    url.setHost(host.toString());
    url.setPort(peerPort());
    return url;
}

quint16 Socket::localPort() const
{
    return _listener ? _listener->port() : 0;
}

int Socket::compare(const Stream::Socket& other) const
{
    auto udp = dynamic_cast<const Socket*>(&other);
    if (!udp)
        return -1;
    return peerPort() < udp->localPort() ? -1 : 1;
}

} // namespace UDP
