#include "TreeImporter.h"

#include "Pylvan/Model/Dir.h"
#include "Pylvan/Model/File.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Serialization/KeyStream.h"

#include <QFile>

#include <vector>

namespace {

// The piece of a file read and written at a time.
constexpr qint64 treeImportPieceBytes = 1 << 20;

QDateTime utcModificationTime(const QFileInfo& info)
{
    return info.fileTime(QFileDevice::FileModificationTime).toUTC();
}

} // namespace

TreeImporter::TreeImporter(ProjectStore& store) : _store(store), _content(store.content(true))
{
    if (!_content.plaintext())
        throw RuntimeException("The project's content cannot be written on this device (it holds no content key)",
                               {}, HERE);
}

std::shared_ptr<Dir> TreeImporter::import(const QDir& directory, const QString& rootName)
{
    const QFileInfo info(directory.path());
    if (!info.isDir())
        throw RuntimeException(QStringLiteral("%1 is not a directory").arg(directory.path()), {}, HERE);
    std::shared_ptr<Dir> root;
    {
        // The store's one writer is shared by every file and released
        // before the commit takes it.
        Merkle::Writer writer = _content.merkle().writer();
        root = importDirectory(info, rootName, writer);
    }
    if (!_content.commit())
        throw RuntimeException("Could not commit the project's content store", {}, HERE);
    return root;
}

std::shared_ptr<Dir> TreeImporter::importDirectory(const QFileInfo& directory, const QString& name,
                                                   Merkle::Writer& writer)
{
    const QFileInfoList children =
        QDir(directory.absoluteFilePath())
            .entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    auto entries = std::make_shared<QMap<QString, EntryPtr>>();
    for (const QFileInfo& child : children) {
        const QString path = child.absoluteFilePath();
        if (child.isSymLink())
            throw RuntimeException(
                QStringLiteral("%1 is a symbolic link: only regular files and directories can be committed").arg(path),
                {}, HERE);
        if (child.isDir()) {
            entries->insert(child.fileName(), importDirectory(child, child.fileName(), writer));
        } else if (child.isFile()) {
            const QByteArray key = storeFile(child, writer);
            entries->insert(child.fileName(), std::make_shared<File>(child.fileName(), utcModificationTime(child),
                                                                     quint64(child.size()), key));
        } else {
            throw RuntimeException(
                QStringLiteral("%1 is not a regular file or directory and cannot be committed").arg(path), {}, HERE);
        }
    }
    return Dir::create(name, utcModificationTime(directory), entries, QByteArray());
}

QByteArray TreeImporter::storeFile(const QFileInfo& info, Merkle::Writer& writer)
{
    QFile file(info.absoluteFilePath());
    if (!file.open(QIODevice::ReadOnly))
        throw RuntimeException(QStringLiteral("Could not read %1: %2").arg(file.fileName(), file.errorString()), {},
                               HERE);
    const std::unique_ptr<KeyStream> stream = writer.open(_store.contentStreamChunker());
    std::vector<char> piece(treeImportPieceBytes);
    quint64 offset = 0;
    for (;;) {
        const qint64 count = file.read(piece.data(), treeImportPieceBytes);
        if (count < 0)
            throw RuntimeException(QStringLiteral("Could not read %1: %2").arg(file.fileName(), file.errorString()),
                                   {}, HERE);
        if (count == 0)
            break;
        if (stream->write(piece.data(), offset, quint64(count)) != quint64(count))
            throw RuntimeException(QStringLiteral("Could not store all of %1").arg(file.fileName()), {}, HERE);
        offset += quint64(count);
    }
    if (offset != quint64(info.size()))
        throw RuntimeException(QStringLiteral("%1 changed while it was committed").arg(file.fileName()), {}, HERE);
    return stream->getRootKey();
}
