#pragma once

#include "Pylvan/Project/ProjectVersion.h"

#include <QByteArray>
#include <QHash>
#include <QSharedPointer>

#include <deque>
#include <memory>

class Dir;
class File;
class ProjectDescriptor;

// Which file contents of a project this device holds, for one head download:
// each content key is looked up in the content store once and the answer
// kept, so that files shared by many versions cost one look-up; a download
// that completes is reported with fileDownloaded. Its MissingFilesIterator
// yields a version's files whose contents are missing, one at a time.
//
//   ContentAvailabilityCache cache(descriptor);
//   auto missing = cache.missingFiles(version);
//   while (std::shared_ptr<const File> file = missing->next())
//       download(file);   // then cache.fileDownloaded(file->contentKey())
//
// Neither class locks: a cache and its iterators belong to one thread.
class ContentAvailabilityCache {
public:
    // A version's files whose contents are missing. Under partial
    // synchronisation only the files marked for offline availability, in
    // that list's order; otherwise the whole tree breadth first, each
    // directory's entries by ascending name, empty files skipped.
    class MissingFilesIterator {
    public:
        // Throws what the project and the version throw for the list of
        // offline files or the root directory.
        MissingFilesIterator(ContentAvailabilityCache& cache, const QSharedPointer<ProjectVersion>& version);

        // The next missing file; null when none is left. Throws
        // RuntimeException "Thread received interruption request" when the
        // calling thread is asked to stop (the directories not yet scanned
        // stay queued). A file whose content key is not a merkle key logs
        // the failed invariant and gives null at once; a later call goes on
        // after that directory.
        std::shared_ptr<const File> next();
        // Whether a file with a content key that is not a merkle key was
        // met: the version can never be complete.
        bool metInvalidKey() const { return _metInvalidKey; }

    private:
        ContentAvailabilityCache& _cache;
        std::deque<std::shared_ptr<const File>> _files;
        std::deque<std::shared_ptr<const Dir>> _dirs;
        bool _metInvalidKey = false;
    };

    // The descriptor must outlive the cache.
    explicit ContentAvailabilityCache(const ProjectDescriptor& descriptor);

    // Whether the content under the key is stored: the kept answer, else the
    // content store's, kept. False, and nothing kept, while the project has
    // no loaded store.
    bool hasFile(const QByteArray& contentKey);
    // The content under the key is stored now.
    void fileDownloaded(const QByteArray& contentKey);
    std::unique_ptr<MissingFilesIterator> missingFiles(const QSharedPointer<ProjectVersion>& version);

private:
    const ProjectDescriptor& _descriptor;
    QHash<QByteArray, bool> _available;
};
