#include "Pylvan/Download/ContentAvailabilityCache.h"

#include "Pylvan/Model/Dir.h"
#include "Pylvan/Model/File.h"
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

ContentAvailabilityCache::ContentAvailabilityCache(const ProjectDescriptor& descriptor) : _descriptor(descriptor) {}

bool ContentAvailabilityCache::hasFile(const QByteArray& contentKey)
{
    const auto known = _available.constFind(contentKey);
    if (known != _available.constEnd())
        return known.value();
    const std::shared_ptr<ProjectStore> store = _descriptor.store();
    // A store still loading cannot tell yet; the answer is not kept.
    if (!store || store->state() != ProjectStore::Loaded)
        return false;
    const std::shared_ptr<EncryptedContentAddressed::StoreInterface> contents = store->content(false).plaintext();
    if (!contents)
        return false;
    const bool present = contents->has(contentKey);
    _available.insert(contentKey, present);
    return present;
}

void ContentAvailabilityCache::fileDownloaded(const QByteArray& contentKey)
{
    _available.insert(contentKey, true);
}

std::unique_ptr<ContentAvailabilityCache::MissingFilesIterator>
ContentAvailabilityCache::missingFiles(const QSharedPointer<ProjectVersion>& version)
{
    return std::make_unique<MissingFilesIterator>(*this, version);
}

ContentAvailabilityCache::MissingFilesIterator::MissingFilesIterator(ContentAvailabilityCache& cache,
                                                                     const QSharedPointer<ProjectVersion>& version)
    : _cache(cache)
{
    if (_cache._descriptor.allowPartialSync()) {
        for (const std::shared_ptr<const File>& file : version->markedOfflineFiles()) {
            if (!_cache.hasFile(file->contentKey()))
                _files.push_back(file);
        }
        return;
    }
    _dirs.push_back(version->root());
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
                    _dirs.push_back(subdirectory);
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
    return file;
}
