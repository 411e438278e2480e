#include "Wemba/HTTP/Socket.h"

#include "Wemba/HTTP/Handler.h"
#include "Wemba/HTTP/HeaderValues.h"
#include "Wemba/HTTP/Logger.h"
#include "Wemba/HTTP/Path.h"
#include "Wemba/HTTP/Request.h"
#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/LogValues.h"

#include <QBuffer>
#include <QDateTime>
#include <QPointer>
#include <QSslCertificate>
#include <QSslSocket>

#include <algorithm>
#include <atomic>

#include <cerrno>
#include <charconv>
#include <limits>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace HTTP {

namespace {

const QByteArray headEnd = QByteArrayLiteral("\r\n\r\n");
const QByteArray banner = QByteArrayLiteral("TesmarHTTP");
const Header::Key transferEncoding("Transfer-Encoding");
const Header::Key forwardedProto("X-Forwarded-Proto");
// Immediate retries of a socket write that failed with a transient error.
constexpr int writeRetries = 16;

// The order in which connections began to wait for a request.
std::atomic<quint64> waitingOrder{0};

// The "Date" value, formatted once per second and thread.
QByteArray currentDate()
{
    thread_local qint64 second = -1;
    thread_local QByteArray text;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const qint64 nowSecond = now.toSecsSinceEpoch();
    if (nowSecond != second) {
        second = nowSecond;
        text = Header::formatDate(now);
    }
    return text;
}

// Decimal digits without a temporary array.
void appendNumber(QByteArray& text, qint64 number)
{
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
    text.append(digits, static_cast<int>(end - digits));
}

} // namespace

Socket::Socket(qunique_ptr<QTcpSocket> socket, Handler& handler, const Logger* logger, QObject* parent,
               const Stream::Timer::Factory& timers)
    : QObject(parent), _socket(std::move(socket)), _handler(handler), _logger(logger), _deadline(timers(this))
{
    _socket->setParent(this);
    // While a request is served the socket stops reading from the network
    // once this much waits, so neither pipelined requests nor a body that the
    // handler reads slowly pile up without bound.
    _socket->setReadBufferSize(MaximumQueued);
    _direct = !qobject_cast<QSslSocket*>(_socket.get());
    _bufferedBody = new QBuffer(this);
    if (auto* tls = qobject_cast<QSslSocket*>(_socket.get()))
        connect(tls, qOverload<const QList<QSslError>&>(&QSslSocket::sslErrors), this, &Socket::sslErrors);
    connect(_socket.get(), &QIODevice::readyRead, this, &Socket::onSocketDataAvailable);
    connect(_socket.get(), &QAbstractSocket::disconnected, this, &Socket::onSocketDisconnected);
    connect(_socket.get(), &QIODevice::bytesWritten, this, &Socket::onBytesWritten);
    connect(_deadline, &Stream::Timer::timeout, this, &Socket::deadlinePassed);
    beginWaiting();
    updateDeadline();
}

void Socket::beginWaiting()
{
    _waitingSince = ++waitingOrder;
    _waitingTimer.start();
}

bool Socket::spareable() const
{
    if (_draining)
        return true;
    // One that has only just come (or just been answered) may be the very
    // client that could not be accepted a moment ago.
    return !_closed && _stage == 0 && !_served && _waitingTimer.hasExpired(SpareAfterMs);
}

bool Socket::spareBefore(const Socket& other) const
{
    if (_draining != other._draining)
        return _draining;
    return _waitingSince < other._waitingSince;
}

void Socket::yield()
{
    if (_closed && !_draining)
        return;
    _waiting = Waiting::Nothing;
    _deadline->stop();
    _closed = true;
    _socket->abort();
}

Socket::~Socket()
{
    // The response, the request body and the socket are deleted later, not
    // at once as children: one of them may be inside a signal.
    for (QObject* object : {static_cast<QObject*>(_response.get()), static_cast<QObject*>(_streamedBody.get()),
                            static_cast<QObject*>(_socket.get())}) {
        if (object) {
            object->disconnect(this);
            if (object->parent() == this)
                object->setParent(nullptr);
        }
    }
    _bufferedBody->disconnect(this);
    _bufferedBody->setParent(nullptr);
    _bufferedBody->deleteLater();
}

void Socket::onSocketDisconnected()
{
    _closed = true;
    _deadline->stop();
    emit disconnected();
}

void Socket::onSocketDataAvailable()
{
    if (_draining) {
        _drained += _socket->readAll().size();
        if (_drained > MaximumDrained) {
            LOG_VERBOSE("Client keeps sending after the answer, closing");
            _socket->abort();
        }
        return;
    }
    if (_closed)
        return;
    // In stages 2 and 4 the bytes stay in the socket: a streamed body reads
    // them from there, and the next request waits for the current answer.
    if (_stage == 0 || _stage == 1 || _stage == 3)
        takeInput();
    QPointer<Socket> self(this);
    process();
    if (self) {
        updateDeadline();
        acknowledgePartialRequest();
    }
}

void Socket::updateDeadline()
{
    Waiting wanted = Waiting::Nothing;
    if (_draining)
        wanted = Waiting::Idle;
    else if (_closed)
        wanted = Waiting::Nothing;
    else if (_stage == 0 && pending() == 0)
        wanted = Waiting::Idle;
    else if (_stage == 0 || _stage == 1)
        wanted = Waiting::Head;
    if (wanted == _waiting)
        return;
    _waiting = wanted;
    if (wanted == Waiting::Nothing)
        _deadline->stop();
    else
        _deadline->start(wanted == Waiting::Idle ? IdleDeadline : HeadDeadline);
}

void Socket::acknowledgePartialRequest()
{
#ifdef TCP_QUICKACK
    // A client that wrote a request's head and body apart (Qt's HTTP client
    // does) holds the body back until the head is acknowledged, and the
    // system delays that acknowledgement by tens of milliseconds once the
    // connection runs request after answer: every such request would wait
    // that long. The quick mode lasts for what has arrived; it is set again
    // after each read.
    const bool partial = (_stage == 0 && pending() > 0) || _stage == 1 || (_stage == 2 && _remaining > 0);
    if (_closed || _draining || !partial)
        return;
    const qintptr descriptor = _socket->socketDescriptor();
    if (descriptor < 0)
        return;
    const int on = 1;
    ::setsockopt(int(descriptor), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
#endif
}

void Socket::requestBegins()
{
    // The next request's head gets a deadline of its own.
    _waiting = Waiting::Nothing;
    _deadline->stop();
}

void Socket::deadlinePassed()
{
    if (_waiting == Waiting::Nothing)
        return;
    if (_waiting == Waiting::Head) {
        const std::chrono::milliseconds deadline(HeadDeadline);
        LOG_VERBOSE("Request head not received within {deadline}, closing", deadline);
    }
    _waiting = Waiting::Nothing;
    _closed = true;
    // Closing emits disconnected, through which the server lets go of this.
    _socket->abort();
}

void Socket::takeInput()
{
    const qint64 available = _socket->bytesAvailable();
    if (available <= 0)
        return;
    // Consumed bytes are dropped from the front only once they are the
    // larger half, so many small pipelined requests cost linear time.
    if (_inputStart > 0 && _inputStart >= _input.size() / 2) {
        _input.remove(0, _inputStart);
        _inputStart = 0;
    }
    // Read in place, after what is there.
    const int size = _input.size();
    if (available > std::numeric_limits<int>::max() - size)
        return;
    _input.resize(size + static_cast<int>(available));
    const qint64 got = _socket->read(_input.data() + size, available);
    _input.resize(size + static_cast<int>(std::max<qint64>(got, 0)));
}

void Socket::process()
{
    const bool nested = _processing;
    if (!nested)
        _answeredInRow = 0;
    _processing = true;
    serveInput();
    _processing = nested;
}

bool Socket::answeredAtOnce()
{
    if (_closed || _stage != 0)
        return false;
    if (++_answeredInRow >= MaximumAnsweredInRow) {
        // The other connections get their turn; the rest of the input waits
        // for the next round of the event loop.
        QMetaObject::invokeMethod(this, &Socket::resume, Qt::QueuedConnection);
        return false;
    }
    takeInput();
    return true;
}

void Socket::resume()
{
    if (!_closed && !_draining && _stage == 0)
        onSocketDataAvailable();
}

void Socket::serveInput()
{
    // Every step that hands out a request or an error answer goes on with
    // the next request when the answer went out whole at once.
    while (!_closed) {
        switch (_stage) {
        case 0: {
            const int end =
                _input.indexOf(headEnd, _inputStart + std::max(0, _scanned - (headEnd.size() - 1)));
            if (end < 0) {
                _scanned = pending();
                if (pending() > MaximumHeadSize)
                    answer(Status::RequestHeaderFieldsTooLarge(QStringLiteral("Request head too large"), {}), true);
                return;
            }
            const int headSize = end + headEnd.size() - _inputStart;
            if (headSize > MaximumHeadSize) {
                answer(Status::RequestHeaderFieldsTooLarge(QStringLiteral("Request head too large"), {}), true);
                return;
            }
            const char* head = _input.constData() + _inputStart;
            _scanned = 0;
            try {
                _head = Parser::parse(head, headSize);
            } catch (const Parser::LimitExceeded& e) {
                // The body's framing is unknown or unusable: close once answered.
                consume(headSize);
                _head = Parser::Result();
                answer(e.status()(e.message(), {}), true);
                return;
            } catch (const Parser::Exception& e) {
                consume(headSize);
                _head = Parser::Result();
                answer(Status::BadRequest(e.message(), {}), false);
                if (!answeredAtOnce())
                    return;
                break;
            }
            consume(headSize);
            if (_head.headers.has(Header::Expect.key())) {
                // Its unread body would be read as the next head: close.
                answer(Status::ExpectationFailed(QStringLiteral("Expectations not supported"), {}), true);
                return;
            }
            if (_head.headers.has(transferEncoding)) {
                // Bodies are framed by Content-Length only; chunk data would be
                // read as the next head.
                answer(Status::NotImplemented(QStringLiteral("Transfer codings not supported"), {}), true);
                return;
            }
            if (_head.contentLength > MaximumBufferedBody) {
                _stage = 2;
                _streamedBody.reset(new RequestBody(*this, _head.contentLength));
                _streamedBody->setParent(this);
                handleRequest(*_streamedBody, _head.contentLength);
                if (!answeredAtOnce())
                    return;
                break;
            }
            _stage = 1;
            break;
        }
        case 1: {
            if (pending() < _head.contentLength)
                return;
            const int length = static_cast<int>(_head.contentLength);
            if (length > 0)
                _bufferedBody->setData(_input.mid(_inputStart, length));
            _bufferedBody->open(QIODevice::ReadOnly);
            consume(length);
            handleRequest(*_bufferedBody, 0);
            if (!answeredAtOnce())
                return;
            break;
        }
        case 2:
            if (_remaining > 0 && _requestBody)
                emit _requestBody->readyRead();
            if (!answeredAtOnce())
                return;
            break;
        case 3: {
            const qint64 drop = std::min<qint64>(_remaining, pending());
            consume(static_cast<int>(drop));
            _remaining -= drop;
            if (_remaining == 0)
                sendResponse();
            if (!answeredAtOnce())
                return;
            break;
        }
        default:
            return;
        }
    }
}

void Socket::answer(const Error& error, bool closeAfter)
{
    requestBegins();
    _closeAfterResponse = closeAfter;
    _remaining = 0;
    setResponse(make_qunique<Response>(_handler.handleError(error), nullptr));
}

void Socket::handleRequest(QIODevice& body, qint64 remaining)
{
    requestBegins();
    _requestBody = &body;
    _remaining = remaining;
    // A client that does not keep the connection waits for its end: close
    // it once the answer is out instead of at the idle deadline.
    _closeAfterResponse = !_head.keepAlive;

    // URL and path depend on the target and the two headers alone: a request
    // repeating the previous one's takes its URL and path.
    const auto host = _head.headers.find(Header::Host.key());
    const auto proto = _head.headers.find(forwardedProto);
    const Located headers{host != _head.headers.end(), host != _head.headers.end() ? host->second : QByteArray(),
                          proto != _head.headers.end(), proto != _head.headers.end() ? proto->second : QByteArray()};
    if (!_located || !(headers == _locatedHeaders) || _head.url != _locatedTarget) {
        QUrl url = _head.url;
        if (url.host().isEmpty() && headers.hasHost) {
            const auto hostAndPort = _head.headers.get(Header::Host, {});
            url.setHost(hostAndPort.first, QUrl::DecodedMode);
            if (hostAndPort.second != 0)
                url.setPort(hostAndPort.second);
            if (qobject_cast<QSslSocket*>(_socket.get()))
                url.setScheme(QStringLiteral("https"));
            else if (headers.hasProto)
                url.setScheme(QString::fromLatin1(headers.proto));
            else
                url.setScheme(QStringLiteral("http"));
        }
        _located = true;
        _locatedTarget = _head.url;
        _locatedHeaders = headers;
        _locatedUrl = url;
        _locatedPath = Path(_head.url);
    }
    const Request request(_head.method, _locatedUrl, _locatedPath, _head.headers, _socket->peerAddress(),
                          *_requestBody);
    if (_logger)
        _logger->request(request);
    setResponse(_handler.dispatch(request));
}

void Socket::setResponse(qunique_ptr<Response> response)
{
    _stage = 2;
    if (!response)
        response = make_qunique<Response>(_handler.handleError(Status::InternalServerError), nullptr);
    if (_response) {
        _response->disconnect(this);
        if (_response->parent() == this)
            _response->setParent(nullptr);
    }
    _response = std::move(response);
    Response* const current = _response.get();
    if (_response->isReady())
        responseReady();
    // An answer that went out whole at once is gone; an error of one that
    // is still pending or being written arrives through the event loop.
    if (_response.get() != current || _closed)
        return;
    if (!current->parent())
        current->setParent(this);
    connect(current, &Response::error, this, &Socket::onResponseError, Qt::QueuedConnection);
    if (!current->isReady())
        connect(current, &Response::ready, this, &Socket::onResponseReady);
}

void Socket::onResponseReady()
{
    if (!_response || sender() != _response.get())
        return;
    const bool outer = _inResponseSignal;
    _inResponseSignal = true;
    responseReady();
    _inResponseSignal = outer;
}

void Socket::responseReady()
{
    // A response emits ready() on every setValue: only the first counts.
    if (_closed || _stage != 2 || !_response || !_response->isReady())
        return;
    if (_inResponseSignal)
        disconnect(_response.get(), &Response::ready, this, &Socket::onResponseReady);
    if (_logger)
        _logger->response(*_response, _head);
    dropRequestBody();
    if (_remaining == 0) {
        sendResponse();
        return;
    }
    if (_remaining > MaximumDiscardedBody) {
        // Reading the rest would let the client keep the connection busy
        // for as long as it sends: answer now and close.
        const qint64 buffered = std::min<qint64>(_remaining, pending());
        consume(static_cast<int>(buffered));
        _remaining = 0;
        _closeAfterResponse = true;
        sendResponse();
        return;
    }
    _stage = 3;
    onSocketDataAvailable();
}

void Socket::dropRequestBody()
{
    if (!_requestBody)
        return;
    _requestBody->disconnect();
    _requestBody = nullptr;
    // The buffer serves the next request's body.
    _bufferedBody->close();
    if (_bufferedBody->size() > 0)
        _bufferedBody->setData(QByteArray());
    if (_streamedBody) {
        if (_streamedBody->parent() == this)
            _streamedBody->setParent(nullptr);
        _streamedBody.reset();
    }
}

void Socket::onResponseError()
{
    if (!_response || sender() != _response.get())
        return;
    LOG_WARNING("Aborting socket");
    _response->disconnect(this);
    if (_response->parent() == this)
        _response->setParent(nullptr);
    _response.reset();
    _closed = true;
    _socket->disconnectFromHost();
}

void Socket::sendResponse()
{
    _stage = 4;
    const Status status = _response->status();
    if (status.code() < 400)
        _served = true;
    const qint64 bodySize = _response->hasBody() ? _response->body().size() : 0;
    QByteArray head;
    head.reserve(256 + static_cast<int>(std::min(bodySize, MaximumCoalescedBody)));
    head += "HTTP/1.1 ";
    appendNumber(head, status.code());
    head += ' ';
    head += Status::reasonPhrase(status.code());
    head += "\r\n";
    if (_head.method != Method::HEAD) {
        head += "Content-Length: ";
        appendNumber(head, bodySize);
        head += "\r\n";
    }
    head += "Date: ";
    head += currentDate();
    head += "\r\nServer: ";
    head += banner;
    head += "\r\n";
    if (_closeAfterResponse)
        head += "Connection: close\r\n";
    else if (_head.keepAlive && _head.versionMajor == 1 && _head.versionMinor == 0)
        head += "Connection: keep-alive\r\n";
    for (const auto& pair : _response->headers()) {
        head += pair.first.raw();
        head += ": ";
        head += pair.second;
        head += "\r\n";
    }
    head += "\r\n";

    _toWrite = head.size();
    QIODevice* body = _response->hasBody() ? &_response->body() : nullptr;
    bool streamed = false;
    if (body) {
        _toWrite += bodySize;
        streamed = body->size() != body->bytesAvailable();
        if (!streamed && bodySize <= MaximumCoalescedBody) {
            // Head and body in one write.
            const int headSize = head.size();
            head.resize(headSize + static_cast<int>(bodySize));
            const qint64 got = body->read(head.data() + headSize, bodySize);
            head.resize(headSize + static_cast<int>(std::max<qint64>(got, 0)));
        }
    }
    write(head.constData(), head.size());
    if (_closed)
        return;
    if (body && _toWrite > 0) {
        if (streamed)
            connect(body, &QIODevice::readyRead, this, &Socket::onResponseDataAvailable);
        writeBody();
    }
    finishWritten();
}

void Socket::writeBody()
{
    if (_closed || _stage != 4 || !_response || !_response->hasBody())
        return;
    QIODevice& body = _response->body();
    while (_toWrite > 0) {
        const qint64 room = std::min(MaximumQueued - _socket->bytesToWrite(), _toWrite);
        if (room <= 0)
            return;
        const QByteArray chunk = body.read(room);
        if (chunk.isEmpty())
            return;
        write(chunk.constData(), chunk.size());
        if (_closed)
            return;
    }
}

void Socket::onResponseDataAvailable()
{
    if (_closed || _stage != 4 || _socket->bytesToWrite() >= MaximumQueued)
        return;
    const bool outer = _inResponseSignal;
    _inResponseSignal = true;
    writeBody();
    finishWritten();
    _inResponseSignal = outer;
}

void Socket::onBytesWritten(qint64)
{
    if (_closed || _stage != 4)
        return;
    writeBody();
    finishWritten();
}

void Socket::finishWritten()
{
    // Bytes that went straight to the descriptor bring no bytesWritten.
    if (!_closed && _stage == 4 && _toWrite == 0 && _socket->bytesToWrite() == 0)
        finishResponse();
}

void Socket::finishResponse()
{
    _stage = 0;
    beginWaiting();
    if (_response) {
        // At once, unless the answer or its body is inside a signal; then
        // later, and nothing of it reaches this connection any more.
        if (_inResponseSignal) {
            _response->disconnect(this);
            if (_response->hasBody())
                _response->body().disconnect(this);
            if (_response->parent() == this)
                _response->setParent(nullptr);
            _response.reset();
        } else {
            if (_response->hasBody())
                _response->body().disconnect(this);
            _response->discardBody();
            delete _response.release();
        }
    }
    if (_closeAfterResponse) {
        close();
        updateDeadline();
        return;
    }
    // Inside process() its loop goes on with the next request.
    if (_processing)
        return;
    if (pending() > 0 || _socket->bytesAvailable() > 0)
        onSocketDataAvailable();
    else
        updateDeadline();
}

void Socket::consume(int bytes)
{
    _inputStart += bytes;
    if (_inputStart >= _input.size()) {
        // The room stays for the next request unless a burst made it large.
        if (_input.capacity() > InputRoom)
            _input = QByteArray();
        _input.resize(0);
        _input.reserve(InputRoom);
        _inputStart = 0;
    }
}

qint64 Socket::bytesAvailable() const
{
    return std::min<qint64>(_remaining, pending() + _socket->bytesAvailable());
}

qint64 Socket::read(char* data, qint64 maximum)
{
    if (_stage == 4) {
        LOG_ERROR("Trying to read from socket in writing stage");
        return -1;
    }
    qint64 wanted = std::min(maximum, _remaining);
    const qint64 fromBuffer = std::min<qint64>(wanted, pending());
    if (fromBuffer > 0) {
        memcpy(data, _input.constData() + _inputStart, static_cast<size_t>(fromBuffer));
        consume(static_cast<int>(fromBuffer));
        _remaining -= fromBuffer;
        wanted -= fromBuffer;
    }
    if (wanted == 0 || _closed)
        return fromBuffer;
    const qint64 fromSocket = _socket->read(data + fromBuffer, wanted);
    if (fromSocket < 0) {
        const QString error = _socket->errorString();
        LOG_ERROR("Error reading from socket: {error}", error);
        close();
        return fromBuffer > 0 ? fromBuffer : -1;
    }
    _remaining -= fromSocket;
    return fromBuffer + fromSocket;
}

void Socket::write(const char* data, qint64 size)
{
    if (_stage != 4) {
        LOG_ERROR("Writing to socket outside the writing stage");
        return;
    }
    if (_closed)
        return;
    qint64 left = std::min(size, _toWrite);
    if (_direct && _socket->bytesToWrite() == 0) {
        // Nothing queued before these bytes: straight to the descriptor, which
        // spares the copy into the socket's queue and the round through the
        // event loop to send it. What the kernel does not take now, and a
        // failure, go the socket's way below, which reports failures as for
        // any queued write.
        const int descriptor = static_cast<int>(_socket->socketDescriptor());
        while (left > 0 && descriptor >= 0) {
            const ssize_t sent = ::send(descriptor, data, static_cast<size_t>(left), MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR)
                continue;
            if (sent <= 0)
                break;
            data += sent;
            left -= sent;
            _toWrite -= sent;
        }
    }
    int retries = 0;
    while (left > 0) {
        const qint64 written = _socket->write(data, left);
        if (written < 0) {
            const auto error = _socket->error();
            if ((error == QAbstractSocket::UnfinishedSocketOperationError ||
                 error == QAbstractSocket::TemporaryError) &&
                ++retries <= writeRetries)
                continue;
            const QString message = _socket->errorString();
            LOG_ERROR("Error writing to HTTP socket", message);
            close();
            return;
        }
        data += written;
        left -= written;
        _toWrite -= written;
    }
}

void Socket::close()
{
    if (_closed)
        return;
    _closed = true;
    _socket->flush();
    const qintptr descriptor = _socket->socketDescriptor();
    if (descriptor < 0 || _socket->bytesToWrite() > 0 || qobject_cast<QSslSocket*>(_socket.get())) {
        _socket->disconnectFromHost();
        return;
    }
    // Closing with unread request bytes would reset the connection, which can
    // cost the client the answer it has not read yet. So only the sending
    // side is shut; what still arrives is discarded until the client closes.
    _draining = true;
    _socket->readAll();
    if (::shutdown(static_cast<int>(descriptor), SHUT_WR) != 0)
        _socket->disconnectFromHost();
}

void Socket::sslErrors(const QList<QSslError>& errors)
{
    for (const QSslError& error : errors) {
        const QString message = error.errorString();
        _log->log(Severity::Error, message, __PRETTY_FUNCTION__, __LINE__, {});
        const QSslCertificate certificate = error.certificate();
        if (certificate.isNull())
            continue;
        const QString commonName = certificate.issuerInfo(QSslCertificate::CommonName).join(QStringLiteral(", "));
        const QString country = certificate.issuerInfo(QSslCertificate::CountryName).join(QStringLiteral(", "));
        const QString locality = certificate.issuerInfo(QSslCertificate::LocalityName).join(QStringLiteral(", "));
        const QString organization = certificate.issuerInfo(QSslCertificate::Organization).join(QStringLiteral(", "));
        const QString organizationalUnit =
            certificate.issuerInfo(QSslCertificate::OrganizationalUnitName).join(QStringLiteral(", "));
        const QString stateOrProvince =
            certificate.issuerInfo(QSslCertificate::StateOrProvinceName).join(QStringLiteral(", "));
        LOG_TRACE("", commonName);
        LOG_TRACE("", country);
        LOG_TRACE("", locality);
        LOG_TRACE("", organization);
        LOG_TRACE("", organizationalUnit);
        LOG_TRACE("", stateOrProvince);
    }
}

Socket::RequestBody::RequestBody(Socket& socket, qint64 size) : _socket(socket), _size(size)
{
    open(QIODevice::ReadOnly | QIODevice::Unbuffered);
}

qint64 Socket::RequestBody::bytesAvailable() const
{
    return std::min(_size - _position, _socket.bytesAvailable() + QIODevice::bytesAvailable());
}

qint64 Socket::RequestBody::readData(char* data, qint64 maximum)
{
    const qint64 got = _socket.read(data, std::min(maximum, _size - _position));
    if (got > 0)
        _position += got;
    return got;
}

} // namespace HTTP
