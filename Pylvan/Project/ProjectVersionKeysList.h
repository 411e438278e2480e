#pragma once

#include "Pylvan/Project/KeysFile.h"
#include "Pylvan/Project/ProjectVersionKeysIterator.h"

#include <QByteArray>

#include <memory>

class ProjectStore;

// The storage keys a version adds, paged, named by the version id alone: on
// a device with the content key computed from the version's trees, on one
// without read from the version's keys file.
class ProjectVersionKeysList {
public:
    explicit ProjectVersionKeysList(const QByteArray& versionId);
    ProjectVersionKeysList(const ProjectVersionKeysList&) = delete;
    ProjectVersionKeysList& operator=(const ProjectVersionKeysList&) = delete;

    QByteArray versionId() const { return _versionId; }

    // The next page of at most count keys; empty when none are left. A
    // version the store cannot load gives an empty page (logged) and is tried
    // again next time. Throws RuntimeException "Version and project don't
    // belong to each other." and, without the content key, "Keys list file
    // not found for this version."; the sources' failures pass through.
    Set<QByteArray> nextKeys(ProjectStore& store, unsigned int count);

private:
    QByteArray _versionId;
    std::unique_ptr<ProjectVersionKeysIterator> _iterator;
    std::unique_ptr<KeysFile> _keysFile;
};
