#pragma once

#include "Wemba/Model/Set.h"
#include "Wemba/Networking/Stream/Socket.h"

#include <QAbstractSocket>
#include <QHostAddress>
#include <QList>
#include <QSslError>
#include <QString>

class QSslSocket;

namespace TCP {

// A stream socket over TCP, or over TLS when a host name is dialled with tls.
// The Qt socket is a child of this object. Dial failures (refused, unknown
// host, time-out, network) report a disconnection; TLS errors are never
// ignored: they end the stream at once and are logged one line each. A
// connected socket whose local address the machine loses ends at once.
class Socket : public Stream::Socket {
    Q_OBJECT
public:
    // Dials a host name (any IP protocol), with TLS when tls is true.
    Socket(const QString& host, bool tls, quint16 port, QObject* parent = nullptr);
    // Dials an IP address in plain TCP.
    Socket(const QHostAddress& address, quint16 port, QObject* parent = nullptr);
    // Adopts a connected descriptor. One the system refuses reports a
    // disconnection from the event loop. timers makes the socket's timers.
    explicit Socket(qintptr descriptor, QObject* parent = nullptr,
                    Stream::Timer::Factory timers = Stream::Timer::systemFactory());
    // Reports no disconnection.
    ~Socket() override;

    // Writes only while connected, otherwise drops the bytes; what is
    // written in one turn of the event loop is flushed at its end (and on
    // destruction), together.
    void send(const QByteArray& bytes) override;
    // Closes after the written bytes are flushed; the loss is reported when
    // the socket has closed.
    void disconnect() override;
    // "tls" when encrypted, else "tcp"; the dialled host name, or the peer's
    // IP address; the peer's port.
    QUrl peerAddress() const override;
    quint16 localPort() const override;
    // -1 when other is a TCP socket whose local port is above this socket's
    // peer port, else 1. Of two attempts between the same devices, each
    // device keeps the one that was dialled to the lower listening port.
    int compare(const Stream::Socket& other) const override;

    // The Qt socket's read buffer: how far it reads ahead of the connection.
    void setReadAhead(qint64 bytes) override;

    quint16 peerPort() const;
    QAbstractSocket::SocketState state() const;

private slots:
    void readReady();
    void onError(QAbstractSocket::SocketError error);
    void onSslError(const QList<QSslError>& errors);
    void addressesLost(const Set<QHostAddress>& gone);

protected:
    void readAgain() override;

private:
    Socket(QObject* parent, Stream::Timer::Factory timers);
    void connectSignals(bool hostName);
    void reportEarlyOutcome();
    void flushWrites();

    QSslSocket* _socket;
    // A flush of the written bytes is queued.
    bool _flushPosted = false;
    qint64 _readAhead;
};

} // namespace TCP
