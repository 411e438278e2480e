#include "Pylvan/Download/ContentAvailabilityCache.h"

#include "Pylvan/Model/Dir.h"
#include "Pylvan/Model/File.h"
#include "Pylvan/Download/MerkleBuffer.h"
#include "Pylvan/Project/ProjectDescriptor.h"
#include "Pylvan/Project/ProjectStore.h"
#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Serialization/EncryptedContentAddressed/Encoder.h"

#include <QThread>

namespace Merkle {
namespace {
// The length of a merkle key, the content key of a non-empty stored file.
constexpr int keySize()
{
    return EncryptedContentAddressed::Encoder::keySize();
}
} // namespace
} // namespace Merkle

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

bool ContentAvailabilityCache::hasFile(const QByteArray& contentKey)
{
    const auto known = _available.constFind(contentKey);
    if (known != _available.constEnd())
        return known.value();
    const std::optional<bool> present = _lookup(contentKey);
    if (!present)
        return false;
    ++_lookups;
    _available.insert(contentKey, *present);
    return *present;
}

void ContentAvailabilityCache::fileDownloaded(const QByteArray& contentKey)
{
    _available.insert(contentKey, true);
}

bool ContentAvailabilityCache::hasDirectory(const QByteArray& entryMapKey) const
{
    return !entryMapKey.isEmpty() && _completeDirectories.contains(entryMapKey);
}

void ContentAvailabilityCache::versionComplete(const MissingFilesIterator& walk)
{
    if (&walk._cache != this || walk._partial || walk._metInvalidKey || !walk.isExhausted())
        return;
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

void ContentAvailabilityCache::startHeadDownload()
{
    for (auto answer = _available.begin(); answer != _available.end();) {
        if (answer.value())
            ++answer;
        else
            answer = _available.erase(answer);
    }
}

void ContentAvailabilityCache::clear()
{
    _available.clear();
    _completeDirectories.clear();
}

ContentAvailabilityCache::MissingFilesIterator::MissingFilesIterator(ContentAvailabilityCache& cache,
                                                                     const QSharedPointer<ProjectVersion>& version)
    : _cache(cache)
{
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
    _dirs.push_back(dir);
}

std::shared_ptr<const File> ContentAvailabilityCache::MissingFilesIterator::next()
{
    while (_files.empty() && !_dirs.empty()) {
        if (QThread::currentThread()->isInterruptionRequested())
            throw RuntimeException("Thread received interruption request", {}, HERE);
        const std::shared_ptr<const Dir> dir = _dirs.front();
        _dirs.pop_front();
        if (!dir)
            continue;
        const QByteArray dirKey = dir->entryMapKey();
        if (!dirKey.isEmpty())
            _scanned.push_back(dirKey);
        const QMap<QString, EntryPtr> entries = dir->entries();
        for (auto entry = entries.cbegin(); entry != entries.cend(); ++entry) {
            const EntryPtr& item = entry.value();
            if (item && item->isFile()) {
                const std::shared_ptr<const File> file = std::dynamic_pointer_cast<const File>(item);
                if (file) {
                    if (file->filesize() == 0)
                        continue;
                    if (INVARIANT_FAILED(file->contentKey().size() != Merkle::keySize())) {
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
            LOG_ERROR("Unknown Entry type in dir.");
        }
    }
    if (_files.empty())
        return nullptr;
    const std::shared_ptr<const File> file = _files.front();
    _files.pop_front();
    _handedOut.push_back(file->contentKey());
    return file;
}
