/*
 * Wraps a content in a header and a hash footer, and unwraps it again after checking both. Reading
 * goes through readFile() to decode() and reports failure by exception; writing goes through
 * encode() to a durable replacement of the file and reports failure by its return value. The class
 * keeps no state, so callers pass the path and the complete content each time.
 */
#include "Pylvan/ChecksummedFile.h"

#include "Wemba/Cryptography/ByteFunctions.h"
#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Util/DurableFile.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtEndian>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

// The bytes a file has besides its content: 2 * 4 + 32 = 40.
constexpr qint64 headerAndFooterLength = 2 * ChecksummedFile::intLength + ChecksummedFile::hashLength;

// Does no bounds check: the caller must make sure that four bytes exist from the offset on.
quint32 readBigEndian32(const QByteArray& data, int offset)
{
    return qFromBigEndian<quint32>(reinterpret_cast<const uchar*>(data.constData() + offset));
}

// Converts explicitly, so the bytes are the same on little-endian and big-endian hosts.
void appendBigEndian32(QByteArray& data, quint32 value)
{
    uchar bytes[4];
    qToBigEndian<quint32>(value, bytes);
    data.append(reinterpret_cast<const char*>(bytes), 4);
}

} // namespace

QByteArray ChecksummedFile::keccak256(const QByteArray& data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Keccak_256);
}

// A content of 5 bytes becomes 45: magic at 0, length at 4, content at 8 and hash at 13. The hash
// covers the content alone, not the header.
QByteArray ChecksummedFile::encode(const QByteArray& content)
{
    QByteArray header;
    appendBigEndian32(header, magic);
    if (header.size() != intLength)
        throw RuntimeException(QStringLiteral("Header size is not %1, got %2 instead.").arg(intLength).arg(header.size()),
                               {}, HERE);
    appendBigEndian32(header, static_cast<quint32>(content.size()));
    if (header.size() != 2 * intLength)
        throw RuntimeException(
            QStringLiteral("Header size is not %1, got %2 instead.").arg(2 * intLength).arg(header.size()), {}, HERE);
    const QByteArray footer = keccak256(content);
    if (footer.size() != hashLength)
        throw RuntimeException(QStringLiteral("Footer size is not %1, got %2 instead.").arg(hashLength).arg(footer.size()),
                               {}, HERE);
    QByteArray result;
    result.reserve(header.size() + content.size() + footer.size());
    result.append(header).append(content).append(footer);
    return result;
}

QByteArray ChecksummedFile::decode(const QByteArray& data)
{
    // Must come first, because it keeps both header reads below inside the data. The bound is
    // strict: exactly 40 bytes are refused too.
    if (data.size() <= headerAndFooterLength)
        throw RuntimeException(QStringLiteral("The size of the contents does not match the expected size. Got %1 bytes, "
                                              "expected more than %2 bytes.")
                                   .arg(data.size())
                                   .arg(headerAndFooterLength),
                               {}, HERE);
    const quint32 foundMagic = readBigEndian32(data, 0);
    if (foundMagic != magic)
        throw RuntimeException(
            QStringLiteral("Header magic number does not match the expect one. Got %1, expected %2.").arg(foundMagic).arg(magic),
            {}, HERE);
    // 64 bits: a length near 2^32 must not wrap around when the footer is added.
    const quint64 length = readBigEndian32(data, intLength);
    // With a stored length of 5 at least 45 bytes are needed, so a truncated file is rejected
    // before any content is cut out.
    if (static_cast<quint64>(data.size()) < length + headerAndFooterLength)
        throw RuntimeException(QStringLiteral("The size of the contents does not match the size in the header. Got "
                                              "%1bytes, expected %2 bytes.")
                                   .arg(data.size())
                                   .arg(length),
                               {}, HERE);
    // The narrowing to int loses nothing, since the check above has shown the length to be smaller
    // than the size of the data.
    const QByteArray content = data.mid(2 * intLength, static_cast<int>(length));
    const QByteArray storedHash = data.right(hashLength);
    const QByteArray computedHash = keccak256(content);
    if (storedHash != computedHash) {
        const QString got = QString::fromLatin1(storedHash.toHex());
        const QString expected = QString::fromLatin1(computedHash.toHex());
        _log->log(::Severity::Error,
                  QStringLiteral("The embedded hash in the content is incorrect. Got %1, expected %2").arg(got, expected),
                  __PRETTY_FUNCTION__, __LINE__, {});
        throw RuntimeException(
            QStringLiteral("The embedded hash in the content is incorrect. Got 0x%1, exected 0x%2.").arg(got, expected), {},
            HERE);
    }
    return content;
}

// Holds the whole file in memory, and returns content only after decode() has accepted it.
QByteArray ChecksummedFile::readFile(const QString& path)
{
    QFile file(path);
    if (!file.exists())
        throw RuntimeException(QStringLiteral("File \"%1\" does not exist.").arg(path), {}, HERE);
    if (!file.open(QIODevice::ReadOnly))
        throw RuntimeException(QStringLiteral("Unable to open file \"%1\"").arg(path), {}, HERE);
    return decode(file.readAll());
}

bool ChecksummedFile::writeFile(const QString& path, const QByteArray& content)
{
    const QFileInfo fileInfo(path);
    // The parent directory has to exist before the file can be put there. An empty string means
    // success, here and for the replacement below.
    const QString made = DurableFile::makeDirectories(fileInfo.absolutePath());
    if (!made.isEmpty()) {
        LOG_ERROR("Could not create directory {fileInfo.path()}: {made}", fileInfo.path(), made);
        return false;
    }
    QByteArray encoded;
    // Turns the exception into a logged false, because callers of this method look only at the
    // return value. The file has not been touched at this point.
    try {
        encoded = encode(content);
    } catch (const RuntimeException& e) {
        _log->log(::Severity::Error, e.message(), __PRETTY_FUNCTION__, __LINE__, {});
        return false;
    }
    // Every write checked, the data synced before the rename, the directory
    // after it: a full disk fails here and leaves the old file.
    const QString error = DurableFile::replace(path, encoded, 0600);
    if (!error.isEmpty()) {
        LOG_ERROR("Could not write {path}: {error}", path, error);
        return false;
    }
    return true;
}

bool ChecksummedFile::syncDirectory(const QString& directory)
{
    // O_DIRECTORY makes the open fail for a path that is not a directory, and O_CLOEXEC keeps the
    // descriptor from programs started meanwhile.
    const int fd = ::open(QFile::encodeName(directory).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        const QString error = getPosixError(errno);
        LOG_ERROR("Could not open directory {directory} to sync it: {error}", directory, error);
        return false;
    }
    int result;
    // A signal can interrupt the sync before it is done; only that case is retried, any other
    // error ends the loop.
    do {
        result = ::fsync(fd);
    } while (result != 0 && errno == EINTR);
    // The error text is taken before the close, which may overwrite errno.
    const QString error = result != 0 ? getPosixError(errno) : QString();
    ::close(fd);
    if (result != 0) {
        LOG_ERROR("Could not sync directory {directory}: {error}", directory, error);
        return false;
    }
    return true;
}
