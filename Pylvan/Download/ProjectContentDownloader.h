#pragma once

#include "Pylvan/Download/ContentAvailabilityCache.h"
#include "Pylvan/Download/HeadIteratorInterface.h"
#include "Pylvan/Project/DownloadInfo.h"
#include "Pylvan/Project/ProjectDescriptor.h"
#include "Pylvan/Project/ProjectVersion.h"
#include "Wemba/Cryptography/PeerKey.h"
#include "Wemba/Model/List.h"
#include "Wemba/Serialization/ContentAddressed/Writer.h"
#include "Wemba/Util/Promise.h"
#include "Wemba/Util/Watcher.h"

#include <QByteArray>
#include <QFuture>
#include <QFutureWatcher>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>

class ContentDownloader;
class KeysFile;
class ProjectStore;
class Settings;

namespace RPC {
class Hub;
}

// Brings in what a project's new heads name: the versions a head iterator
// hands out, one at a time, and for each version either the contents of its
// missing files (a project whose content this device can decrypt) or every
// value of the version's key list (a device without the content key). The
// future downloadHead returns tells the project's syncer when the head is
// complete and may be merged; it never finishes while a file the head's
// versions need was not fetched.
//
//   ProjectContentDownloader content(hub, contentDownloader, descriptor, settings, syncer);
//   QFuture<void> done = content.downloadHead(head, peers);   // merge on success
//
// One head download runs at a time; a head that arrives meanwhile joins its
// iterator. A Joining project without partial synchronisation walks the
// heads' histories with the resume file "historyDownload", an Active one from
// its local heads; with partial synchronisation only the heads are fetched.
// At most "Syncing/MaxFileDownloadsPerProject" (default 64, 0 taken as 1)
// files of a version are fetched at once; the first that fails fails the
// version and ends its siblings. Which contents are present is kept from one
// head download to the next (ContentAvailabilityCache): the walk over a new
// version skips the directories whose every file is known present and looks
// up only the files of the others, and the whole cache is dropped when a
// cleanup of the content store may have run since or a write to it failed.
// The project's merkle buffer gets a request function that fetches a single
// missing key from the connected project peers, persistent storage peers
// first.
//
// Nothing of a version's walk blocks the thread: the version's files are
// first surveyed in bounded steps for contents the cache has no answer for,
// those are looked up on a worker (in bulk: one listing of a remote store's
// names instead of one request per file, ContentAvailabilityCache::resolve),
// the answers kept in bounded steps, and the walk that starts the file
// downloads also proceeds in bounded steps; between steps the thread serves
// every other project's syncer and the heads peers announce.
//
// A head whose download failed stays listed (its "History" or "Branch"
// entry, not started) until its download begins again or the project's
// state changes: a project that holds an older head than its peers because
// its downloads fail does not look complete.
//
// Lives on, and is called on, its parent's thread (the "Synchronization
// client" thread); only the merkle buffer's request function is called from
// other threads, and it posts to this one.
class ProjectContentDownloader : public QObject {
    Q_OBJECT
public:
    class KeysFileDownloader;

    // The progress watchers go with deleteLater, on their own thread.
    struct LaterDeleter {
        void operator()(QObject* object) const
        {
            if (object)
                object->deleteLater();
        }
    };
    using ProgressWatcher = std::unique_ptr<QFutureWatcher<void>, LaterDeleter>;

    // One file download in flight.
    struct Download {
        QFuture<void> future;
        DownloadInfoPtr info;
        ProgressWatcher progressWatcher;
    };

    // The one running head download.
    struct HeadDownload {
        HeadDownload(std::shared_ptr<ContentAddressed::Writer> contentWriter, ContentAvailabilityCache& availability,
                     std::unique_ptr<HeadIteratorInterface> headIterator, ProgressWatcher watcher);
        // Stops a look-up still running on its worker.
        ~HeadDownload();

        // Held for the whole head download: no cleanup of the content store
        // runs meanwhile, so the availability answers stay true.
        std::shared_ptr<ContentAddressed::Writer> writer;
        // The downloader's cache, kept from one head download to the next.
        ContentAvailabilityCache& cache;
        std::unique_ptr<HeadIteratorInterface> iterator;
        std::unique_ptr<ContentAvailabilityCache::MissingFilesIterator> missingFilesIterator;
        // Whether the missing-files iterator has handed out its last file.
        bool missingFilesExhausted = false;
        // The preparation of the running version before its walk: the
        // survey of the keys without answer, then the answers of their
        // look-up, kept up to answersKept.
        std::unique_ptr<ContentAvailabilityCache::Survey> survey;
        std::shared_ptr<const ContentAvailabilityCache::Answers> answers;
        std::size_t answersKept = 0;
        bool lookingUp = false;
        // Set to stop the running look-up.
        std::shared_ptr<std::atomic<bool>> lookupCancelled;
        // Which version's steps are current (a step of another one is
        // dropped) and whether a step of the walk is posted.
        quint64 versionStep = 0;
        bool stepPosted = false;
        ProjectVersionPtr preparedVersion;
        std::map<QByteArray, Download> files;
        DownloadInfoPtr versionDownloadInfo;
        ProgressWatcher progressWatcher;
        // The entries of the heads this download fetches ("History" and
        // "Branch"), and the bytes behind their progress: of the files
        // found missing so far, in the head download and in the running
        // version, all and those stored.
        std::vector<DownloadInfoPtr> headEntries;
        qint64 headBytesFound = 0;
        qint64 headBytesStored = 0;
        qint64 versionBytesFound = 0;
        qint64 versionBytesStored = 0;
    };

    static constexpr int speedIntervalMs = 1000;
    // How many directory entries one step of a version's survey or walk
    // looks at, and how many answers one step keeps, before the thread
    // turns to its other events.
    static constexpr std::size_t entriesPerStep = 4096;
    static constexpr std::size_t answersPerStep = 16384;
    static constexpr int merkleKeyRequestTimeoutMs = 10000;
    static constexpr unsigned int defaultMaxFileDownloads = 64;
    static QString maxFileDownloadsSetting() { return QStringLiteral("Syncing/MaxFileDownloadsPerProject"); }
    static QString historyFileName() { return QStringLiteral("historyDownload"); }

    ProjectContentDownloader(RPC::Hub& hub, ContentDownloader& contentDownloader,
                             ProjectDescriptor& projectDescriptor, const Settings& settings,
                             QObject* parent = nullptr);
    // Drops the head download (aborting its file jobs), then the queued
    // key-list downloads (each aborting its transfer), then the watchers:
    // unfinished futures fail. The entries it listed go as failed.
    ~ProjectContentDownloader() override;

    // The future of the head: finishes when the head and the history the
    // iterator walks for it are downloaded. Throws RuntimeException
    // "ProjectVersion is nullptr.", "The project is not in an Active or
    // Joining state.", "Could not get a project pointer." and "No
    // ProjectStore is set." before anything is registered.
    QFuture<void> downloadHead(const ProjectVersionPtr& head, const List<PeerKey>& peers);
    // The check that the content store still holds what the history of the
    // head (this device's own) names, for an Active project that keeps its
    // whole history: the kept availability answers are dropped, so that the
    // walk asks the store itself (each distinct file content once, in bulk
    // through a listing of a remote store, on a worker; a directory found
    // complete in one version is not walked again), and
    // what the store lacks is fetched from the peers as in a join. A
    // cancelled future, with nothing started, while another head download
    // runs, and for a project that is not Active, syncs partially, has no
    // loaded store or no content key; else as downloadHead.
    QFuture<void> checkHead(const ProjectVersionPtr& head, const List<PeerKey>& peers);

    // Fetches one key the merkle buffer lacks from the connected project
    // peers (persistent storage peers first) and gives its plaintext; fails
    // with "No peers connected", "Timed out" (after 10000 ms), "Canceled",
    // "Can't get a pointer to ProjectStore" or the batch's or the read's
    // failure.
    Q_INVOKABLE void merkleBufferRequestKey(Promise<QByteArray> promise, const QByteArray& key);

    // The project is neither Joining nor Active and the resume file exists.
    bool shouldRemoveHistoryIteratorFile() const;

    // For tests and the command API.
    QString historyFilePath() const { return _historyFilePath; }
    unsigned int maxFileDownloads() const { return _maxFileDownloads; }
    bool isHeadDownloadRunning() const { return _headDownload.has_value(); }
    std::size_t fileDownloadsInFlight() const { return _headDownload ? _headDownload->files.size() : 0; }
    std::size_t keysFileDownloadsQueued() const { return _keysFileDownloaders.size(); }
    const ContentAvailabilityCache& availability() const { return _availability; }
    // The future whose progress the running version's entry shows (an
    // encrypted version's value batch); none without a head download.
    QFuture<void> versionProgressFuture() const
    {
        return _headDownload ? _headDownload->progressWatcher->future() : QFuture<void>();
    }

private:
    friend class KeysFileDownloader;

    // Takes the kept availability answers into a new head download (whose
    // content writer keeps cleanups out from now on): all of them are dropped
    // when the store is another one, a cleanup began or a write of the merkle
    // buffer failed since they were gathered, the "missing" ones otherwise.
    // With askStore, every kept answer is dropped.
    void startAvailability(const std::shared_ptr<ProjectStore>& store, bool askStore);
    QFuture<void> startHead(const ProjectVersionPtr& head, const List<PeerKey>& peers, bool check);
    // Lists the head whose download failed as waiting for its retry, in
    // place of its failed entry (whose progress and peers it keeps).
    void listWaitingHead(const ProjectVersionPtr& head, bool history, const DownloadInfoPtr& failed);
    void dropWaitingHead(const QByteArray& versionId);
    void iterateBranch(const ProjectVersionPtr& version);
    // With Failure, cause is what failed the version.
    void nextVersion(HeadIteratorInterface::Result result, const EventLog::Event& cause = EventLog::Event());
    QFuture<void> downloadVersion(const ProjectVersionPtr& version, const List<PeerKey>& peers);
    QFuture<void> downloadVersionEncrypted(const ProjectVersionPtr& version, const List<PeerKey>& peers);
    void enqueueFileDownloads(Promise<void> promise);
    // The next bounded step of the running version's preparation or walk;
    // posted to the event loop.
    void postVersionStep(Promise<void> promise);
    void versionStep(Promise<void> promise, quint64 step);
    void lookupFinished(Promise<void> promise, quint64 step,
                        const std::shared_ptr<const ContentAvailabilityCache::Answers>& answers);
    // The version's files are all fetched (or none is left to start):
    // finishes the promise, or fails it when files were never started.
    void finishVersionIfDone(Promise<void>& promise);
    void fileDownloadSucceeded(const QByteArray& contentKey, const DownloadInfoPtr& info, Promise<void> promise);
    void fileDownloadFailed(const QByteArray& contentKey, const DownloadInfoPtr& info, Promise<void> promise,
                            const Exception& e);
    // Ends every other file download of the version: aborts its job and
    // removes its entry as failed.
    void dropFileDownloads(const EventLog::Event& event);
    void cancelFileDownloads();
    void abortFileJob(const QFuture<void>& job);
    // Whether the download of the key with this entry is still in flight.
    bool isCurrentFileDownload(const QByteArray& contentKey, const DownloadInfoPtr& info) const;
    void fileProgress(const QByteArray& contentKey, const DownloadInfoPtr& info);
    void versionProgress();
    // Sets the progress of the head entries and of a plaintext version's
    // entry from the bytes stored of the files found missing so far, those
    // in flight counted by their own progress.
    void bytesProgress();
    void attachMerkleBuffer();
    // The entries this downloader listed and has not removed yet; the
    // destructor removes what is left as failed.
    DownloadInfoPtr track(const DownloadInfoPtr& info);
    void removeEntry(const DownloadInfoPtr& info, bool success, const EventLog::Event& event);
    void stateChanged();
    void updateSpeed();
    void removeHistoryFileIfObsolete();

    // The key-list queue (see KeysFileDownloader).
    void keysFileDownloaderFinished(const ProjectVersionPtr& version);
    void keysFileDownloaderFailed(const Exception& e);
    void startFrontKeysFileDownloader();
    void downloadFromKeysFile(const ProjectVersionPtr& version, Promise<void> promise, KeysFile& keysFile,
                              const List<PeerKey>& remotes);

    RPC::Hub& _hub;
    ContentDownloader& _contentDownloader;
    ProjectDescriptor& _projectDescriptor;
    // Owned (deleted explicitly, last): the parent of the futures' watchers.
    Watcher::Bag<ProjectContentDownloader>* _watchers;
    std::list<std::pair<Promise<void>, std::unique_ptr<KeysFileDownloader>>> _keysFileDownloaders;
    // Declared before the head download, which refers to it.
    ContentAvailabilityCache _availability;
    // The store the kept answers are about and its count of cleanups then.
    std::weak_ptr<ProjectStore> _availabilityStore;
    quint64 _availabilityCleanups = 0;
    // The merkle buffer's count of failed writes then.
    uint64_t _availabilityWriteFailures = 0;
    std::optional<HeadDownload> _headDownload;
    // Counts the versions started, naming their steps.
    quint64 _versionSteps = 0;
    QString _historyFilePath;
    std::set<DownloadInfoPtr> _entries;
    // The entries of the heads whose download failed, by version id.
    std::map<QByteArray, DownloadInfoPtr> _waitingHeads;
    unsigned int _maxFileDownloads;
    QTimer* _speedTimer;
};

Q_DECLARE_METATYPE(Promise<QByteArray>)
