/*
 * Fetches the contents of a project's versions, one version at a time, and keeps the progress
 * entries shown for them. startHead creates the single head download or adds a head to the running
 * one; iterateBranch takes a version, and nextVersion reports its result to the iterator and goes
 * on until the iterator yields none. With a content key, a version's file tree is surveyed and
 * walked in queued steps and its files are fetched side by side up to a limit; without one, a key
 * list is obtained first and the absent values follow as a batch. Callbacks can arrive after their
 * version or head download has ended, so they check what is current before they touch its state.
 */
#include "Pylvan/Download/ProjectContentDownloader.h"

#include "Pylvan/Download/ContentDownloader.h"
#include "Pylvan/Download/ContentSync.h"
#include "Pylvan/Download/HeadIterator.h"
#include "Pylvan/Download/KeysFileDownloader.h"
#include "Pylvan/Download/MerkleBuffer.h"
#include "Pylvan/Download/UnifiedHeadIterator.h"
#include "Pylvan/Model/File.h"
#include "Pylvan/Project/KeysFile.h"
#include "Pylvan/Project/Project.h"
#include "Pylvan/Project/ProjectStore.h"
#include "Pylvan/Sync/FilePersistentStoragePeerStore.h"
#include "Wemba/Application/Settings.h"
#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Networking/RPC/Hub.h"
#include "Wemba/Serialization/EncryptedContentAddressed/Encoder.h"
#include "Wemba/Util/Utilities.h"

#include <QDir>
#include <QFile>
#include <QFutureInterface>
#include <QMetaObject>
#include <QThread>
#include <QtConcurrent>

#include <algorithm>
#include <mutex>
#include <set>

namespace {

// The order gives a future that is both cancelled and finished. Without reportFinished() anyone
// waiting for the end of it would wait on.
QFuture<void> projectContentCancelledFuture()
{
    QFutureInterface<void> interface;
    interface.reportStarted();
    interface.cancel();
    interface.reportFinished();
    return interface.future();
}

bool projectContentIsRunning(ProjectDescriptor::State state)
{
    return state == ProjectDescriptor::Joining || state == ProjectDescriptor::Active;
}

unsigned int projectContentMaxFileDownloads(const Settings& settings)
{
    bool ok = false;
    const unsigned int read =
        settings
            .value(ProjectContentDownloader::maxFileDownloadsSetting(),
                   QVariant(ProjectContentDownloader::defaultMaxFileDownloads))
            .toUInt(&ok);
    // A setting that is no unsigned number, such as "abc", gives the default, while "0" parses and
    // becomes 1 below.
    if (!ok)
        return ProjectContentDownloader::defaultMaxFileDownloads;
    // A limit of 0 would never start a file, and every version would count
    // as complete with its files missing.
    return read == 0 ? 1u : read;
}

} // namespace

ProjectContentDownloader::HeadDownload::HeadDownload(std::shared_ptr<ContentAddressed::Writer> contentWriter,
                                                     ContentAvailabilityCache& availability,
                                                     std::unique_ptr<HeadIteratorInterface> headIterator,
                                                     ProgressWatcher watcher)
    : writer(std::move(contentWriter))
    , cache(availability)
    , iterator(std::move(headIterator))
    , progressWatcher(std::move(watcher))
{
}

ProjectContentDownloader::HeadDownload::~HeadDownload()
{
    // The look-up on the worker is told to stop but not waited for. The flag is shared with it, so
    // it can outlive this object.
    if (lookupCancelled)
        lookupCancelled->store(true);
}

ProjectContentDownloader::ProjectContentDownloader(RPC::Hub& hub, ContentDownloader& contentDownloader,
                                                   ProjectDescriptor& projectDescriptor, const Settings& settings,
                                                   QObject* parent)
    : QObject(parent)
    , _hub(hub)
    , _contentDownloader(contentDownloader)
    , _projectDescriptor(projectDescriptor)
    , _watchers(new Watcher::Bag<ProjectContentDownloader>(this))
    , _availability(projectDescriptor)
    , _historyFilePath(QDir(projectDescriptor.path()).filePath(historyFileName()))
    , _maxFileDownloads(projectContentMaxFileDownloads(settings))
    , _speedTimer(new QTimer(this))
{
    // attachMerkleBuffer() queues a call by name with a Promise<QByteArray> argument, and Qt can
    // only store such an argument for a queued call when its type is registered. Once per process
    // is enough, however many downloaders are made.
    static std::once_flag registered;
    std::call_once(registered, [] { qRegisterMetaType<Promise<QByteArray>>("Promise<QByteArray>"); });
    attachMerkleBuffer();
    // The store is asked on a worker, before each walk (resolve).
    _availability.setDeferredLookups(true);
    _projectDescriptor.setDownloadSpeed(Speed(0));
    connect(&_projectDescriptor, &ProjectDescriptor::stateChanged, this, &ProjectContentDownloader::stateChanged);
    removeHistoryFileIfObsolete();
    connect(_speedTimer, &QTimer::timeout, this, &ProjectContentDownloader::updateSpeed);
    _speedTimer->start(speedIntervalMs);
}

ProjectContentDownloader::~ProjectContentDownloader()
{
    // The head download first (its iterator fails the unfinished head
    // futures), then the key-list downloads (each aborts its transfer), then
    // the watchers, whose callbacks hold the version promises.
    if (_headDownload) {
        for (auto& [key, download] : _headDownload->files)
            _contentDownloader.abort(download.future);
    }
    _headDownload.reset();
    _keysFileDownloaders.clear();
    delete _watchers;
    _watchers = nullptr;
    // Nothing will end the entries still listed: they go as failed.
    const RuntimeException aborted(QStringLiteral("Aborted"), {}, HERE);
    // Moved out first, so the loop walks a set that nothing reached from removeDownload() can
    // change. The watchers are gone by now, so no callback will report these entries a second
    // time.
    const std::set<DownloadInfoPtr> left = std::move(_entries);
    for (const DownloadInfoPtr& info : left)
        _projectDescriptor.removeDownload(info, false, aborted.event());
}

// Every entry this class adds to the descriptor passes through here, and the destructor relies on
// that to find the ones nothing else has ended.
DownloadInfoPtr ProjectContentDownloader::track(const DownloadInfoPtr& info)
{
    _entries.insert(info);
    return info;
}

void ProjectContentDownloader::removeEntry(const DownloadInfoPtr& info, bool success, const EventLog::Event& event)
{
    // The erase decides who reports the end of an entry: the first caller finds it and tells the
    // descriptor, a later one gets 0 and does nothing. Paths that overlap may therefore both call
    // this.
    if (_entries.erase(info) == 0)
        return;
    _projectDescriptor.removeDownload(info, success, event);
}

QFuture<void> ProjectContentDownloader::downloadHead(const ProjectVersionPtr& head, const List<PeerKey>& peers)
{
    return startHead(head, peers, false);
}

// A check runs only when nothing else does: with a head download under way, a project not Active,
// a store not loaded or without a content key, or partial sync allowed, the caller gets a
// cancelled future instead of an exception. Once started it walks the whole history and drops the
// remembered availability, so the store itself is asked again.
QFuture<void> ProjectContentDownloader::checkHead(const ProjectVersionPtr& head, const List<PeerKey>& peers)
{
    const std::shared_ptr<ProjectStore> store = _projectDescriptor.store();
    if (_headDownload || _projectDescriptor.state() != ProjectDescriptor::Active || !store
        || store->state() != ProjectStore::Loaded || !store->contentKey() || _projectDescriptor.allowPartialSync())
        return projectContentCancelledFuture();
    return startHead(head, peers, true);
}

QFuture<void> ProjectContentDownloader::startHead(const ProjectVersionPtr& head, const List<PeerKey>& peers,
                                                  bool check)
{
    if (!head)
        throw RuntimeException(QStringLiteral("ProjectVersion is nullptr."), {}, HERE);
    // history selects the kind of progress entry and is worked out for every head, whereas an
    // iterator is made only when no head download exists. A head that joins a running download is
    // walked by the iterator chosen when that download began, even if the project's state has
    // changed since.
    bool history = false;
    std::unique_ptr<HeadIteratorInterface> iterator;
    switch (_projectDescriptor.state()) {
    case ProjectDescriptor::Joining:
        history = !_projectDescriptor.allowPartialSync();
        if (!_headDownload) {
            if (history)
                iterator = std::make_unique<UnifiedHeadIterator>(_historyFilePath);
            else
                iterator = std::make_unique<HeadIterator>();
        }
        break;
    case ProjectDescriptor::Active:
        if (!_headDownload) {
            if (_projectDescriptor.allowPartialSync()) {
                iterator = std::make_unique<HeadIterator>();
            } else if (check) {
                // No base versions: the head's whole history is walked.
                iterator = std::make_unique<UnifiedHeadIterator>();
            } else {
                const QSharedPointer<Project> project = _projectDescriptor.project();
                if (!project)
                    throw RuntimeException(QStringLiteral("Could not get a project pointer."), {}, HERE);
                // The walk is given the project's present heads as its base, in contrast to the
                // check above, which names none.
                iterator = std::make_unique<UnifiedHeadIterator>(project->headVersions());
            }
        }
        break;
    default:
        throw RuntimeException(QStringLiteral("The project is not in an Active or Joining state."), {}, HERE);
    }

    const bool created = !_headDownload;
    if (created) {
        const std::shared_ptr<ProjectStore> store = _projectDescriptor.store();
        if (!store)
            throw RuntimeException(QStringLiteral("No ProjectStore is set."), {}, HERE);
        // The writer is taken before startAvailability() reads the cleanup count and is held by
        // the head download until it ends. Swapping the two steps would let a cleanup slip in
        // between and leave the cache believing in contents that were removed.
        auto writer = std::make_shared<ContentAddressed::Writer>(store->content(false).ciphertext().writer());
        startAvailability(store, check);
        ProgressWatcher watcher(new QFutureWatcher<void>(this));
        _headDownload.emplace(std::move(writer), _availability, std::move(iterator), std::move(watcher));
        // The watcher has no future yet. downloadFromKeysFile() gives it the batch of each
        // encrypted version, and from then on its signal drives versionProgress(); files of
        // decryptable versions have watchers of their own.
        connect(_headDownload->progressWatcher.get(), &QFutureWatcherBase::progressValueChanged, this,
                &ProjectContentDownloader::versionProgress);
    }

    // A head that waited for its retry runs again: its running entry takes
    // the place of the waiting one.
    dropWaitingHead(head->versionId());
    const DownloadInfoPtr info =
        track(history ? _projectDescriptor.addHistoryDownload(head) : _projectDescriptor.addBranchDownload(head));
    info->addPeers(_headDownload->iterator->peers());
    _headDownload->headEntries.push_back(info);
    const Set<PeerKey> peerSet(peers.begin(), peers.end());
    QFuture<void> future;
    try {
        future = _headDownload->iterator->addHead(head, peerSet);
    } catch (const RuntimeException& e) {
        // Nothing of this head is registered after all.
        removeEntry(info, false, RuntimeException(e.message(), {}, HERE).event());
        // Only a head download made by this very call is undone. One that was already running
        // belongs to other heads and carries on.
        if (created)
            _headDownload.reset();
        throw;
    }
    // Success removes the entry for good. Failure replaces it with a waiting one, which stays
    // until the head is started again or the project changes state.
    _watchers->watch(
        future, [this, info] { removeEntry(info, true, EventLog::Event()); },
        [this, info, head, history](const Exception& e) {
            removeEntry(info, false, e.event());
            listWaitingHead(head, history, info);
        });

    if (created) {
        ProjectVersionPtr first;
        try {
            // When the iterator throws, first stays null, and iterateBranch() treats that like the
            // end of the walk and takes the new head download down again.
            first = _headDownload->iterator->next(HeadIteratorInterface::First);
        } catch (const RuntimeException& e) {
            LOG_ERROR("UnifiedHeadIter failed", e.message());
        }
        iterateBranch(first);
    } else {
        // The walk is already going, so no version is started here. The new peers are added to the
        // files in transfer; files started later get them through the iterator's peers.
        for (auto& [key, download] : _headDownload->files) {
            _contentDownloader.addRemotes(download.future, peers);
            download.info->addPeers(peerSet);
        }
    }
    return future;
}

void ProjectContentDownloader::listWaitingHead(const ProjectVersionPtr& head, bool history,
                                               const DownloadInfoPtr& failed)
{
    // A project left meanwhile waits for nothing.
    if (!projectContentIsRunning(_projectDescriptor.state()))
        return;
    // At most one waiting entry exists per version id. The old one has to go before the map slot
    // is overwritten below, or it would stay listed with nothing left to remove it.
    dropWaitingHead(head->versionId());
    const DownloadInfoPtr waiting =
        track(history ? _projectDescriptor.addHistoryDownload(head) : _projectDescriptor.addBranchDownload(head));
    waiting->setStarted(false);
    // The waiting entry takes over the progress and peers of the failed one, so the head does not
    // appear to fall back to zero.
    waiting->setProgress(failed->progress());
    const QSet<PeerKey> peers = failed->peers();
    waiting->addPeers(Set<PeerKey>(peers.begin(), peers.end()));
    _waitingHeads[head->versionId()] = waiting;
}

void ProjectContentDownloader::dropWaitingHead(const QByteArray& versionId)
{
    const auto waiting = _waitingHeads.find(versionId);
    if (waiting == _waitingHeads.end())
        return;
    // Copied out before the erase, which destroys the map's own pointer. stateChanged() passes the
    // map's key by reference, so versionId must not be read after the erase either.
    const DownloadInfoPtr info = waiting->second;
    _waitingHeads.erase(waiting);
    removeEntry(info, false, EventLog::Event());
}

// Decides whether what the cache learnt in the last head download still holds. It does only for
// the same store with the same cleanup and write-failure counts: if 3 cleanups were noted and the
// store now reports 4, contents may be gone and the cache starts empty. A check clears it in any
// case. The store is remembered weakly, and one that has expired compares as null, which also
// clears the cache.
void ProjectContentDownloader::startAvailability(const std::shared_ptr<ProjectStore>& store, bool askStore)
{
    // Read after the writer was taken: a cleanup counts itself before it
    // asks for its cleaner, which the writer refuses from now on.
    const quint64 cleanups = store->contentCleanups();
    // A failed write may have lost contents that were looked up meanwhile.
    const uint64_t writeFailures = store->contentKey() ? store->merkleBuffer().writeFailures() : 0;
    if (askStore || _availabilityStore.lock() != store || cleanups != _availabilityCleanups
        || writeFailures != _availabilityWriteFailures)
        _availability.clear();
    else
        _availability.startHeadDownload();
    _availabilityStore = store;
    _availabilityCleanups = cleanups;
    _availabilityWriteFailures = writeFailures;
}

void ProjectContentDownloader::iterateBranch(const ProjectVersionPtr& version)
{
    if (!_headDownload) {
        LOG_BUG("iterateBranch() is called bug _headDownload doesn't exist.");
        return;
    }
    // No version left is the single regular end of a head download, whether the walk is complete
    // or the iterator failed. Files still in transfer are cancelled before the reset, because
    // their futures are reachable only through the map that goes with it.
    if (!version) {
        cancelFileDownloads();
        _headDownload.reset();
        removeHistoryFileIfObsolete();
        return;
    }
    QFuture<void> future;
    try {
        const Set<PeerKey> peers = _headDownload->iterator->peers();
        future = downloadVersion(version, List<PeerKey>(peers.begin(), peers.end()));
    } catch (const RuntimeException& e) {
        // A throw means the version could not even be started, for instance because the project
        // was left, so the whole head download ends. A version that fails later does so through
        // its future, and the iterator is then told of it and may offer another.
        LOG_ERROR("Version download failed.", e.message());
        cancelFileDownloads();
        _headDownload.reset();
        removeHistoryFileIfObsolete();
        future = projectContentCancelledFuture();
    }
    _watchers->watch(
        future,
        [this] {
            if (_headDownload)
                nextVersion(HeadIteratorInterface::Success);
        },
        [this](const Exception& e) {
            LOG_NOTICE("Branch download failed.", ContentSync::failureText(e));
            // The head download may be gone by the time the future reports, as it is after the
            // catch above; there is then no iterator left to ask.
            if (_headDownload)
                nextVersion(HeadIteratorInterface::Failure, e.event());
        });
}

void ProjectContentDownloader::nextVersion(HeadIteratorInterface::Result result, const EventLog::Event& cause)
{
    ProjectVersionPtr next;
    try {
        next = _headDownload->iterator->next(result, cause);
    } catch (const RuntimeException& e) {
        LOG_ERROR("UnifiedHeadIter failed", e.message());
        next.reset();
    }
    iterateBranch(next);
}

// Returns a future for one version and throws when it cannot be started at all. The files map
// holds the transfers of one version at a time, so it must be empty on entry; that is why the
// failure paths clear it before they end the promise.
QFuture<void> ProjectContentDownloader::downloadVersion(const ProjectVersionPtr& version, const List<PeerKey>& peers)
{
    const std::shared_ptr<ProjectStore> store = _projectDescriptor.store();
    if (!store)
        throw RuntimeException(QStringLiteral("Can't get a pointer to the ProjectStore."), {}, HERE);
    // A project that was left meanwhile starts no new version.
    if (!projectContentIsRunning(_projectDescriptor.state()))
        throw RuntimeException(QStringLiteral("The project is not in an Active or Joining state."), {}, HERE);
    if (!store->contentKey())
        return downloadVersionEncrypted(version, peers);
    if (!_headDownload)
        throw RuntimeException(QStringLiteral("No HeadDownload present."), {}, HERE);
    if (!_headDownload->files.empty())
        throw RuntimeException(QStringLiteral("HeadDownload files it not empty."), {}, HERE);

    const DownloadInfoPtr info = track(_projectDescriptor.addVersionDownload(version, false));
    info->addPeers(Set<PeerKey>(peers.begin(), peers.end()));
    Promise<void> promise;
    // Watched first, so that the entry goes whatever becomes of the version.
    _watchers->watch(
        promise.future(), [this, info] { removeEntry(info, true, EventLog::Event()); },
        [this, info](const Exception& e) { removeEntry(info, false, e.event()); });

    _headDownload->missingFilesIterator.reset();
    _headDownload->missingFilesExhausted = false;
    _headDownload->versionDownloadInfo = info;
    _headDownload->versionBytesFound = 0;
    _headDownload->versionBytesStored = 0;
    // A look-up of an earlier version still running is of no use now.
    if (_headDownload->lookupCancelled)
        _headDownload->lookupCancelled->store(true);
    _headDownload->lookupCancelled.reset();
    _headDownload->lookingUp = false;
    _headDownload->answers.reset();
    _headDownload->answersKept = 0;
    _headDownload->stepPosted = false;
    // The number marks everything queued for this version. It comes from a counter of the
    // downloader, not of the head download, so it also differs between head downloads: once this
    // version has 8, a queued step or look-up result that carries 7 returns without effect.
    _headDownload->versionStep = ++_versionSteps;
    _headDownload->preparedVersion = version;
    try {
        _headDownload->survey = _headDownload->cache.survey(version);
    } catch (const Exception& e) {
        // Reported through the future instead of thrown, so that iterateBranch() passes it to the
        // iterator as a failed version and does not end the head download.
        promise.setException(e);
        return promise.future();
    }
    // No work is done in this call. The first step is queued, so the caller has the future and can
    // watch it before the version can end.
    postVersionStep(promise);
    return promise.future();
}

// Work on a version is cut into steps that go through the event queue, so that a large tree does
// not hold up the thread's other events. stepPosted allows one queued step at a time; several
// finished files would otherwise each start a chain of steps of their own.
void ProjectContentDownloader::postVersionStep(Promise<void> promise)
{
    if (!_headDownload || _headDownload->stepPosted)
        return;
    _headDownload->stepPosted = true;
    const quint64 step = _headDownload->versionStep;
    QMetaObject::invokeMethod(
        this, [this, promise, step] { versionStep(promise, step); }, Qt::QueuedConnection);
}

// Runs the next slice of whichever stage the version has reached: survey the tree for keys, look
// them up on a worker, take over the answers, then walk the missing files. A stage that needs more
// time posts another step and returns; one that is done falls through to the next in the same
// call.
void ProjectContentDownloader::versionStep(Promise<void> promise, quint64 step)
{
    if (!_headDownload || _headDownload->versionStep != step)
        return;
    HeadDownload& download = *_headDownload;
    // Cleared only once the number has matched. A step left over from an earlier version would
    // otherwise clear the flag of the step queued for the present one.
    download.stepPosted = false;
    // While the look-up runs there is nothing to do; lookupFinished() picks the version up again.
    if (promise.future().isFinished() || download.lookingUp)
        return;
    try {
        if (download.survey) {
            if (!download.survey->step(entriesPerStep)) {
                postVersionStep(promise);
                return;
            }
            std::vector<QByteArray> keys = download.survey->takeKeys();
            download.survey.reset();
            // With no keys to ask about, the look-up is skipped and the walk can begin at once.
            if (!keys.empty()) {
                download.lookingUp = true;
                download.lookupCancelled = std::make_shared<std::atomic<bool>>(false);
                _watchers->watch(
                    download.cache.resolve(std::move(keys), download.lookupCancelled),
                    [this, promise, step](const std::shared_ptr<const ContentAvailabilityCache::Answers>& answers) {
                        lookupFinished(promise, step, answers);
                    },
                    [this, promise, step](const Exception& e) {
                        // A failed look-up does not fail the version. It goes on with no answers
                        // to take over, and the walk starts from what the cache already holds.
                        LOG_WARNING("The look-up of the contents failed.", e.message());
                        lookupFinished(promise, step, nullptr);
                    });
                return;
            }
        }
        if (download.answers) {
            // The upper bound may point past the end, so the position kept is cut to the number of
            // answers. With answersPerStep at n and 2.5n answers, three steps take them over up to
            // n, 2n and 2.5n, and the third goes straight on to the walk.
            const std::size_t to = download.answersKept + answersPerStep;
            download.cache.adopt(*download.answers, download.answersKept, to);
            download.answersKept = std::min(to, download.answers->present.size());
            if (download.answersKept < download.answers->present.size()) {
                postVersionStep(promise);
                return;
            }
            download.answers.reset();
        }
        if (!download.missingFilesIterator) {
            // The iterator is made once, after the answers are in the cache, since it decides from
            // them which files are missing. Later steps find it set and continue where it stopped.
            download.missingFilesIterator = download.cache.missingFiles(download.preparedVersion);
            download.preparedVersion.reset();
        }
    } catch (const Exception& e) {
        promise.setException(e);
        return;
    }
    enqueueFileDownloads(promise);
    // enqueueFileDownloads() may have failed the promise, so it is asked again. When there was no
    // file to fetch, no file callback will ever come, and this is the call that completes the
    // version.
    if (!promise.future().isFinished())
        finishVersionIfDone(promise);
}

void ProjectContentDownloader::lookupFinished(Promise<void> promise, quint64 step,
                                              const std::shared_ptr<const ContentAvailabilityCache::Answers>& answers)
{
    if (!_headDownload || _headDownload->versionStep != step)
        return;
    // Both fields have to be cleared before versionStep() is called, which returns at once while
    // lookingUp is set. The answers may be null, after a failed look-up.
    _headDownload->lookingUp = false;
    _headDownload->lookupCancelled.reset();
    _headDownload->answers = answers;
    _headDownload->answersKept = 0;
    versionStep(promise, step);
}

// Fills the free download slots from the walk. It is called from a step and again after each
// finished file, and leaves the loop when the slots are full, the step's share of the walk is used
// up, the tree ends or something fails. In the last case it has already dropped the files and
// ended the promise.
void ProjectContentDownloader::enqueueFileDownloads(Promise<void> promise)
{
    if (!_headDownload || !_headDownload->missingFilesIterator) {
        LOG_BUG("File downloads enqueued without a version being downloaded.");
        return;
    }
    HeadDownload& headDownload = *_headDownload;
    while (headDownload.files.size() < _maxFileDownloads) {
        // Leaving here keeps missingFilesExhausted false, and finishVersionIfDone() reads that as
        // an interrupted version once no file is left in transfer.
        if (QThread::currentThread()->isInterruptionRequested())
            return;
        std::shared_ptr<const File> file;
        try {
            // A null file has three meanings, told apart below in this order: the walk met an
            // invalid key, the step's share is used up, or the tree is exhausted.
            file = headDownload.missingFilesIterator->next(entriesPerStep);
        } catch (const Exception& e) {
            dropFileDownloads(e.event());
            promise.setException(e);
            return;
        }
        const bool invalidKey = file ? file->filesize() != 0 &&
                                           file->contentKey().size() != EncryptedContentAddressed::Encoder::keySize()
                                     : headDownload.missingFilesIterator->metInvalidKey();
        if (invalidKey) {
            // A tree a peer made up: the version can never be complete.
            const RuntimeException refused(QStringLiteral("The content key of a file is not a merkle key."), {},
                                           HERE);
            dropFileDownloads(refused.event());
            promise.setException(refused);
            return;
        }
        if (!file) {
            // The step's share of the walk is done; the rest comes later.
            if (!headDownload.missingFilesIterator->isExhausted()) {
                postVersionStep(promise);
                return;
            }
            headDownload.missingFilesExhausted = true;
            return;
        }
        // An empty file has no content to fetch, which is also why its key was not checked above.
        if (file->filesize() == 0)
            continue;
        const QByteArray contentKey = file->contentKey();
        // The same content under two names is transferred once. A 5 MB file present twice
        // therefore adds 5 MB to the bytes found, not 10, as long as its transfer is running.
        if (headDownload.files.count(contentKey) != 0)
            continue;
        const Set<PeerKey> peers = headDownload.iterator->peers();
        const QFuture<void> future =
            _contentDownloader.syncMerkle(ProjectStoreType(&_projectDescriptor, ProjectStoreType::Content),
                                          contentKey, (unsigned long)file->filesize(),
                                          List<PeerKey>(peers.begin(), peers.end()), file->name());
        const DownloadInfoPtr info = track(_projectDescriptor.addFileDownload(file));
        info->addPeers(peers);
        // The bytes found grow as the walk goes on, so they cover the files met so far and not the
        // whole version.
        headDownload.headBytesFound += qint64(file->filesize());
        headDownload.versionBytesFound += qint64(file->filesize());
        ProgressWatcher watcher(new QFutureWatcher<void>(this));
        connect(watcher.get(), &QFutureWatcherBase::progressValueChanged, this,
                [this, contentKey, info] { fileProgress(contentKey, info); });
        watcher->setFuture(future);
        // Entered in the map before the future is watched, because the callbacks ignore a download
        // they do not find there.
        headDownload.files.emplace(contentKey, Download{future, info, std::move(watcher)});
        _watchers->watch(
            future, [this, contentKey, info, promise] { fileDownloadSucceeded(contentKey, info, promise); },
            [this, contentKey, info, promise](const Exception& e) { fileDownloadFailed(contentKey, info, promise, e); });
    }
}

void ProjectContentDownloader::finishVersionIfDone(Promise<void>& promise)
{
    // With a step still queued the walk is not over, and an empty files map only means that
    // nothing is in transfer at this moment.
    if (!_headDownload || !_headDownload->files.empty() || promise.future().isFinished()
        || _headDownload->stepPosted)
        return;
    if (_headDownload->missingFilesExhausted) {
        // The cache is told before the promise ends, because ending it leads on to the next
        // version, which resets this iterator.
        if (_headDownload->missingFilesIterator)
            _headDownload->cache.versionComplete(*_headDownload->missingFilesIterator);
        promise.setResult();
        return;
    }
    // Files never started (the thread is stopping): the version is not
    // complete and must not count as downloaded.
    promise.setException(
        RuntimeException(QStringLiteral("The file downloads of the version were interrupted."), {}, HERE));
}

// The content key alone does not identify a download: after a version was dropped, a later one may
// fetch the same content again. The entry pointer differs between the two, so a late callback of
// the first is not taken for the second.
bool ProjectContentDownloader::isCurrentFileDownload(const QByteArray& contentKey, const DownloadInfoPtr& info) const
{
    if (!_headDownload)
        return false;
    const auto found = _headDownload->files.find(contentKey);
    return found != _headDownload->files.end() && found->second.info == info;
}

void ProjectContentDownloader::fileDownloadSucceeded(const QByteArray& contentKey, const DownloadInfoPtr& info,
                                                     Promise<void> promise)
{
    if (promise.future().isCanceled())
        return;
    if (!_headDownload) {
        LOG_BUG("_headDownload is not set after file download success.");
        return;
    }
    // Dropped with its version or an earlier head download: its entry is
    // gone already.
    if (!isCurrentFileDownload(contentKey, info))
        return;
    removeEntry(info, true, EventLog::Event());
    _headDownload->cache.fileDownloaded(contentKey);
    // The order matters from here. The file leaves the map first, since the map's size is what
    // limits new downloads, and the next files are then started in its place. Progress comes after
    // that, so that it counts their bytes too, and the test for completion comes last, because it
    // needs to know whether the walk went on.
    _headDownload->files.erase(contentKey);
    _headDownload->headBytesStored += info->size;
    _headDownload->versionBytesStored += info->size;
    enqueueFileDownloads(promise);
    bytesProgress();
    finishVersionIfDone(promise);
}

void ProjectContentDownloader::fileDownloadFailed(const QByteArray& contentKey, const DownloadInfoPtr& info,
                                                  Promise<void> promise, const Exception& e)
{
    if (promise.future().isCanceled())
        return;
    if (!_headDownload) {
        LOG_BUG("_headDownload is not set after file download failure.");
        return;
    }
    if (!isCurrentFileDownload(contentKey, info))
        return;
    removeEntry(info, false, e.event());
    // Taken out first, so that dropFileDownloads() deals with the other files alone.
    _headDownload->files.erase(contentKey);
    // One failed file fails the version, so the rest are stopped. This happens before the promise
    // ends, because the next version may only start with an empty map.
    dropFileDownloads(e.event());
    promise.setException(e);
}

void ProjectContentDownloader::dropFileDownloads(const EventLog::Event& event)
{
    if (!_headDownload)
        return;
    std::map<QByteArray, Download> dropped;
    // Swapped into a local map before anything is aborted. A callback that an abort sets off then
    // finds its file no longer current and returns, and the loop does not walk a map that is
    // changing.
    dropped.swap(_headDownload->files);
    for (auto& [key, download] : dropped) {
        abortFileJob(download.future);
        removeEntry(download.info, false, event);
    }
}

// Used when the head download itself ends. Unlike dropFileDownloads() it also cancels each future,
// and the entries go as "Canceled" because no file failure caused this.
void ProjectContentDownloader::cancelFileDownloads()
{
    if (!_headDownload)
        return;
    std::map<QByteArray, Download> dropped;
    dropped.swap(_headDownload->files);
    const RuntimeException cancelled(QStringLiteral("Canceled"), {}, HERE);
    for (auto& [key, download] : dropped) {
        download.future.cancel();
        abortFileJob(download.future);
        removeEntry(download.info, false, cancelled.event());
    }
}

void ProjectContentDownloader::abortFileJob(const QFuture<void>& job)
{
    _contentDownloader.abort(job);
    // A job handed in moments ago may still wait in the downloader's queue,
    // where abort does not reach it; the queue is served before this call.
    ContentDownloader* downloader = &_contentDownloader;
    QMetaObject::invokeMethod(
        downloader, [downloader, job] { downloader->abort(job); }, Qt::QueuedConnection);
}

void ProjectContentDownloader::fileProgress(const QByteArray& contentKey, const DownloadInfoPtr& info)
{
    if (!isCurrentFileDownload(contentKey, info))
        return;
    const QFuture<void> future = _headDownload->files.at(contentKey).future;
    info->setProgress(ContentDownloader::progressFraction(future));
    bytesProgress();
    const List<PeerKey> from = _contentDownloader.downloadingFrom(future);
    const Set<PeerKey> fromSet(from.begin(), from.end());
    info->setDownloadingFrom(fromSet);
    // The version shows the sources of the file that reported last, not those of all files
    // together, and leaves out peers that are no longer connected.
    if (_headDownload->versionDownloadInfo)
        _headDownload->versionDownloadInfo->setDownloadingFrom(fromSet & _hub.connectedPeers(false));
}

// Progress is bytes stored plus the finished part of files in transfer, over bytes found. With 100
// bytes found, 30 stored and a 40-byte file half done, that is (30 + 20) / 100 = 0.5. If the walk
// then finds another 100 bytes it drops to 0.25. Nothing found gives 0, and the result is capped
// at 1.
void ProjectContentDownloader::bytesProgress()
{
    if (!_headDownload)
        return;
    HeadDownload& download = *_headDownload;
    double inFlight = 0;
    for (const auto& entry : download.files)
        inFlight += entry.second.info->progress() * double(entry.second.info->size);
    const auto fraction = [inFlight](qint64 stored, qint64 found) {
        return found <= 0 ? 0.0 : std::min(1.0, (double(stored) + inFlight) / double(found));
    };
    const double head = fraction(download.headBytesStored, download.headBytesFound);
    // Heads share one walk and one pair of counters, so all their entries show the same fraction.
    for (const DownloadInfoPtr& entry : download.headEntries)
        entry->setProgress(head);
    if (download.versionDownloadInfo && download.versionBytesFound > 0)
        download.versionDownloadInfo->setProgress(fraction(download.versionBytesStored, download.versionBytesFound));
}

// Serves encrypted versions, whose values travel as one batch in progressWatcher;
// downloadVersionEncrypted() has set the entry that is updated here.
void ProjectContentDownloader::versionProgress()
{
    if (INVARIANT_FAILED(!_headDownload))
        return;
    if (INVARIANT_FAILED(!_headDownload->versionDownloadInfo))
        return;
    const QFuture<void> future = _headDownload->progressWatcher->future();
    _headDownload->versionDownloadInfo->setProgress(ContentDownloader::progressFraction(future));
    const List<PeerKey> from = _contentDownloader.downloadingFrom(future);
    _headDownload->versionDownloadInfo->setDownloadingFrom(Set<PeerKey>(from.begin(), from.end()) &
                                                            _hub.connectedPeers(false));
}

void ProjectContentDownloader::attachMerkleBuffer()
{
    const std::shared_ptr<ProjectStore> store = _projectDescriptor.store();
    // Without a content key there is nothing to attach. stateChanged() tries again when the
    // project becomes Active, when the key may have arrived.
    if (!store || !store->contentKey())
        return;
    // The buffer keeps this function and may call it after the downloader is gone, so it holds a
    // guarded pointer rather than a plain one.
    QPointer<ProjectContentDownloader> self(this);
    store->merkleBuffer().setRequestFunction([self](const QByteArray& key) -> QFuture<QByteArray> {
        Promise<QByteArray> promise;
        const QFuture<QByteArray> future = promise.future();
        // Only posts: the request runs on the downloader's thread. A
        // downloader already gone leaves the promise unfinished, and its last
        // copy fails it.
        if (self)
            QMetaObject::invokeMethod(self.data(), "merkleBufferRequestKey", Qt::QueuedConnection,
                                      Q_ARG(Promise<QByteArray>, promise), Q_ARG(QByteArray, key));
        return future;
    });
}

// Called by name through the queue from attachMerkleBuffer(), so a changed name or parameter type
// would show at run time and not when compiling. It ends the promise on every path: at once when
// there is no one to ask, otherwise when the batch for this one key reports.
void ProjectContentDownloader::merkleBufferRequestKey(Promise<QByteArray> promise, const QByteArray& key)
{
    Set<PeerKey> projectPeers;
    Set<PeerKey> storagePeers;
    try {
        projectPeers = _projectDescriptor.peers();
        // An open project knows its storage peers itself. When none is open, they are read from
        // the file in the project's folder.
        if (const QSharedPointer<Project> project = _projectDescriptor.project())
            storagePeers = project->persistentStoragePeers();
        else
            storagePeers = FilePersistentStoragePeerStore(_projectDescriptor.projectUuid(),
                                                          pspPath(_projectDescriptor.path()), _hub.privateKey())
                               .peerKeys();
    } catch (const Exception& e) {
        promise.setException(e);
        return;
    }
    List<PeerKey> candidates;
    for (const PeerKey& peer : projectPeers) {
        if (!_hub.isConnectedTo(peer))
            continue;
        // Storage peers go to the front, so they come first among the candidates. If A, S1, B and
        // S2 are visited in that order and S1 and S2 are storage peers, the list becomes S2, S1,
        // A, B.
        if (storagePeers.contains(peer))
            candidates.prepend(peer);
        else
            candidates.append(peer);
    }
    if (candidates.isEmpty()) {
        promise.setException(RuntimeException(QStringLiteral("No peers connected"), {}, HERE));
        return;
    }
    const QFuture<void> future =
        _contentDownloader.syncPlaintextBatch(ProjectStoreType(&_projectDescriptor, ProjectStoreType::Content),
                                              List<QByteArray>{key}, candidates, QStringLiteral("The Merkle Connection"));
    _watchers->watch(
        future,
        [this, promise, key] {
            // The batch only reports that the content has been stored, so the value is read back
            // from the plaintext view here. The store is fetched anew, since it may have gone
            // while the batch ran.
            const std::shared_ptr<ProjectStore> store = _projectDescriptor.store();
            if (!store) {
                promise.setException(RuntimeException(QStringLiteral("Can't get a pointer to ProjectStore"), {}, HERE));
                return;
            }
            try {
                const std::shared_ptr<EncryptedContentAddressed::StoreInterface> plaintext =
                    store->content(true).plaintext();
                if (!plaintext)
                    throw RuntimeException(QStringLiteral("Project is not decryptable."), {}, HERE);
                promise.setResult(plaintext->get(key));
            } catch (const Exception& e) {
                promise.setException(e);
            }
        },
        [promise](const Exception& e) { promise.setException(e); }, merkleKeyRequestTimeoutMs);
}

// The file stays while the project is Joining or Active, because a joining project's iterator is
// built on its path. In other states it is of no more use.
bool ProjectContentDownloader::shouldRemoveHistoryIteratorFile() const
{
    if (projectContentIsRunning(_projectDescriptor.state()))
        return false;
    return QFile::exists(_historyFilePath);
}

void ProjectContentDownloader::removeHistoryFileIfObsolete()
{
    if (shouldRemoveHistoryIteratorFile() && !QFile::remove(_historyFilePath))
        LOG_WARNING("Could not remove the history download file.", _historyFilePath);
}

void ProjectContentDownloader::stateChanged()
{
    // The project syncer drops its queued retries on every state change, and
    // with them what waited for them.
    while (!_waitingHeads.empty())
        dropWaitingHead(_waitingHeads.begin()->first);
    const ProjectDescriptor::State state = _projectDescriptor.state();
    if (state == ProjectDescriptor::Active)
        attachMerkleBuffer();
    removeHistoryFileIfObsolete();
    // Stops this project's transfers when it is no longer Joining or Active. A version that would
    // follow is refused by downloadVersion(), and that ends the head download.
    if (!projectContentIsRunning(state))
        _contentDownloader.abort(_projectDescriptor);
}

void ProjectContentDownloader::updateSpeed()
{
    _projectDescriptor.setDownloadSpeed(_contentDownloader.downloadSpeed());
}

// ---------------------------------------------------------------------------
// Encrypted versions: key lists and their values

QFuture<void> ProjectContentDownloader::downloadVersionEncrypted(const ProjectVersionPtr& version,
                                                                 const List<PeerKey>& peers)
{
    // Without the content key the file tree cannot be walked, so the version is described by a
    // list of its keys. If that list is already on disk its values are fetched directly; otherwise
    // a key-list download is queued first and keysFileDownloaderFinished() goes on from there.
    const std::shared_ptr<ProjectStore> store = _projectDescriptor.store();
    if (!store)
        throw RuntimeException(QStringLiteral("Can't get a pointer to ProjectStore"), {}, HERE);
    std::unique_ptr<KeysFile> keysFile = store->keysFileForVersion(version->versionId());
    if (!keysFile)
        throw RuntimeException(QStringLiteral("Can't get the KeysFile pointer."), {}, HERE);
    Promise<void> promise;
    const DownloadInfoPtr info = track(_projectDescriptor.addVersionDownload(version, true));
    info->addPeers(Set<PeerKey>(peers.begin(), peers.end()));
    // versionProgress() writes to this entry once the batch is running.
    if (_headDownload)
        _headDownload->versionDownloadInfo = info;
    _watchers->watch(
        promise.future(), [this, info] { removeEntry(info, true, EventLog::Event()); },
        [this, info](const Exception& e) { removeEntry(info, false, e.event()); });

    if (keysFile->exists()) {
        downloadFromKeysFile(version, promise, *keysFile, peers);
        return promise.future();
    }
    // The listing writes a file of its own; this one would only leave its
    // temporary file behind.
    keysFile.reset();
    auto downloader = std::make_unique<KeysFileDownloader>(*this, version, peers);
    // The callbacks compare this address with the front of the queue and do not follow it, so it
    // may point to a downloader that has been destroyed.
    KeysFileDownloader* const address = downloader.get();
    const QFuture<void> listed = downloader->future();
    _keysFileDownloaders.emplace_back(promise, std::move(downloader));
    _watchers->watch(
        listed,
        [this, version, address] {
            if (_keysFileDownloaders.empty() || _keysFileDownloaders.front().second.get() != address) {
                LOG_BUG("A key-list download finished that is not the running one.");
                return;
            }
            keysFileDownloaderFinished(version);
        },
        [this, address](const Exception& e) {
            if (_keysFileDownloaders.empty() || _keysFileDownloaders.front().second.get() != address)
                return;
            keysFileDownloaderFailed(e);
        });
    // Key lists are fetched one at a time, and the front of the queue is the one running. A size
    // of 1 means the new one is the front and has to be started here; with more, the end of the
    // one before starts it. Watching comes first, so that no result is missed.
    if (_keysFileDownloaders.size() == 1)
        _keysFileDownloaders.front().second->start();
    return promise.future();
}

void ProjectContentDownloader::startFrontKeysFileDownloader()
{
    if (!_keysFileDownloaders.empty())
        _keysFileDownloaders.front().second->start();
}

void ProjectContentDownloader::keysFileDownloaderFailed(const Exception& e)
{
    // Copied out first, because pop_front() destroys the pair and the downloader in it. The
    // failure concerns this version alone, so the next list in the queue is started all the same.
    const Promise<void> promise = _keysFileDownloaders.front().first;
    _keysFileDownloaders.pop_front();
    promise.setException(e);
    startFrontKeysFileDownloader();
}

void ProjectContentDownloader::keysFileDownloaderFinished(const ProjectVersionPtr& version)
{
    const Promise<void> promise = _keysFileDownloaders.front().first;
    // The peers are taken from the downloader before pop_front() destroys it.
    const List<PeerKey> remotes = _keysFileDownloaders.front().second->remotes();
    _keysFileDownloaders.pop_front();
    // The next list starts before this version's values are fetched, so one version's values and
    // another's key list can be under way together.
    startFrontKeysFileDownloader();
    const std::shared_ptr<ProjectStore> store = _projectDescriptor.store();
    if (!store) {
        promise.setException(RuntimeException(QStringLiteral("Can't get a pointer to ProjectStore"), {}, HERE));
        return;
    }
    const std::unique_ptr<KeysFile> keysFile = store->keysFileForVersion(version->versionId());
    if (!keysFile) {
        promise.setException(RuntimeException(QStringLiteral("Could not get a KeysFile instance."), {}, HERE));
        return;
    }
    downloadFromKeysFile(version, promise, *keysFile, remotes);
}

void ProjectContentDownloader::downloadFromKeysFile(const ProjectVersionPtr& version, Promise<void> promise,
                                                    KeysFile& keysFile, const List<PeerKey>& remotes)
{
    // Asked again because fetching the list takes time, and the project may have been left
    // meanwhile.
    if (!projectContentIsRunning(_projectDescriptor.state())) {
        promise.setException(
            RuntimeException(QStringLiteral("Project is not in Active or Joining state."), {}, HERE));
        return;
    }
    const std::shared_ptr<ProjectStore> store = _projectDescriptor.store();
    if (!store) {
        promise.setException(RuntimeException(QStringLiteral("Can't get a pointer to the ProjectStore."), {}, HERE));
        return;
    }
    Set<QByteArray> keys;
    try {
        const uint64_t read = keysFile.readAllKeys(keys);
        // A differing count fails the version. Going on with the keys that were read would leave
        // out the values of the others and still count the version as complete.
        if (read != keysFile.keyCount()) {
            promise.setException(RuntimeException(QObject::tr("Keys file key count doesn't match."), {}, HERE));
            return;
        }
    } catch (const Exception& e) {
        promise.setException(e);
        return;
    }

    const std::weak_ptr<ProjectStore> weakStore = store;
    const ProjectDescriptor* descriptor = &_projectDescriptor;
    const QFuture<void> versionFuture = promise.future();
    // Testing each key against the store can take long, so it is done on a worker. The keys are
    // copied and the store is held weakly, but the descriptor goes as a plain pointer and has to
    // outlive the worker.
    const QFuture<Set<QByteArray>> missing = QtConcurrent::run([keys, weakStore, descriptor, versionFuture] {
        return KeysFileDownloader::missingKeys(keys, weakStore, *descriptor, versionFuture);
    });
    // The eight characters shown cover the first 6 bytes of the version id, at 6 bits each.
    const QString subject = QStringLiteral("Encrypted version ") + toBase64Url(version->versionId()).left(8);
    _watchers->watch(
        missing,
        [this, promise, remotes, subject](const Set<QByteArray>& absent) {
            // All values are already here, so the version is complete without a batch.
            if (absent.isEmpty()) {
                promise.setResult();
                return;
            }
            const QFuture<void> batch = _contentDownloader.syncCiphertextBatch(
                ProjectStoreType(&_projectDescriptor, ProjectStoreType::Content),
                List<QByteArray>(absent.begin(), absent.end()), remotes, subject);
            // The head download may have ended while the worker was busy. The batch still runs in
            // that case and ends the promise, only without progress on the version's entry.
            if (_headDownload)
                _headDownload->progressWatcher->setFuture(batch);
            _watchers->watch(
                batch, [promise] { promise.setResult(); },
                [promise](const Exception& e) { promise.setException(e); });
        },
        [promise](const Exception& e) { promise.setException(e); });
}
