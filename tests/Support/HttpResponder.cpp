/*
 * Accepts loopback connections, cuts complete HTTP requests out of the arriving bytes, records
 * them and writes back the chosen answers. The handler decides if there is one, otherwise the
 * script, otherwise the fallback. Everything happens in socket signals, so nothing moves unless
 * the owning thread processes events, which waitForRequests() does while it waits.
 */
#include "Support/HttpResponder.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QTcpSocket>
#include <QThread>

#include <memory>

namespace TestSupport {

HttpResponder::HttpResponder()
{
    // Port 0 lets the system pick a free one, which port() then reports.
    _server.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&_server, &QTcpServer::newConnection, &_server, [this] { onConnection(); });
}

HttpResponder::~HttpResponder() = default;

quint16 HttpResponder::port() const
{
    return _server.serverPort();
}

QString HttpResponder::url(const QString& path) const
{
    // The path goes in last, so that escapes in it such as %20 are not taken for placeholders.
    return QStringLiteral("http://127.0.0.1:%1%2").arg(port()).arg(path);
}

void HttpResponder::enqueue(const Answer& answer)
{
    _script.append(answer);
}

void HttpResponder::setFallback(const Answer& answer)
{
    _fallback = answer;
}

void HttpResponder::setHandler(std::function<Answer(const Request&)> handler)
{
    _handler = std::move(handler);
}

HttpResponder::Answer HttpResponder::silent()
{
    Answer answer;
    answer.silent = true;
    return answer;
}

bool HttpResponder::waitForRequests(int n, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (_requests.size() < n && timer.elapsed() < timeoutMs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(1);
    }
    return _requests.size() >= n;
}

void HttpResponder::onConnection()
{
    while (QTcpSocket* socket = _server.nextPendingConnection()) {
        // One buffer per connection, kept alive by the lambda, since a request may arrive in
        // several pieces.
        auto buffer = std::make_shared<QByteArray>();
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
            buffer->append(socket->readAll());
            for (;;) {
                const int end = buffer->indexOf("\r\n\r\n");
                // The header is incomplete: the bytes stay in the buffer until more arrive.
                if (end < 0)
                    return;
                Request request;
                const QList<QByteArray> lines = buffer->left(end).split('\n');
                const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
                request.method = first.value(0);
                request.target = first.value(1);
                for (int i = 1; i < lines.size(); ++i) {
                    const int colon = lines[i].indexOf(':');
                    if (colon > 0)
                        request.headers.insert(lines[i].left(colon).trimmed().toLower(),
                                               lines[i].mid(colon + 1).trimmed());
                }
                const int length = request.headers.value("content-length", "0").toInt();
                // The 4 is the blank line's "\r\n\r\n". With the header ending at 60 and a length
                // of 5, 69 bytes are needed; until then the header is parsed anew at each arrival.
                if (buffer->size() < end + 4 + length)
                    return;
                request.body = buffer->mid(end + 4, length);
                buffer->remove(0, end + 4 + length);
                _requests.append(request);
                const Answer answer = _handler ? _handler(request) : (_script.isEmpty() ? _fallback : _script.takeFirst());
                // The connection stays open, and the loop goes on to a further request in the
                // buffer.
                if (answer.silent)
                    continue;
                QByteArray out = "HTTP/1.1 " + QByteArray::number(answer.status) + ' ' + answer.reason + "\r\n";
                for (const auto& header : answer.headers)
                    out += header.first + ": " + header.second + "\r\n";
                out += "Content-Length: " + QByteArray::number(answer.body.size()) + "\r\n";
                out += "Connection: close\r\n\r\n";
                // An answer to HEAD states the body's length but leaves the body out.
                if (request.method != "HEAD")
                    out += answer.body;
                socket->write(out);
                // Closes only after the written bytes have gone out.
                socket->disconnectFromHost();
                return;
            }
        });
    }
}

} // namespace TestSupport
