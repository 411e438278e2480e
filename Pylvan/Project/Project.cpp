/*
 * Holds a device's view of one project: the head versions it currently stands on, and the
 * operations that create new versions, merge incoming ones and clean up old content. Edits go
 * through the updateVersion methods, which store a signed child version but leave the heads alone;
 * handing that child to merge() is what moves the heads, commits the metadata and records the new
 * head in the head log. The heads also determine the access control list, which in turn decides
 * which peers count as persistent storage and whether cleanup may remove content. _mergeMutex
 * covers the recording of a head, _headMutex guards _headVersions, and _settingsMutex guards the
 * cached access list and the peer store; signals for new heads are emitted after these locks are
 * released.
 */
#include "Pylvan/Project/Project.h"

#include "Pylvan/Access/AccessControlList.h"
#include "Pylvan/Model/Dir.h"
#include "Pylvan/Sync/HeadLog.h"
#include "Pylvan/Project/KeysCleanupIterator.h"
#include "Pylvan/Project/LowestSingleCommonAncestor.h"
#include "Pylvan/Project/MergeMulti.h"
#include "Pylvan/Sync/PersistentStoragePeerStore.h"
#include "Pylvan/Project/ProjectSettings.h"
#include "Pylvan/Project/ProjectStore.h"
#include "Pylvan/Project/RetentionCleanupIterator.h"
#include "Wemba/Logging/EventLog/Frame.h"
#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/NotFoundException.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Serialization/ContentAddressed/LockException.h"
#include "Wemba/Serialization/KeyValue/AbortableIterator.h"
#include "Wemba/Util/Utilities.h"

#include <QCoreApplication>
#include <QtEndian>

#include <optional>

namespace {

// The retention time is kept as four big-endian bytes, the last cleanup time as ISO date text.
const QString retentionSetting = QStringLiteral("contentRetentionSeconds");
const QString lastCleanedSetting = QStringLiteral("last_cleaned_at");
const QString chunkingSetting = QStringLiteral("ContentChunkingAlgorithm");

// The versions of one recorded head; empty (logged) when any is missing.
Set<ProjectVersionPtr> loadHead(const DeviceHead& head, ProjectStore& store)
{
    Set<ProjectVersionPtr> versions;
    for (const QByteArray& versionId : head.versionIds()) {
        try {
            versions.insert(store.getVersionById(versionId));
        } catch (const RuntimeException& e) {
            LOG_ERROR("Could not load head version.", e.message(), toBase64Url(versionId));
            // A partial set would pass for a head that the device never recorded, so one missing
            // version discards those already loaded.
            return {};
        }
    }
    return versions;
}

// The device's newest recorded head whose versions are all present.
Set<ProjectVersionPtr> loadHeadVersions(const PublicKey& deviceKey, ProjectStore& store, HeadLog& headLog)
{
    // A recorded head without version ids also gives an empty set here, so it leads to the older
    // heads just as a missing version does.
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

// Construction fails with an exception when neither the newest head nor one from the history can
// be loaded, so a constructed project starts with at least one head.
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
    // Qt needs the type registered by name before it can carry the pointer through queued signals;
    // the static makes the registration run once per process.
    static const int metaType = qRegisterMetaType<QSharedPointer<Project>>("QSharedPointer<Project>");
    Q_UNUSED(metaType);
    if (_settings.has(retentionSetting))
        _contentRetentionSeconds = byteArrayToInteger<quint32>(_settings.get(retentionSetting));
    // The direct connection forwards the signal at once, in the thread that emits updated, rather
    // than through this object's event loop.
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

// Returns a copy taken under the lock, so callers can walk the set while another thread replaces
// the heads.
Set<ProjectVersionPtr> Project::headVersions() const
{
    QMutexLocker locker(&_headMutex);
    return _headVersions;
}

ProjectVersionPtr Project::headVersion() const
{
    // INVARIANT_FAILED takes the condition that must not hold and is true when it does; a project
    // without a content key therefore gives a null version.
    if (INVARIANT_FAILED(!isDecryptable()))
        return {};
    const Set<ProjectVersionPtr> heads = headVersions();
    if (heads.size() > 1)
        LOG_WARNING("Multiple heads for decryptable project. Taking one of them.");
    return heads.someElement();
}

// Classifies the version against each head separately and returns the lowest of the results, so
// the declaration order of ProjectHeadState decides which answer wins when heads disagree.
// Reordering that enum would change the outcome. An empty id is Undetermined at once.
Project::ProjectHeadState Project::versionHeadState(const QByteArray& versionId) const
{
    if (versionId.isEmpty())
        return Undetermined;
    ProjectHeadState state = Head;
    for (const ProjectVersionPtr& head : headVersions()) {
        ProjectHeadState value = Head;
        if (head->versionId() != versionId) {
            try {
                const ProjectVersionPtr version = getVersionById(versionId);
                try {
                    // The test runs from the version towards the head: an older version on the
                    // head's line is an Ancestor, while one that is newer or concurrent is
                    // Unknown.
                    value = version->isAncestorOf(head) ? Ancestor : Unknown;
                } catch (const RuntimeException& e) {
                    LOG_VERBOSE("Failed to check ancestoral remote head relation.", e.message());
                    value = Undetermined;
                }
            } catch (const NotFoundException&) {
                // A version this store does not have is a definite Unknown; other load failures
                // say nothing about the relation and become Undetermined.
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

// Finds the peer's entry among the recorded device heads and combines the states of its versions
// with the same lowest-value rule as versionHeadState. A peer with no entry, or with an empty one,
// is Undetermined.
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

// Compares only the recorded ids of the two devices, without loading a version.
bool Project::inSync(const PeerKey& peer) const
{
    const DeviceHead theirs = _headLog.head(peer);
    // A default head stands for a peer with nothing recorded; without this check it would match a
    // device whose own id set is empty.
    if (theirs == DeviceHead())
        return false;
    return theirs.versionIds() == _headLog.head(devicePublicKey()).versionIds();
}

// Returns the merged list of the current heads from a cache that is keyed by the head set it was
// built from, so a moved head invalidates it without an explicit reset. The heads are read before
// _settingsMutex is taken, so the two locks are not held together here.
AccessControl Project::accessControl() const
{
    const Set<ProjectVersionPtr> heads = headVersions();
    if (heads.isEmpty()) {
        LOG_BUG("No heads for AccessControl.", toBase64Url(uuid()).mid(0, 8));
        return mergedAccessControl(heads);
    }
    QMutexLocker locker(&_settingsMutex);
    if (_accessControl && _accessControlHeads == heads)
        return *_accessControl;
    _accessControl = std::make_shared<AccessControl>(mergedAccessControl(heads));
    _accessControlHeads = heads;
    return *_accessControl;
}

// Starts from one head's list and merges the others into it. A head whose list does not merge is
// logged and the loop goes on, so the caller gets a list in that case too.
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
    // accessControl() locks _settingsMutex itself, so it has to be called before the lock below
    // and not inside it.
    const AccessControl list = accessControl();
    Set<PeerKey> keys;
    {
        QMutexLocker locker(&_settingsMutex);
        keys = _persistentStoragePeerStore.peerKeys();
    }
    Set<PeerKey> result;
    for (const PeerKey& key : keys) {
        // Being in the peer store is not enough: a peer that the current access list does not let
        // sync is left out, so a change of heads can change this result.
        if (list.maySync(key))
            result.insert(key);
    }
    return result;
}

// True only when others store the project and this device is not one of them. With peers {A} it is
// true; with {A, this device} or no peers it is false.
bool Project::hasRemotePersistentStorage() const
{
    const Set<PeerKey> peers = persistentStoragePeers();
    return !peers.isEmpty() && !peers.contains(PeerKey(devicePublicKey()));
}

// Asks the peer store directly, without the access list filter that persistentStoragePeers()
// applies.
bool Project::localPersistentStorageEnabled() const
{
    QMutexLocker locker(&_settingsMutex);
    return _persistentStoragePeerStore.contains(PeerKey(devicePublicKey()));
}

void Project::setLocalPersistentStorageEnabled(bool enabled)
{
    {
        QMutexLocker locker(&_settingsMutex);
        // Disabling a device that is not listed changes nothing, so no record is signed and no
        // signal goes out. Enabling does not take this exit.
        if (!enabled && !_persistentStoragePeerStore.contains(PeerKey(devicePublicKey())))
            return;
    }
    // The change is a record signed with the device key and tied to the project's uuid; disabling
    // writes such a record with enabled 0 instead of deleting an entry.
    PersistentStoragePeer peer;
    peer.projectUuid(uuid());
    peer.enabled(enabled ? 1 : 0);
    peer.sign(_privateKey);
    {
        QMutexLocker locker(&_settingsMutex);
        _persistentStoragePeerStore.update(peer);
    }
    // Emitted outside the lock, so that a slot can call methods such as
    // localPersistentStorageEnabled(), which take _settingsMutex.
    emit localPersistentStorageChanged();
}

// Merges the version into the heads optimistically: the new heads are computed from a snapshot
// without holding _mergeMutex, and the round starts over if the heads moved meanwhile. Throws when
// the version is invalid, when a reader cannot merge it, or when the commit or the head log update
// fails.
void Project::merge(const ProjectVersionPtr& version)
{
    if (!version || !version->isValid())
        throw RuntimeException("Version is nullptr or not valid", {}, HERE);
    for (;;) {
        const Set<ProjectVersionPtr> snapshot = headVersions();
        if (snapshot.isEmpty())
            throw RuntimeException("There is no head for this project", {}, HERE);
        Set<ProjectVersionPtr> all = snapshot;
        all.insert(version);
        if (all.size() > 1) {
            const LowestSingleCommonAncestor ancestor(all);
            // The versions that come in along with this one, between the common ancestor and it,
            // must be valid too; otherwise a valid tip could bring invalid history under the head.
            for (const ProjectVersionPtr& between : ancestor.descendants(version)) {
                if (!between->isValid())
                    throw RuntimeException("Could not merge version. One of the incoming ancestors is invalid.", {},
                                           HERE);
            }
        }

        Set<ProjectVersionPtr> newHeads;
        int merged = 0;
        for (const ProjectVersionPtr& head : snapshot) {
            // A null result means this pair could not be merged; the old head then stays, and only
            // successes are counted.
            const ProjectVersionPtr result = head == version ? head : mergeVersions(head, version);
            newHeads.insert(result ? result : head);
            if (result)
                ++merged;
        }
        // A device that may read the project is expected to merge, so total failure is an error
        // for it. A device without read access keeps the incoming version as an additional head
        // next to the old ones.
        if (merged == 0) {
            if (accessControl().mayReadProject(devicePublicKey()))
                throw RuntimeException("Could not merge project even while able to read", {}, HERE);
            newHeads.insert(version);
        }

        // Access rights follow the heads, so new heads can change which peers count as storage;
        // the state is taken now to compare with after the update.
        const bool remoteBefore = hasRemotePersistentStorage();
        bool recorded = false;
        {
            QMutexLocker mergeLocker(&_mergeMutex);
            // Another thread has recorded different heads since the snapshot, so newHeads is
            // outdated. The continue releases _mergeMutex and computes everything afresh.
            if (headVersions() != snapshot)
                continue;
            // Committing comes before the head log update, so that a recorded head does not name
            // versions that are still uncommitted.
            if (!_store.metadata().commit())
                throw RuntimeException("Unable to merge version: Could not commit the project store", {}, HERE);
            // The merge gave back the heads it started from, for example because the version is
            // the only head already. Nothing is recorded or signalled, but the commit above has
            // taken place.
            if (newHeads == snapshot)
                return;
            Set<QByteArray> ids;
            for (const ProjectVersionPtr& head : newHeads)
                ids.insert(head->versionId());
            // Taken inside _mergeMutex, and only after the headVersions() call above, which locks
            // _headMutex itself.
            QMutexLocker headLocker(&_headMutex);
            recorded = _headLog.updateHead(DeviceHead::construct(_privateKey, ids));
            if (recorded)
                _headVersions = loadHeadVersions(devicePublicKey(), _store, _headLog);
        }
        // Both mutexes are released by now, so slots can query the heads.
        if (hasRemotePersistentStorage() != remoteBefore)
            emit remotePersistentStorageChanged();
        if (!recorded)
            throw RuntimeException("Unable to merge version: could not update head", {}, HERE);
        emit headUpdated();
        return;
    }
}

// Tries all versions even if some fail. Merges that succeeded stay in place, and the first failure
// is thrown at the end.
void Project::merge(const Set<ProjectVersionPtr>& versions)
{
    std::optional<EventLog::Event> first;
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

// Returns the incoming version when it already descends from the head, a stored merge version
// otherwise, and null on failure. Failures are not thrown for the checks and merge errors handled
// here; merge() reads null as "keep the old head".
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
    // A merge version is replaced by its parents, so merges do not nest. With a head merged from x
    // and y and an incoming edit z, the inputs are {x, y, z}, and the result is the same merge
    // that a device holding the three edits separately would build.
    Set<ProjectVersionPtr> inputs;
    try {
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
        // Only one level is unfolded above, so a parent that is itself a merge is refused here.
        if (INVARIANT_FAILED(parentVersion->parentIds().size() > 1)) {
            LOG_TRACE("", parentVersion->parentIds().size());
            return {};
        }
    }
    // The incoming version already contains the head's history, so it can become the head as it
    // is, with no merge version built.
    if (head->isAncestorOf(incoming))
        return incoming;

    ProjectVersionObject mergedVersion;
    QList<MergeMulti::DroppedEdit> dropped;
    try {
        mergedVersion = MergeMulti::merge(inputs, _store, &dropped);
    } catch (const Exception& exception) {
        // Without the content key a failing merge is not logged, since merge() has a path for it:
        // the version may become an additional head.
        if (isDecryptable())
            LOG_ERROR("Could not merge.", exception.message());
        return {};
    }
    if (!mergedVersion.isValid() || mergedVersion.parentIds().isEmpty() || mergedVersion.id().isEmpty()) {
        LOG_ERROR("Merged version invalid", mergedVersion.parentIds().isEmpty(), mergedVersion.id().isEmpty());
        return {};
    }
    // MergeMulti::merge stores its object uncommitted; it is committed before the version is
    // reloaded and the dropped edits are announced.
    if (!_store.metadata().commit()) {
        LOG_ERROR("Could not commit changes to the Store, aborting merging new version.");
        return {};
    }
    ProjectVersionPtr result;
    try {
        result = _store.getVersionById(mergedVersion.id());
    } catch (const RuntimeException& e) {
        LOG_BUG("Could not load new head version.", e.message());
        return {};
    }
    // One line per file the merge left out, naming a version that still holds it.
    for (const MergeMulti::DroppedEdit& edit : dropped) {
        const QString project = toBase64Url(uuid());
        const QString path = edit.path;
        const QString kept = toBase64Url(edit.kept->versionId());
        const QString holder = toBase64Url(edit.holder->versionId());
        LOG_NOTICE("A merge kept one side's version of a path; another version still holds the other.", project, path,
                   kept, holder);
        EventLog::Event event;
        event.insertFrame(EventLog::Frame(
            QStringLiteral("A merge kept one side's version of a path; another version still holds the other."),
            {{QStringLiteral("project"), project},
             {QStringLiteral("path"), path},
             {QStringLiteral("kept"), kept},
             {QStringLiteral("holder"), holder}},
            HERE));
        // Emitted while the result is still only a candidate: merge() records the head after this
        // method has returned.
        emit editDropped(event);
    }
    return result;
}

// Signs and stores a prepared object and loads it back as a version. Nothing is committed here;
// that happens when the version goes through merge(). Throws when the object or the loaded version
// is invalid.
ProjectVersionPtr Project::storeEdit(ProjectVersionObject object) const
{
    // The order matters: leftovers are cleared first, then the object is signed, and only the
    // signed object is put, because its id is what the store returns for those contents.
    object.id(QByteArray());
    object.signature(Signature());
    object.extensions({});
    object.sign(_privateKey);
    object.id(_store.metadata().object().put(object));
    if (!object.isValid())
        throw RuntimeException("Invalid version object.", {}, HERE);
    const ProjectVersionPtr version = getVersionById(object.id());
    if (!version->isValid())
        throw RuntimeException("Invalid ProjectVersion.", {}, HERE);
    return version;
}

// Creates a child version with new info and the parent's access list. Returns null, after logging,
// for a null version, a missing content key or info that changes nothing.
ProjectVersionPtr Project::updateVersionInfo(const ProjectVersionPtr& version,
                                             const ProjectVersionInfo& newProjectInfo) const
{
    if (!version) {
        LOG_ERROR("Version is null.");
        return {};
    }
    if (!isDecryptable()) {
        LOG_ERROR("Unable to decrypt project.");
        return {};
    }
    if (INVARIANT_FAILED(!newProjectInfo.isValid()))
        return {};
    if (version->name() == newProjectInfo.name() && version->description() == newProjectInfo.description() &&
        version->rootKey() == newProjectInfo.rootKey()) {
        LOG_ERROR("ProjectVersionInfo is equal to current version.");
        return {};
    }
    try {
        const std::optional<SymmetricKey> contentKey = _store.contentKey();
        if (!contentKey)
            throw RuntimeException("Unable to decrypt project.", {}, HERE);
        const ProjectVersionObject parent = version->projectVersionObject();
        ProjectVersionObject object;
        object.uuid(parent.uuid());
        // The info is encrypted with the content key before it enters the metadata domain, so the
        // metadata key alone does not reveal the name or the root key.
        object.infoHash(
            _store.metadata().plaintext()->put(ProjectStore::encryptVersionInfo(*contentKey, newProjectInfo), false));
        // A single parent marks this as an edit; mergeVersions() treats two or more parents as a
        // merge version.
        object.parentIds({version->versionId()});
        object.accessControlListObjectHash(parent.accessControlListObjectHash());
        return storeEdit(object);
    } catch (const RuntimeException& e) {
        _log->log(::Severity::Error, e.message(), __PRETTY_FUNCTION__, __LINE__, {});
        return {};
    }
}

// Stores the directory tree, then lets updateVersionInfo() create the child version with the
// resulting root key.
ProjectVersionPtr Project::updateVersionRootDir(const ProjectVersionPtr& version,
                                                const std::shared_ptr<const Dir>& newRoot) const
{
    if (!isDecryptable()) {
        LOG_ERROR("Could not decrypt project to update root dir");
        return {};
    }
    if (!version) {
        LOG_ERROR("Version is null.");
        return {};
    }
    if (INVARIANT_FAILED(!newRoot)) {
        LOG_BUG("New root is nullptr.");
        return {};
    }
    if (INVARIANT_FAILED(!newRoot->isValidRecursive()))
        return {};
    QByteArray rootKey;
    try {
        // This compares the pointers, not the trees. A separate object with equal contents passes
        // and is left to the root key comparison in updateVersionInfo().
        if (newRoot == version->root()) {
            LOG_ERROR("Root is equal to current version.");
            return {};
        }
        rootKey = _store.storeDirEntry(*newRoot);
    } catch (const RuntimeException& e) {
        _log->log(::Severity::Error, e.message(), __PRETTY_FUNCTION__, __LINE__, {});
        return {};
    }
    // Starting from the existing info keeps whatever else it holds; only the root key is meant to
    // change.
    ProjectVersionInfo info = version->versionInfo().value_or(ProjectVersionInfo());
    info.name(version->name().value_or(QString()));
    info.description(version->description().value_or(QString()));
    info.rootKey(rootKey);
    return updateVersionInfo(version, info);
}

// Merges the given list into the version's own and stores the result as a child version. Returns
// null when the lists do not merge or the merge adds nothing. It also works without the content
// key, but then creates no join kits.
ProjectVersionPtr Project::updateVersionAccessControl(const ProjectVersionPtr& version,
                                                      const AccessControl& accessControl) const
{
    if (!version) {
        LOG_ERROR("Version is null.");
        return {};
    }
    AccessControl merged(version->accessControl());
    if (!merged.merge(accessControl))
        return {};
    if (merged == version->accessControl()) {
        LOG_ERROR("AccessControl is equal to current version.");
        return {};
    }
    try {
        if (isDecryptable()) {
            Set<QByteArray> extensions = merged.extensions();
            for (const AccessControlListMember& member : merged.members()) {
                // An answered invitation needs no kit, and an ended one must
                // not get the project's keys.
                if (member.response() != InvitationResponse::Invited || !member.endSignature().isEmpty())
                    continue;
                const PublicKey publicKey = member.invitationPublicKey().toPublicKey();
                // A kit already present for this invitation is kept, so repeated updates do not
                // add another one. The new kit is encrypted for the invitation's public key.
                if (JoinKit::fromExtensions(extensions, publicKey).isEmpty())
                    extensions.insert(createJoinKit(member.role()).asEncryptedExtension(publicKey));
                if (INVARIANT_FAILED(JoinKit::fromExtensions(extensions, publicKey).isEmpty())) {
                    LOG_BUG("Unable to create joinkit from inserted joinkit.");
                    return {};
                }
            }
            merged.setExtensions(extensions);
        }
        const ProjectVersionObject parent = version->projectVersionObject();
        ProjectVersionObject object;
        object.uuid(parent.uuid());
        // The info hash is copied unchanged, which is why no decryption is needed here.
        object.infoHash(parent.infoHash());
        object.parentIds({version->versionId()});
        object.accessControlListObjectHash(merged.streamToEcas(_store.metadata().object().writer()));
        return storeEdit(object);
    } catch (const RuntimeException& e) {
        _log->log(::Severity::Error, e.message(), __PRETTY_FUNCTION__, __LINE__, {});
        return {};
    }
}

// Checks the name, the right to change it and the content key before touching anything, then
// creates a child of the head and merges it. Renaming to the current name returns without a new
// version.
void Project::rename(const QString& name)
{
    if (!ProjectVersionInfo::validProjectName(name))
        throw RuntimeException("Can not update because project name is invalid", {}, HERE);
    if (!accessControl().mayChangeProjectName(devicePublicKey()))
        throw RuntimeException("Not allowed to change project name", {}, HERE);
    if (!isDecryptable())
        throw RuntimeException("Can not change name of undecryptable project", {}, HERE);
    const ProjectVersionPtr head = headVersion();
    if (!head)
        throw RuntimeException("Can not change name of undecryptable project", {}, HERE);
    if (head->name() == name)
        return;
    ProjectVersionInfo info = head->versionInfo().value_or(ProjectVersionInfo());
    info.name(name);
    // updateVersionInfo() replaces the info as a whole, so the description and root key must be
    // carried over or the rename would lose them.
    info.description(head->description().value_or(QString()));
    info.rootKey(head->rootKey().value_or(QByteArray()));
    const ProjectVersionPtr renamed = updateVersionInfo(head, info);
    if (!renamed)
        throw RuntimeException("Updating the project name resulted in an empty project version.", {}, HERE);
    try {
        merge(renamed);
    } catch (const Exception& e) {
        throw RuntimeException(e.event()).withFrame("Could not merge project name change", {}, HERE);
    }
}

// Builds what an invited device needs to start: the project's root version, its access list and
// the keys the role is entitled to. Problems give an empty kit instead of an exception, so callers
// must check the result.
JoinKit Project::createJoinKit(const AccessControlListRole& role) const
{
    if (INVARIANT_FAILED(!isDecryptable()))
        return {};
    // A kit hands out the metadata key: only to a role a member can hold.
    if (role < AccessControlListRole::Facilitator || role > AccessControlListRole::Administrator) {
        LOG_ERROR("Given role is not a of the project.");
        return {};
    }
    ProjectVersionPtr root = headVersion();
    try {
        if (!root)
            throw RuntimeException("No head version to walk from.", {}, HERE);
        // Follows one parent at a time up to a version without parents; the kit describes that
        // root and not the current head.
        while (!root->parentIds().isEmpty())
            root = root->parents().someElement();
    } catch (const RuntimeException& e) {
        _log->log(::Severity::Error, e.message(), __PRETTY_FUNCTION__, __LINE__, {});
        return {};
    }
    const std::optional<SymmetricKey> contentKey = _store.contentKey();
    JoinKit kit;
    kit.rootVersion(root->projectVersionObject());
    kit.accessControl(root->accessControl().serialize());
    kit.metadataKey(_store.metaKey().toQByteArray());
    // Roles below Observer get the metadata key only; from Observer upwards the kit also carries
    // the content key and the readable info.
    if (role >= AccessControlListRole::Observer && contentKey) {
        ProjectVersionInfo info;
        info.name(root->name().value_or(QString()));
        info.description(root->description().value_or(QString()));
        info.rootKey(root->rootKey().value_or(QByteArray()));
        kit.versionInfo(info);
        kit.contentKey(contentKey->toQByteArray());
    }
    // A data version below 1 is announced as 1: a stored 0 becomes 1, while 3 stays 3.
    kit.extensions({JoinKit::dataVersionExtension(unsigned(std::max(_store.dataVersion(), 1)))});
    if (INVARIANT_FAILED(!kit.isValid()))
        return {};
    QByteArray chunking;
    try {
        if (_settings.has(chunkingSetting))
            chunking = _settings.get(chunkingSetting);
    } catch (const RuntimeException& e) {
        _log->log(::Severity::Error, e.message(), __PRETTY_FUNCTION__, __LINE__, {});
        return {};
    }
    // The kit is still usable without a chunking setting; it just carries no extension for it.
    if (chunking.isEmpty()) {
        LOG_WARNING("Did not add custom chunking algo to joinkit");
        return kit;
    }
    Set<QByteArray> extensions = kit.extensions();
    extensions.insert(JoinKit::chunkingExtension(chunking));
    kit.extensions(extensions);
    return kit;
}

// Uses the peer's active role; a role outside the range checked by the other overload gives an
// empty kit.
JoinKit Project::createJoinKit(const PeerKey& peer) const
{
    return createJoinKit(accessControl().activeRoleForDevice(peer));
}

unsigned Project::contentRetentionSeconds() const
{
    return _contentRetentionSeconds.load();
}

// Updates the value in memory and the stored setting together. The fixed byte order keeps the
// setting independent of the platform: 86400 is stored as 00 01 51 80 in hexadecimal.
void Project::contentRetentionSeconds(unsigned seconds)
{
    QMutexLocker locker(&_settingsMutex);
    _contentRetentionSeconds = quint32(seconds);
    QByteArray bytes(int(sizeof(quint32)), Qt::Uninitialized);
    qToBigEndian<quint32>(quint32(seconds), bytes.data());
    _settings.set(retentionSetting, bytes);
}

// A device that is itself persistent storage must keep the content, so that is asked first.
// Otherwise content may go when another peer stores it, or when a retention time other than 0 is
// set.
bool Project::cleanupEnabled() const
{
    if (localPersistentStorageEnabled())
        return false;
    if (hasRemotePersistentStorage())
        return true;
    return contentRetentionSeconds() != 0;
}

// Doubt counts as due: a missing, unreadable or future time means cleaning now, so a damaged
// setting cannot block cleanup for good.
bool Project::cleanupDue(const std::chrono::minutes& interval, const QDateTime& now) const
{
    QByteArray stored;
    try {
        if (!_settings.has(lastCleanedSetting))
            return true;
        stored = _settings.get(lastCleanedSetting);
    } catch (const Exception& e) {
        LOG_WARNING("Could not read the last cleanup time, cleaning now.", e.message());
        return true;
    }
    // Text after a zero byte is ignored, because it would make the date unparseable.
    const int end = stored.indexOf('\0');
    const QString text = QString::fromLatin1(end < 0 ? stored : stored.left(end));
    const QDateTime last = QDateTime::fromString(text, Qt::ISODate);
    if (!last.isValid()) {
        LOG_WARNING("Unreadable last cleanup time, cleaning now.", text);
        return true;
    }
    const qint64 seconds = last.secsTo(now);
    // After the clock was set back, waiting would last until it had passed the stored time again.
    if (seconds < 0) {
        LOG_WARNING("Last cleanup time lies ahead, cleaning now.", text);
        return true;
    }
    // Whole minutes are compared: with an interval of 60, 3599 seconds give 59 and are not due,
    // 3600 are.
    return seconds / 60 >= qint64(interval.count());
}

// Takes the time at which cleanup finishes, not the `now` that cleanup() was called with.
void Project::markCleaned()
{
    _settings.set(lastCleanedSetting, QDateTime::currentDateTime().toString(Qt::ISODate).toLatin1());
}

// Returns true when content was cleaned or there was nothing to clean, and false when this device
// stores the project, cleanup is not due, or it was locked out, incomplete or failed.
bool Project::cleanup(const std::chrono::minutes& interval, QFuture<void> abort, const QDateTime& now)
{
    if (localPersistentStorageEnabled())
        return false;
    // Read once, so the zero test and the cutoff use the same value even if the setting changes
    // meanwhile.
    const quint32 retention = _contentRetentionSeconds.load();
    if (!hasRemotePersistentStorage() && retention == 0)
        return true;
    if (!cleanupDue(interval, now))
        return false;
    try {
        std::shared_ptr<AsyncStore::IteratorInterface> keep;
        if (hasRemotePersistentStorage()) {
            // With remote storage the retention time plays no part in what is kept.
            keep = std::make_shared<KeysCleanupIterator>(*this);
        } else {
            // With a retention of 3600 seconds at 12:00 the cutoff is 11:00. The comparisons are
            // strict, so a version from exactly 11:00 is not kept.
            const QDateTime cutoff = now.addSecs(-qint64(retention));
            const Set<ProjectVersionPtr> heads = headVersions();
            Set<ProjectVersionPtr> kept;
            int counted = 0;
            for (const ProjectVersionPtr& head : heads) {
                // Counts the versions looked at, for comparison with kept: two recent heads with
                // three ancestors, one of them too old, give 5 counted and 4 kept, so cleaning
                // goes ahead.
                ++counted;
                if (cutoff < head->timestamp())
                    kept.insert(head);
            }
            Set<ProjectVersionPtr> ancestors;
            try {
                // Only ancestors of heads inside the retention time are looked at; the line above
                // an expired head alone is not walked.
                ancestors = ProjectVersion::ancestors(kept);
            } catch (const RuntimeException& e) {
                throw RuntimeException("Cleanup failed while getting ancestors. " + e.message(), {}, HERE);
            }
            for (const ProjectVersionPtr& ancestor : ancestors) {
                ++counted;
                if (cutoff < ancestor->timestamp())
                    kept.insert(ancestor);
            }
            if (kept.size() == counted) {
                // Nothing has expired, yet the time is recorded so that this walk is not repeated
                // before the next interval.
                markCleaned();
                return true;
            }
            keep = std::make_shared<RetentionCleanupIterator>(_store, heads, kept);
        }
        ProjectStore::Domain content = _store.content(true);
        _store.countContentCleanup();
        ContentAddressed::Cleaner cleaner = content.ciphertext().cleaner();
        const bool cleaned = cleaner.clean(std::make_shared<KeyValue::AbortableIterator>(keep, abort));
        // An unfinished run is not marked, so the next call finds cleanup still due.
        if (cleaned)
            markCleaned();
        return cleaned;
    } catch (const ContentAddressed::LockException&) {
        LOG_NOTICE("Could not get a cleaner instance from the ciphertextContent there is problably still a writer "
                   "active. Aborting cleanup.");
        // A busy store is an expected condition: without a mark, a later call tries again.
        return false;
    } catch (const RuntimeException& e) {
        _log->log(::Severity::Error, e.message(), __PRETTY_FUNCTION__, __LINE__, {});
        return false;
    }
}
