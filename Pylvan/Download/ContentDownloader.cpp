/*
 * Fetches contents by key from peers for many jobs, sharing one request among the jobs that want
 * the same key of the same store. A job handed in waits in a queue, is listed under one of its
 * remotes on this object's thread, and poke starts the requests, at most one per call. An answer
 * goes to the waiting jobs to be stored, and the jobs on that store hear of the stored value; a
 * failed request moves its jobs to other remotes and the key is tried again. One mutex guards the
 * lists; methods holding it call others that lock it again, so it must stay recursive.
 */
#include "Pylvan/Download/ContentDownloader.h"

#include "Pylvan/Download/BatchSyncCiphertext.h"
#include "Pylvan/Download/BatchSyncPlaintext.h"
#include "Pylvan/Download/MerkleSync.h"
#include "Pylvan/Download/ParallelDownloader.h"
#include "Pylvan/Project/ProjectDescriptor.h"
#include "Wemba/Application/Settings.h"
#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Networking/RPC/Hub.h"

#include <QMetaObject>
#include <QMutexLocker>

#include <algorithm>

ContentDownloader::ContentDownloader(RPC::Hub& hub, QObject* parent, std::chrono::milliseconds requestTimeout)
    : QObject(parent)
    , _hub(hub)
    , _activity(hub, this)
    , _flowControl(0)
    , _watcher(this)
    , _requestTimeout(requestTimeout)
    , _repoke(new QTimer(this))
{
    // Single shot, because poke starts the timer again itself and checks first that it is not
    // running.
    _repoke->setSingleShot(true);
    _repoke->setInterval(1000);
    connect(_repoke, &QTimer::timeout, this, &ContentDownloader::poke);
    // With these limits 16 requests may run at once, and the 101st store under way stops new
    // requests until fewer than 90 are left.
    setMaxInFlight(Download, 16);
    setMaxInFlight(Store, 100);
}

ContentDownloader::~ContentDownloader() = default;

// Takes whole seconds from the environment: "90" gives 90 s, while an unset variable, "abc", "0"
// or "86401" gives the default. The upper bound of 86400 s is 86,400,000 ms, which fits an int.
std::chrono::milliseconds ContentDownloader::requestTimeoutFromEnvironment()
{
    bool ok = false;
    const qlonglong seconds = qEnvironmentVariable("PYLVAN_TEST_REQUEST_TIMEOUT").toLongLong(&ok);
    // A day at most: the timers count milliseconds in an int.
    if (!ok || seconds < 1 || seconds > 86400)
        return defaultRequestTimeout;
    return std::chrono::seconds(seconds);
}

QFuture<void> ContentDownloader::syncCiphertextBatch(const ProjectStoreType& storeType, const List<QByteArray>& keys,
                                                     const List<PeerKey>& remotes, const QString& subject)
{
    return handIn(std::make_unique<BatchSyncCiphertext>(storeType, keys, remotes, subject, *this));
}

QFuture<void> ContentDownloader::syncPlaintextBatch(const ProjectStoreType& storeType, const List<QByteArray>& keys,
                                                    const List<PeerKey>& remotes, const QString& subject)
{
    return handIn(std::make_unique<BatchSyncPlaintext>(storeType, keys, remotes, subject));
}

QFuture<void> ContentDownloader::syncMerkle(const ProjectStoreType& storeType,
                                            const List<std::pair<QByteArray, unsigned long long>>& roots,
                                            const unsigned long& totalSize, const List<PeerKey>& remotes,
                                            const QString& subject)
{
    return handIn(std::make_unique<MerkleSync>(storeType, roots, totalSize, remotes, subject));
}

// The single-tree form: the size serves both as the root's own size and as the total of the job.
QFuture<void> ContentDownloader::syncMerkle(const ProjectStoreType& storeType, const QByteArray& rootKey,
                                            const unsigned long& size, const List<PeerKey>& remotes,
                                            const QString& subject)
{
    List<std::pair<QByteArray, unsigned long long>> roots;
    roots.append({rootKey, (unsigned long long)size});
    return handIn(std::make_unique<MerkleSync>(storeType, roots, size, remotes, subject));
}

// Queues the job and returns without scheduling it, so the caller never waits for the scheduling
// mutex. The future must be taken first: once the job is in the queue, this object's thread may
// run it, finish it and destroy it.
QFuture<void> ContentDownloader::handIn(std::unique_ptr<ContentSync> job)
{
    const QFuture<void> future = job->future();
    {
        QMutexLocker lock(&_queueMutex);
        _queue.push_back(std::move(job));
    }
    // The slot is named by a string, so renaming it goes unnoticed until run time. Each job posts
    // one call, but the first call drains the queue and later ones may find it empty.
    QMetaObject::invokeMethod(this, "checkQueuedSyncers", Qt::QueuedConnection);
    return future;
}

// Releases the queue mutex around addSyncer, so that other threads can hand in jobs meanwhile and
// the two mutexes are never held together here. The queue is tested again after each relock, which
// picks up those new jobs in the same call.
void ContentDownloader::checkQueuedSyncers()
{
    QMutexLocker lock(&_queueMutex);
    while (!_queue.empty()) {
        std::unique_ptr<ContentSync> job = std::move(_queue.front());
        _queue.pop_front();
        lock.unlock();
        addSyncer(std::move(job));
        lock.relock();
    }
}

// Takes ownership of the job, lists it under its first remote and has its end watched. On the two
// early returns the job is destroyed here and only its future remains, already finished in the
// first case and told of the failure in the second.
QFuture<void> ContentDownloader::addSyncer(std::unique_ptr<ContentSync> job)
{
    const QFuture<void> future = job->future();
    // A job finished at birth (a batch without keys) is never scheduled.
    if (job->isFinished())
        return future;
    QMutexLocker lock(&_mutex);
    // A peer given up just now is asked last, after the job's other remotes.
    const auto recently = std::chrono::steady_clock::now() - ParallelDownloader::maxWaitTimeouts * _requestTimeout;
    const std::optional<PeerKey> peer =
        job->nextPeerDeferring([this, recently](const PeerKey& remote) { return gaveUpSince(remote, recently); });
    if (!peer) {
        job->processFailure(QByteArray(), QStringLiteral("Failed to add sycner since no peers found to download from"));
        return future;
    }
    // The lists by peer and by key hold this plain pointer; only _syncers owns the job.
    ContentSync* const raw = job.get();
    _peerSyncers[*peer].append(raw);
    // Called for every job, also when the peer already has some, while removePeer is called only
    // when the peer's last job leaves. The two calls therefore do not come in pairs.
    _flowControl.addPeer(*peer);
    // The job lives until this fires: only its completion destroys it.
    _watcher.watch(
        future, [this, raw] { syncerCompleted(raw); }, [this, raw] { syncerCompleted(raw); });
    _syncers.push_back(std::move(job));
    lock.unlock();
    pokeQueued();
    return future;
}

// Runs when the job's future has ended, well or badly. Every plain pointer to the job has to leave
// _requests and _peerSyncers before the job is destroyed, or a later answer or poke would use a
// dead object. The pointer is only compared here, never followed.
void ContentDownloader::syncerCompleted(ContentSync* job)
{
    QMutexLocker lock(&_mutex);
    // A destroyed job is listed nowhere. A failed job still waits for keys;
    // so may a job kind that finishes with requests open.
    for (auto it = _requests.begin(); it != _requests.end();) {
        // Dropping an entry does not stop a request already running for the key. Its answer finds
        // no entry in handOver and is ignored, and a job that asks for the key later starts a
        // request of its own.
        removeAll(it->second, job);
        if (it->second.isEmpty())
            it = _requests.erase(it);
        else
            ++it;
    }
    // The job is listed under its current remote, except after a move that
    // failed on a next remote that is not a valid key: then it is still
    // under the remote that failed. Search every list.
    for (auto it = _peerSyncers.begin(); it != _peerSyncers.end();) {
        if (!it->second.contains(job)) {
            ++it;
            continue;
        }
        removeAll(it->second, job);
        if (it->second.isEmpty()) {
            // A peer without jobs must leave the round robin too, or it would be given turns for
            // which poke finds no job list.
            _flowControl.removePeer(it->first);
            it = _peerSyncers.erase(it);
        } else {
            ++it;
        }
    }
    std::unique_ptr<ContentSync> owned;
    for (auto it = _syncers.begin(); it != _syncers.end(); ++it) {
        if (it->get() == job) {
            owned = std::move(*it);
            _syncers.erase(it);
            break;
        }
    }
    owned.reset();
    lock.unlock();
    poke();
}

// Starts at most one request per call and relies on further calls for the rest. Keys to retry come
// before new ones, and nothing starts while too many stores are under way, so that answers do not
// pile up faster than they can be written.
void ContentDownloader::poke()
{
    QMutexLocker lock(&_mutex);
    // Counted before this call starts anything, hence the n + 1 in the tests below.
    const std::size_t n = _downloaders.size();
    if (_storeOverflow || n >= _maxInFlight)
        return;

    // Keys whose last request failed go first, to their first waiting job's
    // current remote.
    for (auto retry = _retries.begin(); retry != _retries.end();) {
        const auto request = _requests.find(*retry);
        // The jobs that wanted the key have ended, or a store of it succeeded, since the retry was
        // noted.
        if (request == _requests.end()) {
            retry = _retries.erase(retry);
            continue;
        }
        List<ContentSync*>& waiting = request->second;
        std::optional<PeerKey> candidate;
        // Looks for the first waiting job that still has a remote. Jobs without one leave the list
        // here, and are failed unless they have already finished, since no request could be sent
        // on their behalf.
        while (!waiting.isEmpty()) {
            ContentSync* const first = waiting.first();
            candidate = first->currentPeer();
            if (candidate)
                break;
            if (!first->isFinished())
                first->processFailure(QByteArray(), QStringLiteral("The syncer has no current remote"));
            waiting.removeFirst();
        }
        if (waiting.isEmpty()) {
            // The retry stays and is dropped on a later pass.
            _requests.erase(request);
            ++retry;
            continue;
        }
        std::optional<FlowControl::Lease> lease = _flowControl.next(*candidate);
        // The remote has no room now: the key keeps its place among the retries and the next one
        // is tried, so one busy peer does not hold up the others.
        if (!lease) {
            ++retry;
            continue;
        }
        // Copied, because erasing the list element ends the life of what the iterator points to.
        const ProjectStoreKey wanted = *retry;
        _retries.erase(retry);
        startRequest(wanted.first, wanted.second, std::move(*lease));
        if (n + 1 < _maxInFlight)
            pokeQueued();
        return;
    }

    // Round robin: the next peer in turn with room, its jobs in the order
    // they came to it.
    std::optional<FlowControl::Lease> lease = _flowControl.next();
    if (!lease)
        return;
    const PeerKey peer = lease->peer();
    const auto jobs = _peerSyncers.find(peer);
    if (jobs == _peerSyncers.end()) {
        _log->log(Severity::Error,
                  QStringLiteral("%1 not found in the downloading peers list").arg(peer.encodeBase64()),
                  __PRETTY_FUNCTION__, __LINE__, {});
        return;
    }
    // A copy, because startRequest can fail at once, and that failure moves jobs between the
    // peers' lists or erases this peer's list.
    const List<ContentSync*> snapshot = jobs->second;
    for (ContentSync* job : snapshot) {
        // An empty key means the job has nothing to ask for now. That job, like one whose key is
        // already being fetched, does not use up the lease, and the next job gets its chance.
        const QByteArray key = job->takeNext();
        if (key.isEmpty())
            continue;
        const ProjectStoreKey wanted(job->storeType(), key);
        const auto known = _requests.find(wanted);
        if (known != _requests.end()) {
            // Already being fetched: one request serves every job.
            known->second.append(job);
            continue;
        }
        // The entry must exist before the request starts: a request that fails at once looks it up
        // to find the jobs to move and to note the retry.
        _requests.emplace(wanted, List<ContentSync*>{job});
        startRequest(wanted.first, key, std::move(*lease));
        break;
    }
    if (n + 1 < _maxInFlight && !_repoke->isActive())
        _repoke->start();
}

void ContentDownloader::startRequest(const ProjectStoreType& storeType, const QByteArray& key,
                                     FlowControl::Lease&& lease)
{
    // The request must be in _downloaders before start, because an end during start looks it up
    // there and destroys it. Nothing may use the plain pointer after start returns.
    auto request = std::make_unique<ParallelDownloader>(*this, storeType, key, std::move(lease));
    ParallelDownloader* const raw = request.get();
    _downloaders.emplace(raw, std::move(request));
    // May end the request at once, through parallelDownloaderFailed.
    raw->start();
}

// Destroys the request, so callers must be done with it. The caller holds the mutex.
void ContentDownloader::eraseRequest(ParallelDownloader& request)
{
    const auto it = _downloaders.find(&request);
    if (it == _downloaders.end()) {
        LOG_BUG("Could not find the ParallelDownloader.");
        return;
    }
    // The requests to the peer sent after this one are one answer nearer
    // their turn.
    const ParallelDownloader::Clock::time_point now = ParallelDownloader::Clock::now();
    // Only later requests to the same peer move up. If 4, 5 and 6 wait on one peer and 5 ends, 6
    // is told and 4 is not.
    for (const auto& entry : _downloaders) {
        ParallelDownloader& other = *entry.second;
        if (&other != &request && other.peer() == request.peer() && other.sequence() > request.sequence())
            other.turnCame(now);
    }
    _downloaders.erase(it);
}

// Counts the overdue requests of each peer and warns only when the count leaves 0. Three overdue
// requests give the counts 1, 2, 3 and a single warning.
void ContentDownloader::requestOverdue(const PeerKey& peer)
{
    QMutexLocker lock(&_mutex);
    if (_overdue[peer]++ != 0)
        return;
    const QString tag = peer.toTag();
    const double seconds = double(_requestTimeout.count()) / 1000;
    LOG_WARNING("Downloads from {tag} slowed down: answers take longer than the request time-out of {seconds} s; "
                "waiting for them while the connection delivers answers.",
                tag, seconds);
}

// The counterpart of requestOverdue, to be called once for each overdue request that ends. Counts
// going 2, 1, 0 give one notice, at 0, and the entry goes, so that overdueRequests lists only
// peers with overdue requests. A peer without an entry is ignored.
void ContentDownloader::overdueEnded(const PeerKey& peer)
{
    QMutexLocker lock(&_mutex);
    const auto it = _overdue.find(peer);
    if (it == _overdue.end() || --it->second != 0)
        return;
    _overdue.erase(it);
    const QString tag = peer.toTag();
    LOG_NOTICE("Downloads from {tag} have no answer past the request time-out any more.", tag);
}

std::map<PeerKey, unsigned int> ContentDownloader::overdueRequests() const
{
    QMutexLocker lock(&_mutex);
    return _overdue;
}

void ContentDownloader::parallelDownloaderFinished(ParallelDownloader& request,
                                                   const QPair<QByteArray, QByteArray>& keyAndValue,
                                                   const PeerKey& remote)
{
    QMutexLocker lock(&_mutex);
    // Comes before eraseRequest, which destroys the request whose store type is read here.
    handOver(request.storeType(), remote, keyAndValue.first, keyAndValue.second);
    eraseRequest(request);
    lock.unlock();
    pokeQueued();
}

// Gives the value to every waiting job that has not finished, and each starts a store of its own:
// three waiting jobs mean three stores counted. The entry in _requests stays until a store has
// ended, so jobs that ask for the key meanwhile join it instead of downloading again.
void ContentDownloader::handOver(const ProjectStoreType& storeType, const PeerKey& remote, const QByteArray& key,
                                 const QByteArray& value)
{
    QMutexLocker lock(&_mutex);
    const auto request = _requests.find(ProjectStoreKey(storeType, key));
    // Every job that wanted the key has gone.
    if (request == _requests.end())
        return;
    const List<ContentSync*> waiting = request->second;
    bool storing = false;
    for (ContentSync* job : waiting) {
        if (job->isFinished())
            continue;
        QFuture<void> stored;
        try {
            stored = job->storeValue(key, value, remote);
        } catch (const Exception& e) {
            // Only this job fails; the others still get the value.
            job->processFailure(key, e.message());
            continue;
        }
        storing = true;
        ++_storeRequests;
        // The limit itself is still allowed: with 100, the 101st store sets the flag, and
        // decrementAndTestRequestOverflow clears it.
        if (_storeRequests > _maxStoreRequests)
            _storeOverflow = true;
        // The callbacks keep the job's future and not its pointer, since the job may be destroyed
        // while its store runs. The future is then looked up among the active jobs.
        const QFuture<void> jobFuture = job->future();
        _watcher.watch(
            stored, [this, jobFuture, storeType, key, value, remote] {
                storeSucceeded(jobFuture, storeType, key, value, remote);
            },
            [this, jobFuture, storeType, key, value, remote](const Exception& e) {
                storeFailed(jobFuture, storeType, key, value, remote, ContentSync::failureText(e));
            });
    }
    // Every waiting job has ended: no request and no store stands behind
    // the key any more. A job that asks for it later must get a request of
    // its own, not wait in this list for ever.
    if (!storing)
        _requests.erase(ProjectStoreKey(storeType, key));
}

// The first store of a key to succeed removes the entry, so the other waiting jobs hear of the
// value as Requested. When their own stores succeed later, each hears of it as Self.
void ContentDownloader::storeSucceeded(const QFuture<void>& job, const ProjectStoreType& storeType,
                                       const QByteArray& key, const QByteArray& value, const PeerKey& remote)
{
    decrementAndTestRequestOverflow();
    QMutexLocker lock(&_mutex);
    List<ContentSync*> waited;
    const auto request = _requests.find(ProjectStoreKey(storeType, key));
    if (request != _requests.end()) {
        waited = request->second;
        _requests.erase(request);
    }
    // Every job on the store learns of every value stored there.
    std::vector<ContentSync*> jobs;
    for (const std::unique_ptr<ContentSync>& active : _syncers)
        jobs.push_back(active.get());
    for (ContentSync* active : jobs) {
        if (active->storeType() != storeType || active->isFinished())
            continue;
        // Self is tested first, because the job whose store ended is usually in the waiting list
        // as well.
        const ContentSync::SyncRelation relation = active->future() == job ? ContentSync::Self
                                                   : waited.contains(active) ? ContentSync::Requested
                                                                             : ContentSync::Unrelated;
        try {
            active->valueStored(key, value, relation, remote);
        } catch (const Exception& e) {
            // The job may have ended itself before it threw, and a finished job must not be failed
            // again.
            if (!active->isFinished())
                active->processFailure(key, e.message());
        }
    }
}

// The value is still at hand, so when other jobs wait for the key it is handed over again without
// a new download. Without others the entry goes, and a later wish for the key starts a new
// request.
void ContentDownloader::storeFailed(const QFuture<void>& job, const ProjectStoreType& storeType,
                                    const QByteArray& key, const QByteArray& value, const PeerKey& remote,
                                    const QString& message)
{
    decrementAndTestRequestOverflow();
    QMutexLocker lock(&_mutex);
    // The job may have been aborted and destroyed since its store began:
    // only a job still active hears of the failure.
    ContentSync* const failed = findActive(job);
    if (failed && !failed->isFinished())
        failed->processFailure(key, message);
    const auto request = _requests.find(ProjectStoreKey(storeType, key));
    if (request == _requests.end())
        return;
    List<ContentSync*> others = request->second;
    // Only the copy loses the failed job; handOver skips it in the entry if it has finished.
    if (failed)
        removeAll(others, failed);
    if (!others.isEmpty())
        handOver(storeType, remote, key, value);
    else
        _requests.erase(request);
}

// Decides for each waiting job what the failure means. Say the request to P fails while A and B
// are on P and C is on Q: A has another remote and moves there, B has none and fails, C stays
// where it is. As A and C still want the key, it joins the retries.
void ContentDownloader::parallelDownloaderFailed(ParallelDownloader& request, const QByteArray& key,
                                                 const PeerKey& remote, const QString& message)
{
    QMutexLocker lock(&_mutex);
    const ProjectStoreKey wanted(request.storeType(), key);
    const auto entry = _requests.find(wanted);
    if (entry != _requests.end()) {
        // The copy loses the jobs that fail, which shows whether anyone still wants the key. The
        // entry itself keeps them until syncerCompleted removes them.
        List<ContentSync*> snapshot = entry->second;
        for (auto it = snapshot.begin(); it != snapshot.end();) {
            ContentSync* const job = *it;
            const std::optional<PeerKey> current = job->currentPeer();
            // Jobs scheduled under another remote keep it; the key is retried.
            if (current && *current != remote) {
                ++it;
                continue;
            }
            if (!moveSyncer(job, remote) && !job->isFinished()) {
                it = snapshot.erase(it);
                job->processFailure(key, message);
                continue;
            }
            ++it;
        }
        if (snapshot.isEmpty())
            _requests.erase(entry);
        else
            _retries.append(wanted);
    }
    eraseRequest(request);
    lock.unlock();
    pokeQueued();
}

// Moves the job from the failed remote's list to that of its next remote. False means it was not
// moved: it is no longer on that remote, has no valid next one, or the failed remote has no list.
// The caller holds the mutex.
bool ContentDownloader::moveSyncer(ContentSync* job, const PeerKey& failedRemote)
{
    const std::optional<PeerKey> current = job->currentPeer();
    if (!current || *current != failedRemote)
        return false;
    const std::optional<PeerKey> next = job->nextPeer();
    if (!next || !next->isValid())
        return false;
    const auto failedList = _peerSyncers.find(failedRemote);
    if (failedList == _peerSyncers.end())
        return false;
    // Leaving the old list before joining the new one also works when the next remote is the
    // failed one again: its list is erased and then made anew.
    removeAll(failedList->second, job);
    if (failedList->second.isEmpty()) {
        _peerSyncers.erase(failedList);
        _flowControl.removePeer(failedRemote);
    }
    _peerSyncers[*next].append(job);
    _flowControl.addPeer(*next);
    return true;
}

// Keeps only the latest time for each peer, which addSyncer uses to order the remotes of new jobs.
void ContentDownloader::gaveUp(const PeerKey& peer)
{
    QMutexLocker lock(&_mutex);
    _gaveUp[peer] = std::chrono::steady_clock::now();
}

bool ContentDownloader::gaveUpSince(const PeerKey& peer, std::chrono::steady_clock::time_point since) const
{
    QMutexLocker lock(&_mutex);
    const auto it = _gaveUp.find(peer);
    if (it == _gaveUp.end())
        return false;
    const auto window = ParallelDownloader::maxWaitTimeouts * _requestTimeout;
    // Both bounds must hold, so a caller passing a very early time still gets true only for a
    // failure inside the window.
    return it->second >= since && std::chrono::steady_clock::now() - it->second < window;
}

// Called once for each store that ends, before its result is handled. Stopping above the limit and
// resuming only below the low-water mark keeps scheduling from switching on and off with every
// store: with a limit of 100 it stops at 101 and resumes at 89.
void ContentDownloader::decrementAndTestRequestOverflow()
{
    QMutexLocker lock(&_mutex);
    if (_storeRequests > 0)
        --_storeRequests;
    if (_storeOverflow) {
        // A limit below 10 has a low-water mark of 0, which no count is
        // below: the last store ending resumes scheduling too.
        if (_storeRequests < _storeRequestsLowWater || _storeRequests == 0) {
            _storeOverflow = false;
            pokeQueued();
        }
    } else if (_storeRequests < _maxStoreRequests) {
        pokeQueued();
    }
}

// Does nothing when the future belongs to no active job.
void ContentDownloader::addRemote(QFuture<void> job, const PeerKey& peer)
{
    QMutexLocker lock(&_mutex);
    if (ContentSync* const active = findActive(job))
        active->addRemote(peer);
}

void ContentDownloader::addRemotes(QFuture<void> job, const List<PeerKey>& peers)
{
    QMutexLocker lock(&_mutex);
    if (ContentSync* const active = findActive(job)) {
        for (const PeerKey& peer : peers)
            active->addRemote(peer);
    }
}

List<PeerKey> ContentDownloader::downloadingFrom(QFuture<void> job) const
{
    QMutexLocker lock(&_mutex);
    const ContentSync* const active = findActive(job);
    return active ? active->remotes(true) : List<PeerKey>();
}

void ContentDownloader::abort(const ProjectDescriptor& descriptor)
{
    QMutexLocker lock(&_mutex);
    for (const std::unique_ptr<ContentSync>& job : _syncers) {
        // Compared by address, so only jobs made with this very descriptor object are aborted.
        // They stay listed until their futures end and syncerCompleted removes them.
        if (job->storeType().descriptor == &descriptor)
            job->abort();
    }
}

void ContentDownloader::abort(const QFuture<void>& job)
{
    QMutexLocker lock(&_mutex);
    if (ContentSync* const active = findActive(job))
        active->abort();
}

Speed ContentDownloader::downloadSpeed() const
{
    return _activity.totalSpeed();
}

// The share done, such as 0.125 for 25 of 200. A job that has not set a maximum counts as 0, which
// also avoids dividing by zero.
float ContentDownloader::progressFraction(QFuture<void> job)
{
    const int maximum = job.progressMaximum();
    if (maximum == 0)
        return 0.0f;
    return float(job.progressValue()) / float(maximum);
}

Watcher::Bag<ContentDownloader>* ContentDownloader::watcher()
{
    return &_watcher;
}

std::size_t ContentDownloader::inFlightCount(FlowControlType type) const
{
    QMutexLocker lock(&_mutex);
    switch (type) {
    case Download:
        return _downloaders.size();
    case Store:
        // Counts stores, not keys: one value stored for two jobs counts twice.
        return _storeRequests;
    }
    LOG_BUG("Unsupported FlowControlType");
    return 0;
}

std::size_t ContentDownloader::maxInFlight(FlowControlType type) const
{
    QMutexLocker lock(&_mutex);
    switch (type) {
    case Download:
        return _maxInFlight;
    case Store:
        return _maxStoreRequests;
    }
    LOG_BUG("Unsupported FlowControlType");
    return 0;
}

void ContentDownloader::setMaxInFlight(FlowControlType type, std::size_t n)
{
    QMutexLocker lock(&_mutex);
    switch (type) {
    case Download:
        _maxInFlight = n;
        // Flow control gets the same number, so its own limit and the test in poke change
        // together.
        _flowControl.setMaxInFlight(n);
        return;
    case Store:
        _maxStoreRequests = n;
        // The fraction is cut off: 100 gives 90, 16 gives 14 and 1 gives 0.
        _storeRequestsLowWater = std::size_t(double(n) * 0.9);
        return;
    }
    LOG_BUG("Unsupported FlowControlType");
}

std::map<PeerKey, unsigned int> ContentDownloader::queuedDownloads() const
{
    QMutexLocker lock(&_mutex);
    return _flowControl.getQueuedDownloads();
}

// Finds only jobs that addSyncer has listed. One still in the hand-in queue, or already completed,
// gives null. The pointer is good only while the caller holds the mutex.
ContentSync* ContentDownloader::findActive(const QFuture<void>& job) const
{
    for (const std::unique_ptr<ContentSync>& active : _syncers) {
        if (active->future() == job)
            return active.get();
    }
    return nullptr;
}

void ContentDownloader::removeAll(List<ContentSync*>& list, const ContentSync* job)
{
    // The cast only matches the list's element type; the job is compared by address and not
    // changed.
    list.removeAll(const_cast<ContentSync*>(job));
}

// Leaves the work to the event loop of this object's thread, so it can be called from any thread,
// with the mutex held or from within a request's callback. Extra calls do no harm, as poke checks
// the limits each time.
void ContentDownloader::pokeQueued()
{
    QMetaObject::invokeMethod(this, "poke", Qt::QueuedConnection);
}
