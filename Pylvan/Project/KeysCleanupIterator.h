#pragma once

#include "Pylvan/Model/DeviceHead.h"
#include "Pylvan/Project/ProjectVersion.h"
#include "Wemba/Cryptography/PeerKey.h"
#include "Wemba/Serialization/AsyncStore.h"
#include "Wemba/Serialization/Merkle/Reader.h"
#include "Wemba/Serialization/MerkleTreeIterator.h"

#include <memory>
#include <optional>

class Project;
class ProjectStore;

// What a content-store cleanup keeps while persistent storage peers hold the
// project: the locally stored files of this device's heads and of the
// versions between them and the lowest single common ancestor of the peers'
// and the local heads, and the files marked for offline use. Yields the
// storage keys of those files' trees, one tree per page at most.
class KeysCleanupIterator : public AsyncStore::IteratorInterface {
public:
    // Works out the files to keep at once, from the project's persistent
    // storage peers, the latest head of every device and this device's head
    // versions. Throws RuntimeException "No persistent peers present,
    // aborting cleanup." and "Persistent peers have no head, aborting
    // cleanup."; failures of loading versions and trees pass through.
    KeysCleanupIterator(ProjectStore& store, const Set<PeerKey>& persistentStoragePeers,
                        const Set<DeviceHead>& deviceHeads, const Set<ProjectVersionPtr>& localHeads);
    // The same for a loaded project: its store, its persistent storage peers,
    // the head log's device heads and its head versions.
    explicit KeysCleanupIterator(Project& project);
    // Keeps the locally stored files of the given heads, however old, and the
    // files marked for offline use. Failures of loading trees pass through.
    KeysCleanupIterator(ProjectStore& store, const Set<ProjectVersionPtr>& localHeads);

    // The 64-byte content keys of the files kept whose root chunk is stored.
    const QList<QByteArray>& keys() const { return _keys; }

    List<QByteArray> nextKeys(int count) override;
    void reset() override;

private:
    // Collects the keys of the local files of the kept versions and of the
    // offline files of the heads.
    void keepFiles(ProjectStore& store, const Set<ProjectVersionPtr>& kept, const Set<ProjectVersionPtr>& localHeads);

    // In a fixed order, so that a reset walks the same way again.
    QList<QByteArray> _keys;
    int _current = 0;
    std::optional<Merkle::Reader> _reader;
    std::unique_ptr<MerkleTreeIterator> _treeIterator;
};
