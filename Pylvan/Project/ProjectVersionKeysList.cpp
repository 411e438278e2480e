/*
 * Pages through a version's new storage keys, choosing on every call between a walk of its trees
 * and its keys file by whether the store holds the content key, and keeping each source once
 * opened so that the next page carries on.
 */
#include "Pylvan/Project/ProjectVersionKeysList.h"

#include "Pylvan/Project/ProjectStore.h"
#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Util/Utilities.h"

ProjectVersionKeysList::ProjectVersionKeysList(const QByteArray& versionId) : _versionId(versionId) {}

Set<QByteArray> ProjectVersionKeysList::nextKeys(ProjectStore& store, unsigned int count)
{
    if (store.contentKey()) {
        if (!_iterator) {
            ProjectVersionPtr version;
            try {
                version = store.getVersionById(_versionId);
            } catch (const RuntimeException& e) {
                LOG_ERROR("Could not load version for iteration", toBase64Url(_versionId), e.message());
                return Set<QByteArray>();
            }
            if (version->projectUuid() != store.uuid())
                throw RuntimeException("Version and project don't belong to each other.", {}, HERE);
            // Built outside the try, so a failure while computing the delta reaches the caller and
            // leaves the pointer null for another attempt. Later pages use the reader taken from
            // this store.
            _iterator = std::make_unique<ProjectVersionKeysIterator>(store, version);
        }
        return _iterator->nextKeys(count);
    }
    if (!_keysFile) {
        // A file that is not there is looked for again on the next call, and
        // never read.
        std::unique_ptr<KeysFile> file = store.keysFileForVersion(_versionId);
        if (!file || !file->exists()) {
            LOG_ERROR("Keys list file not found for this version.", toBase64Url(_versionId).mid(0, 8));
            throw RuntimeException("Keys list file not found for this version.", {}, HERE);
        }
        _keysFile = std::move(file);
    }
    Set<QByteArray> keys;
    _keysFile->readKeys(keys, count);
    return keys;
}
