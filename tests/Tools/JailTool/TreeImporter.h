#pragma once

#include "Pylvan/Project/ProjectStore.h"

#include <QDir>
#include <QFileInfo>

#include <memory>

class Dir;

// Stores a directory tree of the local file system into a project's content
// store and gives it as the project's directory tree: every regular file's
// bytes as a merkle object (written in pieces, so a file never has to fit
// in memory), every directory as a Dir under the same names, each with its
// modification time in UTC. Symbolic links and other special files are
// refused: the tree would not be what the user sees.
//
//   TreeImporter importer(*descriptor.store());
//   std::shared_ptr<Dir> root = importer.import(QDir("/data/tree"), "root");
//
// Throws RuntimeException naming the path that could not be read or stored;
// the content written before stays in the store uncommitted, unreachable
// from any version.
class TreeImporter {
public:
    explicit TreeImporter(ProjectStore& store);

    // The tree of the directory as a Dir of that name; the content store is
    // committed before it returns.
    std::shared_ptr<Dir> import(const QDir& directory, const QString& rootName);

private:
    std::shared_ptr<Dir> importDirectory(const QFileInfo& directory, const QString& name, Merkle::Writer& writer);
    QByteArray storeFile(const QFileInfo& file, Merkle::Writer& writer);

    ProjectStore& _store;
    ProjectStore::Domain _content;
};
