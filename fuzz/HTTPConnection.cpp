// Feeds arbitrary bytes, cut at arbitrary points, to one server connection
// over an in-memory socket, with handlers that answer at once, later, from
// futures, by reading the body, for HEAD, by throwing or by failing. The
// first eight input bytes give the piece sizes; the rest is the client's
// byte stream. Nothing may crash or leak; whatever the connection writes
// must be a sequence of answers.
#include "Support/FuzzCheck.h"
#include "Support/FuzzFiles.h"

#include "Wemba/HTTP/Handler.h"
#include "Wemba/HTTP/HeadResponse.h"
#include "Wemba/HTTP/Socket.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Util/Promise.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTcpSocket>

#include <cstdint>
#include <vector>

namespace {

// A connected socket whose peer is the fuzz input; writes are collected and
// confirmed by drain(), as the network would.
class MemorySocket : public QTcpSocket {
public:
    MemorySocket()
    {
        setSocketState(QAbstractSocket::ConnectedState);
        setOpenMode(QIODevice::ReadWrite | QIODevice::Unbuffered);
    }

    void receive(const QByteArray& bytes)
    {
        _incoming += bytes;
        emit readyRead();
    }

    // Confirms everything queued; false when nothing was.
    bool drain()
    {
        if (_pending == 0)
            return false;
        const qint64 bytes = _pending;
        _pending = 0;
        emit bytesWritten(bytes);
        return true;
    }

    void hangUp()
    {
        setSocketState(QAbstractSocket::UnconnectedState);
        emit disconnected();
    }

    qint64 bytesAvailable() const override { return _incoming.size(); }
    qint64 bytesToWrite() const override { return _pending; }

    QByteArray written;

protected:
    qint64 readData(char* data, qint64 maximum) override
    {
        const qint64 n = qMin<qint64>(maximum, _incoming.size());
        memcpy(data, _incoming.constData(), static_cast<size_t>(n));
        _incoming.remove(0, static_cast<int>(n));
        return n;
    }
    qint64 writeData(const char* data, qint64 size) override
    {
        written.append(data, static_cast<int>(size));
        _pending += size;
        return size;
    }

private:
    QByteArray _incoming;
    qint64 _pending = 0;
};

// Chooses its answer by the first letter of the path.
class FuzzHandler : public HTTP::Handler {
public:
    qunique_ptr<HTTP::Response> handle(const HTTP::Request& request) override
    {
        const QString path = request.path().toString();
        const QChar kind = path.size() > 1 ? path[1] : QChar('o');
        switch (kind.toLatin1()) {
        case 'r':
            return response(request.body(), [](const QByteArray& body) {
                return HTTP::Response::Triplet(HTTP::Status::Ok, {}, QByteArray::number(body.size()));
            }, 200000);
        case 'f':
            return asyncResponse(request.body(), [](const QByteArray& body) {
                Promise<HTTP::Response::Triplet> promise;
                if (body.size() % 2)
                    promise.setException(RuntimeException(QStringLiteral("odd"), {}, HERE));
                else
                    promise.setResult(HTTP::Response::Triplet(HTTP::Status::Created, {}, body.left(10)));
                return promise.future();
            });
        case 'h':
            return qunique_ptr<HTTP::Response>(
                new HTTP::HeadResponse(response(HTTP::Status::Ok, {}, QByteArray("twelve bytes")), nullptr));
        case 'p': {
            auto later = make_qunique<HTTP::Response>(nullptr);
            pending.push_back(later.get());
            return later;
        }
        case 'e': {
            auto broken = make_qunique<HTTP::Response>(nullptr);
            failing.push_back(broken.get());
            return broken;
        }
        case 't':
            throw RuntimeException(QStringLiteral("thrown"), {}, HERE);
        case 'n':
            throw HTTP::Status::NotFound;
        case 'z':
            return {};
        default:
            return response(HTTP::Status::Ok, {}, QByteArray("ok"));
        }
    }

    // Completes or fails what waits.
    void settle()
    {
        for (const QPointer<HTTP::Response>& response : pending) {
            if (response)
                response->setValue(HTTP::Status::Accepted, {}, QByteArray("later"));
        }
        pending.clear();
        for (const QPointer<HTTP::Response>& response : failing) {
            if (response)
                emit response->error();
        }
        failing.clear();
    }

    std::vector<QPointer<HTTP::Response>> pending;
    std::vector<QPointer<HTTP::Response>> failing;
};

// Without a running event loop, objects deleted later wait for an explicit
// delivery; left queued they would make every later round slower.
void runEvents()
{
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Every answer starts with a status line.
void checkAnswers(const QByteArray& written)
{
    using FuzzSupport::check;
    if (written.isEmpty())
        return;
    check(written.startsWith("HTTP/1.1 "), "output does not start with a status line");
    check(written.indexOf("\r\n\r\n") > 0, "answer without head end");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    FuzzFiles::quietLog();
    new QCoreApplication(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 8)
        return 0;
    const uint8_t* pieces = data;
    const QByteArray stream(reinterpret_cast<const char*>(data + 8), static_cast<int>(size - 8));

    FuzzHandler handler;
    auto* socket = new MemorySocket;
    QPointer<MemorySocket> watched(socket);
    auto connection = std::make_unique<HTTP::Socket>(qunique_ptr<QTcpSocket>(socket), handler, nullptr, nullptr);

    int at = 0;
    for (int piece = 0; at < stream.size(); ++piece) {
        const int length = 1 + pieces[piece % 8] * (piece % 3 == 0 ? 64 : 1);
        if (watched && watched->state() == QAbstractSocket::ConnectedState)
            watched->receive(stream.mid(at, length));
        at += length;
        for (int round = 0; round < 64 && watched; ++round) {
            runEvents();
            handler.settle();
            if (!watched->drain() && round > 2)
                break;
        }
    }
    if (watched)
        checkAnswers(watched->written);
    if (watched && watched->state() == QAbstractSocket::ConnectedState)
        watched->hangUp();
    connection.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    runEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return 0;
}
