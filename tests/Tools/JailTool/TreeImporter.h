#pragma once

#include "Pylvan/Project/ProjectStore.h"

#include <QByteArray>
#include <QDateTime>
#include <QDir>
#include <QString>

#include <functional>
#include <memory>

#include <sys/stat.h>
#include <time.h>

class Dir;
class File;

// Stores a directory tree of the local file system into a project's content
// store and gives it as the project's directory tree: every regular file's
// bytes as a merkle object (written in pieces, so a file never has to fit
// in memory), every directory as a Dir under the same names, each with its
// modification time in UTC, to the millisecond (a time below it is cut off
// toward the past).
//
// What it cannot keep as it is on disk fails the import, naming the path:
// an entry it cannot read (a folder as much as a file), a symbolic link or
// another special file (the tree would not be what the user sees), a name
// that is not valid UTF-8 (shown with such bytes as \xNN), a modification
// time that a version cannot hold, and a file that never holds still while
// it is read. A file is read no further than the size it had when it was
// looked at, and its size, modification and change times are compared
// after the reading: a file that changed meanwhile is read again, up to
// fileReadAttempts times in all, so that what is stored is a state the file
// had, with that state's modification time, never a mix of several.
//
//   TreeImporter importer(*descriptor.store());
//   std::shared_ptr<Dir> root = importer.import(QDir("/data/tree"), "root");
//
// Throws RuntimeException naming the path that could not be read or stored;
// the content written before stays in the store uncommitted, unreachable
// from any version.
class TreeImporter {
public:
    // How often a file that changes while it is read is read at most.
    static constexpr int fileReadAttempts = 4;

    // Called after each piece of a file is read, with the file's path, the
    // reading's number (from 1) and the bytes read of it so far; for tests
    // that change a file while it is read.
    using PieceReadHook = std::function<void(const QByteArray& path, int attempt, quint64 bytesRead)>;

    explicit TreeImporter(ProjectStore& store);

    // The tree of the directory as a Dir of that name; the content store is
    // committed before it returns.
    std::shared_ptr<Dir> import(const QDir& directory, const QString& rootName);

    void setPieceReadHook(PieceReadHook hook) { _pieceReadHook = std::move(hook); }

    // The path for a message: valid UTF-8 as it is, every other byte as \xNN.
    static QString displayPath(const QByteArray& path);
    // The name as the model holds it; throws naming the path when the name
    // is not valid UTF-8.
    static QString entryName(const QByteArray& name, const QByteArray& path);
    // The modification time as a version holds it: the millisecond it falls
    // in, in UTC; an invalid time when the stored form cannot hold it, which
    // the model refuses ("Cannot create File with invalid modification time",
    // followed here by the path).
    static QDateTime modificationTime(const timespec& time);

private:
    std::shared_ptr<Dir> importDirectory(const QByteArray& path, const QString& name, const struct stat& info,
                                         Merkle::Writer& writer);
    std::shared_ptr<File> importFile(const QByteArray& path, const QString& name, Merkle::Writer& writer);

    ProjectStore& _store;
    ProjectStore::Domain _content;
    PieceReadHook _pieceReadHook;
};
