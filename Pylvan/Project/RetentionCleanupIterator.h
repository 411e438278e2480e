#pragma once

#include "Pylvan/Project/ProjectVersion.h"
#include "Wemba/Serialization/AsyncStore.h"

#include <memory>

class ProjectStore;

// What a content-store cleanup keeps when a project keeps its history for a
// retention period: everything the current heads reference, however long
// ago it was added, with the files marked for offline use, and the content
// each version within the period added. Only content that no head references
// and that no version within the period added goes.
//
// Without the content key the heads' trees cannot be read: then the content
// every version of the heads' history added is kept, and only content that
// no version references goes.
class RetentionCleanupIterator : public AsyncStore::IteratorInterface {
public:
    // The store must outlive the iterator. Reads the heads' trees at once;
    // failures of loading versions and trees pass through.
    RetentionCleanupIterator(ProjectStore& store, const Set<ProjectVersionPtr>& heads,
                             const Set<ProjectVersionPtr>& keptVersions);

    // The heads' keys first, then those of the versions; keys may repeat.
    List<QByteArray> nextKeys(int count) override;
    void reset() override;

private:
    // Null without the content key.
    std::unique_ptr<AsyncStore::IteratorInterface> _heads;
    std::unique_ptr<AsyncStore::IteratorInterface> _versions;
    bool _headsDone = false;
};
