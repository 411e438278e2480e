#pragma once

#include "Pylvan/Model/Entry.h"
#include "Wemba/Serialization/Merkle/Store.h"

#include <QByteArray>
#include <QHash>
#include <QMutex>

// Stores directory entry maps as listings in a merkle store and loads them
// back, whole subtrees at a time. Every map stored or loaded stays in memory
// under its key for the cache's lifetime, so a directory that several
// versions share is read once.
//
// Keys of 64 bytes name listings in the metadata store, the store every
// stored map goes to. Keys of any other length are read from the metacontent
// store without their first byte, and cached under the whole key.
class EntryMapCache {
public:
    // Loads refuse listing trees deeper than this many levels (the listing of
    // the key given counts as the first), so that a peer's tree cannot
    // exhaust the stack.
    static constexpr int maximumDepth = 256;

    // Both stores must outlive the cache.
    EntryMapCache(Merkle::Store metadata, Merkle::Store metacontent);

    // Stores the map as a listing and returns its key, never empty. Every
    // subdirectory in the map must carry the key of its own stored listing.
    // Throws RuntimeException; nothing is stored or cached then.
    QByteArray putEntryMap(const EntryMapPtr& entryMap);

    // The map stored under the key, with every directory below it loaded, or
    // null (logged at Error) when it cannot be loaded.
    //
    // Loads run one at a time. A load that re-enters on its own thread, from
    // a local event loop run while a store is read, proceeds within the
    // running one instead of waiting for it.
    EntryMapPtr getEntryMapByContentKey(const QByteArray& key) const;

private:
    EntryMapPtr load(const QByteArray& key, int depth) const;

    // Recursive so that a re-entrant load or store on the thread that holds
    // it does not wait for itself.
    mutable QRecursiveMutex _mutex;
    mutable QHash<QByteArray, EntryMapPtr> _cache;
    Merkle::Store _metadata;
    Merkle::Store _metacontent;
};
