/*
 * Passes a transport's events to the current delivery and watches for silence with two timers.
 * Writes restart the keepalive timer and reads restart the dead timer, which closes the stream
 * when it fires. A receive limit of 0 pauses the reading and stops the dead timer until the
 * delivery resumes it. The first report of a lost stream stops both timers.
 */
#include "Wemba/Networking/Stream/Socket.h"

#include "Wemba/Networking/Stream/Delivery.h"

#include <QPointer>

#include <limits>

namespace Stream {

Socket::Socket(Delivery& delivery, QObject* parent, Timer::Factory timers) : Socket(parent, std::move(timers))
{
    _delivery = &delivery;
}

Socket::Socket(QObject* parent, Timer::Factory timers)
    : QObject(parent)
    , _timers(std::move(timers))
    , _keepaliveTimer(_timers(this))
    , _deadTimer(_timers(this))
    , _delivery(nullptr)
{
    connect(_keepaliveTimer, &Timer::timeout, this, &Socket::sendKeepalive);
    connect(_deadTimer, &Timer::timeout, this, [this] { disconnect(); });
}

Socket::~Socket() = default;

Timer* Socket::makeTimer(QObject* parent) const
{
    return _timers(parent);
}

void Socket::setTimeout(unsigned t)
{
    _timeout = t;
    if (_disconnected)
        return;
    if (t == 0) {
        _keepaliveTimer->stop();
        _deadTimer->stop();
        return;
    }
    _keepaliveTimer->start(int(t));
    // With t = 10000 the keepalive is due after 10 s without sending, the disconnection after 30 s
    // without receiving.
    _deadTimer->start(int(3 * t));
}

void Socket::reattach(Delivery& delivery, QObject* parent)
{
    _delivery = &delivery;
    setParent(parent);
}

void Socket::detach()
{
    _delivery = nullptr;
    setParent(nullptr);
}

void Socket::sent()
{
    if (_timeout != 0 && !_disconnected)
        _keepaliveTimer->start(int(_timeout));
}

void Socket::receivedData(const QByteArray& bytes)
{
    if (_timeout != 0 && !_disconnected)
        _deadTimer->start(int(3 * _timeout));
    if (bytes.isEmpty() || !_delivery)
        return;
    // Handling the bytes can end in the deletion of this socket, so the guard is checked before
    // the signal is emitted.
    QPointer<Socket> self(this);
    _delivery->receivedData(bytes);
    if (self)
        emit receivedBytes(quint64(bytes.size()));
}

char* Socket::receiveSpace(int n)
{
    if (n <= 0 || !_delivery)
        return nullptr;
    return _delivery->receiveSpace(n);
}

void Socket::receivedInPlace(int n)
{
    if (_timeout != 0 && !_disconnected)
        _deadTimer->start(int(3 * _timeout));
    if (!_delivery)
        return;
    QPointer<Socket> self(this);
    _delivery->receivedInPlace(n);
    if (self && n > 0)
        emit receivedBytes(quint64(n));
}

int Socket::receiveLimit()
{
    const int limit = _delivery ? _delivery->receiveLimit() : std::numeric_limits<int>::max();
    if (limit <= 0 && !_readingPaused) {
        _readingPaused = true;
        _deadTimer->stop();
    }
    return qMax(limit, 0);
}

void Socket::resumeReading()
{
    if (!_readingPaused)
        return;
    _readingPaused = false;
    if (_timeout != 0 && !_disconnected)
        _deadTimer->start(int(3 * _timeout));
    // Several resumes before the event loop runs share one queued read. The flag is cleared before
    // readAgain(), so a pause and resume during that read can post another.
    if (_readAgainPosted)
        return;
    _readAgainPosted = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            _readAgainPosted = false;
            if (!_disconnected)
                readAgain();
        },
        Qt::QueuedConnection);
}

void Socket::readAgain() {}

void Socket::setReadAhead(qint64) {}

void Socket::sendKeepalive()
{
    if (_delivery)
        _delivery->sendKeepalive();
    // Rearmed here too, since without a delivery nothing is written and sent() would not do it.
    if (_timeout != 0 && !_disconnected)
        _keepaliveTimer->start(int(_timeout));
}

void Socket::disconnected()
{
    if (_disconnected)
        return;
    // Set before the delivery is told, so a repeated report from within that call returns at once.
    _disconnected = true;
    _keepaliveTimer->stop();
    _deadTimer->stop();
    if (_delivery)
        _delivery->disconnected();
}

void Socket::stateChanged(QAbstractSocket::SocketState state) const
{
    if (_delivery)
        _delivery->stateChanged(state);
}

} // namespace Stream
