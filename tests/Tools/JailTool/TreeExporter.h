#pragma once

#include "Pylvan/Model/Entry.h"
#include "Pylvan/Project/ProjectStore.h"

#include <QDateTime>
#include <QString>

class Dir;
class File;

// Writes a project version's directory tree into a directory of the local
// file system: every file with its bytes read from the project's content
// store (in pieces) and every directory, each with its recorded
// modification time. The output directory is made and must not hold
// anything yet. A name that is empty, "." or "..", or holds "/" or NUL (a
// tree from a peer may carry one) is refused before anything is written
// outside the output directory.
//
//   TreeExporter exporter(*descriptor.store());
//   exporter.exportTree(*version->root(), "/tmp/out");
//
// Throws RuntimeException naming the path that failed: content missing on
// this device, a size that differs from the recorded one, a file that
// cannot be written.
class TreeExporter {
public:
    explicit TreeExporter(ProjectStore& store);

    void exportTree(const Dir& root, const QString& outputDirectory);

private:
    void exportDirectory(const Dir& dir, const QString& path, const QString& internalPath);
    void exportFile(const File& file, const QString& path, const QString& internalPath);
    static void checkName(const QString& name, const QString& internalPath);
    static void setModificationTime(const QString& path, const QDateTime& time);

    ProjectStore::Domain _content;
};
