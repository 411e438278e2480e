#pragma once

#include "Pylvan/Sync/SynchronizationServer.h"
#include "Wemba/Model/Set.h"

#include <QByteArray>
#include <QDateTime>

#include <memory>

class ProjectStore;
class ProjectVersionKeysList;

// One open "DeltaIterate" listing: the keys of one version, paged, for one
// remote in one project. It names itself by 16 random bytes that the remote
// sends back with each following request, and remembers when it was last
// used so that idle listings can be purged. It does not own the project
// store. Movable, not copyable; the server guards it with its mutex.
class SynchronizationServer::KeyLister {
public:
    static constexpr int idBytes = 16;

    // Draws the id and starts the listing of the version.
    KeyLister(std::weak_ptr<ProjectStore> store, const QByteArray& versionId);
    ~KeyLister();
    KeyLister(KeyLister&&) noexcept;
    KeyLister& operator=(KeyLister&&) noexcept;
    KeyLister(const KeyLister&) = delete;
    KeyLister& operator=(const KeyLister&) = delete;

    // The next page of at most n keys; empty once the list is exhausted.
    // Throws RuntimeException "Can't get a pointer to the ProjectStore" when
    // the store is gone, and what the version's key list throws.
    Set<QByteArray> nextKeys(unsigned int n);

    QByteArray id() const { return _id; }
    QByteArray versionId() const;
    QDateTime lastUse() const { return _lastUse; }

private:
    std::weak_ptr<ProjectStore> _store;
    QByteArray _id;
    std::unique_ptr<ProjectVersionKeysList> _keysList;
    QDateTime _lastUse;
};
