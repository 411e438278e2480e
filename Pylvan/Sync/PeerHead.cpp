/*
 * Keeps one project in step with one peer. pushHeadState sends this device's head state and
 * pullHeadState asks for the peer's; pulled and received states both go through processHeadState,
 * which passes the peer's own head to receivedDeviceHead and other heads to the syncer. A head
 * with versions the project lacks starts pullMeta, whose success reports those versions to the
 * syncer. Each direction has a single-shot timer that backs off on failure and a flag that parks
 * the work until peerConnected. _pendingMeta, _retryHead and _retryHeadState decide what a
 * repeated pull does.
 */
#include "Pylvan/Sync/PeerHead.h"

#include "Pylvan/Access/AccessControl.h"
#include "Pylvan/Download/ProjectMetaDownloader.h"
#include "Pylvan/Model/HeadStateRequest.h"
#include "Pylvan/Project/ProjectDescriptor.h"
#include "Pylvan/Project/ProjectStore.h"
#include "Pylvan/PylvanEventLog.h"
#include "Pylvan/Sync/NetworkUuidHash.h"
#include "Pylvan/Sync/PersistentStoragePeerStore.h"
#include "Pylvan/Sync/ProjectSyncer.h"
#include "Pylvan/Sync/SynchronizationService.h"
#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/NotFoundException.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Networking/RPC/Hub.h"

#include <QThread>

#include <algorithm>

PeerHead::PeerHead(const PeerKey& peer, ProjectDescriptor& descriptor, RPC::Hub& hub, PylvanEventLog& eventLog,
                   ProjectMetaDownloader& metaDownloader, ProjectSyncer& syncer, QObject* parent)
    : QObject(parent)
    , _peer(peer)
    , _projectDescriptor(descriptor)
    , _hub(hub)
    , _eventLog(eventLog)
    , _metaDownloader(metaDownloader)
    , _syncer(syncer)
{
    _pullTimer.setInterval(initialRetryMs);
    _pullTimer.setSingleShot(true);
    _pushTimer.setInterval(initialRetryMs);
    _pushTimer.setSingleShot(true);
    connect(&_pullTimer, &QTimer::timeout, this, &PeerHead::pullHeadState);
    connect(&_pushTimer, &QTimer::timeout, this, &PeerHead::pushHeadState);

    // Queued, so the slot runs from the event loop after the emitter has finished, and reads the
    // state that holds by then.
    connect(&_projectDescriptor, &ProjectDescriptor::stateChanged, this, &PeerHead::onProjDescStateChanged,
            Qt::QueuedConnection);
    connect(&_projectDescriptor, &ProjectDescriptor::invitationChanged, this, &PeerHead::onProjDescStateChanged,
            Qt::QueuedConnection);
    if (_projectDescriptor.project()) {
        connectProject();
        connect(&_projectDescriptor, &ProjectDescriptor::invitationChanged, this, &PeerHead::headUpdated,
                Qt::QueuedConnection);
    }

    switch (_projectDescriptor.state()) {
    case ProjectDescriptor::Idle:
    case ProjectDescriptor::Removing:
        try {
            const HeadState state = _projectDescriptor.headState(_peer);
            // In these states the peer is told only about a terminated member. The result is not
            // watched, so a failed send is not retried from here.
            if (state.terminatedMember() != AccessControlListMember())
                _hub.send<SynchronizationService::HeadUpdated>(_peer, state);
        } catch (const RuntimeException& e) {
            LOG_WARNING("No HeadState for peer.", peer.toTag(), e.message());
        }
        break;
    case ProjectDescriptor::Joining:
    case ProjectDescriptor::Active: {
        const DeviceHead recorded = _projectDescriptor.deviceHead(_peer);
        if (recorded != DeviceHead()) {
            try {
                // The recorded head is treated like one just received, which restarts the metadata
                // pull if its versions are still lacking here.
                receivedDeviceHead(recorded);
            } catch (const RuntimeException& e) {
                LOG_WARNING("Could not take the recorded head of the peer.", peer.toTag(), e.message());
            }
        }
        // Either side's record of the other's head may be ahead of what that
        // side holds (a crash or a power cut lost its latest writes), so that
        // both would rate the other in step and never exchange a head again.
        // An Active project therefore tells the peer its heads once it meets
        // it; a peer holding an outdated picture of this device pushes back.
        syncHeadState(_projectDescriptor.state() == ProjectDescriptor::Active);
        break;
    }
    case ProjectDescriptor::Left:
    case ProjectDescriptor::Kicked:
        break;
    }
}

PeerHead::~PeerHead() = default;

// The current timer interval is itself the backoff state: an interval of 1000 becomes 2000 if that
// lies within the limits. As the timers start at initialRetryMs, the first retry already uses the
// doubled value. Doubling in 64 bits keeps a large interval from overflowing before the clamp.
int PeerHead::backedOff(int currentMs)
{
    const qint64 doubled = qint64(currentMs) * 2;
    return int(std::clamp<qint64>(doubled, initialRetryMs, maximumRetryMs));
}

bool PeerHead::peerOffersSync() const
{
    return _hub.peerImplements(_peer, SynchronizationService::name(), SynchronizationService::identifiers()) &&
           _hub.isConnectedTo(_peer);
}

bool PeerHead::isOwnKey(const PublicKey& key) const
{
    return key == _hub.peerKey();
}

void PeerHead::connectProject()
{
    const QSharedPointer<Project> project = _projectDescriptor.project();
    if (!project)
        return;
    // Unique: a project that becomes Active again keeps one connection each.
    connect(&_projectDescriptor, &ProjectDescriptor::headUpdated, this, &PeerHead::headUpdated,
            Qt::ConnectionType(Qt::QueuedConnection | Qt::UniqueConnection));
    connect(project.data(), &Project::localPersistentStorageChanged, this, &PeerHead::pushHeadState,
            Qt::ConnectionType(Qt::QueuedConnection | Qt::UniqueConnection));
}

// Adds a frame to a copy of the exception's event, so the event log also shows which step of this
// class failed.
void PeerHead::addErrorEvent(const Exception& e, const QString& frame)
{
    EventLog::Event event = e.event();
    event.insertFrame(EventLog::Frame(frame, {}, HERE));
    _eventLog.addError(event);
}

// Chooses the direction of the exchange from the project state and from how the project rates the
// peer's head. push asks for this device's state to be sent even where the rating alone would not
// call for it.
void PeerHead::syncHeadState(bool push)
{
    const ProjectDescriptor::State state = _projectDescriptor.state();
    if (state != ProjectDescriptor::Joining && state != ProjectDescriptor::Active)
        return;
    try {
        // Nothing is exchanged with a device the project does not list as a peer, nor when the
        // list cannot be read.
        if (!_projectDescriptor.peers().contains(_peer))
            return;
    } catch (const RuntimeException& e) {
        LOG_VERBOSE("Could not get the project's peers.", e.message());
        return;
    }

    if (state == ProjectDescriptor::Joining) {
        if (push)
            pushHeadState();
        // A joining project has no rating of the peer to go by, so it pulls every time.
        pullHeadState();
        return;
    }

    const QSharedPointer<Project> project = _projectDescriptor.project();
    if (!project) {
        LOG_BUG("No project set in Active project state.");
        return;
    }
    // Undetermined and Unknown mean the peer may hold something lacking here, so this device
    // pulls. Ancestor means the peer is behind, so it is sent the state even with push false. At
    // Head both agree, and only an explicit push sends anything.
    switch (project->peerHeadState(_peer)) {
    case Project::Undetermined:
    case Project::Unknown:
        if (push)
            pushHeadState();
        pullHeadState();
        break;
    case Project::Ancestor:
        pushHeadState();
        break;
    case Project::Head:
        if (push)
            pushHeadState();
        break;
    }
}

void PeerHead::pushHeadState()
{
    // The timers may be started and stopped only on the thread they live in, and the flags have no
    // lock.
    if (INVARIANT_FAILED(thread() != QThread::currentThread()))
        return;
    if (!peerOffersSync()) {
        // Waiting for a connection is not a failure, so the backoff starts afresh. setInterval
        // restarts a running timer, hence stop() comes after it. From here peerConnected resumes
        // the push.
        _pushTimer.setInterval(initialRetryMs);
        _pushTimer.stop();
        _pushWaitsForPeer = true;
        return;
    }
    _pushWaitsForPeer = false;
    try {
        const HeadState state = _projectDescriptor.headState(_peer);
        // The head state is built anew for each attempt, so a retry sends the current state, not
        // the one that failed. Errors thrown before the send and errors reported by the future
        // both end in pushFailed.
        _watchers.watch(
            _hub.send<SynchronizationService::HeadUpdated>(_peer, state),
            [this](const PylvanNone&) {
                _pushTimer.stop();
                _pushTimer.setInterval(initialRetryMs);
            },
            [this](const Exception& e) { pushFailed(e); });
    } catch (const Exception& e) {
        pushFailed(e);
    }
}

void PeerHead::pushFailed(const Exception& e)
{
    // The grown interval stays in the timer until a push succeeds or the peer is found
    // unavailable.
    const int retryMs = backedOff(_pushTimer.interval());
    _pushTimer.setInterval(retryMs);
    _pushTimer.start();
    LOG_VERBOSE("Failed pushing headstate. Retrying in {retryMs} ms", retryMs, e.message());
}

void PeerHead::pullHeadState()
{
    if (INVARIANT_FAILED(thread() != QThread::currentThread()))
        return;
    if (!peerOffersSync()) {
        // Unlike a push, a parked pull leaves its timer and interval alone; a timer that fires
        // meanwhile just sets this flag again.
        _pullWaitsForPeer = true;
        return;
    }
    _pullWaitsForPeer = false;
    // With no retry noted, as on a first call, the head state is requested. With only _retryHead
    // set, just the metadata is pulled again. With both set, both are done.
    const bool headState = _retryHeadState || !_retryHead;
    if (_retryHead) {
        // A copy, since pullMeta takes a reference and _retryHead may be reset while the pull is
        // handled.
        const DeviceHead head = *_retryHead;
        pullMeta(head);
    }
    if (!headState)
        return;
    // The request names the project by the hash this device sends to this peer, not by its uuid.
    const NetworkUuidHash hash(_hub.peerKey(), _peer, _projectDescriptor.projectUuid());
    _watchers.watch(
        _hub.send<SynchronizationService::GetHeadState>(_peer, HeadStateRequest(hash.hashForSend())),
        [this](const HeadState& state) {
            try {
                // An answer that arrives but cannot be processed counts as a failed pull: it is
                // logged as an error event and requested again.
                processHeadState(state);
            } catch (const Exception& e) {
                addErrorEvent(e, QStringLiteral("Failed to process the received head state"));
                retryPull(std::nullopt);
                return;
            }
            // Cleared only after processing succeeded. A metadata retry that is still noted keeps
            // pullSucceeded from stopping the timer.
            _retryHeadState = false;
            pullSucceeded();
        },
        [this](const Exception& e) {
            LOG_VERBOSE("Failed to get the head state from the remote.", _peer.toTag(), e.message());
            retryPull(std::nullopt);
        });
}

// Resumes what was parked while the peer was unavailable. Each call clears its own flag, or sets
// it again if the peer still does not offer the service.
void PeerHead::peerConnected()
{
    if (_pushWaitsForPeer)
        pushHeadState();
    if (_pullWaitsForPeer)
        pullHeadState();
}

// Notes what has to be repeated, the metadata for a given head or else the head state request, and
// restarts the one timer both share. The notes add up: if both kinds fail before the timer fires,
// the next pullHeadState does both, after an interval doubled twice within the limit.
void PeerHead::retryPull(const std::optional<DeviceHead>& head)
{
    if (head)
        _retryHead = head;
    else
        _retryHeadState = true;
    const int retryMs = backedOff(_pullTimer.interval());
    _pullTimer.setInterval(retryMs);
    _pullTimer.start();
    LOG_VERBOSE("Retrying to get the head state from {_peer.toTag()} in {retryMs} ms.", _peer.toTag(), retryMs);
}

// Ends the backoff only when neither kind of retry is outstanding, because the timer serves both.
void PeerHead::pullSucceeded()
{
    // Setting the interval of a running timer would restart it.
    if (_retryHead || _retryHeadState)
        return;
    _pullTimer.stop();
    _pullTimer.setInterval(initialRetryMs);
}

// Applies a head state from the peer. It throws when the state is unusable, and both callers
// answer that by scheduling another pull. Heads handled before an exception stay handled.
void PeerHead::processHeadState(const HeadState& state)
{
    if (state == HeadState())
        throw RuntimeException(tr("Empty head state from remote. Remote is probably not (yet) in the project."), {},
                               HERE);
    const AccessControlListMember terminated = state.terminatedMember();
    // A state with a terminated member is used for that alone; heads it may carry are not read.
    if (terminated != AccessControlListMember()) {
        processTerminatedMember(terminated);
        return;
    }
    const Set<DeviceHead> heads = state.deviceHeads();
    // While joining, missing heads are an error, so that the pull is repeated until the peer knows
    // of this device. In other states the peer is merely not ready, and nothing is retried.
    if (heads.isEmpty()) {
        if (_projectDescriptor.state() == ProjectDescriptor::Joining)
            throw RuntimeException(
                tr("Remote has no head versions set, it's probably unaware that you joined the project."), {}, HERE);
        LOG_VERBOSE("Remote has no head versions set. It's probably still joining the project.");
        return;
    }

    const Set<PersistentStoragePeer> storagePeers = state.persistentStoragePeers();
    if (!storagePeers.isEmpty()) {
        PersistentStoragePeerStore* store = _projectDescriptor.persistentStoragePeerStore();
        for (const PersistentStoragePeer& storagePeer : storagePeers) {
            if (!store)
                break;
            // Caught for each storage peer, so one failed update keeps back neither the others nor
            // the heads below.
            try {
                store->update(storagePeer);
            } catch (const RuntimeException& e) {
                LOG_WARNING("Failed to update persistent storage peer in project", e.message());
            }
        }
    }

    const QByteArray peerId = _peer.encode();
    for (const DeviceHead& head : heads) {
        // receivedDeviceHead throws for a head of another device, so the heads are sorted here by
        // device id.
        if (head.deviceId() == peerId)
            receivedDeviceHead(head);
        else
            _syncer.receivedDeviceHead(head);
    }
}

// Takes a state the peer sent by itself. After processing, it compares the peer's record of this
// device with the real head, and then syncs in whichever direction is needed.
void PeerHead::receivedHeadState(const HeadState& state)
{
    const ProjectDescriptor::State projectState = _projectDescriptor.state();
    if (projectState != ProjectDescriptor::Joining && projectState != ProjectDescriptor::Active)
        return;
    try {
        processHeadState(state);
    } catch (const Exception& e) {
        addErrorEvent(e, QStringLiteral("Failed to process the received head state"));
        retryPull(std::nullopt);
        return;
    }

    bool push = false;
    const QByteArray ownId = _hub.peerKey().encode();
    for (const DeviceHead& head : state.deviceHeads()) {
        if (head.deviceId() != ownId)
            continue;
        // The peer holds an outdated picture of this device.
        push = _projectDescriptor.state() == ProjectDescriptor::Active &&
               head != _projectDescriptor.deviceHead(_hub.peerKey());
        break;
    }
    // Runs even with push false, since the heads just recorded may have changed the peer's rating
    // and so call for a push or a pull.
    syncHeadState(push);
}

// Records a new head of this peer and pulls metadata if any of its versions is unknown here.
// _pendingMeta outlives its pull, so it also filters repeated and late heads afterwards. With a
// pending head stamped 200, another stamped 150 is dropped, while a different one also stamped 200
// is taken.
void PeerHead::receivedDeviceHead(const DeviceHead& head)
{
    if (head.deviceId() != _peer.encode())
        throw RuntimeException(tr("DeviceHead doesn't belong to PeerHead."), {}, HERE);
    if (_pendingMeta) {
        // Its pull runs or brought it; a failed one starts again below.
        if (_pendingMeta->head == head && !_pendingMeta->failed)
            return;
        // An older head arriving late.
        if (head.signature().timestamp() < _pendingMeta->head.signature().timestamp())
            return;
    }
    // Recorded before the versions are rated; if this throws, no pull starts.
    _projectDescriptor.updateRemoteHead(head);

    // Only the states matter here, so no versions are loaded from the store. While joining each
    // version counts as Unknown, so a head with any version leads to a pull.
    const QVector<PeerHeadVersion> versions = headVersions(head, false);
    const bool lacking = std::any_of(versions.begin(), versions.end(), [](const PeerHeadVersion& version) {
        return version.state == Project::Undetermined || version.state == Project::Unknown;
    });
    if (lacking)
        pullMeta(head);
}

// Runs at most one current metadata pull. A running pull for the same head is kept, and one for
// another head is cancelled and replaced.
void PeerHead::pullMeta(const DeviceHead& head)
{
    if (_pendingMeta && !_pendingMeta->future.isFinished()) {
        if (_pendingMeta->head == head) {
            LOG_VERBOSE("Already downloading meta data for this head.");
            return;
        }
        _pendingMeta->future.cancel();
    }
    // A pull of another head supersedes the retry of a failed one.
    if (_retryHead && *_retryHead != head)
        _retryHead.reset();
    // The download is asked for by peer alone; the head only labels the pull, so that later calls
    // can tell whether it covers what they need.
    const QFuture<void> future = _metaDownloader.download(_peer);
    _pendingMeta = PendingMeta{head, future};
    _watchers.watch(
        future,
        [this, head] {
            // A retry noted for a different head stays, and then pullSucceeded leaves the timer
            // running.
            if (_retryHead && *_retryHead == head)
                _retryHead.reset();
            pullSucceeded();
            // The versions are loaded only now, as the finished pull may have brought their
            // metadata into the store.
            _syncer.headUpdated(_peer, headVersions(head, true));
        },
        [this, head, future](const Exception& e) {
            LOG_VERBOSE("Failed to get the meta data from the remote.", _peer.toTag(), e.message());
            // A pull that another pull replaced is not retried.
            if (!_pendingMeta || _pendingMeta->future != future)
                return;
            // Lets receivedDeviceHead start the pull again if the same head arrives before the
            // retry timer fires.
            _pendingMeta->failed = true;
            retryPull(head);
        });
}

QVector<PeerHead::PeerHeadVersion> PeerHead::headVersions() const
{
    return headVersions(_projectDescriptor.deviceHead(_peer), true);
}

// Gives one entry per version id of the head, with its state and, on request, the loaded version.
// An empty list means that the head has no versions, the store is not available or loading failed.
QVector<PeerHead::PeerHeadVersion> PeerHead::headVersions(const DeviceHead& head, bool loadVersions) const
{
    const std::shared_ptr<ProjectStore> store = _projectDescriptor.store();
    if (!store) {
        LOG_VERBOSE("Can't get a pointer to the Project Store");
        return {};
    }
    const bool pulling = _pendingMeta && _pendingMeta->head == head && !_pendingMeta->future.isFinished();
    const bool joining = _projectDescriptor.state() == ProjectDescriptor::Joining;
    // While joining the project is not consulted, and each id is reported as Unknown below.
    const QSharedPointer<Project> project = joining ? QSharedPointer<Project>() : _projectDescriptor.project();

    const Set<QByteArray> ids = head.versionIds();
    QVector<PeerHeadVersion> result;
    result.reserve(ids.size());
    for (const QByteArray& id : ids) {
        PeerHeadVersion entry{_peer, id, Project::Undetermined, ProjectVersionPtr()};
        if (!joining) {
            if (!project) {
                LOG_BUG("No project is set.");
                result.append(entry);
                continue;
            }
            entry.state = project->versionHeadState(id);
            if (entry.state == Project::Undetermined) {
                // An undetermined version is listed without trying to load it, so its pointer
                // stays null.
                result.append(entry);
                continue;
            }
        }
        if (joining || entry.state == Project::Unknown) {
            entry.state = Project::Unknown;
            // Its metadata is still on the way.
            if (pulling) {
                result.append(entry);
                continue;
            }
        }
        if (loadVersions) {
            try {
                // A version missing from the store keeps its entry with a null pointer. Another
                // runtime error discards the whole list, so callers do not get a partial one.
                entry.version = store->getVersionById(id);
            } catch (const NotFoundException&) {
                entry.version.reset();
            } catch (const RuntimeException& e) {
                LOG_ERROR("Failed to get project version.", e.message());
                return {};
            }
        }
        result.append(entry);
    }
    return result;
}

// Brings a departure into the project's access control. Two cases are accepted: the peer reports
// that it left itself, or it reports that this device was kicked. Other combinations throw before
// anything changes.
void PeerHead::processTerminatedMember(const AccessControlListMember& member)
{
    if (member == AccessControlListMember())
        throw RuntimeException(tr("Member empty."), {}, HERE);
    if (!member.isValid())
        throw RuntimeException(tr("Member is invalid."), {}, HERE);
    if (!member.isTerminated())
        throw RuntimeException(tr("Received a member which should be terminated, but isn't."), {}, HERE);
    const PublicKey device = member.deviceKey();
    const bool isPeer = device == _peer;
    const bool isSelf = isOwnKey(device);
    if (isPeer && member.isKicked())
        throw RuntimeException(tr("Received a member which should have left but is kicked."), {}, HERE);
    if (isSelf && !member.isKicked())
        throw RuntimeException(tr("Received my AccessControlListMember but isn't kicked."), {}, HERE);
    if (!isPeer && !isSelf)
        throw RuntimeException(tr("Received a terminated member which is not the connected remote nor my local device."),
                               {}, HERE);

    if (isSelf && _projectDescriptor.state() == ProjectDescriptor::Joining) {
        try {
            const ProjectInvitation invitation =
                _projectDescriptor.invitationStore().find(member.invitationPublicKey().toPublicKey());
            // Being kicked while joining removes the project only if the invitation was accepted;
            // an invitation that is not found is ignored.
            if (invitation.isAccepted())
                _projectDescriptor.leaveAndRemoveProject();
        } catch (const NotFoundException&) {
        }
    }

    const QSharedPointer<Project> project = _projectDescriptor.project();
    // A device that may no longer sync needs no further change, so a repeated report ends here.
    if (!project || !project->accessControl().maySync(device))
        return;

    Set<ProjectVersionPtr> collected;
    for (const ProjectVersionPtr& head : project->headVersions()) {
        const AccessControl& list = head->accessControl();
        const Set<AccessControlListMember> members = list.members();
        // One head that already lists exactly this member ends the whole method, without merging
        // versions collected from earlier heads.
        if (members.contains(member))
            return;
        AccessControl merged = list;
        // The merge works on a copy. Equality with the original means the member brought nothing
        // new, so no version is made for this head.
        if (!merged.merge(member) || merged == list)
            continue;
        const ProjectVersionPtr version = project->updateVersionAccessControl(head, merged);
        if (version)
            collected.insert(version);
    }
    // Throwing makes the caller record the error and pull again, rather than take the termination
    // as applied.
    if (collected.isEmpty())
        throw RuntimeException(tr("Could not update the version access control list with the updated terminated device."),
                               {}, HERE);
    try {
        project->merge(collected);
    } catch (const Exception& e) {
        throw RuntimeException(e.event()).withFrame(
            QStringLiteral("Could not merge project version with terminated device"), {}, HERE);
    }
}

void PeerHead::onProjDescStateChanged()
{
    // Only the service is checked, not the connection: a push or pull without a connection is
    // parked by its own check.
    if (!_hub.peerImplements(_peer, SynchronizationService::name(), SynchronizationService::identifiers()))
        return;
    switch (_projectDescriptor.state()) {
    case ProjectDescriptor::Idle:
    case ProjectDescriptor::Left:
    case ProjectDescriptor::Kicked:
    case ProjectDescriptor::Removing:
        // Metadata is no longer wanted in these states, but the peer still has to hear of the
        // change, so the push follows.
        if (_pendingMeta)
            _pendingMeta->future.cancel();
        pushHeadState();
        break;
    case ProjectDescriptor::Joining: {
        syncHeadState(false);
        const DeviceHead recorded = _projectDescriptor.deviceHead(_peer);
        if (recorded != DeviceHead()) {
            try {
                receivedDeviceHead(recorded);
            } catch (const RuntimeException& e) {
                LOG_WARNING("Could not take the recorded head of the peer.", _peer.toTag(), e.message());
            }
        }
        break;
    }
    case ProjectDescriptor::Active:
        // The project may have come into being after the constructor ran, so its signals are
        // connected here as well.
        if (_projectDescriptor.project())
            connectProject();
        else
            LOG_BUG("Project ptr is null");
        syncHeadState(true);
        break;
    }
}

void PeerHead::headUpdated()
{
    // Passing true tells the peer about the new head even if it was rated in step.
    syncHeadState(true);
    if (!_pendingMeta || _pendingMeta->future.isFinished())
        return;
    // Equal version sets make the running download needless. The test for an empty set matters,
    // because two heads without versions would compare equal too.
    const DeviceHead own = _projectDescriptor.deviceHead(_hub.peerKey());
    const DeviceHead theirs = _projectDescriptor.deviceHead(_peer);
    // This device has reached the peer's head already.
    if (!own.versionIds().isEmpty() && own.versionIds() == theirs.versionIds())
        _pendingMeta->future.cancel();
}
