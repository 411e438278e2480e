#pragma once

#include "Pylvan/Project/ProjectVersion.h"
#include "Pylvan/Project/ProjectVersionKeysList.h"
#include "Wemba/Serialization/AsyncStore.h"

#include <memory>

class ProjectStore;

// What a content-store cleanup keeps when a project keeps its history for a
// retention period: the storage keys of the content that each given version
// added, version after version, a page at a time.
class VersionCleanupIterator : public AsyncStore::IteratorInterface {
public:
    // The store must outlive the iterator.
    VersionCleanupIterator(ProjectStore& store, const Set<ProjectVersionPtr>& versions);

    // Keys of one version per page; empty once every version is done. The
    // keys lists' failures pass through.
    List<QByteArray> nextKeys(int count) override;
    void reset() override;

private:
    ProjectStore& _store;
    // In a fixed order (by id), so that a reset walks the same way again.
    QList<ProjectVersionPtr> _versions;
    int _current = 0;
    std::unique_ptr<ProjectVersionKeysList> _keysList;
};
