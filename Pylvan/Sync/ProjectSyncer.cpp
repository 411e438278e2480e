/*
 * Turns the head versions that remote devices report into downloaded contents and then into a
 * merge or a join of the project. Hub signals and pushed head states create and drop the PeerHead
 * objects; these hand rated versions to headUpdated, which starts downloads whose callbacks merge,
 * join or queue a retry. Failed downloads share one list and one timer with doubling waits, and
 * leases keep the devices that reported them wanted meanwhile. Separately, a check of the content
 * store runs when the project is Active, its store is loaded and a member is connected. State can
 * change while a download runs, so callbacks read it again before acting.
 */
#include "Pylvan/Sync/ProjectSyncer.h"

#include "Pylvan/Access/AccessControl.h"
#include "Pylvan/Download/ContentDownloader.h"
#include "Pylvan/Download/ContentSync.h"
#include "Pylvan/Project/LowestSingleCommonAncestor.h"
#include "Pylvan/Project/Project.h"
#include "Pylvan/Project/ProjectDescriptor.h"
#include "Pylvan/Project/ProjectStore.h"
#include "Pylvan/PylvanEventLog.h"
#include "Pylvan/Sync/PersistentStoragePeerStore.h"
#include "Wemba/Logging/EventLog/Event.h"
#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Networking/RPC/Hub.h"
#include "Wemba/Networking/TrustedPeers.h"
#include "Wemba/Util/Utilities.h"

#include <QMetaType>

#include <algorithm>

namespace {

void registerProjectSyncerMetaTypes()
{
    // The initialiser of a function-local static runs once per process, so each syncer may call
    // this while only the first call registers. The types must be known to Qt before a queued
    // signal carries them, as its arguments are copied into an event.
    static const bool registered = [] {
        qRegisterMetaType<Project::ProjectHeadState>("PeerHead::ProjectHeadState");
        qRegisterMetaType<EventLog::Event>("EventLog::Event");
        qRegisterMetaType<PeerKey>("PeerKey");
        qRegisterMetaType<PublicKey>("PublicKey");
        qRegisterMetaType<Set<PeerKey>>("Set<PeerKey>");
        return true;
    }();
    Q_UNUSED(registered)
}

// Two root keys count as equal when both are absent.
bool projectSyncerSameRoot(const std::optional<QByteArray>& a, const std::optional<QByteArray>& b)
{
    // Once both sides are known to agree on having a value, testing a alone is enough: *b is then
    // read only when b holds one. A present and an absent key are unequal.
    return a.has_value() == b.has_value() && (!a || *a == *b);
}

} // namespace

// The hub signals are connected before the first fill, so a peer that was already connected is
// found by fillMissingPeerHeads and a later one by the signal. A peer seen by both gets one head,
// since addPeerHead ignores a key already in the map.
ProjectSyncer::ProjectSyncer(ProjectDescriptor& descriptor, RPC::Hub& hub, ContentDownloader& contentDownloader,
                             PylvanEventLog& eventLog, const Settings& settings, QObject* parent)
    : QObject(parent)
    , _projectDescriptor(descriptor)
    , _hub(hub)
    , _contentDownloader(contentDownloader)
    , _eventLog(eventLog)
    , _downloader(hub, contentDownloader, descriptor, settings, this)
    , _metaDownloader(hub, contentDownloader, descriptor, this)
{
    registerProjectSyncerMetaTypes();
    _retryTimer.setSingleShot(true);
    // Only a placeholder: retry() sets the real wait before it starts the timer.
    _retryTimer.setInterval(0);
    // The retry comes its wait after the failure, not up to 5 % off.
    _retryTimer.setTimerType(Qt::PreciseTimer);

    // Queued, so the handlers run from the event loop and not inside the hub's own emission;
    // peerDisconnected can then destroy a PeerHead without doing so in the middle of that signal.
    // The connection may have changed again by then, which is why fillMissingPeerHeads asks the
    // hub afresh.
    connect(&_hub, &Packet::Hub::connected, this, &ProjectSyncer::peerConnected, Qt::QueuedConnection);
    connect(&_hub, &Packet::Hub::disconnected, this, &ProjectSyncer::peerDisconnected, Qt::QueuedConnection);
    connect(&_projectDescriptor, &ProjectDescriptor::stateChanged, this, &ProjectSyncer::onProjDescStateChanged,
            Qt::QueuedConnection);
    // The slot takes nothing from the signal and reads the state itself, so it serves both. While
    // Joining, a changed invitation thereby leads to another search for connected peers.
    connect(&_projectDescriptor, &ProjectDescriptor::invitationChanged, this, &ProjectSyncer::onProjDescStateChanged,
            Qt::QueuedConnection);
    connect(&_projectDescriptor, &ProjectDescriptor::availableOfflinePathsChanged, this,
            &ProjectSyncer::onAvailableOfflinePathsChanged, Qt::QueuedConnection);
    // One pass for a burst of recorded heads: a head state naming many
    // devices records each of them, and each record reports.
    connect(
        &_projectDescriptor, &ProjectDescriptor::remoteHeadsUpdated, this,
        [this](const Set<PeerKey>&) {
            // With five reports already queued, the first sets the flag and posts the pass, the
            // other four return here, and the pass then runs once behind them.
            if (_fillScheduled)
                return;
            _fillScheduled = true;
            QMetaObject::invokeMethod(
                this,
                [this] {
                    // Cleared before the fill, so that heads recorded during it can schedule a
                    // further pass.
                    _fillScheduled = false;
                    fillMissingPeerHeads();
                },
                Qt::QueuedConnection);
        },
        Qt::QueuedConnection);

    fillMissingPeerHeads();
    connect(&_retryTimer, &QTimer::timeout, this, &ProjectSyncer::retryQueued);
    _contentCheckTimer.setSingleShot(true);
    // A single-shot timer is no longer active when it fires, so the check it schedules gets past
    // the isActive() test in runContentCheck.
    connect(&_contentCheckTimer, &QTimer::timeout, this, &ProjectSyncer::scheduleContentCheck);
    // A remote store loads after the project is listed.
    connect(&_projectDescriptor, &ProjectDescriptor::projectLoaded, this, &ProjectSyncer::scheduleContentCheck,
            Qt::QueuedConnection);
    // Covers a project whose store was loaded before this object connected to projectLoaded.
    scheduleContentCheck();
}

ProjectSyncer::~ProjectSyncer()
{
    // The peer heads use the metadata downloader: they go first.
    _peerHeads.clear();
}

PeerHead* ProjectSyncer::peerHead(const PeerKey& peer) const
{
    // Null has two meanings: no entry, or an entry whose PeerHead is still being constructed by
    // addPeerHead.
    const auto it = _peerHeads.find(peer);
    return it == _peerHeads.end() ? nullptr : it->second.get();
}

bool ProjectSyncer::activeOrJoining() const
{
    const ProjectDescriptor::State state = _projectDescriptor.state();
    return state == ProjectDescriptor::Active || state == ProjectDescriptor::Joining;
}

void ProjectSyncer::addErrorEvent(const Exception& e, const QString& frame)
{
    // Works on a copy of the exception's event; the added frame tells which step of the
    // synchronization failed.
    EventLog::Event event = e.event();
    event.insertFrame(EventLog::Frame(frame, {}, HERE));
    _eventLog.addError(event);
}

void ProjectSyncer::addPeerHead(const PeerKey& peer)
{
    // Inserted before it starts, so that what it sets off finds it.
    auto inserted = _peerHeads.emplace(peer, nullptr);
    // An existing head is kept with its timers and pending pulls; replacing it would lose them.
    if (!inserted.second)
        return;
    inserted.first->second =
        std::make_unique<PeerHead>(peer, _projectDescriptor, _hub, _eventLog, _metaDownloader, *this, this);
    // The check gives up when no member is connected, so a new peer is a reason to try it again.
    scheduleContentCheck();
}

void ProjectSyncer::pull(const PeerKey& peer)
{
    if (PeerHead* head = peerHead(peer))
        head->pullHeadState();
}

void ProjectSyncer::peerConnected(const PeerKey& peer, const QUrl&)
{
    // A head that lived on (made for the peer's push after its disconnection,
    // or kept across a replaced session) runs what found the peer away.
    if (PeerHead* head = peerHead(peer)) {
        // No membership test here: the head already exists, and a device that pushed a head state
        // may have got one without being in peers().
        head->peerConnected();
        return;
    }
    try {
        // A connected device that the project doesn't list gets no head from this signal. If it
        // becomes a peer while connected, a later fillMissingPeerHeads can add it.
        if (!_projectDescriptor.peers().contains(peer))
            return;
    } catch (const RuntimeException& e) {
        LOG_VERBOSE("Could not get the project's peers.", e.message());
        return;
    }
    addPeerHead(peer);
}

void ProjectSyncer::peerDisconnected(const PeerKey& peer)
{
    // Only the head goes. Downloads queued for a retry stay in _retryList, and the leases taken
    // for them stay too.
    _peerHeads.erase(peer);
}

void ProjectSyncer::fillMissingPeerHeads()
{
    Set<PeerKey> peers;
    try {
        peers = _projectDescriptor.peers();
    } catch (const RuntimeException& e) {
        LOG_VERBOSE("Could not get the project's peers.", e.message());
        return;
    }
    for (const PeerKey& peer : peers) {
        // Leaves out peers that have a head, this device itself, and peers without a connection;
        // the last are picked up by peerConnected.
        if (_peerHeads.count(peer) || peer == _hub.peerKey() || !_hub.isConnectedTo(peer))
            continue;
        addPeerHead(peer);
    }
}

void ProjectSyncer::receivedHeadState(const PeerKey& peer, const HeadState& state)
{
    if (PeerHead* head = peerHead(peer)) {
        head->receivedHeadState(state);
        return;
    }
    const PeerKey& remote = peer;
    // A head state under this device's own key is refused, as a PeerHead stands for a remote
    // device.
    if (INVARIANT_FAILED(remote == _hub.peerKey()))
        return;
    // No membership test: only a device that knows the project's uuid can
    // form the hash that named it for this pair of devices.
    auto head = std::make_unique<PeerHead>(peer, _projectDescriptor, _hub, _eventLog, _metaDownloader, *this, this);
    // The raw pointer is needed because ownership moves into the map on the next line. The head is
    // stored before it processes the state, so that calls coming back to the syncer find it
    // through peerHead().
    PeerHead* created = head.get();
    _peerHeads[peer] = std::move(head);
    created->receivedHeadState(state);
    scheduleContentCheck();
}

void ProjectSyncer::receivedDeviceHead(const DeviceHead& head)
{
    try {
        // Other devices may hand back this device's own head; it must not be recorded as a remote
        // one.
        if (head.deviceId() == _hub.peerKey().encode())
            return;
        const std::optional<PeerKey> device = PeerKey::from(head.deviceId(), std::nothrow);
        // A malformed id yields an empty optional, and the exception thrown for it ends in the
        // catch below, so a bad head costs a log entry and nothing reaches the caller.
        if (!device)
            throw RuntimeException(QStringLiteral("Invalid device id in head."), {}, HERE);
        // A device with a PeerHead has its head taken there; for one without, such as a third
        // device that isn't connected, it goes straight to the descriptor.
        if (PeerHead* peerHead = this->peerHead(*device))
            peerHead->receivedDeviceHead(head);
        else
            _projectDescriptor.updateRemoteHead(head);
    } catch (const RuntimeException& e) {
        LOG_ERROR("Failed to process receivedDeviceHead.", e.message());
    }
}

void ProjectSyncer::headUpdated(const PeerKey& peer, const QVector<PeerHead::PeerHeadVersion>& versions)
{
    if (!activeOrJoining())
        return;
    const PeerKey self = _hub.peerKey();
    List<ProjectVersionPtr> toMerge;
    for (const PeerHead::PeerHeadVersion& entry : versions) {
        // Only versions rated Unknown and successfully loaded are candidates; a null version could
        // not be asked for its access control below.
        if (entry.state != Project::Unknown || !entry.version)
            continue;
        // The version's own access control decides, so a head that doesn't let this device sync is
        // not downloaded.
        if (!entry.version->accessControl().maySync(self))
            continue;
        // Several entries may carry the same version. Ids A, B, A leave A and B, so each is
        // downloaded and merged once.
        if (std::none_of(toMerge.begin(), toMerge.end(),
                         [&entry](const ProjectVersionPtr& v) { return v->versionId() == entry.version->versionId(); }))
            toMerge.append(entry.version);
    }

    // Nothing new to merge. With partial sync allowed, contents of the own head may still be
    // absent, and this peer may hold them.
    if (toMerge.isEmpty()) {
        const QSharedPointer<Project> project = _projectDescriptor.project();
        if (_projectDescriptor.state() != ProjectDescriptor::Active || !project)
            return;
        try {
            if (!_projectDescriptor.allowPartialSync())
                return;
            // Fills in this device's own head from that peer.
            _downloader.downloadHead(project->headVersion(), List<PeerKey>{peer});
        } catch (const RuntimeException& e) {
            // This download is opportunistic: a failure to start it is logged but not put on the
            // retry list.
            LOG_WARNING("Download head failed: ", e.message());
        }
        return;
    }
    // Asks only the peer that reported the version; a retry later widens this to the connected
    // members.
    for (const ProjectVersionPtr& version : toMerge)
        downloadAndMergeHead(HeadVersion{peer, version}, List<PeerKey>{peer});
}

void ProjectSyncer::downloadAndMergeHead(const HeadVersion& head, const List<PeerKey>& peers)
{
    if (!activeOrJoining())
        return;
    try {
        // The head is captured by value because the callbacks run after this call has returned.
        // Merging waits for the success callback, so the project doesn't move to a version whose
        // download failed.
        _watchers.watch(
            _downloader.downloadHead(head.version, peers),
            [this, head] {
                // Read again here, since the project may have ended its join or stopped syncing
                // during the download. In other states the result is left unmerged.
                switch (_projectDescriptor.state()) {
                case ProjectDescriptor::Active: {
                    const QSharedPointer<Project> project = _projectDescriptor.project();
                    if (!project)
                        break;
                    // A refused merge isn't a failed download: the head is not queued again, and
                    // the retry wait still goes back to its start below.
                    if (!safeToMerge(head))
                        break;
                    try {
                        project->merge(head.version);
                    } catch (const RuntimeException& e) {
                        addErrorEvent(e, QStringLiteral("Failed to merge remote head"));
                    }
                    break;
                }
                case ProjectDescriptor::Joining:
                    try {
                        _projectDescriptor.join(head.version);
                    } catch (const RuntimeException& e) {
                        addErrorEvent(e, QStringLiteral("Failed to join project"));
                        LOG_BUG("Failed to join project: ", e.message());
                    }
                    break;
                default:
                    break;
                }
                // The first failure after a success waits the first wait
                // again. A retry already waiting keeps its time: setting the
                // interval of a running timer would restart it.
                if (!_retryTimer.isActive())
                    _retryTimer.setInterval(firstRetryMs);
                _nextRetryMs = firstRetryMs;
                // A check that waited for this download.
                scheduleContentCheck();
            },
            [this, head](const Exception& failure) {
                const RuntimeException e(failure.event());
                addErrorEvent(e, QStringLiteral("Download failed"));
                // The message and the causes below it, as a full disk's.
                LOG_NOTICE("Download failed.", ContentSync::failureText(e));
                // The entry keeps the peer that reported it, which updateRetryLeases needs to
                // decide on a lease.
                retry(head);
                scheduleContentCheck();
            });
    } catch (const RuntimeException& e) {
        addErrorEvent(e, QStringLiteral("Can not start download for head"));
        LOG_WARNING("Can not start download for head.", e.message());
        // A download that fails before it starts takes the same retry path as one that fails while
        // running.
        retry(head);
    }
}

List<PeerKey> ProjectSyncer::connectedMembers(const ProjectVersionPtr& version) const
{
    const PeerKey self = _hub.peerKey();
    List<PeerKey> peers;
    for (const PublicKey& key : version->accessControl().activeMemberPublicKeys()) {
        const PeerKey peer(key);
        if (peer != self && _hub.isConnectedTo(peer))
            peers.append(peer);
    }
    // Sorting makes the order of the peers independent of the order in which the access control
    // lists its keys.
    std::sort(peers.begin(), peers.end());
    return peers;
}

void ProjectSyncer::downloadAndMergeHead(const HeadVersion& head)
{
    if (!head.version)
        return;
    // Members come from the version to be downloaded, not from the project's current head, so a
    // device that only the new version admits can serve it. With none connected nothing is queued
    // here; retryQueued tests for that case before it calls.
    const List<PeerKey> peers = connectedMembers(head.version);
    if (peers.isEmpty())
        return;
    downloadAndMergeHead(head, peers);
}

void ProjectSyncer::scheduleContentCheck()
{
    // Returns when a check has run or is under way (_contentChecked) or is already posted, so
    // callers may ask as often as they like.
    if (_contentChecked || _contentCheckScheduled)
        return;
    _contentCheckScheduled = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            _contentCheckScheduled = false;
            runContentCheck();
        },
        Qt::QueuedConnection);
}

void ProjectSyncer::runContentCheck()
{
    // These early returns reschedule nothing themselves. The event that removes the obstacle does:
    // the end of a merge download, the timer, a state change, projectLoaded or a new peer head.
    if (_contentChecked || _contentCheckTimer.isActive() || _downloader.isHeadDownloadRunning())
        return;
    if (_projectDescriptor.state() != ProjectDescriptor::Active)
        return;
    const std::shared_ptr<ProjectStore> store = _projectDescriptor.store();
    const QSharedPointer<Project> project = _projectDescriptor.project();
    if (!store || store->state() != ProjectStore::Loaded || !store->contentKey() || !project)
        return;
    QFuture<void> check;
    try {
        if (_projectDescriptor.allowPartialSync())
            return;
        const ProjectVersionPtr head = project->headVersion();
        if (!head)
            return;
        // A Facilitator keeps no contents.
        if (project->accessControl().activeRoleForDevice(_hub.peerKey()) == AccessControlListRole::Facilitator) {
            // Counts as checked, which stops further attempts until the project leaves Active.
            _contentChecked = true;
            return;
        }
        const List<PeerKey> peers = connectedMembers(head);
        if (peers.isEmpty())
            return;
        check = _downloader.checkHead(head, peers);
    } catch (const RuntimeException& e) {
        LOG_WARNING("Could not start the check of the content store.", e.message());
        _contentCheckTimer.start(firstRetryMs);
        return;
    }
    // A cancelled future means no check was started, so _contentChecked stays false and a later
    // event can try again.
    if (check.isCanceled())
        return;
    // Set when the check starts, not when it ends, so that no second one runs beside it; a failure
    // clears it again.
    _contentChecked = true;
    _watchers.watch(
        check, [this] { _contentCheckFailures = 0; },
        [this](const Exception& failure) {
            // Again on the retry schedule, or once the project is Active
            // again.
            _contentChecked = false;
            if (_projectDescriptor.state() != ProjectDescriptor::Active)
                return;
            const RuntimeException e(failure.event());
            addErrorEvent(e, QStringLiteral("Download failed"));
            LOG_NOTICE("Download failed.", ContentSync::failureText(e));
            // 10 s, doubling to an hour while failures follow each other.
            const qint64 wait = qint64(firstRetryMs) << std::min(_contentCheckFailures, 20);
            ++_contentCheckFailures;
            // By the wait given above, the first failures wait 10, 20 and 40 s; the ninth waits
            // 2560 s, and the tenth would wait 5120 s but is cut to 3600 s. The minimum is taken
            // in 64 bits, because a shift by 20 exceeds an int.
            _contentCheckTimer.start(int(std::min<qint64>(wait, maximumRetryMs)));
        });
}

bool ProjectSyncer::safeToMerge(const HeadVersion& head) const
{
    // Persistent storage peers restrict merging only when there are some. A merge is free when the
    // project has no such store or no enabled peer, when this device is one, or when the head came
    // from one.
    if (PersistentStoragePeerStore* storagePeers = _projectDescriptor.persistentStoragePeerStore()) {
        if (storagePeers->contains(_hub.peerKey()))
            return true;
        if (storagePeers->peerKeys().isEmpty())
            return true;
        if (storagePeers->contains(head.peer))
            return true;
    } else {
        return true;
    }
    // From here on the head came from a device that is not a storage peer, and it has to be shown
    // to agree with this device's own state.
    if (_projectDescriptor.state() != ProjectDescriptor::Active)
        return false;
    const QSharedPointer<Project> project = _projectDescriptor.project();
    if (INVARIANT_FAILED(!project))
        return false;
    if (!head.version)
        return false;

    if (project->isDecryptable()) {
        const ProjectVersionPtr ours = project->headVersion();
        if (!ours)
            return false;
        if (ours == head.version)
            return true;
        try {
            const LowestSingleCommonAncestor ancestor(Set<ProjectVersionPtr>{ours, head.version});
            Set<ProjectVersionPtr> between = ancestor.descendants();
            // Inserted explicitly so that the head's own root key is compared whatever
            // descendants() returns.
            between.insert(head.version);
            // Each version on the way must have our root key, not just the last. Roots R, S, R are
            // refused although the head ends on the same R as ours.
            const std::optional<QByteArray> root = ours->rootKey();
            for (const ProjectVersionPtr& version : between)
                if (!projectSyncerSameRoot(version->rootKey(), root))
                    return false;
            return true;
        } catch (const RuntimeException& e) {
            // Heads that can't be compared, for instance for want of a single common ancestor, are
            // treated as not mergeable.
            LOG_WARNING("Could not compare the head with ours.", e.message());
            return false;
        }
    }
    // Without decryption the root keys aren't compared; the head must instead match the info hash
    // of one of the project's current heads.
    const QByteArray infoHash = head.version->projectVersionObject().infoHash();
    for (const ProjectVersionPtr& ours : project->headVersions())
        if (ours && ours->projectVersionObject().infoHash() == infoHash)
            return true;
    return false;
}

void ProjectSyncer::retry(const HeadVersion& head)
{
    // Failures during a running wait join that pass and don't lengthen it. With a next wait of 10
    // s, three failures in a row give one pass after 10 s, and only a failure after that pass
    // waits 20 s.
    if (!_retryTimer.isActive()) {
        _retryTimer.setInterval(_nextRetryMs);
        _nextRetryMs = int(std::min<qint64>(qint64(_nextRetryMs) * 2, maximumRetryMs));
        _retryTimer.start();
    }
    _retryList.append(head);
    updateRetryLeases();
}

void ProjectSyncer::retryQueued()
{
    // The pass runs now, whether the timer fired or not.
    _retryTimer.stop();
    // The list is emptied first, because downloads started below may fail at once and append to it
    // through retry(); the loop walks its own copy.
    const QList<HeadVersion> queued = std::exchange(_retryList, {});
    QList<HeadVersion> away;
    for (const HeadVersion& entry : queued) {
        const QString branch = entry.version ? toBase64Url(entry.version->versionId()).left(8) : QString();
        // Its members are away (the failure may have ended the connection):
        // the retry waits for the next pass while its lease dials them.
        if (entry.version && activeOrJoining() && connectedMembers(entry.version).isEmpty()) {
            // Once for each head and device, however often it failed.
            const bool queued = std::any_of(away.begin(), away.end(), [&entry](const HeadVersion& other) {
                // The same version reported by two devices stays as two entries, since each device
                // gets its own lease.
                return other.peer == entry.peer && other.version->versionId() == entry.version->versionId();
            });
            if (!queued)
                away.append(entry);
            continue;
        }
        _log->log(Severity::Notice, QStringLiteral("Retrying contents download for branch %1").arg(branch),
                  __PRETTY_FUNCTION__, __LINE__, {});
        // Uses the members connected now instead of the peers of the failed attempt. An entry
        // without a version, or one in a project that no longer syncs, is dropped by that call.
        downloadAndMergeHead(entry);
    }
    for (const HeadVersion& entry : away) {
        const QString branch = toBase64Url(entry.version->versionId()).left(8);
        _log->log(Severity::Notice,
                  QStringLiteral("No member holding branch %1 is connected; its download waits for the next retry")
                      .arg(branch),
                  __PRETTY_FUNCTION__, __LINE__, {});
        // Put back only after the loop, so these entries share one new wait with downloads that
        // failed at once during the pass.
        retry(entry);
    }
    // The heads that went to their download give up their leases.
    updateRetryLeases();
}

Set<PeerKey> ProjectSyncer::retryLeasePeers() const
{
    Set<PeerKey> peers;
    for (const auto& entry : _retryLeases)
        peers.insert(entry.first);
    return peers;
}

void ProjectSyncer::updateRetryLeases()
{
    // Only a device this one trusts (a member, the inviter, a device the join
    // kit names) is kept wanted: a head gives whoever reported it nothing to
    // hold.
    Set<PeerKey> wanted;
    // The own key does occur in the list: onAvailableOfflinePathsChanged uses it for this device's
    // own head, and no lease is needed for that.
    for (const HeadVersion& entry : _retryList)
        if (!entry.peer.isNull() && entry.peer != _hub.peerKey() && _hub.trustedPeers().contains(entry.peer))
            wanted.insert(entry.peer);
    // New leases are taken before old ones go, so that a device still
    // wanted never drops to no lease on the way.
    for (const PeerKey& peer : wanted)
        if (_retryLeases.find(peer) == _retryLeases.end())
            _retryLeases.emplace(peer, _hub.lease(peer));
    // With leases for A and B and B and C wanted, C has been added above, A is erased here and B
    // is never touched. erase() returns the next entry, so the iterator stays valid.
    for (auto it = _retryLeases.begin(); it != _retryLeases.end();) {
        if (wanted.contains(it->first))
            ++it;
        else
            it = _retryLeases.erase(it);
    }
}

void ProjectSyncer::onProjDescStateChanged()
{
    // Queued retries wait on while the project syncs (an invitation
    // changed, or a join ended); they end with its synchronization.
    if (!activeOrJoining()) {
        // The list goes before updateRetryLeases() runs, which then finds nobody wanted and gives
        // up the leases.
        _retryList.clear();
        _retryTimer.stop();
        updateRetryLeases();
    }
    if (_projectDescriptor.state() == ProjectDescriptor::Joining)
        fillMissingPeerHeads();
    // A project that becomes Active (a join ended) checks its store again.
    if (_projectDescriptor.state() != ProjectDescriptor::Active) {
        // Forgets the result and the failure count, so that the next Active phase starts with a
        // fresh check and the first wait.
        _contentChecked = false;
        _contentCheckTimer.stop();
        _contentCheckFailures = 0;
    }
    // Asked for in any state; runContentCheck itself returns unless the project is Active.
    scheduleContentCheck();
}

void ProjectSyncer::onAvailableOfflinePathsChanged()
{
    const QSharedPointer<Project> project = _projectDescriptor.project();
    if (!project || !activeOrJoining())
        return;
    // A Facilitator keeps no contents, so a change of the offline paths gives it nothing to fetch.
    if (project->accessControl().activeRoleForDevice(_hub.peerKey()) == AccessControlListRole::Facilitator)
        return;
    // The version is the project's own head, so the own key stands in as the peer. The contents
    // come from connected members, and with none connected nothing is started or queued.
    downloadAndMergeHead(HeadVersion{_hub.peerKey(), project->headVersion()});
}
