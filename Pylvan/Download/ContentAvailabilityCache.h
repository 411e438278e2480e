#pragma once

#include "Pylvan/Project/ProjectVersion.h"

#include <QByteArray>
#include <QHash>
#include <QSet>
#include <QSharedPointer>

#include <QFuture>

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class Dir;
class File;
class ProjectDescriptor;

// Which file contents of a project this device holds, kept from one head
// download to the next: each content key is looked up in the content store
// once and a "present" answer kept, and so are the directories (by the key of
// their stored entry map) whose every file is present. A walk over a new
// version skips every directory known complete, so that a version that
// changes one file of many looks up only the files of the changed
// directories. A download that completes is reported with fileDownloaded, a
// version whose files are all present with versionComplete. Its
// MissingFilesIterator yields a version's files whose contents are missing,
// one at a time.
//
//   ContentAvailabilityCache cache(descriptor);
//   cache.startHeadDownload();   // or clear() when the store may have lost keys
//   auto missing = cache.missingFiles(version);
//   while (std::shared_ptr<const File> file = missing->next())
//       download(file);   // then cache.fileDownloaded(file->contentKey())
//   cache.versionComplete(*missing);   // once every download succeeded
//
// A directory's entry-map key is the content address of its entries, the
// subdirectories' keys included, so one key always names one subtree.
// "Present" answers stay true only while nothing removes contents: the owner
// clears the cache when a cleanup of the content store may have run, or a
// write to it failed (a batch whose commit failed may have taken contents
// with it that were looked up meanwhile).
//
// A downloader that must not block its thread on the store surveys the
// version first, in bounded steps, for the keys the cache has no answer for,
// has them looked up in bulk on a worker (resolve: one listing of the
// store's names where the store is remote, ContentPresenceQuery), keeps the
// answers in bounded steps (adopt) and only then walks the version; with
// deferred look-ups the walk never asks the store on the caller's thread:
//
//   cache.setDeferredLookups(true);
//   auto survey = cache.survey(version);
//   while (!survey->step(4096)) ...yield to the event loop...
//   cache.resolve(survey->takeKeys(), cancelled)  // on a worker, then:
//   cache.adopt(*answers, from, to);               // in bounded slices
//
// Neither class locks: a cache, its iterators and its surveys belong to one
// thread; resolve's work runs on a worker pool and touches none of them.
class ContentAvailabilityCache {
public:
    // Whether the content store holds a content key; nothing when it cannot
    // tell now (no loaded store), and then nothing is kept.
    using Lookup = std::function<std::optional<bool>(const QByteArray& contentKey)>;

    // Answers many keys at once, on a worker thread: one answer per key, in
    // order, or fewer when cancelled turns true (the rest cannot be told).
    using BulkLookup =
        std::function<std::vector<char>(const std::vector<QByteArray>& contentKeys, const std::atomic<bool>& cancelled)>;

    // What resolve gives back: the keys asked and an answer for each of the
    // first present.size() of them.
    struct Answers {
        std::vector<QByteArray> keys;
        std::vector<char> present;
    };

    // The content keys of a version that the cache holds no answer for,
    // gathered in bounded steps over the tree the MissingFilesIterator
    // walks (directories known complete skipped; empty files and keys that
    // are not merkle keys left out), each key once.
    class Survey {
    public:
        // Throws what the project and the version throw for the list of
        // offline files or the root directory.
        Survey(const ContentAvailabilityCache& cache, const QSharedPointer<ProjectVersion>& version);
        Survey(const ContentAvailabilityCache& cache, const std::shared_ptr<const Dir>& root);

        // Scans directories until about entries entries were looked at (a
        // directory is scanned whole); true once the tree is done. Throws
        // RuntimeException "Thread received interruption request" when the
        // calling thread is asked to stop.
        bool step(std::size_t entries);
        bool isDone() const { return _dirs.empty(); }
        // The keys gathered so far, handed over once.
        std::vector<QByteArray> takeKeys();

    private:
        void add(const QByteArray& contentKey);

        const ContentAvailabilityCache& _cache;
        std::deque<std::shared_ptr<const Dir>> _dirs;
        QSet<QByteArray> _seen;
        std::vector<QByteArray> _keys;
    };

    // A version's files whose contents are missing. Under partial
    // synchronisation only the files marked for offline availability, in
    // that list's order; otherwise the whole tree breadth first, each
    // directory's entries by ascending name, empty files and directories
    // known complete skipped.
    class MissingFilesIterator {
    public:
        // Throws what the project and the version throw for the list of
        // offline files or the root directory.
        MissingFilesIterator(ContentAvailabilityCache& cache, const QSharedPointer<ProjectVersion>& version);
        // The whole tree below the root, whatever the project's mode.
        MissingFilesIterator(ContentAvailabilityCache& cache, const std::shared_ptr<const Dir>& root);

        // The next missing file; null when none is left. Throws
        // RuntimeException "Thread received interruption request" when the
        // calling thread is asked to stop (the directories not yet scanned
        // stay queued). A file whose content key is not a merkle key logs
        // the failed invariant and gives null at once; a later call goes on
        // after that directory.
        std::shared_ptr<const File> next();
        // As next(), but gives null once about maxEntries entries were looked
        // at without a missing file (isExhausted() then false): the caller
        // asks again later. 0: no bound.
        std::shared_ptr<const File> next(std::size_t maxEntries);
        // Whether a file with a content key that is not a merkle key was
        // met: the version can never be complete.
        bool metInvalidKey() const { return _metInvalidKey; }
        // Whether every directory of the tree was scanned or skipped as
        // complete and every missing file handed out.
        bool isExhausted() const { return _files.empty() && _dirs.empty(); }

    private:
        friend class ContentAvailabilityCache;

        // Queues the directory unless it is known complete.
        void queue(const std::shared_ptr<const Dir>& dir);

        ContentAvailabilityCache& _cache;
        std::deque<std::shared_ptr<const File>> _files;
        std::deque<std::shared_ptr<const Dir>> _dirs;
        // The entry-map keys of the directories scanned so far.
        std::vector<QByteArray> _scanned;
        // The content keys of the files handed out so far.
        std::vector<QByteArray> _handedOut;
        bool _partial = false;
        bool _metInvalidKey = false;
    };

    // Looks up the project's content store through its merkle buffer, which
    // answers "present" only for contents whose writes were all committed.
    // The descriptor must outlive the cache.
    explicit ContentAvailabilityCache(const ProjectDescriptor& descriptor);
    // Looks up through the function; walks whole trees (no partial
    // synchronisation).
    explicit ContentAvailabilityCache(Lookup lookup);
    // Looks up through the function, in bulk through the other (which runs
    // on a worker and must be safe there).
    ContentAvailabilityCache(Lookup lookup, BulkLookup bulkLookup);

    // Whether the content under the key is stored: the kept answer, else the
    // lookup's, kept. False, and nothing kept, while the lookup cannot tell.
    bool hasFile(const QByteArray& contentKey);
    // The content under the key is stored now.
    void fileDownloaded(const QByteArray& contentKey);
    // Whether every file below the directory with this entry-map key is
    // known present; false for an empty key.
    bool hasDirectory(const QByteArray& entryMapKey) const;
    // The walk's version has every file present: every directory it scanned
    // is complete. Ignored unless the walk is exhausted over a whole tree
    // without an invalid key and every file it handed out was reported
    // downloaded.
    void versionComplete(const MissingFilesIterator& walk);
    std::unique_ptr<MissingFilesIterator> missingFiles(const QSharedPointer<ProjectVersion>& version);
    std::unique_ptr<MissingFilesIterator> missingFiles(const std::shared_ptr<const Dir>& root);
    std::unique_ptr<Survey> survey(const QSharedPointer<ProjectVersion>& version) const;
    std::unique_ptr<Survey> survey(const std::shared_ptr<const Dir>& root) const;

    // Looks the keys up on a worker thread of the look-up pool; the future
    // gives the answers (never fails). For a project cache: committed
    // contents only, as hasFile, asked of the store in bulk where the store
    // is remote; no answer at all while the store is not loaded. Setting
    // *cancelled stops the work at its next request.
    QFuture<std::shared_ptr<const Answers>> resolve(std::vector<QByteArray> keys,
                                                    std::shared_ptr<std::atomic<bool>> cancelled) const;
    // Keeps the answers of keys [from, to) (bounded by those answered).
    void adopt(const Answers& answers, std::size_t from, std::size_t to);
    // While set, hasFile answers a key without a kept answer with false
    // (kept as nothing) instead of asking the store on the calling thread.
    void setDeferredLookups(bool deferred) { _deferredLookups = deferred; }

    // A new head download begins: the "missing" answers go (a content may
    // have arrived since by another way) and the "present" ones stay.
    void startHeadDownload();
    // Forgets every answer, for a store that may have lost contents.
    void clear();

    // How many answers came from the lookup: for tests and benchmarks.
    quint64 lookups() const { return _lookups; }
    int knownDirectories() const { return _completeDirectories.size(); }

private:
    // The project's descriptor, or null for a cache over a lookup function.
    const ProjectDescriptor* _descriptor = nullptr;
    Lookup _lookup;
    BulkLookup _bulkLookup;
    bool _deferredLookups = false;
    QHash<QByteArray, bool> _available;
    QSet<QByteArray> _completeDirectories;
    quint64 _lookups = 0;
};
