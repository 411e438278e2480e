/*
 * Ends TLS on each accepted connection and carries the decrypted bytes to a plain socket and the
 * answers back. The two sockets are tied together by signals, so closing either one closes the
 * other.
 */
#include "TlsRelay.h"

#include <QSslSocket>

TlsRelay::TlsRelay(const QSslCertificate& certificate, const QSslKey& key, quint16 targetPort)
    : _certificate(certificate), _key(key), _targetPort(targetPort)
{
}

void TlsRelay::incomingConnection(qintptr descriptor)
{
    auto* tls = new QSslSocket(this);
    if (!tls->setSocketDescriptor(descriptor)) {
        delete tls;
        return;
    }
    auto* plain = new QTcpSocket(this);
    tls->setLocalCertificate(_certificate);
    tls->setPrivateKey(_key);
    connect(tls, &QSslSocket::encrypted, this, [this, plain] {
        ++_encrypted;
        // The target is dialled only after the handshake, so a client that fails TLS never reaches
        // it.
        plain->connectToHost(QHostAddress::LocalHost, _targetPort);
    });
    connect(tls, &QIODevice::readyRead, this, [this, tls, plain] {
        const QByteArray bytes = tls->readAll();
        _relayed += bytes.size();
        // Bytes that arrive while the target is still being connected wait in the plain socket's
        // write buffer.
        plain->write(bytes);
    });
    connect(plain, &QIODevice::readyRead, tls, [tls, plain] { tls->write(plain->readAll()); });
    connect(tls, &QAbstractSocket::disconnected, plain, &QAbstractSocket::disconnectFromHost);
    connect(plain, &QAbstractSocket::disconnected, tls, &QAbstractSocket::disconnectFromHost);
    connect(tls, &QAbstractSocket::errorOccurred, plain, [plain] { plain->disconnectFromHost(); });
    tls->startServerEncryption();
}
