/*
 * Moves a project directory in two phases, with small JSON files in the root directory as the
 * state between them. moveProject only checks the request and writes a ".mv" file holding source
 * and destination; the files stay put until continueProjectMove is called, which hands the work to
 * continueMoving and moveProjectFiles. A project that ends up outside the root is recorded by a
 * ".ln" file in the root, named after the project. Writing one record before deleting the other
 * lets an interrupted move be picked up again. Most functions return an error text, where an empty
 * string means success.
 */
#include "ProjectDirMover.h"

#include "Wemba/Util/DurableFile.h"

#include "Pylvan/ChecksummedFile.h"
#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/RuntimeException.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonValue>
#include <QStorageInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

QString moveFileSuffix() { return QStringLiteral(".mv"); }
QString linkFileSuffix() { return QStringLiteral(".ln"); }

// Takes the caller's function and line, so that the log entry points at the check that failed and
// not at this helper.
void logMoveError(const QString& message, const char* function, int line)
{
    _log->log(::Severity::Error, message, function, line, {});
}

// The root's absolute path followed by one "/": what every path directly in
// or below the root begins with.
QString rootPrefix(const QString& rootAbs)
{
    // A root of "/" already ends in the separator; adding a second would give "//", which no
    // absolute path starts with.
    return rootAbs.endsWith(QLatin1Char('/')) ? rootAbs : rootAbs + QLatin1Char('/');
}

// Flushes everything written to the file system holding the path; false with
// the reason when the file system reports a write-back error.
bool syncFileSystemOf(const QString& path, QString* error)
{
    // A directory is enough here, since syncfs accepts any descriptor on the file system.
    // O_DIRECTORY makes the open fail for anything else.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    // One call covers every file copyTree wrote, without keeping or reopening a descriptor for
    // each.
    const int result = ::syncfs(fd);
    // errno has to be read before close, which may overwrite it.
    if (result != 0)
        *error = QString::fromLocal8Bit(std::strerror(errno));
    ::close(fd);
    return result == 0;
}

// Hidden and system entries count too, so a directory holding just a dotfile is not empty. A path
// that doesn't exist lists nothing and gives false.
bool directoryHasEntries(const QString& path)
{
    return !QDir(path).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot).isEmpty();
}

} // namespace

// Compares text only, so both paths must be absolute and normalised. With root "/data/projects",
// "/data/projects/demo" leaves "demo" and gives true; "/data/projects/a/demo" leaves "a/demo" and
// gives false. The root itself lacks the trailing slash of the prefix and gives false.
bool ProjectDirMover::isDirectlyInRoot(const QString& absolutePath, const QString& rootAbs)
{
    const QString prefix = rootPrefix(rootAbs);
    if (!absolutePath.startsWith(prefix))
        return false;
    const QString rest = absolutePath.mid(prefix.size());
    return !rest.isEmpty() && !rest.contains(QLatin1Char('/'));
}

// True for paths more than one level below the root, and for the root itself, as isDirectlyInRoot
// rejects it. A direct child gives false, which is what lets a project be moved back into the
// root.
bool ProjectDirMover::destinationIsSubdirOfRoot(const QString& path, const QDir& root)
{
    const QString abs = QDir(path).absolutePath();
    const QString rootAbs = root.absolutePath();
    // A sibling that only shares the root's name as a text prefix
    // ("/data/projects2" next to "/data/projects") lies outside the root.
    if (abs != rootAbs && !abs.startsWith(rootPrefix(rootAbs)))
        return false;
    return !isDirectlyInRoot(abs, rootAbs);
}

QString ProjectDirMover::linkFileFor(const QString& moveFilePath)
{
    // Cuts the suffix by length alone, so the path must end in ".mv"; continueMoving checks that
    // first. "demo.mv" has 7 characters, keeps the first 4 and becomes "demo.ln".
    return moveFilePath.left(moveFilePath.size() - moveFileSuffix().size()) + linkFileSuffix();
}

// A missing, oversized or malformed file and a document that isn't an object all give an empty
// object. The readers then fail on their "type" check and need no separate error path.
QJsonObject ProjectDirMover::parseJsonFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    if (file.size() > maxJsonFileSize)
        return {};
    // Asks for one byte more than the limit, so a file that grew after the size check is still
    // noticed, while the memory used stays bounded.
    const QByteArray content = file.read(maxJsonFileSize + 1);
    if (content.size() > maxJsonFileSize)
        return {};
    const QJsonDocument document = QJsonDocument::fromJson(content);
    return document.isObject() ? document.object() : QJsonObject();
}

// Returns an empty string on success, otherwise a message naming the path.
QString ProjectDirMover::writeJsonFile(const QString& path, const QMap<QString, QString>& values)
{
    QJsonObject object;
    for (auto it = values.constBegin(); it != values.constEnd(); ++it)
        object.insert(it.key(), it.value());
    const QByteArray content = QJsonDocument(object).toJson();

    // The data synced before the rename, the directory after it.
    const QString error = DurableFile::replace(path, content, 0644);
    // The two failures are told apart by the wording of the error text. If that wording changes,
    // an open failure is reported as a write error instead.
    if (error.startsWith(QLatin1String("Could not create")))
        return QStringLiteral("Unable to open <%1> for writing: <%2>").arg(path, error);
    if (!error.isEmpty())
        return QStringLiteral("Error writing content to <%1>: <%2>").arg(path, error);
    return {};
}

// Returns source and destination, or two null strings when anything about the record is off.
// Callers test just the source to learn whether the record is usable.
std::pair<QString, QString> ProjectDirMover::readMoveFile(const QString& path)
{
    const QJsonObject object = parseJsonFile(path);
    if (object.value(QStringLiteral("type")).toString() != QLatin1String("movefile"))
        return {};
    if (!object.contains(QStringLiteral("source")) || !object.contains(QStringLiteral("destination"))
        || !object.contains(QStringLiteral("version")))
        return {};
    // The version is compared as a JSON string, so a numeric 1 is refused.
    if (object.value(QStringLiteral("version")) != QJsonValue(QStringLiteral("1")))
        return {};
    const QString source = object.value(QStringLiteral("source")).toString();
    const QString destination = object.value(QStringLiteral("destination")).toString();
    // Both were written as absolute paths. An empty or relative one would be
    // taken relative to the working directory, which is never a project.
    if (source.isEmpty() || destination.isEmpty() || !QDir::isAbsolutePath(source)
        || !QDir::isAbsolutePath(destination) || source.contains(QChar(0)) || destination.contains(QChar(0)))
        return {};
    return {source, destination};
}

// Both paths must be absolute, or readMoveFile will refuse the record later.
QString ProjectDirMover::writeMoveFile(const QString& path, const QString& source, const QString& destination)
{
    return writeJsonFile(path, {{QStringLiteral("type"), QStringLiteral("movefile")},
                                {QStringLiteral("version"), QStringLiteral("1")},
                                {QStringLiteral("source"), source},
                                {QStringLiteral("destination"), destination}});
}

QString ProjectDirMover::readLinkFile(const QString& path)
{
    const QJsonObject object = parseJsonFile(path);
    if (object.value(QStringLiteral("type")).toString() != QLatin1String("linkfile"))
        return {};
    if (!object.contains(QStringLiteral("version"))
        || object.value(QStringLiteral("version")) != QJsonValue(QStringLiteral("1"))
        || !object.contains(QStringLiteral("fullProjectPath")))
        return {};
    const QString fullProjectPath = object.value(QStringLiteral("fullProjectPath")).toString();
    // A NUL character can't be part of a path on the file system, so its presence means the record
    // is damaged.
    if (fullProjectPath.contains(QChar(0)))
        return {};
    return fullProjectPath;
}

QString ProjectDirMover::writeLinkFile(const QString& path, const QString& fullProjectPath)
{
    return writeJsonFile(path, {{QStringLiteral("type"), QStringLiteral("linkfile")},
                                {QStringLiteral("version"), QStringLiteral("1")},
                                {QStringLiteral("fullProjectPath"), fullProjectPath}});
}

// Marks the project for a move and touches none of its files. The destination is the directory
// that will contain the project: moving "/data/projects/demo" to "/mnt/big" records
// "/mnt/big/demo" as the new path.
QString ProjectDirMover::moveProject(const QDir& root, const QDir& projectDir, const QString& destination)
{
    const QString destAbs = QDir(destination).absolutePath();
    const QString srcAbs = projectDir.absolutePath();
    const QString name = projectDir.dirName();
    const QString newPath = destAbs + QLatin1Char('/') + name;
    // The record files sit in the root under the project's name even when the project itself lies
    // elsewhere. isMarkedForMove builds the same path, so the two must change together.
    const QString base = rootPrefix(root.absolutePath()) + name;
    const QString moveFile = base + moveFileSuffix();
    const QString linkFile = base + linkFileSuffix();

    if (srcAbs == newPath)
        return QStringLiteral("Can't move to the same location.");
    // A destination that doesn't exist yet passes; moveProjectFiles creates it with any missing
    // parents.
    const QFileInfo destInfo(destAbs);
    if (destInfo.exists() && !destInfo.isWritable()) {
        const QString message = QStringLiteral("Unable to move <%1> to <%2> because the directory <%3> is read only.")
                                    .arg(srcAbs, newPath, destAbs);
        logMoveError(message, __PRETTY_FUNCTION__, __LINE__);
        return message;
    }
    // Only writability is tested here. Whether an existing destination is empty is decided in
    // moveProjectFiles, when the move runs.
    const QFileInfo newInfo(newPath);
    if (newInfo.exists() && !newInfo.isWritable()) {
        const QString message =
            QStringLiteral("Unable to move <%1> to <%2> because the destination is read only.").arg(srcAbs, newPath);
        logMoveError(message, __PRETTY_FUNCTION__, __LINE__);
        return message;
    }
    const QFileInfo srcInfo(srcAbs);
    if (!srcInfo.exists()) {
        const QString message =
            QStringLiteral("Unable to move <%1> to <%2> because the source doesn't exist.").arg(srcAbs, newPath);
        logMoveError(message, __PRETTY_FUNCTION__, __LINE__);
        return message;
    }
    if (!srcInfo.isWritable())
        return QStringLiteral("Unable to move <%1> to <%2> because the source is read only.").arg(srcAbs, newPath);
    // With root "/data/projects", a new path of "/data/projects/a/demo" is refused, while
    // "/data/projects/demo" is allowed.
    if (destinationIsSubdirOfRoot(newPath, root))
        return QStringLiteral("Not allowed to move the project located at %1 to a subfolder of %2. Moving aborted")
            .arg(srcAbs, newPath);

    // The move file first: until it is on the disk the link file is the only
    // record of a project outside the root, and must stay.
    const QString error = writeMoveFile(moveFile, srcAbs, newPath);
    if (!error.isEmpty())
        return error;
    QFile link(linkFile);
    if (link.exists() && !link.remove()) {
        const QString message =
            QStringLiteral("Unable to move <%1> to <%2>, because the link file <%3> can't be removed with the "
                           "following reason: %4")
                .arg(srcAbs, newPath, linkFile, link.errorString());
        // The link file is still there and names the project's current place, so dropping the move
        // file takes the marking back.
        QFile::remove(moveFile);
        return message;
    }
    return {};
}

bool ProjectDirMover::isMarkedForMove(const QDir& root, const QDir& projectDir, QString* destination)
{
    const auto [source, recorded] =
        readMoveFile(rootPrefix(root.absolutePath()) + projectDir.dirName() + moveFileSuffix());
    // The caller gets an empty but non-null string when no usable record exists.
    if (destination)
        *destination = recorded.isNull() ? QString(QLatin1String("")) : recorded;
    return !source.isEmpty();
}

// Returns the path at which the project is now found: projectPath itself when no move is pending,
// the new path after a successful move. A failed move ends in a RuntimeException. The record files
// are looked up as projectPath plus suffix.
QString ProjectDirMover::continueProjectMove(const QDir& root, QString& projectPath)
{
    const QString moveFile = projectPath + moveFileSuffix();
    const QString linkFile = projectPath + linkFileSuffix();
    if (!QFileInfo::exists(moveFile))
        return projectPath;

    // Read before the attempt, which deletes the move file when it aborts.
    const QString recordedSource = readMoveFile(moveFile).first;
    const auto [newPath, failure] = continueMoving(root, moveFile);
    if (!newPath.isEmpty())
        return newPath;

    // The project stays where it was. Marking removed its link file: when it
    // lies outside the root, the link file must name it again, or it is lost.
    QString message = failure;
    const QString source = recordedSource.isEmpty() ? projectPath : recordedSource;
    const QString rootAbs = root.absolutePath();
    // With root "/data/projects", a recorded source "/mnt/big/demo" is outside and gets its link
    // file back; "/data/projects/demo" is found in the root without one.
    const bool insideRoot = recordedSource.isEmpty() ? projectPath.startsWith(rootPrefix(rootAbs))
                                                     : isDirectlyInRoot(QDir(source).absolutePath(), rootAbs);
    if (!insideRoot) {
        // A failure here is added to the first message, so that the reason the move failed isn't
        // hidden by it.
        const QString error = writeLinkFile(linkFile, source);
        if (!error.isEmpty())
            message += QStringLiteral(" And unable to recreate link file. ") + error;
    }
    throw RuntimeException(message, {}, HERE);
}

// Fills just one half of the pair: the new path on success, the reason on failure.
std::pair<QString, QString> ProjectDirMover::continueMoving(const QDir& root, const QString& moveFilePath)
{
    if (!moveFilePath.endsWith(moveFileSuffix()))
        return {QString(), QStringLiteral("Move file doesn't end with '.mv'.")};
    const auto [source, destination] = readMoveFile(moveFilePath);
    if (source.isNull())
        return {QString(), QStringLiteral("Unable to parse move file.")};

    const QString destAbs = QDir(destination).absolutePath();
    const QString rootAbs = root.absolutePath();
    QFile moveFile(moveFilePath);

    // Repeats the check of moveProject, because the record comes from the disk and may be read
    // with a different root than the one it was written for.
    if (destinationIsSubdirOfRoot(destination, root)) {
        const QString sourceAbs = QDir(source).absolutePath();
        if (moveFile.exists() && !moveFile.remove())
            return {QString(),
                    QStringLiteral("Not allowed to move the project located at %1 to a subfolder of %2. Moving failed "
                                   "to abort with reason: %3")
                        .arg(sourceAbs, destAbs, moveFile.errorString())};
        return {QString(),
                QStringLiteral("Not allowed to move the project located at %1 to a subfolder of %2. Moving aborted")
                    .arg(sourceAbs, destAbs)};
    }

    // A start cut off after the files were in place, before the link step was
    // on the disk, finds the source gone and the destination filled: the move
    // itself is done, only its last step remains.
    const QFileInfo destInfo(destAbs);
    const bool alreadyMoved = !QFileInfo::exists(QDir(source).absolutePath()) && destInfo.isDir()
                              && directoryHasEntries(destAbs);
    if (alreadyMoved) {
        LOG_WARNING("The project was already moved to {destAbs}; finishing its move.", destAbs);
    } else {
        const QString error = moveProjectFiles(source, destination);
        if (!error.isEmpty()) {
            // Removing the move file is what aborts the move; if it stayed, the next call would
            // try again. A move file that is already gone counts as aborted.
            if (!moveFile.exists() || moveFile.remove())
                return {QString(), QStringLiteral("Could not move project, with reason: %1 Moving aborted.").arg(error)};
            return {QString(),
                    QStringLiteral("Could not move project, with reason: %1 Moving failed to abort with reason: ").arg(error)
                        + moveFile.errorString()};
        }
    }

    const QString linkFile = linkFileFor(moveFilePath);
    // A project directly in the root needs no link file, so both records go.
    if (isDirectlyInRoot(destAbs, rootAbs)) {
        QFile::remove(moveFilePath);
        QFile::remove(linkFile);
    } else if (writeLinkFile(linkFile, destination).isEmpty()) {
        // Reached only once the link file is written. If that fails, the move file stays, and the
        // next call finds the files already moved and retries just this step.
        QFile::remove(moveFilePath);
    }
    return {destination, QString()};
}

// Moves the directory by rename within one file system, and by copy, sync and delete across two.
// The destination must be missing or an empty directory, so existing content is never merged or
// overwritten.
QString ProjectDirMover::moveProjectFiles(const QString& oldPath, const QString& newPath)
{
    const QString newAbs = QDir(newPath).absolutePath();
    const QString oldAbs = QDir(oldPath).absolutePath();
    if (newAbs == oldAbs)
        return QStringLiteral("Can't move to the same location.");

    const QFileInfo oldInfo(oldAbs);
    if (!oldInfo.exists())
        return QStringLiteral("The old path <%1> doesn't exist.").arg(oldAbs);
    if (!oldInfo.isDir())
        return QStringLiteral("The old path <%1> is not a directory.").arg(oldAbs);

    const QFileInfo newInfo(newAbs);
    const bool newExisted = newInfo.exists();
    if (newExisted && !newInfo.isDir())
        return QStringLiteral("The new path <%1> is not a directory.").arg(newAbs);
    if (newExisted && directoryHasEntries(newAbs))
        return QStringLiteral("The new path <%1> already exists and is not empty.").arg(newAbs);

    const QString parent = newAbs.left(newAbs.lastIndexOf(QLatin1Char('/')));
    const QFileInfo parentInfo(parent);
    if (parentInfo.exists() && !parentInfo.isWritable())
        return QStringLiteral("Unable to create the project directory in this directory <%1>, because it's read-only.")
            .arg(parentInfo.filePath());
    // The destination has to exist before the storage comparison below, since QStorageInfo needs
    // an existing path to find the file system.
    if (!newExisted && !QDir().mkpath(newAbs))
        return QStringLiteral("Could not create path <%1>.").arg(newAbs);
    if (!QFileInfo(newAbs).isWritable())
        return QStringLiteral("The new path <%1> is read only.").arg(newAbs);

    if (QStorageInfo(oldAbs) == QStorageInfo(newAbs)) {
        // The rename refuses an existing target, so the directory made for the checks goes first.
        // rmdir removes only an empty one, so anything put there in the meantime stops the move.
        if (!QDir().rmdir(newAbs))
            return QStringLiteral("Could not remove directory %1.").arg(newAbs);
        if (!QDir().rename(oldAbs, newAbs))
            return QStringLiteral("Could not rename directory from %1 to %2.").arg(oldAbs, newAbs);
        // The rename changed an entry in both parent directories, so each of them is synced.
        ChecksummedFile::syncDirectory(QFileInfo(newAbs).absolutePath());
        ChecksummedFile::syncDirectory(QFileInfo(oldAbs).absolutePath());
        return {};
    }

    auto [copied, copyError] = copyTree(oldAbs, newAbs);
    // The copy must be on the disk before the only other copy goes.
    QString syncError;
    if (copied && !syncFileSystemOf(newAbs, &syncError)) {
        copied = false;
        copyError = QStringLiteral("Could not sync <%1>: %2").arg(newAbs, syncError);
    }
    if (!copied) {
        // What the copy made would block every retry ("already exists and is
        // not empty"); the source is untouched.
        QDir(newAbs).removeRecursively();
        // Puts back the empty directory that was there before the attempt.
        if (newExisted)
            QDir().mkpath(newAbs);
        return QStringLiteral("Could not copy project files: ") + copyError;
    }
    // The complete copy is on the disk by now, so leftovers of the source are logged and the move
    // still counts as done.
    if (!QDir(oldAbs).removeRecursively()) {
        const QString& oldDirPath = oldAbs;
        LOG_ERROR("Could not remove source directory {oldDirPath}", oldDirPath);
    }
    return {};
}

// Copies the contents of source into target, which must already exist. The first failure is passed
// up through all levels, and the partial copy is left for moveProjectFiles to remove.
std::pair<bool, QString> ProjectDirMover::copyTree(const QString& source, const QString& target)
{
    const QFileInfoList entries =
        QDir(source).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo& entryInfo : entries) {
        const QString targetPath = target + QLatin1Char('/') + entryInfo.fileName();
        // A link is not part of the project; one to an ancestor would make
        // the copy recurse for ever.
        if (entryInfo.isSymLink() || !(entryInfo.isDir() || entryInfo.isFile())) {
            // isDir and isFile follow links, which is why the link test stands on its own. A
            // skipped entry doesn't make the copy fail.
            LOG_WARNING("Found unsupported file entry while copying; {entryInfo.filePath()}", entryInfo.filePath());
            continue;
        }
        if (entryInfo.isDir()) {
            if (!QDir(target).mkdir(entryInfo.fileName()))
                return {false, QStringLiteral("Could not create subdir: %1").arg(targetPath)};
            auto result = copyTree(entryInfo.filePath(), targetPath);
            if (!result.first)
                return result;
        } else {
            QFile file(entryInfo.filePath());
            // QFile::copy doesn't overwrite, so a file that already exists at the target ends the
            // copy with an error.
            if (!file.copy(targetPath))
                return {false, QStringLiteral("Could not copy file: ") + file.errorString()};
        }
    }
    return {true, QString()};
}
