#pragma once

#include "Pylvan/Download/ContentSync.h"
#include "Pylvan/Download/FlowControl.h"
#include "Pylvan/Download/ProjectStoreType.h"
#include "Wemba/Cryptography/PeerKey.h"
#include "Wemba/Model/List.h"
#include "Wemba/Networking/PeerActivity.h"
#include "Wemba/Util/Speed.h"
#include "Wemba/Util/Watcher.h"

#include <QByteArray>
#include <QFuture>
#include <QMutex>
#include <QObject>
#include <QPair>
#include <QString>
#include <QTimer>

#include <chrono>
#include <cstddef>
#include <list>
#include <map>
#include <memory>

class ProjectDescriptor;
class Settings;

namespace RPC {
class Hub;
}

// The one device-wide fetcher of the values that project stores lack.
//
// Callers hand it a content-sync job (syncCiphertextBatch, syncPlaintextBatch,
// or handIn for a job built elsewhere) and follow the returned future. The downloader asks
// the jobs for keys one at a time and fetches each distinct (store, key) once,
// with one "SynchronizationService2" GetValue request to one peer: at most 16
// requests in flight overall, spread evenly over the peers that are some
// job's current remote, the peers taking turns. A value is handed to every
// job waiting for it; a failed request moves the jobs to their next remote
// and retries the key, or fails them. A request times out once its peer's
// connection has delivered no answer for the request time-out, and at the
// latest a few time-outs after its turn came (see ParallelDownloader): on a
// slow link the answers queued behind one another each cross it once, while
// a peer that keeps its connection but does not answer is given up and the
// key asked of the job's next remote; for a few time-outs after, the
// requests its connection took along are not asked of it again and a new
// job asks it last, after its other remotes. While more than 100 values are being
// stored, no request is started until fewer than 90 are left.
//
// The downloader lives on the "Synchronization client" thread, where all its
// scheduling runs; its entry points and the operations on running jobs may be
// called from any thread. A recursive mutex guards its tables, a second
// mutex its queue of jobs handed in but not yet activated; the two are never
// held together. Its activity tracker is fed (with the bytes of each value
// received) on the downloader's thread and read from any thread.
class ContentDownloader : public QObject {
    Q_OBJECT
public:
    // The two limits of the downloader.
    enum FlowControlType : int {
        // GetValue requests in flight.
        Download = 0,
        // Values handed to a job's storeValue whose store has not finished.
        Store = 1,
    };

    class ParallelDownloader;

    static constexpr std::chrono::milliseconds defaultRequestTimeout{180000};

    // requestTimeout: how long a GetValue request may go unanswered while
    // the peer's connection delivers no answer before the peer is given up
    // and disconnected.
    explicit ContentDownloader(RPC::Hub& hub, QObject* parent = nullptr,
                               std::chrono::milliseconds requestTimeout = defaultRequestTimeout);
    ~ContentDownloader() override;

    // The request time-out: defaultRequestTimeout, unless a test sets
    // "PYLVAN_TEST_REQUEST_TIMEOUT" in the environment to whole seconds (1 to
    // 86400) for a daemon it starts.
    static std::chrono::milliseconds requestTimeoutFromEnvironment();

    // Entry points, from any thread; each returns the job's future at once.
    QFuture<void> syncCiphertextBatch(const ProjectStoreType& storeType, const List<QByteArray>& keys,
                                      const List<PeerKey>& remotes, const QString& subject);
    // Keys of encrypted content (64 bytes: storage key and content key),
    // fetched by their storage keys and handed to the project's merkle buffer.
    QFuture<void> syncPlaintextBatch(const ProjectStoreType& storeType, const List<QByteArray>& keys,
                                     const List<PeerKey>& remotes, const QString& subject);
    // The merkle trees (file contents) under the roots, each a 64-byte key
    // with its content size, into the project's merkle buffer.
    QFuture<void> syncMerkle(const ProjectStoreType& storeType,
                             const List<std::pair<QByteArray, unsigned long long>>& roots,
                             const unsigned long& totalSize, const List<PeerKey>& remotes, const QString& subject);
    QFuture<void> syncMerkle(const ProjectStoreType& storeType, const QByteArray& rootKey, const unsigned long& size,
                             const List<PeerKey>& remotes, const QString& subject);
    // Queues a job built by the caller and returns its future.
    QFuture<void> handIn(std::unique_ptr<ContentSync> job);

    // Operations on active jobs, named by their futures; from any thread.
    void addRemote(QFuture<void> job, const PeerKey& peer);
    void addRemotes(QFuture<void> job, const List<PeerKey>& peers);
    List<PeerKey> downloadingFrom(QFuture<void> job) const;
    void abort(const ProjectDescriptor& descriptor);
    void abort(const QFuture<void>& job);

    Speed downloadSpeed() const;
    static float progressFraction(QFuture<void> job);
    // The parent of every future watcher of the downloader and its jobs; on
    // the downloader's thread.
    Watcher::Bag<ContentDownloader>* watcher();

    std::size_t inFlightCount(FlowControlType type) const;
    std::size_t maxInFlight(FlowControlType type) const;
    void setMaxInFlight(FlowControlType type, std::size_t n);
    // The per-peer leases, for tests and statistics; from any thread.
    std::map<PeerKey, unsigned int> queuedDownloads() const;
    std::chrono::milliseconds requestTimeout() const { return _requestTimeout; }
    // The peers with requests past their time-out that wait on while the
    // connection delivers answers, and how many each has; from any thread.
    std::map<PeerKey, unsigned int> overdueRequests() const;

    // What a request reports when it ends; on the downloader's thread.
    void parallelDownloaderFinished(ParallelDownloader& request, const QPair<QByteArray, QByteArray>& keyAndValue,
                                    const PeerKey& remote);
    void parallelDownloaderFailed(ParallelDownloader& request, const QByteArray& key, const PeerKey& remote,
                                  const QString& message);

public slots:
    void poke();
    void checkQueuedSyncers();

private:
    friend class ParallelDownloader;
    QFuture<void> addSyncer(std::unique_ptr<ContentSync> job);
    void syncerCompleted(ContentSync* job);
    bool moveSyncer(ContentSync* job, const PeerKey& failedRemote);
    void startRequest(const ProjectStoreType& storeType, const QByteArray& key, FlowControl::Lease&& lease);
    void eraseRequest(ParallelDownloader& request);
    // A request to the peer passed its time-out and waits on, or such a
    // request ended: the first of a peer's overdue requests and the end of
    // its last one are logged, once for each slow spell.
    void requestOverdue(const PeerKey& peer);
    void overdueEnded(const PeerKey& peer);
    // Hands the value to every unfinished job waiting for the key.
    void handOver(const ProjectStoreType& storeType, const PeerKey& remote, const QByteArray& key,
                  const QByteArray& value);
    // A job's store ended; the job is named by its future, which stays
    // valid when the job itself is gone.
    void storeSucceeded(const QFuture<void>& job, const ProjectStoreType& storeType, const QByteArray& key,
                        const QByteArray& value, const PeerKey& remote);
    void storeFailed(const QFuture<void>& job, const ProjectStoreType& storeType, const QByteArray& key,
                     const QByteArray& value, const PeerKey& remote, const QString& message);
    void decrementAndTestRequestOverflow();
    // A request to the peer timed out and the peer is being disconnected.
    void gaveUp(const PeerKey& peer);
    // Whether a request to the peer timed out since `since` (and within the
    // last ParallelDownloader::maxWaitTimeouts request time-outs).
    bool gaveUpSince(const PeerKey& peer, std::chrono::steady_clock::time_point since) const;
    // The first active job with this future, or null.
    ContentSync* findActive(const QFuture<void>& job) const;
    void pokeQueued();
    static void removeAll(List<ContentSync*>& list, const ContentSync* job);

    RPC::Hub& _hub;
    PeerActivity _activity;
    std::size_t _maxInFlight = 0;
    mutable QRecursiveMutex _mutex;
    std::list<std::unique_ptr<ContentSync>> _syncers;
    std::map<ProjectStoreKey, List<ContentSync*>> _requests;
    List<ProjectStoreKey> _retries;
    std::map<PeerKey, List<ContentSync*>> _peerSyncers;
    FlowControl _flowControl;
    // Before the requests: they leave it when destroyed.
    std::map<PeerKey, unsigned int> _overdue;
    std::map<ParallelDownloader*, std::unique_ptr<ParallelDownloader>> _downloaders;
    Watcher::Bag<ContentDownloader> _watcher;
    QMutex _queueMutex;
    std::list<std::unique_ptr<ContentSync>> _queue;
    // Requests sent so far (ParallelDownloader::sequence).
    quint64 _requestsSent = 0;
    // When a request to each peer last timed out: the requests its
    // connection took along are not asked of it again, and a new job asks
    // it after its other remotes.
    std::map<PeerKey, std::chrono::steady_clock::time_point> _gaveUp;
    std::size_t _storeRequests = 0;
    std::size_t _maxStoreRequests = 0;
    std::size_t _storeRequestsLowWater = 0;
    bool _storeOverflow = false;
    std::chrono::milliseconds _requestTimeout;
    // The round-robin pass's re-poke: one timer, armed when not yet running.
    QTimer* _repoke;
};
