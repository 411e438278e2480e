#include "Wemba/Util/DurableFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>

#include <sodium.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString failure(const QString& what, const QString& path, int error)
{
    return QStringLiteral("%1 \"%2\": %3").arg(what, path, QString::fromLocal8Bit(std::strerror(error)));
}

QByteArray encoded(const QString& path)
{
    return QFile::encodeName(path);
}

int syncDescriptor(int fd)
{
    int result;
    do {
        result = ::fsync(fd);
    } while (result != 0 && errno == EINTR);
    return result;
}

// fdatasync: the data and the size that reaching it needs, not the times.
int syncData(int fd)
{
    int result;
    do {
        result = ::fdatasync(fd);
    } while (result != 0 && errno == EINTR);
    return result;
}

// Writes a new file at path (O_EXCL), syncs it when asked and closes it.
QString writeNew(const QString& path, const QByteArray& bytes, unsigned permissions, bool sync = true)
{
    const int fd = ::open(encoded(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode_t(permissions));
    if (fd < 0)
        return failure(QStringLiteral("Could not create"), path, errno);
    QString error = DurableFile::writeAll(fd, bytes, path);
    if (error.isEmpty() && sync && syncDescriptor(fd) != 0)
        error = failure(QStringLiteral("Could not sync"), path, errno);
    // close() can report a write the kernel could not finish.
    if (::close(fd) != 0 && error.isEmpty())
        error = failure(QStringLiteral("Could not close"), path, errno);
    // A file that did not get all its bytes goes again.
    if (!error.isEmpty())
        ::unlink(encoded(path).constData());
    return error;
}

} // namespace

QString DurableFile::writeAll(int fd, const QByteArray& bytes, const QString& path)
{
    qint64 done = 0;
    while (done < bytes.size()) {
        const ssize_t result = ::write(fd, bytes.constData() + done, std::size_t(bytes.size() - done));
        if (result < 0 && errno == EINTR)
            continue;
        if (result < 0)
            return failure(QStringLiteral("Could not write"), path, errno);
        if (result == 0)
            return failure(QStringLiteral("Could not write"), path, ENOSPC);
        done += result;
    }
    return QString();
}

QString DurableFile::replace(const QString& path, const QByteArray& bytes, unsigned permissions)
{
    return replaceFile(path, bytes, permissions, true);
}

QString DurableFile::replaceCache(const QString& path, const QByteArray& bytes, unsigned permissions)
{
    return replaceFile(path, bytes, permissions, false);
}

QString DurableFile::replaceFile(const QString& path, const QByteArray& bytes, unsigned permissions, bool sync)
{
    const QFileInfo info(path);
    const QString directory = info.absolutePath();
    if (sodium_init() < 0)
        return QStringLiteral("Could not initialise libsodium to name a temporary file for \"%1\"").arg(path);
    unsigned char random[8];
    randombytes_buf(random, sizeof random);
    const QString temporary = QDir(directory).filePath(
        QStringLiteral(".%1.%2.tmp").arg(info.fileName(), QString::fromLatin1(QByteArray(reinterpret_cast<char*>(random), 8).toHex())));
    QString error = writeNew(temporary, bytes, permissions, sync);
    if (error.isEmpty() && ::rename(encoded(temporary).constData(), encoded(path).constData()) != 0)
        error = failure(QStringLiteral("Could not rename the new file over"), path, errno);
    if (!error.isEmpty()) {
        ::unlink(encoded(temporary).constData());
        return error;
    }
    return sync ? syncDirectory(directory) : QString();
}

QString DurableFile::create(const QString& path, const QByteArray& bytes, unsigned permissions)
{
    return writeNew(path, bytes, permissions);
}

namespace {

// The files of this process whose names are known to be durable: their
// directory was synced after they were there, by path and the file the path
// named then. Whoever made a file, and whenever, its name counts as durable
// here only after such a sync; a file made again under the path is another.
struct DurableNames {
    std::mutex mutex;
    QHash<QString, std::pair<dev_t, ino_t>> files;
};

DurableNames& durableNames()
{
    static DurableNames instance;
    return instance;
}

} // namespace

QString DurableFile::append(const QString& path, const QByteArray& bytes, unsigned permissions)
{
    const QByteArray name = encoded(path);
    int fd = ::open(name.constData(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        fd = ::open(name.constData(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, mode_t(permissions));
        // Made meanwhile by another writer: append to theirs.
        if (fd < 0 && errno == EEXIST)
            fd = ::open(name.constData(), O_WRONLY | O_APPEND | O_CLOEXEC);
    }
    if (fd < 0)
        return failure(QStringLiteral("Could not open"), path, errno);
    QString error = writeAll(fd, bytes, path);
    if (error.isEmpty() && syncData(fd) != 0)
        error = failure(QStringLiteral("Could not sync"), path, errno);
    struct stat status;
    const bool identified = ::fstat(fd, &status) == 0;
    if (::close(fd) != 0 && error.isEmpty())
        error = failure(QStringLiteral("Could not close"), path, errno);
    if (!error.isEmpty())
        return error;
    // The name: synced into its directory until a sync after the file was
    // there has succeeded (an earlier append that made the file may have
    // failed before its sync, or another writer made it and has not synced
    // yet).
    const std::pair<dev_t, ino_t> file{status.st_dev, status.st_ino};
    DurableNames& names = durableNames();
    {
        std::lock_guard<std::mutex> lock(names.mutex);
        const auto known = names.files.constFind(path);
        if (identified && known != names.files.constEnd() && known.value() == file)
            return QString();
    }
    error = syncDirectory(QFileInfo(path).absolutePath());
    if (error.isEmpty() && identified) {
        std::lock_guard<std::mutex> lock(names.mutex);
        names.files.insert(path, file);
    }
    return error;
}

QString DurableFile::syncFile(const QString& path)
{
    const int fd = ::open(encoded(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return failure(QStringLiteral("Could not open"), path, errno);
    const int result = syncDescriptor(fd);
    const int error = errno;
    ::close(fd);
    return result == 0 ? QString() : failure(QStringLiteral("Could not sync"), path, error);
}

QString DurableFile::syncDirectory(const QString& directory)
{
    const int fd = ::open(encoded(directory).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return failure(QStringLiteral("Could not open the directory"), directory, errno);
    const int result = syncDescriptor(fd);
    const int error = errno;
    ::close(fd);
    return result == 0 ? QString() : failure(QStringLiteral("Could not sync the directory"), directory, error);
}

QString DurableFile::makeDirectories(const QString& directory)
{
    const QString path = QDir::cleanPath(QFileInfo(directory).absoluteFilePath());
    if (QFileInfo(path).isDir())
        return QString();
    const QString parent = QFileInfo(path).absolutePath();
    if (parent != path) {
        const QString error = makeDirectories(parent);
        if (!error.isEmpty())
            return error;
    }
    if (::mkdir(encoded(path).constData(), 0777) != 0) {
        const int error = errno;
        // Made meanwhile by someone else is as good; a file in the way is not.
        if (error != EEXIST || !QFileInfo(path).isDir())
            return failure(QStringLiteral("Could not make the directory"), path, error == EEXIST ? ENOTDIR : error);
    }
    return syncDirectory(parent);
}
