/*
 * Turns directory entry maps into stored listings and back, keeping each map in memory under its
 * key. Storing handles one level per call and takes subdirectories by their recorded keys, so
 * callers must store bottom-up. Loading goes the other way: it reads a listing, recurses into each
 * subdirectory's key and builds the map only after all maps below it are complete. Both directions
 * share one hash guarded by the mutex, which a load holds throughout and a store takes only for
 * its final insertion.
 */
#include "Pylvan/Model/EntryMapCache.h"

#include "Pylvan/Model/Dir.h"
#include "Pylvan/Model/File.h"
#include "Pylvan/Model/Listing.h"
#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Serialization/StreamChunker.h"

#include <QMutexLocker>

#include <algorithm>

EntryMapCache::EntryMapCache(Merkle::Store metadata, Merkle::Store metacontent)
    : _metadata(metadata), _metacontent(metacontent)
{
}

QByteArray EntryMapCache::putEntryMap(const EntryMapPtr& entryMap)
{
    if (!entryMap)
        throw RuntimeException("Entry map is null.", {}, HERE);

    List<Listing::Row> rows;
    // Counts everything below this map, not just its rows: one file plus a subdirectory with 3
    // entries below it gives 1 + (3 + 1) = 5.
    long long count = 0;
    for (auto it = entryMap->constBegin(); it != entryMap->constEnd(); ++it) {
        const EntryPtr& entry = it.value();
        if (!entry)
            throw RuntimeException("Unknown Entry type.", {}, HERE);
        // A row carries only the entry's own name, so a differing map key would be lost and the
        // reloaded map would not match.
        if (entry->name() != it.key())
            throw RuntimeException("EntryMap has invalid name mapping.", {}, HERE);
        if (entry->isFile()) {
            const auto file = std::dynamic_pointer_cast<const File>(entry);
            if (INVARIANT_FAILED(!file))
                throw RuntimeException("Could not get File from Entry.", {}, HERE);
            rows.append(Listing::Row(file->name(), (long long)file->filesize(), file->modificationTime(),
                                     Listing::FileType, file->contentKey(), {}));
            count += 1;
        } else if (entry->isDir()) {
            const auto subdir = std::dynamic_pointer_cast<const Dir>(entry);
            if (INVARIANT_FAILED(!subdir))
                throw RuntimeException("Could not get Dir from Entry.", {}, HERE);
            // Read once, so the check below and the row use the same value even if another thread
            // records a key meanwhile.
            const QByteArray entryMapKey = subdir->entryMapKey();
            const bool noEntries = subdir->entries().isEmpty();
            // A directory with entries but no key would be stored as an empty
            // one and its whole subtree lost; an empty one may lack a key.
            if ((noEntries && subdir->filesize() != 0) || (!noEntries && entryMapKey.isEmpty())) {
                LOG_TRACE("", subdir->entries().isEmpty(), entryMapKey.isEmpty());
                throw RuntimeException("Tried to serialize a Dir with inconsistent EntryMap key.", {}, HERE);
            }
            rows.append(Listing::Row(subdir->name(), (long long)subdir->filesize(), subdir->modificationTime(),
                                     Listing::DirType, entryMapKey, {}));
            count += (long long)subdir->recursiveEntryCount() + 1;
        } else {
            throw RuntimeException("Unknown Entry type.", {}, HERE);
        }
    }
    // Puts rows in name order, so the stored bytes do not depend on how the map was built.
    std::stable_sort(rows.begin(), rows.end(), [](const Listing::Row& a, const Listing::Row& b) {
        return std::get<0>(a) < std::get<0>(b);
    });

    const QByteArray bytes = Listing(count, rows, {}).serialize();
    const QByteArray key = _metadata.put(bytes, StreamChunker(4096, 32768, 1));
    if (key.isEmpty())
        throw RuntimeException("Could not store object.", {}, HERE);

    // Locked only now, so storing does not hold up loads on other threads.
    QMutexLocker locker(&_mutex);
    // The first map under a key stays, so later loads keep sharing the object already handed out.
    if (!_cache.contains(key))
        _cache.insert(key, entryMap);
    return key;
}

EntryMapPtr EntryMapCache::getEntryMapByContentKey(const QByteArray& key) const
{
    QMutexLocker locker(&_mutex);
    // Any RuntimeException from a nested level ends the whole load here and becomes null. Subtrees
    // completed before the failure stay cached, which is sound because a map is inserted only once
    // it is whole.
    try {
        return load(key, 1);
    } catch (const RuntimeException& e) {
        const QString message = e.message();
        LOG_ERROR("{message}", message);
        return nullptr;
    }
}

// The caller must hold the mutex, since this reads and fills the cache. Failures are thrown, never
// returned as null, so a parent cannot mistake an unreadable subdirectory for an empty one.
EntryMapPtr EntryMapCache::load(const QByteArray& key, int depth) const
{
    const auto cached = _cache.constFind(key);
    if (cached != _cache.constEnd())
        return cached.value();
    // The first call passes depth 1, so an uncached listing at level 256 still loads and one at
    // level 257 throws.
    if (depth > maximumDepth)
        throw RuntimeException(QStringLiteral("Listing tree is deeper than %1 levels.").arg(maximumDepth), {}, HERE);

    // A 65-byte key, for example, is looked up in the metacontent store by its last 64 bytes.
    const QByteArray bytes = key.size() == 64 ? _metadata.get(key) : _metacontent.get(key.mid(1));
    const Listing listing = Listing::deserialize(bytes);

    QMap<QString, EntryPtr> map;
    for (const Listing::Row& row : listing.entries()) {
        const QString& name = std::get<0>(row);
        // QMap::insert would silently replace the earlier entry, so a duplicate name has to be
        // caught first.
        if (map.contains(name))
            throw RuntimeException("Not more than 1 entry with the same name allowed in the listing object.", {},
                                   HERE);
        const QDateTime& time = std::get<2>(row);
        const QByteArray& rowKey = std::get<4>(row);
        switch (std::get<3>(row)) {
        case Listing::FileType:
            map.insert(name, std::make_shared<File>(name, time, quint64(std::get<1>(row)), rowKey));
            break;
        case Listing::DirType: {
            // An empty key stands for a directory without entries and gives a null map, which
            // Dir::create accepts only together with an empty key. The size in the row is not
            // passed on.
            const EntryMapPtr entries = rowKey.isEmpty() ? EntryMapPtr() : load(rowKey, depth + 1);
            const std::shared_ptr<Dir> dir = Dir::create(name, time, entries, rowKey);
            if (!dir)
                throw RuntimeException("Could not deserialize Dir object: " + name, {}, HERE);
            map.insert(name, dir);
            break;
        }
        default:
            throw RuntimeException("Unknown entry type", {}, HERE);
        }
    }
    const EntryMapPtr result = std::make_shared<const QMap<QString, EntryPtr>>(std::move(map));
    // Stored under the whole key, including the first byte that the metacontent lookup drops. The
    // recursive calls above may have grown the hash, so the iterator from the first lookup must
    // not be used here.
    _cache.insert(key, result);
    return result;
}
