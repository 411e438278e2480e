#pragma once

#include <QDir>
#include <QJsonObject>
#include <QMap>
#include <QString>

#include <utility>

// Moves a project directory in two phases, so that a move survives a crash or
// a restart.
//
// A project's directory normally lies directly in the projects root under its
// own name; it may also lie anywhere else, and then a link file in the root,
// "<root>/<name>.ln", names its full path.
//
//   1. Marking: moveProject checks the request, writes a move file
//      "<root>/<name>.mv" recording the source and the destination, and removes
//      the project's link file. Nothing is moved yet.
//   2. Carrying out: at the next start, before any project is loaded, the
//      project database calls continueProjectMove for every move file in the
//      root. The directory is renamed on one volume or copied across volumes,
//      the link file is written or removed to match the new place, and the move
//      file is deleted. A move that fails is aborted (the move file is deleted)
//      and continueProjectMove throws RuntimeException with the reason.
//
// Failures are returned as error texts (empty means success), except where
// continueProjectMove throws. No locks: callers run it on the main thread.
//
//   QString error = ProjectDirMover::moveProject(root, projectDir, "/mnt/other");
//   ...next start:
//   QString path = root.filePath(name);
//   path = ProjectDirMover::continueProjectMove(root, path);   // may throw
class ProjectDirMover {
public:
    ProjectDirMover() = delete;

    // Marks the project for a move into the directory `destination`.
    static QString moveProject(const QDir& root, const QDir& projectDir, const QString& destination);
    // Whether a readable move file exists for the project; the recorded
    // destination goes to *destination (empty without one) when not null.
    static bool isMarkedForMove(const QDir& root, const QDir& projectDir, QString* destination);
    // Carries out a pending move of the project at projectPath ("<root>/<name>")
    // and returns the path to use for the project; throws RuntimeException
    // when a pending move fails.
    static QString continueProjectMove(const QDir& root, QString& projectPath);
    // The project path a link file names, or an empty text.
    static QString readLinkFile(const QString& path);
    // Writes a link file: an empty text or the error.
    static QString writeLinkFile(const QString& path, const QString& fullProjectPath);

    // Whether path lies inside the root other than directly in it (the root
    // itself counts as inside).
    static bool destinationIsSubdirOfRoot(const QString& path, const QDir& root);
    // Moves a project directory: an empty text or the error.
    static QString moveProjectFiles(const QString& oldPath, const QString& newPath);
    // Carries out one move file: (new project path, empty) or (empty, reason).
    static std::pair<QString, QString> continueMoving(const QDir& root, const QString& moveFilePath);

    // (source, destination) of a move file; two null texts unless it is readable.
    static std::pair<QString, QString> readMoveFile(const QString& path);
    static QString writeMoveFile(const QString& path, const QString& source, const QString& destination);

    // Reads a JSON object; an empty one when the file cannot be read or holds
    // no object. Files above maxJsonFileSize are not read.
    static QJsonObject parseJsonFile(const QString& path);
    // Writes a JSON object of strings, indented, replacing the file whole.
    static QString writeJsonFile(const QString& path, const QMap<QString, QString>& values);

    // Move and link files hold two or three paths; anything larger is not one.
    static constexpr qint64 maxJsonFileSize = 1 << 20;

private:
    static QString linkFileFor(const QString& moveFilePath);
    static std::pair<bool, QString> copyTree(const QString& source, const QString& target);
    static bool isDirectlyInRoot(const QString& absolutePath, const QString& rootAbs);
};
