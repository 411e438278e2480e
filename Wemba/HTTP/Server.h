#pragma once

#include "Wemba/HTTP/Handler.h"
#include "Wemba/HTTP/Logger.h"
#include "Wemba/HTTP/Socket.h"
#include "Wemba/Networking/Stream/Timer.h"
#include "Wemba/Util/DelayedDestructor.h"

#include <QHostAddress>
#include <QList>
#include <QSslCertificate>
#include <QSslKey>
#include <QElapsedTimer>
#include <QTcpServer>

#include <map>
#include <memory>

class AcceptBackoff;

namespace HTTP {

// Listens on one address and port, over plain TCP or TLS, and serves every
// request of every connection with one handler tree. HTTP/1.1 with
// persistent connections, closed when idle or slow, or after the answer when
// the client does not keep them (see Socket); bodies
// framed by Content-Length. An accept error (out of descriptors) pauses
// accepting for a while instead of ending it. When any listener of the
// process runs short of descriptors (DescriptorPressure), idle connections of
// clients never answered below 400 are closed first, oldest first; accepting
// is never paused for it.
class Server : public QTcpServer {
    Q_OBJECT
public:
    // Idle connections closed at least when the process runs short of
    // descriptors, and the part of them at least (a quarter).
    static constexpr int MinimumYielded = 16;
    static constexpr int YieldedShare = 4;
    // Milliseconds at least between two such rounds of one server.
    static constexpr int YieldIntervalMs = 1000;

    // TLS: the certificate, key and CA certificates are given to every
    // connection; peers are not verified; ignoreSelfSigned lets a
    // self-signed-certificate error pass. Listens at once; throws
    // ConfigurationException "Couldn't listen to port <port>" or "Not using
    // blacklisted certificate".
    Server(std::unique_ptr<Handler> handler, const QHostAddress& address, quint16 port,
           const QSslCertificate& certificate, const QSslKey& key, QList<QSslCertificate> caCertificates,
           bool ignoreSelfSigned, std::unique_ptr<const Logger> logger, QObject* parent = nullptr);
    // Plain TCP.
    Server(std::unique_ptr<Handler> handler, const QHostAddress& address, quint16 port,
           std::unique_ptr<const Logger> logger = nullptr, QObject* parent = nullptr);
    ~Server() override;

    // The connections being served.
    int connectionCount() const { return static_cast<int>(_connections.size()); }
    // Makes the deadline timers of connections accepted from now on.
    void setTimerFactory(Stream::Timer::Factory timers) { _timers = std::move(timers); }
    const AcceptBackoff& backoff() const { return *_backoff; }

protected:
    void incomingConnection(qintptr descriptor) override;

private slots:
    void socketClosed();
    // The process is short of descriptors: the spareable connections (see
    // Socket::spareable) go, the oldest first, at least MinimumYielded or
    // the YieldedShare-th part; one round a YieldIntervalMs at most.
    void descriptorsShort();

private:
    std::unique_ptr<Handler> _handler;
    std::unique_ptr<const Logger> _logger;
    std::map<Socket*, qunique_ptr<Socket>> _connections;
    QSslCertificate _certificate;
    QList<QSslCertificate> _caCertificates;
    QSslKey _key;
    bool _ignoreSelfSigned;
    Stream::Timer::Factory _timers = Stream::Timer::systemFactory();
    AcceptBackoff* _backoff;
    // When the last shortage was logged (invalid: never).
    QElapsedTimer _pressureLogged;
    // When the last round closed some (invalid: never).
    QElapsedTimer _lastYield;
};

} // namespace HTTP
