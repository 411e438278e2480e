/*
 * Copies a stored directory tree to local disk, depth first. Each entry's name is checked before a
 * path is made from it, and two paths are carried down: the one on disk for file operations and
 * the one inside the tree for messages. File bytes come from the project's content store, opened
 * by the file's content key. The first failure throws and ends the export, leaving what was
 * already finished in place.
 */
#include "TreeExporter.h"

#include "Pylvan/Model/Dir.h"
#include "Pylvan/Model/File.h"
#include "Wemba/Logging/Exception.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Serialization/KeyStream.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>

#include <vector>

namespace {

// The piece of a file read and written at a time.
constexpr quint64 treeExportPieceBytes = 1 << 20;

} // namespace

TreeExporter::TreeExporter(ProjectStore& store) : _content(store.content(true))
{
    // Refused here, before an export can create an output directory that it could not fill.
    if (!_content.plaintext())
        throw RuntimeException("The project's content cannot be read on this device (it holds no content key)", {},
                               HERE);
}

void TreeExporter::exportTree(const Dir& root, const QString& outputDirectory)
{
    const QFileInfo info(outputDirectory);
    if (info.exists() && !info.isDir())
        throw RuntimeException(QStringLiteral("%1 is not a directory").arg(outputDirectory), {}, HERE);
    // Hidden and system entries are part of the filter, so a directory holding just a dot file
    // counts as not empty.
    if (info.exists() && !QDir(outputDirectory).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System |
                                                        QDir::NoDotAndDotDot))
        throw RuntimeException(QStringLiteral("%1 is not empty").arg(outputDirectory), {}, HERE);
    if (!QDir().mkpath(outputDirectory))
        throw RuntimeException(QStringLiteral("Could not make %1").arg(outputDirectory), {}, HERE);
    exportDirectory(root, QFileInfo(outputDirectory).absoluteFilePath(), QString());
}

void TreeExporter::checkName(const QString& name, const QString& internalPath)
{
    // A name becomes one path component below the output directory. A slash, as in "../x", or a
    // bare ".." would lead out of it, and a NUL would cut the path short in system calls.
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..") ||
        name.contains(QLatin1Char('/')) || name.contains(QChar(0)))
        throw RuntimeException(
            QStringLiteral("The tree holds an entry that cannot be a file name: \"%1\" in %2")
                .arg(name, internalPath.isEmpty() ? QStringLiteral("/") : internalPath),
            {}, HERE);
}

void TreeExporter::exportDirectory(const Dir& dir, const QString& path, const QString& internalPath)
{
    const QMap<QString, EntryPtr> entries = dir.entries();
    for (auto it = entries.cbegin(); it != entries.cend(); ++it) {
        checkName(it.key(), internalPath);
        const QString childPath = path + QLatin1Char('/') + it.key();
        const QString childInternal = internalPath + QLatin1Char('/') + it.key();
        const Entry& entry = *it.value();
        if (entry.isDir()) {
            // mkdir also fails when the path exists, so two names that the local file system
            // treats as the same end the export instead of being merged.
            if (!QDir().mkdir(childPath))
                throw RuntimeException(QStringLiteral("Could not make %1").arg(childPath), {}, HERE);
            exportDirectory(static_cast<const Dir&>(entry), childPath, childInternal);
        } else if (entry.isFile()) {
            exportFile(static_cast<const File&>(entry), childPath, childInternal);
        } else {
            throw RuntimeException(QStringLiteral("%1 is neither a file nor a directory").arg(childInternal), {},
                                   HERE);
        }
    }
    // Set after the children are written, since creating an entry in a directory updates that
    // directory's own modification time.
    setModificationTime(path, dir.modificationTime());
}

void TreeExporter::exportFile(const File& file, const QString& path, const QString& internalPath)
{
    QFile out(path);
    // NewOnly makes the open fail on an existing file, so nothing is overwritten.
    if (!out.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        throw RuntimeException(QStringLiteral("Could not write %1: %2").arg(path, out.errorString()), {}, HERE);
    // A file without a content key is left empty.
    if (!file.contentKey().isEmpty()) {
        try {
            const std::unique_ptr<KeyStream> stream = _content.merkle().reader().open(file.contentKey());
            // Compared before the first read, so a wrong size is found without copying anything.
            if (stream->size() != file.filesize())
                throw RuntimeException(QStringLiteral("%1 holds %2 bytes, its entry says %3")
                                           .arg(internalPath)
                                           .arg(stream->size())
                                           .arg(file.filesize()),
                                       {}, HERE);
            std::vector<char> piece(treeExportPieceBytes);
            // Advances by what was read, so short reads are fine. With full reads, a file of
            // 2621440 bytes is read at offsets 0, 1048576 and 2097152, the last piece being 524288
            // bytes. A read of 0 bytes would loop forever, hence the check below.
            for (quint64 offset = 0; offset < file.filesize();) {
                const quint64 count = stream->read(piece.data(), offset, treeExportPieceBytes);
                if (count == 0)
                    throw RuntimeException(QStringLiteral("%1 ends early").arg(internalPath), {}, HERE);
                if (out.write(piece.data(), qint64(count)) != qint64(count))
                    throw RuntimeException(QStringLiteral("Could not write %1: %2").arg(path, out.errorString()), {},
                                           HERE);
                offset += count;
            }
        } catch (const Exception& e) {
            // Removes the partial file, so that it cannot be taken for a complete one, then adds
            // the tree path to the message.
            out.close();
            QFile::remove(path);
            throw RuntimeException(
                QStringLiteral("Could not export %1: %2").arg(internalPath, e.message()), {}, HERE);
        }
    }
    // QFile buffers writes, so an error such as a full disk may first show here.
    if (!out.flush())
        throw RuntimeException(QStringLiteral("Could not write %1: %2").arg(path, out.errorString()), {}, HERE);
    // Closed before the time is set, as a later write would change the time again.
    out.close();
    setModificationTime(path, file.modificationTime());
}

void TreeExporter::setModificationTime(const QString& path, const QDateTime& time)
{
    const qint64 ms = time.toMSecsSinceEpoch();
    qint64 seconds = ms / 1000;
    qint64 milliseconds = ms % 1000;
    // Division truncates toward zero, but the nanoseconds must not be negative. For -1500 ms it
    // gives -1 s and -500 ms, which becomes -2 s and 500 ms, the same moment.
    if (milliseconds < 0) {
        milliseconds += 1000;
        seconds -= 1;
    }
    timespec times[2];
    times[0].tv_sec = 0;
    // Leaves the access time as it is; the seconds beside it are then ignored.
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = time_t(seconds);
    times[1].tv_nsec = long(milliseconds) * 1000000L;
    if (::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0) != 0)
        throw RuntimeException(QStringLiteral("Could not set the modification time of %1").arg(path), {}, HERE);
}
