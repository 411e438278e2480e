/*
 * Keeps the head versions of one project on this device and moves them on as versions come in. The
 * constructor loads the heads from the head log; merge combines an incoming version with each
 * head, records the new set in the log and reloads it. Access rights are derived from the current
 * heads and in turn filter which persistent storage peers count. _mergeMutex guards the replacing
 * of heads, _headMutex the set itself, and _settingsMutex the cached rights and the peer store.
 * The signals of merge go out after its locks are released.
 */
#include "Pylvan/Project.h"

#include "Pylvan/AccessControlList.h"
#include "Pylvan/HeadLog.h"
#include "Pylvan/LowestSingleCommonAncestor.h"
#include "Pylvan/MergeMulti.h"
#include "Pylvan/PersistentStoragePeerStore.h"
#include "Pylvan/ProjectStore.h"
#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/NotFoundException.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Util/Utilities.h"

#include <QCoreApplication>

#include <optional>

namespace {

// The versions of one recorded head; empty (logged) when any is missing.
Set<ProjectVersionPtr> loadHead(const DeviceHead& head, ProjectStore& store)
{
    Set<ProjectVersionPtr> versions;
    for (const QByteArray& versionId : head.versionIds()) {
        try {
            versions.insert(store.getVersionById(versionId));
        } catch (const RuntimeException& e) {
            LOG_ERROR("Could not load head version.", e.message(), toBase64Url(versionId));
            // Gives up the versions already found as well: a partial head would silently drop a
            // branch of the project.
            return {};
        }
    }
    return versions;
}

// The device's newest recorded head whose versions are all present.
Set<ProjectVersionPtr> loadHeadVersions(const PublicKey& deviceKey, ProjectStore& store, HeadLog& headLog)
{
    // A head without version ids loads as an empty set too, so it also leads to the history. The
    // function never returns an empty set: it finds versions or throws.
    Set<ProjectVersionPtr> versions = loadHead(headLog.head(deviceKey), store);
    if (!versions.isEmpty())
        return versions;
    LOG_WARNING("Trying older heads from the head log.");
    for (const DeviceHead& head : headLog.history(deviceKey)) {
        versions = loadHead(head, store);
        if (!versions.isEmpty())
            return versions;
    }
    const QString uuid = toBase64Url(store.uuid());
    throw RuntimeException("No head versions for project", {{"uuid", uuid}}, HERE);
}

} // namespace

Project::Project(const PrivateKey& key, ProjectSettings& settings, ProjectStore& store,
                 PersistentStoragePeerStore& peers, HeadLog& headLog)
    : _privateKey(key)
    , _settings(settings)
    , _store(store)
    , _persistentStoragePeerStore(peers)
    , _headLog(headLog)
{
    _headVersions = loadHeadVersions(devicePublicKey(), _store, _headLog);
    if (_headVersions.isEmpty())
        throw RuntimeException("No heads for project.", {}, HERE);
    static const int metaType = qRegisterMetaType<QSharedPointer<Project>>("QSharedPointer<Project>");
    Q_UNUSED(metaType);
    connect(&_persistentStoragePeerStore, &PersistentStoragePeerStore::updated, this,
            &Project::remotePersistentStorageChanged, Qt::DirectConnection);
}

PublicKey Project::devicePublicKey() const
{
    return _privateKey.publicKey();
}

QByteArray Project::uuid() const
{
    return _store.uuid();
}

bool Project::isDecryptable() const
{
    return _store.contentKey().has_value();
}

ProjectVersionPtr Project::getVersionById(const QByteArray& id) const
{
    return _store.getVersionById(id);
}

Set<DeviceHead> Project::deviceHeads() const
{
    return _headLog.deviceHeads();
}

Set<ProjectVersionPtr> Project::headVersions() const
{
    QMutexLocker locker(&_headMutex);
    return _headVersions;
}

ProjectVersionPtr Project::headVersion() const
{
    if (INVARIANT_FAILED(!isDecryptable()))
        return {};
    const Set<ProjectVersionPtr> heads = headVersions();
    if (heads.size() > 1)
        LOG_WARNING("Multiple heads for decryptable project. Taking one of them.");
    return heads.someElement();
}

Project::ProjectHeadState Project::versionHeadState(const QByteArray& versionId) const
{
    if (versionId.isEmpty())
        return Undetermined;
    // Starts at Head and takes the smallest value over all heads, so the answer depends on the
    // numeric order of ProjectHeadState. With two heads, a version equal to the first is still
    // compared with the second, and a lower value from there wins.
    ProjectHeadState state = Head;
    for (const ProjectVersionPtr& head : headVersions()) {
        ProjectHeadState value = Head;
        if (head->versionId() != versionId) {
            try {
                const ProjectVersionPtr version = getVersionById(versionId);
                try {
                    value = version->isAncestorOf(head) ? Ancestor : Unknown;
                } catch (const RuntimeException& e) {
                    LOG_VERBOSE("Failed to check ancestoral remote head relation.", e.message());
                    value = Undetermined;
                }
            } catch (const NotFoundException&) {
                value = Unknown;
            } catch (const RuntimeException& e) {
                LOG_VERBOSE("Failed to get the ProjectVersion.", e.message());
                value = Undetermined;
            }
        }
        state = std::min(state, value);
    }
    return state;
}

Project::ProjectHeadState Project::peerHeadState(const PeerKey& peer) const
{
    const QByteArray deviceId = peer.encode();
    for (const DeviceHead& head : deviceHeads()) {
        if (head.deviceId() != deviceId)
            continue;
        if (head.versionIds().isEmpty())
            return Undetermined;
        ProjectHeadState state = Head;
        for (const QByteArray& id : head.versionIds())
            state = std::min(state, versionHeadState(id));
        return state;
    }
    return Undetermined;
}

bool Project::inSync(const PeerKey& peer) const
{
    const DeviceHead theirs = _headLog.head(peer);
    // A head equal to a default one never counts as in sync, even if this device's own id set were
    // empty too.
    if (theirs == DeviceHead())
        return false;
    return theirs.versionIds() == _headLog.head(devicePublicKey()).versionIds();
}

AccessControl Project::accessControl() const
{
    const Set<ProjectVersionPtr> heads = headVersions();
    if (heads.isEmpty()) {
        LOG_BUG("No heads for AccessControl.", toBase64Url(uuid()).mid(0, 8));
        return mergedAccessControl(heads);
    }
    // The heads were fetched before this lock, so the two mutexes are not nested. The set of heads
    // is the cache key: once a merge changes them, the comparison fails and the rights are
    // computed afresh.
    QMutexLocker locker(&_settingsMutex);
    if (_accessControl && _accessControlHeads == heads)
        return *_accessControl;
    _accessControl = std::make_shared<AccessControl>(mergedAccessControl(heads));
    _accessControlHeads = heads;
    return *_accessControl;
}

AccessControl Project::mergedAccessControl(const Set<ProjectVersionPtr>& heads)
{
    if (heads.isEmpty())
        return AccessControl(AccessControlList());
    const ProjectVersionPtr first = heads.someElement();
    AccessControl merged(first->accessControl());
    for (const ProjectVersionPtr& head : heads) {
        if (head == first)
            continue;
        if (!merged.merge(head->accessControl()))
            LOG_BUG("Could not merge all AccessControl objects.");
    }
    return merged;
}

Set<PeerKey> Project::persistentStoragePeers() const
{
    // Fetched before the block below because accessControl locks _settingsMutex itself.
    const AccessControl list = accessControl();
    Set<PeerKey> keys;
    {
        QMutexLocker locker(&_settingsMutex);
        keys = _persistentStoragePeerStore.peerKeys();
    }
    Set<PeerKey> result;
    for (const PeerKey& key : keys) {
        if (list.maySync(key))
            result.insert(key);
    }
    return result;
}

bool Project::hasRemotePersistentStorage() const
{
    const Set<PeerKey> peers = persistentStoragePeers();
    // False as soon as this device is itself a storage peer: {A} gives true, while {A, own key}
    // and the empty set give false.
    return !peers.isEmpty() && !peers.contains(PeerKey(devicePublicKey()));
}

bool Project::localPersistentStorageEnabled() const
{
    QMutexLocker locker(&_settingsMutex);
    return _persistentStoragePeerStore.contains(PeerKey(devicePublicKey()));
}

void Project::setLocalPersistentStorageEnabled(bool enabled)
{
    {
        QMutexLocker locker(&_settingsMutex);
        // Turning off what is not on writes no record and emits nothing; turning on writes a newly
        // signed record each time.
        if (!enabled && !_persistentStoragePeerStore.contains(PeerKey(devicePublicKey())))
            return;
    }
    PersistentStoragePeer peer;
    peer.projectUuid(uuid());
    peer.enabled(enabled ? 1 : 0);
    peer.sign(_privateKey);
    {
        QMutexLocker locker(&_settingsMutex);
        _persistentStoragePeerStore.update(peer);
    }
    emit localPersistentStorageChanged();
}

void Project::merge(const ProjectVersionPtr& version)
{
    if (!version || !version->isValid())
        throw RuntimeException("Version is nullptr or not valid", {}, HERE);
    // Optimistic loop: ancestry checks and merging run against a snapshot of the heads without
    // holding _mergeMutex, and the result is used only if the heads are still the same under that
    // mutex. Otherwise the whole round starts again with the new heads.
    for (;;) {
        const Set<ProjectVersionPtr> snapshot = headVersions();
        if (snapshot.isEmpty())
            throw RuntimeException("There is no head for this project", {}, HERE);
        Set<ProjectVersionPtr> all = snapshot;
        all.insert(version);
        if (all.size() > 1) {
            const LowestSingleCommonAncestor ancestor(all);
            for (const ProjectVersionPtr& between : ancestor.descendants(version)) {
                if (!between->isValid())
                    throw RuntimeException("Could not merge version. One of the incoming ancestors is invalid.", {},
                                           HERE);
            }
        }

        Set<ProjectVersionPtr> newHeads;
        int merged = 0;
        // A head that cannot be merged stays as it is. With heads {A, B} and incoming C, where A
        // and C give M and B fails, the new set is {M, B}. If both calls return C itself, the set
        // shrinks to {C}.
        for (const ProjectVersionPtr& head : snapshot) {
            const ProjectVersionPtr result = head == version ? head : mergeVersions(head, version);
            newHeads.insert(result ? result : head);
            if (result)
                ++merged;
        }
        // A device that may not read the project keeps the unmerged version as one more head: {A}
        // becomes {A, C}. For a device with read access the same outcome is an error.
        if (merged == 0) {
            if (accessControl().mayReadProject(devicePublicKey()))
                throw RuntimeException("Could not merge project even while able to read", {}, HERE);
            newHeads.insert(version);
        }

        // Read before the heads move, because new heads can bring other access rights and so other
        // storage peers.
        const bool remoteBefore = hasRemotePersistentStorage();
        bool recorded = false;
        {
            QMutexLocker mergeLocker(&_mergeMutex);
            if (headVersions() != snapshot)
                continue;
            // Committed before the head log is written, so that the log does not name versions
            // whose data is still uncommitted.
            if (!_store.metadata().commit())
                throw RuntimeException("Unable to merge version: Could not commit the project store", {}, HERE);
            if (newHeads == snapshot)
                return;
            Set<QByteArray> ids;
            for (const ProjectVersionPtr& head : newHeads)
                ids.insert(head->versionId());
            QMutexLocker headLocker(&_headMutex);
            recorded = _headLog.updateHead(DeviceHead::construct(_privateKey, ids));
            // Reads the heads back through the log instead of taking newHeads, so memory holds
            // what a restart would load.
            if (recorded)
                _headVersions = loadHeadVersions(devicePublicKey(), _store, _headLog);
        }
        // Runs with the locks released, since it takes _headMutex through headVersions and slots
        // may call back into the project.
        if (hasRemotePersistentStorage() != remoteBefore)
            emit remotePersistentStorageChanged();
        if (!recorded)
            throw RuntimeException("Unable to merge version: could not update head", {}, HERE);
        emit headUpdated();
        return;
    }
}

void Project::merge(const Set<ProjectVersionPtr>& versions)
{
    std::optional<EventLog::Event> first;
    // Each version gets its try; of several failures only the first is thrown, after the loop. If
    // the second of three fails, the third is still merged.
    for (const ProjectVersionPtr& version : versions) {
        try {
            merge(version);
        } catch (const Exception& e) {
            if (!first)
                first = e.event();
        }
    }
    if (first)
        throw RuntimeException(*first);
}

ProjectVersionPtr Project::mergeVersions(const ProjectVersionPtr& head, const ProjectVersionPtr& incoming)
{
    const ProjectVersionPtr& a = head;
    const ProjectVersionPtr& b = incoming;
    if (INVARIANT_FAILED(!b || !a))
        return {};
    if (*a == *b) {
        LOG_BUG("Current and incoming version are exactly the same. Skipping merge.");
        return {};
    }
    if (!a->isValid() || !b->isValid()) {
        LOG_BUG("Unable to merge invalid version into the version tree.");
        return {};
    }
    if (uuid() != a->projectUuid() || uuid() != b->projectUuid()) {
        LOG_BUG("Project uuids don't match up.");
        return {};
    }
    Set<ProjectVersionPtr> inputs;
    try {
        // A version with two or more parents is replaced by its parents, so the merge builds on
        // single versions and not on another merge. Head M with parents P and Q plus incoming C
        // with one parent gives {P, Q, C}.
        for (const ProjectVersionPtr& version : {a, b}) {
            if (version->parentIds().size() < 2)
                inputs.insert(version);
            else
                inputs.unite(version->parents());
        }
        if (inputs.size() < 2)
            throw RuntimeException(QCoreApplication::translate("Project", "Parent version set must be larger than two."),
                                   {}, HERE);
    } catch (const RuntimeException& e) {
        LOG_ERROR("Could not merge version.", e.message());
        return {};
    }
    for (const ProjectVersionPtr& parentVersion : inputs) {
        // Parents of a merge must not be merges themselves; unfolding one level above is enough
        // only under this rule.
        if (INVARIANT_FAILED(parentVersion->parentIds().size() > 1)) {
            LOG_TRACE("", parentVersion->parentIds().size());
            return {};
        }
    }
    // Fast-forward: the incoming version already descends from the head, so it is the result and
    // no new version is made.
    if (head->isAncestorOf(incoming))
        return incoming;

    ProjectVersionObject mergedVersion;
    try {
        mergedVersion = MergeMulti::merge(inputs, _store);
    } catch (const Exception& exception) {
        // Without a content key the failure is not logged; the caller sees the null result and
        // decides what to do with the head.
        if (isDecryptable())
            LOG_ERROR("Could not merge.", exception.message());
        return {};
    }
    if (!mergedVersion.isValid() || mergedVersion.parentIds().isEmpty() || mergedVersion.id().isEmpty()) {
        LOG_ERROR("Merged version invalid", mergedVersion.parentIds().isEmpty(), mergedVersion.id().isEmpty());
        return {};
    }
    if (!_store.metadata().commit()) {
        LOG_ERROR("Could not commit changes to the Store, aborting merging new version.");
        return {};
    }
    try {
        return _store.getVersionById(mergedVersion.id());
    } catch (const RuntimeException& e) {
        LOG_BUG("Could not load new head version.", e.message());
        return {};
    }
}
