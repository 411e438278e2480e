/*
 * Maps each key id to one file and leaves integrity checks to ChecksummedFile, so a damaged value
 * surfaces as an exception on reading.
 */
#include "Pylvan/SecureStorePlaintext.h"

#include "Pylvan/ChecksummedFile.h"
#include "Wemba/Util/Utilities.h"

#include <QFile>

SecureStorePlaintext::SecureStorePlaintext(const QString& directory) : _directory(directory)
{
}

QString SecureStorePlaintext::keyPath(const QByteArray& key) const
{
    // Key ids are raw bytes; hashing and encoding them gives a fixed-length name without a slash,
    // which stays inside the directory.
    return _directory + QLatin1Char('/') + toBase64Url(ChecksummedFile::keccak256(key));
}

QByteArray SecureStorePlaintext::getSecret(const QByteArray& key) const
{
    return ChecksummedFile::readFile(keyPath(key));
}

bool SecureStorePlaintext::putSecret(const QByteArray& key, const QByteArray& value)
{
    const QString path = keyPath(key);
    if (!ChecksummedFile::writeFile(path, value))
        return false;
    // The value may be a plain private key.
    return QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner);
}

bool SecureStorePlaintext::deleteSecret(const QByteArray& key)
{
    const QString path = keyPath(key);
    // An absent file counts as deleted, so repeating a delete succeeds.
    if (!QFile::exists(path))
        return true;
    return QFile::remove(path);
}

bool SecureStorePlaintext::hasSecret(const QByteArray& key) const
{
    return QFile::exists(keyPath(key));
}

QString SecureStorePlaintext::name() const
{
    return QStringLiteral("SecureStorePlaintext");
}
