#pragma once

#include "EventLoop.h"

#include <QHostAddress>
#include <QTcpSocket>

// One HTTP/1.1 POST written by hand on its own connection, so that a test
// holds as many requests open as it likes and sends bodies in pieces. The
// answer is read as it comes; answered() once its whole body is in.
class RawPost {
public:
    // Writes the head and the first sentBytes of the body (all of it by
    // default); sendRest writes the remainder.
    RawPost(quint16 port, const QString& path, const QByteArray& body, int sentBytes = -1) : _body(body)
    {
        QObject::connect(&_socket, &QTcpSocket::readyRead, [this] { _received += _socket.readAll(); });
        _socket.connectToHost(QHostAddress(QHostAddress::LocalHost), port);
        _sent = sentBytes < 0 ? body.size() : sentBytes;
        _socket.write("POST " + path.toUtf8() + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: image/bmp\r\n" +
                      "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body.left(_sent));
    }

    void sendRest() { _socket.write(_body.mid(_sent)); }

    bool answered() const
    {
        const int end = _received.indexOf("\r\n\r\n");
        return end >= 0 && _received.size() >= end + 4 + contentLength();
    }
    // The status code, or 0 before the status line is in.
    int status() const { return _received.size() >= 12 ? _received.mid(9, 3).toInt() : 0; }
    // A header's value in the answer, or an empty array.
    QByteArray header(const QByteArray& name) const
    {
        const int end = _received.indexOf("\r\n\r\n");
        for (const QByteArray& line : _received.left(qMax(end, 0)).split('\n')) {
            const int colon = line.indexOf(':');
            if (colon > 0 && line.left(colon).trimmed().toLower() == name.toLower())
                return line.mid(colon + 1).trimmed();
        }
        return QByteArray();
    }
    QByteArray body() const { return _received.mid(_received.indexOf("\r\n\r\n") + 4, contentLength()); }
    // Every byte received so far.
    const QByteArray& received() const { return _received; }
    bool waitAnswered() { return pumpUntil([this] { return answered(); }); }

private:
    int contentLength() const { return header("Content-Length").toInt(); }

    QTcpSocket _socket;
    QByteArray _body;
    int _sent = 0;
    QByteArray _received;
};
