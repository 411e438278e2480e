#pragma once

#include <QHostAddress>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>
#include <QTcpServer>

// A TLS terminator in front of a plain TCP port on 127.0.0.1: each accepted
// connection runs the server side of TLS with the given certificate, and its
// plain bytes are relayed both ways to a new connection to the target port.
class TlsRelay : public QTcpServer {
public:
    TlsRelay(const QSslCertificate& certificate, const QSslKey& key, quint16 targetPort);

    // Connections whose TLS handshake completed, and bytes relayed from the
    // TLS side to the target.
    int encrypted() const { return _encrypted; }
    qint64 relayedBytes() const { return _relayed; }

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    QSslCertificate _certificate;
    QSslKey _key;
    quint16 _targetPort;
    int _encrypted = 0;
    qint64 _relayed = 0;
};
