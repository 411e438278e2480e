/*
 * Makes short-lived certificates by running openssl step by step in a temporary directory, then
 * loads the PEM files into the members. The directory goes when the constructor returns, so only
 * the loaded objects remain. A failing openssl step ends the chain, leaves the certificates null
 * and keeps the tool's own message in error.
 */
#include "TlsCertificates.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

namespace {

bool run(const QString& directory, const QStringList& arguments, QString& error)
{
    QProcess process;
    process.setWorkingDirectory(directory);
    process.start(QStringLiteral("openssl"), arguments);
    // The wait also fails when the program could not start or runs longer than 60 seconds.
    if (!process.waitForFinished(60000) || process.exitCode() != 0) {
        error = QStringLiteral("openssl %1: %2").arg(arguments.join(' '), QString::fromUtf8(process.readAllStandardError()));
        return false;
    }
    return true;
}

// A file that cannot be opened reads as empty, which later yields a null certificate or key.
QByteArray read(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

TlsCertificates::TlsCertificates()
{
    if (QStandardPaths::findExecutable(QStringLiteral("openssl")).isEmpty()) {
        error = QStringLiteral("the openssl tool is not installed");
        return;
    }
    QTemporaryDir dir;
    const QString d = dir.path();
    QFile ext(QDir(d).filePath(QStringLiteral("host.ext")));
    if (!ext.open(QIODevice::WriteOnly))
        return;
    // Signing a request with "x509 -req" does not copy extensions by default, so they come from
    // this file. The alternative name is what a client checks "localhost" against.
    ext.write("subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\n"
              "keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n");
    ext.close();
    // With -nodes the keys are stored unencrypted, so neither openssl nor QSslKey needs a
    // passphrase.
    const QStringList ec{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    // The order matters: the third step signs host.csr from the second with the CA files from the
    // first, and && skips the rest after a failure.
    const bool made =
        run(d, QStringList{"req", "-x509"} + ec
                   + QStringList{"-keyout", "ca.key", "-out", "ca.crt", "-days", "2", "-subj", "/CN=Pylvan Test CA",
                                 "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                                 "keyUsage=critical,keyCertSign,cRLSign"},
            error)
        && run(d, QStringList{"req"} + ec + QStringList{"-keyout", "host.key", "-out", "host.csr", "-subj", "/CN=localhost"},
               error)
        && run(d, {"x509", "-req", "-in", "host.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial", "-out",
                   "host.crt", "-days", "2", "-extfile", "host.ext"},
               error)
        && run(d, QStringList{"req", "-x509"} + ec
                      + QStringList{"-keyout", "self.key", "-out", "self.crt", "-days", "2", "-subj", "/CN=localhost",
                                    "-addext", "subjectAltName=DNS:localhost"},
               error);
    if (!made)
        return;
    auto certificate = [&](const char* name) {
        const QList<QSslCertificate> list = QSslCertificate::fromData(read(QDir(d).filePath(name)), QSsl::Pem);
        return list.isEmpty() ? QSslCertificate() : list.first();
    };
    // The algorithm must match the "ec" keys requested above, or the key loads as null.
    auto key = [&](const char* name) { return QSslKey(read(QDir(d).filePath(name)), QSsl::Ec, QSsl::Pem); };
    ca = certificate("ca.crt");
    host = certificate("host.crt");
    hostKey = key("host.key");
    selfSigned = certificate("self.crt");
    selfSignedKey = key("self.key");
}
