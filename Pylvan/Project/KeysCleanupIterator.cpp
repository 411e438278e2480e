/*
 * Works out which stored file trees a cleanup must keep, then pages through their storage keys.
 * The constructors choose the versions to keep and hand them to keepFiles(), which reduces their
 * files to a sorted list of root keys present in the content store. nextKeys() then walks one tree
 * after the other through the reader opened there, and reset() returns to the first tree.
 */
#include "Pylvan/Project/KeysCleanupIterator.h"

#include "Pylvan/Model/Dir.h"
#include "Pylvan/Model/File.h"
#include "Pylvan/Project/LowestSingleCommonAncestor.h"
#include "Pylvan/Project/Project.h"
#include "Pylvan/Project/ProjectStore.h"
#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/RuntimeException.h"

#include <algorithm>

namespace {

void collectFiles(const Dir& dir, QList<std::shared_ptr<const File>>& files)
{
    const QMap<QString, EntryPtr> entries = dir.entries();
    for (const EntryPtr& entry : entries) {
        if (!entry)
            continue;
        if (entry->isFile())
            files.append(std::static_pointer_cast<const File>(entry));
        else if (entry->isDir())
            collectFiles(static_cast<const Dir&>(*entry), files);
    }
}

} // namespace

KeysCleanupIterator::KeysCleanupIterator(Project& project)
    : KeysCleanupIterator(project.store(), project.persistentStoragePeers(), project.deviceHeads(),
                          project.headVersions())
{
}

KeysCleanupIterator::KeysCleanupIterator(ProjectStore& store, const Set<PeerKey>& persistentStoragePeers,
                                         const Set<DeviceHead>& deviceHeads, const Set<ProjectVersionPtr>& localHeads)
{
    Set<ProjectVersionPtr> versions;
    for (const PeerKey& peer : persistentStoragePeers) {
        const QByteArray deviceId = peer.encode();
        for (const DeviceHead& head : deviceHeads) {
            if (head.deviceId() != deviceId)
                continue;
            for (const QByteArray& id : head.versionIds())
                versions.insert(store.getVersionById(id));
        }
    }
    // Tested before the local heads are added, since they would make the set non-empty and hide
    // that no persistent peer has a head.
    if (versions.isEmpty()) {
        if (persistentStoragePeers.isEmpty())
            throw RuntimeException("No persistent peers present, aborting cleanup.", {}, HERE);
        throw RuntimeException("Persistent peers have no head, aborting cleanup.", {}, HERE);
    }
    versions.unite(localHeads);

    Set<ProjectVersionPtr> kept;
    // With a single version in all there is no span between peers and local heads; kept stays
    // empty and only files marked for offline use are kept.
    if (versions.size() == 1) {
        LOG_INFO("persistentPeer == localhead");
    } else {
        const LowestSingleCommonAncestor search(versions);
        kept = search.descendants(localHeads) + localHeads;
    }
    keepFiles(store, kept, localHeads);
}

KeysCleanupIterator::KeysCleanupIterator(ProjectStore& store, const Set<ProjectVersionPtr>& localHeads)
{
    keepFiles(store, localHeads, localHeads);
}

void KeysCleanupIterator::keepFiles(ProjectStore& store, const Set<ProjectVersionPtr>& kept,
                                    const Set<ProjectVersionPtr>& localHeads)
{
    // A set, because the same content can occur at several paths and in several versions, and its
    // tree should be walked once.
    Set<QByteArray> keys;
    for (const ProjectVersionPtr& version : kept) {
        QList<std::shared_ptr<const File>> files;
        collectFiles(*version->root(), files);
        for (const std::shared_ptr<const File>& file : files) {
            if (version->hasFileInLocalStorage(*file))
                keys.insert(file->contentKey());
        }
    }
    // Offline files are added without the local storage test; the presence check below drops those
    // whose root is not stored.
    for (const ProjectVersionPtr& head : localHeads) {
        for (const std::shared_ptr<const File>& file : head->markedOfflineFiles())
            keys.insert(file->contentKey());
    }

    // Presence is asked of the content store itself, where the pages are
    // read from: a tree still held back in the merkle buffer would be kept
    // here and then missed by the walk, failing the whole cleanup.
    const ProjectStore::Domain content = store.content(false);
    _reader = content.merkle().reader();
    for (const QByteArray& key : keys) {
        if (key.size() == 64 && _reader->has(key))
            _keys.append(key);
    }
    std::sort(_keys.begin(), _keys.end());
}

List<QByteArray> KeysCleanupIterator::nextKeys(int count)
{
    if (_current >= _keys.size())
        return List<QByteArray>();
    if (!_treeIterator)
        _treeIterator = std::make_unique<MerkleTreeIterator>(_reader->iterator(_keys.at(_current)));
    // A negative count becomes 0 first, as converting -1 to unsigned would ask for 4294967295
    // keys.
    List<QByteArray> page = _treeIterator->nextKeys(unsigned(std::max(count, 0)));
    // An empty page means the current tree is used up, so the walk moves on. A short page is
    // returned as it is and not filled from the next tree; callers get an empty page only once the
    // last tree is done.
    while (page.isEmpty()) {
        if (++_current >= _keys.size())
            return page;
        _treeIterator = std::make_unique<MerkleTreeIterator>(_reader->iterator(_keys.at(_current)));
        page = _treeIterator->nextKeys(unsigned(std::max(count, 0)));
    }
    return page;
}

void KeysCleanupIterator::reset()
{
    _current = 0;
    // Must go together with the index: nextKeys() would otherwise carry on with the old tree's
    // iterator instead of opening the first tree.
    _treeIterator.reset();
}
