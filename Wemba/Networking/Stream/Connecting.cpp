#include "Wemba/Networking/Stream/Connecting.h"

#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/LogValues.h"
#include "Wemba/Networking/Stream/Buffer.h"
#include "Wemba/Networking/Stream/Connection.h"
#include "Wemba/Networking/Stream/ReceiveBudget.h"

#include <QPointer>

#include <limits>

namespace Stream {

Connecting::Connecting(std::unique_ptr<Socket, DelayedDestructor<Socket>> socket, bool connected, QObject* parent)
    : Packet::Connecting(parent), _socket(std::move(socket)), _connected(connected)
{
    _socket->reattach(*this, this);
}

Connecting::~Connecting()
{
    if (_socket) {
        // Nothing may reach this half-destroyed object any more; the socket
        // itself is deleted later.
        _socket->detach();
        _socket->disconnect();
    }
}

void Connecting::send(const QByteArray& bytes)
{
    if (_connected && _socket)
        _socket->send(bytes);
    else
        _pending.append(bytes);
}

quint16 Connecting::localPort() const
{
    return _socket ? _socket->localPort() : 0;
}

QByteArray Connecting::session() const
{
    return _result ? _result->handshakeId : QByteArray();
}

PeerKey Connecting::peerKey() const
{
    return _result ? PeerKey(_result->remoteKey) : PeerKey();
}

int Connecting::compare(const Packet::Connecting& other) const
{
    if (&other == this)
        return 0;
    auto stream = dynamic_cast<const Connecting*>(&other);
    if (!stream || !stream->_socket || !_socket)
        return 1;
    return _socket->compare(*stream->_socket);
}

void Connecting::stateChanged(QAbstractSocket::SocketState state)
{
    if (state != QAbstractSocket::ConnectedState || _connected)
        return;
    _connected = true;
    if (!_pending.isEmpty() && _socket) {
        const QByteArray pending = _pending;
        _pending.clear();
        _socket->send(pending);
    }
}

void Connecting::disconnected()
{
    if (status() == Pending)
        emit failed(*this);
}

int Connecting::receiveLimit()
{
    // Before success the handshake's own bound applies.
    if (!_result)
        return std::numeric_limits<int>::max();
    return int(qBound<qint64>(0, ReceiveBudget::global().base() - _received.size(), std::numeric_limits<int>::max()));
}

void Connecting::fail()
{
    QPointer<Connecting> self(this);
    if (_socket)
        _socket->disconnect();
    if (self && status() == Pending)
        emit failed(*this);
}

// 1. Bytes append to received; after success they only wait there for the
//    connection.
// 2. Below the threshold (the smallest possible message) nothing is tried.
// 3. Incomplete keeps every byte for the next chunk, unless received has
//    outgrown any handshake message.
// 4. A refused message closes the socket; success stores the result, sends
//    the response (the receiver's) and reports succeeded, unless sending
//    lost the stream and the attempt failed on the way.
void Connecting::receiveHandshake(const QByteArray& bytes, int threshold,
                                  const std::function<Handshake::Result(QByteArray&)>& decode, bool logFailure)
{
    _received.append(bytes);
    if (_result || _received.size() < threshold)
        return;
    std::unique_ptr<Handshake::Result> result;
    try {
        result = std::make_unique<Handshake::Result>(decode(_received));
    } catch (const Handshake::Incomplete&) {
        if (_received.size() > maximumHandshakeBytes) {
            const LogValue::Number maximum{maximumHandshakeBytes};
            LOG_VERBOSE("Handshake is larger than {maximum} bytes", maximum);
            fail();
            return;
        }
        LOG_VERBOSE("Handshake is incomplete, trying again later");
        return;
    } catch (const RuntimeException& e) {
        if (logFailure)
            LOG_VERBOSE("Couldn't perform handshake: {e.message()}", e.message());
        fail();
        return;
    }
    const QByteArray response = result->response;
    _result = std::move(result);
    // Writing the response can lose the stream at once; then the attempt
    // has failed already and ends with nothing more.
    QPointer<Connecting> self(this);
    if (!response.isEmpty())
        send(response);
    if (self && status() == Pending)
        emit succeeded(*this);
}

std::unique_ptr<Packet::Connection, DelayedDestructor<Packet::Connection>> Connecting::makeConnection(
    Packet::Dispatcher& dispatcher, QObject* parent)
{
    if (!_result || !_socket)
        throw RuntimeException(QStringLiteral("The handshake has not succeeded"), {}, HERE);
    std::unique_ptr<Socket, DelayedDestructor<Socket>> socket = std::move(_socket);
    const Buffer buffer(_received);
    _received.clear();
    return std::unique_ptr<Packet::Connection, DelayedDestructor<Packet::Connection>>(
        new Connection(dispatcher, std::move(socket), _result->sendSponge, _result->receiveSponge,
                       PeerKey(_result->remoteKey), buffer, _result->cipher, parent));
}

} // namespace Stream
