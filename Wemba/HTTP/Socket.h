#pragma once

#include "Wemba/HTTP/Parser.h"
#include "Wemba/HTTP/Path.h"
#include "Wemba/HTTP/Response.h"
#include "Wemba/HTTP/Status.h"
#include "Wemba/Networking/Stream/Timer.h"
#include "Wemba/Util/DelayedDestructor.h"

#include <QBuffer>
#include <QByteArray>
#include <QIODevice>
#include <QList>
#include <QElapsedTimer>
#include <QObject>
#include <QSslError>
#include <QTcpSocket>
#include <QUrl>

namespace HTTP {

class Handler;
class Logger;

// One client connection of a server: reads request heads and bodies, hands
// each request to the handler, waits for the response, writes it with flow
// control and then serves the next request. Pipelined requests wait in the
// input and are served one at a time, in order. Lives on the server's thread
// and runs from its event loop.
//
// On plain TCP an answer the kernel takes whole goes straight to the
// descriptor, head and a small body in one write, and the next pipelined
// request is served in the same turn (64 at most, then the other
// connections get theirs); the rest of an answer waits in the socket's queue.
//
// Stages: 0 reading a head; 1 reading a body of at most 102400 bytes into
// memory; 2 request handed to the handler, a larger body streams through the
// request body device; 3 response ready, discarding the rest of the body
// (at most MaximumDiscardedBody bytes: an answer given with more of the body
// unread goes out at once and closes the connection, nothing more is read);
// 4 writing the response.
//
// A request that does not keep the connection (HTTP/1.1 with "Connection:
// close", HTTP/1.0 without "Connection: keep-alive") is answered with
// "Connection: close", and the connection closes once the answer is out;
// requests pipelined after it are not served. An HTTP/1.0 request that keeps
// it is answered with "Connection: keep-alive".
//
// Deadlines: a connection waiting for a request with nothing of it received
// is closed after IdleDeadline ms; once the first byte of a request has come,
// its head and a body collected into memory must be complete within
// HeadDeadline ms. While the handler holds the request or the answer is
// written, neither runs. After the answer of a closing connection, the input
// it still discards is limited in bytes and by the idle deadline.
class Socket : public QObject {
    Q_OBJECT
public:
    class RequestBody;

    // Larger bodies stream through a RequestBody instead of being collected.
    static constexpr qint64 MaximumBufferedBody = 102400;
    // The most response bytes queued in the socket, and the socket's read
    // buffer while a request is served.
    static constexpr qint64 MaximumQueued = 1048576;
    // The longest request head (http-parser's own limit); a longer one is
    // answered 431 and the connection closed.
    static constexpr int MaximumHeadSize = 81920;
    // A response body of at most this many bytes that is complete when the
    // answer starts goes out in one write with the head.
    static constexpr qint64 MaximumCoalescedBody = 65536;
    // Pipelined requests answered at once in a row before the connection
    // lets the event loop serve others.
    static constexpr int MaximumAnsweredInRow = 64;
    // Input room kept between requests.
    static constexpr int InputRoom = 4096;
    // Milliseconds for a request head (and a collected body) once begun.
    static constexpr int HeadDeadline = 30000;
    // Milliseconds between requests with nothing received.
    static constexpr int IdleDeadline = 60000;
    // The most unread body bytes discarded to keep the connection.
    static constexpr qint64 MaximumDiscardedBody = MaximumQueued;
    // The most bytes discarded after the answer of a closing connection.
    static constexpr qint64 MaximumDrained = 1048576;

    // Milliseconds a connection waits for a request before it can be spared.
    static constexpr int SpareAfterMs = 1000;

    // timers makes the connection's deadline timer.
    Socket(qunique_ptr<QTcpSocket> socket, Handler& handler, const Logger* logger, QObject* parent,
           const Stream::Timer::Factory& timers = Stream::Timer::systemFactory());
    ~Socket() override;

    // Whether the connection can be closed to free its descriptor when the
    // process runs short: it closed for sending and only waits for the
    // client to close, or it has waited for a request (none begun, or only
    // part of a head) for SpareAfterMs at least and has never been answered
    // below 400, so nothing shows the client is known to the handler.
    bool spareable() const;
    // Orders spareable connections: draining ones first, then by the time
    // they began waiting, oldest first.
    bool spareBefore(const Socket& other) const;
    // Closes the connection at once (it goes through disconnected()).
    void yield();

signals:
    void disconnected();

private slots:
    void onSocketDataAvailable();
    void sslErrors(const QList<QSslError>& errors);
    void onBytesWritten(qint64 bytes);
    void onResponseDataAvailable();
    void onResponseReady();
    void onResponseError();
    void onSocketDisconnected();
    void resume();
    void deadlinePassed();

private:
    void process();
    void serveInput();
    // After a step of serveInput: true, with the input taken, when its answer
    // went out at once and the next request can be served.
    bool answeredAtOnce();
    // Answers an error found before dispatching, through the handler's
    // handleError; closeAfter closes the connection once it is written.
    void answer(const Error& error, bool closeAfter);
    // Moves what the socket received into the input.
    void takeInput();
    void handleRequest(QIODevice& body, qint64 remaining);
    // Stops the current request body from being used: disconnects it and
    // lets go of a streamed one.
    void dropRequestBody();
    void responseReady();
    void setResponse(qunique_ptr<Response> response);
    void sendResponse();
    void writeBody();
    // Finishes the response once all of it is written.
    void finishWritten();
    void finishResponse();
    qint64 read(char* data, qint64 maximum);
    void write(const char* data, qint64 size);
    void close();
    int pending() const { return _input.size() - _inputStart; }
    void consume(int bytes);
    // Request body bytes the connection can deliver now.
    qint64 bytesAvailable() const;
    // Starts, keeps or stops the deadline for the stage the connection is in.
    void updateDeadline();
    // A request is handed out or answered: its head's deadline is over.
    void requestBegins();
    // While a request is only partly in, acknowledges what arrived at once
    // rather than after the system's delayed acknowledgement.
    void acknowledgePartialRequest();
    // Marks when and in which order the connection began to wait for a
    // request.
    void beginWaiting();

    qunique_ptr<QTcpSocket> _socket;
    int _stage = 0;
    Handler& _handler;
    const Logger* _logger;
    // Received bytes; those before _inputStart are consumed.
    QByteArray _input;
    int _inputStart = 0;
    // Unconsumed bytes already searched for the end of a head.
    int _scanned = 0;
    Parser::Result _head;
    // The Host and X-Forwarded-Proto headers of a request.
    struct Located {
        bool hasHost;
        QByteArray host;
        bool hasProto;
        QByteArray proto;
        bool operator==(const Located& other) const
        {
            return hasHost == other.hasHost && host == other.host && hasProto == other.hasProto &&
                   proto == other.proto;
        }
    };
    // The target and those headers of the latest request, and the URL and
    // path made of them.
    bool _located = false;
    QUrl _locatedTarget;
    Located _locatedHeaders{false, {}, false, {}};
    QUrl _locatedUrl;
    Path _locatedPath{QStringList()};
    qint64 _remaining = 0;
    // The body of the request being served: the connection's own buffer for
    // a collected body, or the streamed one.
    QIODevice* _requestBody = nullptr;
    QBuffer* _bufferedBody = nullptr;
    qunique_ptr<QIODevice> _streamedBody;
    qunique_ptr<Response> _response;
    qint64 _toWrite = 0;
    bool _closeAfterResponse = false;
    // Plain TCP: response bytes go straight to the descriptor while the
    // socket has none queued.
    bool _direct = false;
    // Inside process(): an answer finished at once lets its loop go on with
    // the next request instead of entering it again.
    bool _processing = false;
    int _answeredInRow = 0;
    // Inside a signal of the response or of its body: the response is
    // deleted later, not at once.
    bool _inResponseSignal = false;
    bool _closed = false;
    // Closed for sending; discarding input until the client closes.
    bool _draining = false;
    qint64 _drained = 0;
    // An answer below 400 went out on the connection.
    bool _served = false;
    // Increases each time a connection of the process begins to wait for a
    // request.
    quint64 _waitingSince = 0;
    // Since the connection began to wait for a request.
    QElapsedTimer _waitingTimer;
    enum class Waiting { Nothing, Idle, Head };
    Waiting _waiting = Waiting::Nothing;
    Stream::Timer* _deadline;
};

// The body of a request larger than Socket::MaximumBufferedBody, read
// through the connection as it arrives. Sequential; size() is the declared
// length from the start.
class Socket::RequestBody : public QIODevice {
    Q_OBJECT
public:
    RequestBody(Socket& socket, qint64 size);

    bool isSequential() const override { return true; }
    qint64 size() const override { return _size; }
    bool seek(qint64) override { return false; }
    bool atEnd() const override { return _position - QIODevice::bytesAvailable() == _size; }
    bool reset() override { return false; }
    qint64 bytesAvailable() const override;
    qint64 bytesToWrite() const override { return 0; }

protected:
    qint64 readData(char* data, qint64 maximum) override;
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    Socket& _socket;
    qint64 _size;
    qint64 _position = 0;
};

} // namespace HTTP
