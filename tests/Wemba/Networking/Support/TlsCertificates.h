#pragma once

#include <QSslCertificate>
#include <QSslKey>
#include <QString>

// A test CA, a "localhost" certificate it signed, and a self-signed
// "localhost" certificate, made with the openssl tool in a temporary
// directory. valid() is false when the tool is missing or failed.
class TlsCertificates {
public:
    TlsCertificates();

    bool valid() const { return !ca.isNull() && !host.isNull() && !selfSigned.isNull(); }
    QString error;

    QSslCertificate ca;
    QSslCertificate host;
    QSslKey hostKey;
    QSslCertificate selfSigned;
    QSslKey selfSignedKey;
};
