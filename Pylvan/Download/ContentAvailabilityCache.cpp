/*
 * Remembers which contents a project's store holds and walks directory trees for files whose
 * content is missing. Answers come singly through hasFile, or in bulk: a Survey collects the keys
 * without an answer, resolve asks the store on a worker, and adopt enters the result, so that a
 * following walk finds it in the map. After a finished walk, versionComplete can mark its
 * directories, which later walks and surveys then skip. Nothing here locks the map or the
 * directory set; resolve's task touches neither of them.
 */
#include "Pylvan/Download/ContentAvailabilityCache.h"

#include "Pylvan/Model/Dir.h"
#include "Pylvan/Model/File.h"
#include "Pylvan/Download/ContentPresenceQuery.h"
#include "Pylvan/Download/MerkleBuffer.h"
#include "Pylvan/Project/ProjectDescriptor.h"
#include "Pylvan/Project/ProjectStore.h"
#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/LogValues.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Serialization/ContentAddressed/Store.h"
#include "Wemba/Serialization/EncryptedContentAddressed/Encoder.h"
#include "Wemba/Serialization/EncryptedContentAddressed/Wait.h"

#include <QThread>
#include <QThreadPool>
#include <QtConcurrent>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

namespace Merkle {
namespace {
// The length of a merkle key, the content key of a non-empty stored file.
constexpr int keySize()
{
    return EncryptedContentAddressed::Encoder::keySize();
}
} // namespace
} // namespace Merkle

namespace {

// The workers of every cache's bulk look-ups. Never destroyed: a look-up
// still waiting for its store at exit must not hold the exit up.
QThreadPool& lookupPool()
{
    static QThreadPool* const pool = [] {
        auto* made = new QThreadPool;
        // At most four bulk look-ups run at a time over all caches, and further ones queue. An
        // idle worker ends after 30 seconds.
        made->setMaxThreadCount(4);
        made->setExpiryTimeout(30000);
        return made;
    }();
    return *pool;
}

// Lets a long walk be given up. The walks call it once per directory, so a request takes effect
// before the next directory is read.
void throwIfInterrupted()
{
    if (QThread::currentThread()->isInterruptionRequested())
        throw RuntimeException("Thread received interruption request", {}, HERE);
}

// A project's bulk look-up: the storage keys of the merkle keys, asked of
// the content store itself (listed when it is remote), then the merkle
// buffer's word on whether each write was committed.
std::vector<char> lookUpInStore(const ContentAddressed::Store& store, const std::shared_ptr<MerkleBuffer>& buffer,
                                bool listable, const std::vector<QByteArray>& contentKeys,
                                const std::atomic<bool>& cancelled)
{
    const std::size_t storageKeySize = std::size_t(EncryptedContentAddressed::Encoder::storageKeySize());
    // The content keys' indexes in the order of their storage keys (their
    // first bytes), and the distinct storage keys, sharing the content keys'
    // bytes: some 60 bytes a key in all.
    std::vector<std::uint32_t> order;
    order.reserve(contentKeys.size());
    for (std::size_t i = 0; i < contentKeys.size(); ++i) {
        // A key of another length is left out, since the comparisons below read a fixed number of
        // bytes from each. Its flag stays 0, so it is answered as missing.
        if (contentKeys[i].size() == Merkle::keySize())
            order.push_back(std::uint32_t(i));
    }
    // Sorting puts equal storage keys side by side, so the loop below can drop repeats by
    // comparing with the last key only.
    std::sort(order.begin(), order.end(), [&contentKeys, storageKeySize](std::uint32_t a, std::uint32_t b) {
        return std::memcmp(contentKeys[a].constData(), contentKeys[b].constData(), storageKeySize) < 0;
    });
    std::vector<QByteArray> storageKeys;
    std::vector<std::uint32_t> slot(order.size());
    // Three content keys whose sorted storage keys are A, A, B give storageKeys A, B and slot 0,
    // 0, 1. The slots lead from each content key back to its storage key's answer.
    for (std::size_t i = 0; i < order.size(); ++i) {
        const char* bytes = contentKeys[order[i]].constData();
        if (storageKeys.empty() || std::memcmp(storageKeys.back().constData(), bytes, storageKeySize) != 0)
            storageKeys.push_back(QByteArray::fromRawData(bytes, int(storageKeySize)));
        slot[i] = std::uint32_t(storageKeys.size() - 1);
    }
    ContentPresenceQuery::ListPage listPage;
    // For a store that is not listable listPage stays an empty function, and the query is left
    // with single look-ups.
    if (listable) {
        listPage = [store](const QByteArray& after, int count) {
            const ContentAddressed::Reader reader = store.reader();
            // The bytes are copied because the query's keys may only borrow them from contentKeys;
            // sharing such a QByteArray would share the borrowed pointer too.
            return EncryptedContentAddressed::waitFor<List<QByteArray>>(
                reader.nextKeys(QByteArray(after.constData(), after.size()), count), reader.runningOn());
        };
    }
    ContentPresenceQuery query(std::move(listPage), [store](const QByteArray& key) {
        return EncryptedContentAddressed::waitOr<bool>(store.has(QByteArray(key.constData(), key.size())),
                                                       store.runningOn(), false);
    });
    const std::vector<char> stored = query.run(storageKeys, cancelled);
    // Fewer answers than keys cannot be matched up through the slots. The empty result leaves
    // every key without an answer instead of calling it missing.
    if (stored.size() < storageKeys.size())
        return {};
    std::vector<char> present(contentKeys.size(), 0);
    for (std::size_t i = 0; i < order.size(); ++i) {
        const std::size_t index = order[i];
        // Both must agree: the store has the bytes, and the buffer says the write was committed.
        // The buffer is asked only about keys the store has. The flag goes to the key's place in
        // the caller's order.
        present[index] = stored[slot[i]] && buffer->isComplete(contentKeys[index], true) ? 1 : 0;
    }
    const LogValue::Number asked{qint64(storageKeys.size())};
    const LogValue::Number listings{qint64(query.listings())};
    const LogValue::Number lookups{qint64(query.lookups())};
    LOG_DEBUG("Looked up {asked} contents in the content store with {listings} listings and {lookups} look-ups.", asked,
              listings, lookups);
    return present;
}

} // namespace

// The look-up holds a reference to the descriptor and the cache a pointer, so the descriptor must
// outlive the cache. The store is fetched anew on each look-up, as it may not exist yet when the
// cache is built.
ContentAvailabilityCache::ContentAvailabilityCache(const ProjectDescriptor& descriptor)
    : _descriptor(&descriptor)
    , _lookup([&descriptor](const QByteArray& contentKey) -> std::optional<bool> {
        const std::shared_ptr<ProjectStore> store = descriptor.store();
        // A store still loading cannot tell yet; the answer is not kept.
        if (!store || store->state() != ProjectStore::Loaded)
            return std::nullopt;
        if (!store->contentKey())
            return std::nullopt;
        // Committed only: a content whose write is still open, or failed
        // while the store shows it, is missing.
        return store->merkleBuffer().isComplete(contentKey);
    })
{
}

ContentAvailabilityCache::ContentAvailabilityCache(Lookup lookup) : _lookup(std::move(lookup)) {}

ContentAvailabilityCache::ContentAvailabilityCache(Lookup lookup, BulkLookup bulkLookup)
    : _lookup(std::move(lookup)), _bulkLookup(std::move(bulkLookup))
{
}

// A known answer, present or missing, is returned without asking again. A look-up that cannot tell
// also gives false, but nothing is entered, so the next call asks once more.
bool ContentAvailabilityCache::hasFile(const QByteArray& contentKey)
{
    const auto known = _available.constFind(contentKey);
    if (known != _available.constEnd())
        return known.value();
    // With look-ups deferred, an unknown key reads as missing and stays unknown, so a later answer
    // can still be entered.
    if (_deferredLookups)
        return false;
    const std::optional<bool> present = _lookup(contentKey);
    if (!present)
        return false;
    ++_lookups;
    _available.insert(contentKey, *present);
    return *present;
}

// Replaces an earlier "missing" answer, which would otherwise stand until startHeadDownload.
void ContentAvailabilityCache::fileDownloaded(const QByteArray& contentKey)
{
    _available.insert(contentKey, true);
}

bool ContentAvailabilityCache::hasDirectory(const QByteArray& entryMapKey) const
{
    return !entryMapKey.isEmpty() && _completeDirectories.contains(entryMapKey);
}

// Marks the walked directories as complete so that later walks skip them. This needs a walk of
// this cache that covered the whole tree: a partial walk saw only offline files, and an invalid
// key or an unfinished walk leaves entries unseen.
void ContentAvailabilityCache::versionComplete(const MissingFilesIterator& walk)
{
    if (&walk._cache != this || walk._partial || walk._metInvalidKey || !walk.isExhausted())
        return;
    // Each file the walk gave out as missing must have arrived since. If it gave out two and
    // fileDownloaded came for one, no directory is marked, because the walk does not record which
    // directory a file was in.
    for (const QByteArray& key : walk._handedOut) {
        if (!_available.value(key, false))
            return;
    }
    for (const QByteArray& key : walk._scanned)
        _completeDirectories.insert(key);
}

std::unique_ptr<ContentAvailabilityCache::MissingFilesIterator>
ContentAvailabilityCache::missingFiles(const QSharedPointer<ProjectVersion>& version)
{
    return std::make_unique<MissingFilesIterator>(*this, version);
}

std::unique_ptr<ContentAvailabilityCache::MissingFilesIterator>
ContentAvailabilityCache::missingFiles(const std::shared_ptr<const Dir>& root)
{
    return std::make_unique<MissingFilesIterator>(*this, root);
}

std::unique_ptr<ContentAvailabilityCache::Survey>
ContentAvailabilityCache::survey(const QSharedPointer<ProjectVersion>& version) const
{
    return std::make_unique<Survey>(*this, version);
}

std::unique_ptr<ContentAvailabilityCache::Survey>
ContentAvailabilityCache::survey(const std::shared_ptr<const Dir>& root) const
{
    return std::make_unique<Survey>(*this, root);
}

// Reads the project's state on the calling thread and gives the worker only what it captured. The
// answers keep the order of the keys; present may be shorter than keys, and a key beyond its end
// has no answer.
QFuture<std::shared_ptr<const ContentAvailabilityCache::Answers>>
ContentAvailabilityCache::resolve(std::vector<QByteArray> keys, std::shared_ptr<std::atomic<bool>> cancelled) const
{
    BulkLookup bulk = _bulkLookup;
    if (_descriptor) {
        // With a descriptor the function is built afresh from the store. It stays empty while the
        // store is missing, still loading or without a content key, and the task then returns no
        // answers.
        bulk = nullptr;
        const std::shared_ptr<ProjectStore> store = _descriptor->store();
        // A store still loading cannot tell: no answer is given.
        if (store && store->state() == ProjectStore::Loaded && store->contentKey()) {
            const ContentAddressed::Store content = store->content(false).ciphertext();
            // The shared pointer keeps the merkle buffer alive while the worker uses it, even if
            // the project lets go of its store.
            const std::shared_ptr<MerkleBuffer> buffer = store->merkleBuffer().shared_from_this();
            const bool listable = store->hasRemoteContentStore();
            bulk = [content, buffer, listable](const std::vector<QByteArray>& contentKeys,
                                               const std::atomic<bool>& stop) {
                return lookUpInStore(content, buffer, listable, contentKeys, stop);
            };
        }
    } else if (!bulk) {
        // One look-up after the other, through the single look-up.
        const Lookup lookup = _lookup;
        // This runs the single look-up on a worker thread, so the function must be callable from
        // there. It stops at the first key without an answer, because flag i has to belong to key
        // i: if the third of five keys is unknown, two flags come back.
        bulk = [lookup](const std::vector<QByteArray>& contentKeys, const std::atomic<bool>& stop) {
            std::vector<char> present;
            for (const QByteArray& key : contentKeys) {
                if (stop.load())
                    break;
                const std::optional<bool> answer = lookup(key);
                if (!answer)
                    break;
                present.push_back(*answer ? 1 : 0);
            }
            return present;
        };
    }
    // The task dereferences the flag, so a caller that passes none gets one that stays false.
    if (!cancelled)
        cancelled = std::make_shared<std::atomic<bool>>(false);
    return QtConcurrent::run(&lookupPool(), [keys = std::move(keys), bulk = std::move(bulk), cancelled]() mutable {
        auto answers = std::make_shared<Answers>();
        answers->keys = std::move(keys);
        if (!bulk)
            return std::shared_ptr<const Answers>(std::move(answers));
        // A failing look-up is logged and ends as an empty answer, so the future still delivers a
        // result and the keys stay unknown.
        try {
            answers->present = bulk(answers->keys, *cancelled);
        } catch (const Exception& e) {
            const QString cause = e.message();
            LOG_WARNING("Looking up contents in the store failed: {cause}", cause);
            answers->present.clear();
        } catch (const std::exception& e) {
            const QString cause = QString::fromUtf8(e.what());
            LOG_WARNING("Looking up contents in the store failed: {cause}", cause);
            answers->present.clear();
        }
        // adopt bounds its range by the number of flags alone; surplus flags would make it read
        // past the end of the keys.
        if (answers->present.size() > answers->keys.size())
            answers->present.resize(answers->keys.size());
        return std::shared_ptr<const Answers>(std::move(answers));
    });
}

// Enters the answers from index from up to, but not including, to, so a large result can be taken
// in by portions. With ten keys and six flags, adopt(answers, 4, 10) enters indexes 4 and 5; a
// range past the flags enters nothing.
void ContentAvailabilityCache::adopt(const Answers& answers, std::size_t from, std::size_t to)
{
    to = std::min(to, answers.present.size());
    for (std::size_t i = from; i < to; ++i) {
        ++_lookups;
        _available.insert(answers.keys[i], answers.present[i] != 0);
    }
}

// Forgets the "missing" answers so that these contents are looked up again, and keeps the
// "present" ones. erase returns the next position, which is why only the other branch advances.
void ContentAvailabilityCache::startHeadDownload()
{
    for (auto answer = _available.begin(); answer != _available.end();) {
        if (answer.value())
            ++answer;
        else
            answer = _available.erase(answer);
    }
}

// Both go together: the directory marks rest on the file answers, and marks left behind would keep
// walks out of directories whose files are no longer known.
void ContentAvailabilityCache::clear()
{
    _available.clear();
    _completeDirectories.clear();
}

ContentAvailabilityCache::MissingFilesIterator::MissingFilesIterator(ContentAvailabilityCache& cache,
                                                                     const QSharedPointer<ProjectVersion>& version)
    : _cache(cache)
{
    // With partial sync only the files marked offline matter, so the list is filled here and no
    // directory is queued. The _partial flag keeps versionComplete from taking this for a walk of
    // the tree.
    if (_cache._descriptor && _cache._descriptor->allowPartialSync()) {
        _partial = true;
        for (const std::shared_ptr<const File>& file : version->markedOfflineFiles()) {
            if (!_cache.hasFile(file->contentKey()))
                _files.push_back(file);
        }
        return;
    }
    queue(version->root());
}

ContentAvailabilityCache::MissingFilesIterator::MissingFilesIterator(ContentAvailabilityCache& cache,
                                                                     const std::shared_ptr<const Dir>& root)
    : _cache(cache)
{
    queue(root);
}

void ContentAvailabilityCache::MissingFilesIterator::queue(const std::shared_ptr<const Dir>& dir)
{
    // A directory whose whole subtree is known present is not walked again.
    if (dir && _cache.hasDirectory(dir->entryMapKey()))
        return;
    // A null directory is queued as well; next drops it.
    _dirs.push_back(dir);
}

std::shared_ptr<const File> ContentAvailabilityCache::MissingFilesIterator::next()
{
    return next(0);
}

// Walks breadth first and reads directories only until a missing file is found. A maxEntries of 0
// sets no limit; with a limit, null can also mean that the allowance is used up while directories
// are still queued, so null alone does not prove the end of the walk.
std::shared_ptr<const File> ContentAvailabilityCache::MissingFilesIterator::next(std::size_t maxEntries)
{
    std::size_t looked = 0;
    while (_files.empty() && !_dirs.empty()) {
        if (maxEntries != 0 && looked >= maxEntries)
            return nullptr;
        throwIfInterrupted();
        const std::shared_ptr<const Dir> dir = _dirs.front();
        _dirs.pop_front();
        if (!dir)
            continue;
        const QByteArray dirKey = dir->entryMapKey();
        if (!dirKey.isEmpty())
            _scanned.push_back(dirKey);
        const QMap<QString, EntryPtr> entries = dir->entries();
        // A directory is read whole, so the limit can be overshot: with 100, one of 80 entries
        // counts 81, and the next is still read whatever its size. The extra one makes empty
        // directories count too.
        looked += std::size_t(entries.size()) + 1;
        for (auto entry = entries.cbegin(); entry != entries.cend(); ++entry) {
            const EntryPtr& item = entry.value();
            if (item && item->isFile()) {
                const std::shared_ptr<const File> file = std::dynamic_pointer_cast<const File>(item);
                if (file) {
                    // An empty file has no content to fetch, and its key is not held to the length
                    // required below.
                    if (file->filesize() == 0)
                        continue;
                    if (INVARIANT_FAILED(file->contentKey().size() != Merkle::keySize())) {
                        // The rest of this directory stays unread, so the flag bars
                        // versionComplete from marking anything this walk scanned.
                        _metInvalidKey = true;
                        return nullptr;
                    }
                    if (!_cache.hasFile(file->contentKey()))
                        _files.push_back(file);
                    continue;
                }
            } else if (item && item->isDir()) {
                const std::shared_ptr<const Dir> subdirectory = std::dynamic_pointer_cast<const Dir>(item);
                if (subdirectory) {
                    queue(subdirectory);
                    continue;
                }
            }
            // Reached by a null entry, by one that is neither file nor directory, and by one whose
            // cast failed. The walk goes on with the next entry.
            LOG_ERROR("Unknown Entry type in dir.");
        }
    }
    if (_files.empty())
        return nullptr;
    const std::shared_ptr<const File> file = _files.front();
    _files.pop_front();
    // Recorded as the file is given out, so versionComplete can check later that its content has
    // arrived.
    _handedOut.push_back(file->contentKey());
    return file;
}

// Covers the same files as the walk with the same argument, but reads the cache without changing
// it and asks no store.
ContentAvailabilityCache::Survey::Survey(const ContentAvailabilityCache& cache,
                                         const QSharedPointer<ProjectVersion>& version)
    : _cache(cache)
{
    if (_cache._descriptor && _cache._descriptor->allowPartialSync()) {
        for (const std::shared_ptr<const File>& file : version->markedOfflineFiles())
            add(file->contentKey());
        return;
    }
    const std::shared_ptr<const Dir> root = version->root();
    if (root && !_cache.hasDirectory(root->entryMapKey()))
        _dirs.push_back(root);
}

ContentAvailabilityCache::Survey::Survey(const ContentAvailabilityCache& cache, const std::shared_ptr<const Dir>& root)
    : _cache(cache)
{
    if (root && !_cache.hasDirectory(root->entryMapKey()))
        _dirs.push_back(root);
}

// Takes a key once, and only if the cache has no answer for it. A "missing" answer counts as one,
// so such a key is collected again only after startHeadDownload has dropped it.
void ContentAvailabilityCache::Survey::add(const QByteArray& contentKey)
{
    if (_cache._available.contains(contentKey) || _seen.contains(contentKey))
        return;
    _seen.insert(contentKey);
    _keys.push_back(contentKey);
}

bool ContentAvailabilityCache::Survey::step(std::size_t entries)
{
    std::size_t looked = 0;
    // At least one directory is read even for step(0), so repeated calls come to an end. As in the
    // walk, a directory is read whole and counts one more than its entries.
    while (!_dirs.empty() && looked < std::max<std::size_t>(entries, 1)) {
        throwIfInterrupted();
        const std::shared_ptr<const Dir> dir = _dirs.front();
        _dirs.pop_front();
        const QMap<QString, EntryPtr> dirEntries = dir->entries();
        looked += std::size_t(dirEntries.size()) + 1;
        for (auto entry = dirEntries.cbegin(); entry != dirEntries.cend(); ++entry) {
            const EntryPtr& item = entry.value();
            if (!item)
                continue;
            if (item->isFile()) {
                const std::shared_ptr<const File> file = std::dynamic_pointer_cast<const File>(item);
                // The walk reports the keys that are not merkle keys.
                if (file && file->filesize() != 0 && file->contentKey().size() == Merkle::keySize())
                    add(file->contentKey());
            } else if (item->isDir()) {
                const std::shared_ptr<const Dir> subdirectory = std::dynamic_pointer_cast<const Dir>(item);
                if (subdirectory && !_cache.hasDirectory(subdirectory->entryMapKey()))
                    _dirs.push_back(subdirectory);
            }
        }
    }
    // True once no directory is left; until then the caller has to call again for the remaining
    // keys.
    return _dirs.empty();
}

// Hands over the keys collected so far and leaves the list empty for further steps. As _seen is
// cleared too, a key taken here can be collected again later unless its answer has been adopted by
// then.
std::vector<QByteArray> ContentAvailabilityCache::Survey::takeKeys()
{
    _seen.clear();
    return std::move(_keys);
}
