// Project versions, storage and merging: the ProjectStore (a project's
// directory, its metadata and content stores and their domains), the sealed
// ProjectSettings and keys files, ProjectVersion and the version graph, the
// lowest single common ancestor, the deterministic MergeMulti, DirDiff, the
// cleanup iterators, and Project, the loaded project that the rest of the
// daemon edits and merges into:
//   Project project(privateKey, settings, store, storagePeers, headLog);
//   project.merge(incomingVersion);
// Around a project sits its ProjectDescriptor, which owns all of it on this
// device (settings, stores, head log, storage peers, the loaded Project, the
// leases on a realm project's peers, the state, the head state told to each
// peer and the list of running downloads, DownloadInfo):
//   ProjectDescriptor descriptor(path, cleanupPath, factory, contentTemplate, hub, projectsDir, settings,
//                                realms, eventLog);
//   HeadState state = descriptor.headState(peer);
//
#pragma once

#include "Pylvan/Access/AccessControl.h"
#include "Pylvan/Access/AccessControlListRole.h"
#include "Pylvan/Model/DeviceHead.h"
#include "Pylvan/Access/JoinKit.h"
#include "Pylvan/Project/ProjectVersion.h"
#include "Wemba/Cryptography/PeerKey.h"
#include "Wemba/Cryptography/PrivateKey.h"
#include "Wemba/Logging/EventLog/Event.h"
#include "Wemba/Model/Set.h"

#include <QDateTime>
#include <QFuture>
#include <QMutex>
#include <QObject>

#include <atomic>
#include <chrono>
#include <memory>

class Dir;
class HeadLog;
class PersistentStoragePeerStore;
class ProjectSettings;
class ProjectStore;

// One project as loaded on this device: its current head versions (the
// versions this device recorded as its own head in the head log), the merged
// access-control list of those heads, comparisons of versions and of peers'
// heads with them, this device's storage opt-in, the merge of new versions
// into the heads, the edits that make new signed versions, the join kits of
// new members, and the cleanup of the local content store. Any thread may
// call any operation.
class Project : public QObject {
    Q_OBJECT

public:
    // Ordered: callers combine several states by taking the least.
    enum ProjectHeadState {
        // Could not be told (an error, or no head known for the peer).
        Undetermined = 0,
        // Unknown here, or not on the history of a head.
        Unknown = 1,
        // An ancestor of a head: the other side is behind.
        Ancestor = 2,
        // A head of this device.
        Head = 3,
    };
    Q_ENUM(ProjectHeadState)

    // Loads this device's heads from the head log, falling back to older
    // recorded heads whose versions are all present. Throws RuntimeException
    // "No head versions for project" when the log holds heads but none loads,
    // "No heads for project." when nothing loads otherwise, and "QByteArray is
    // too small for this type of integer" for a "contentRetentionSeconds"
    // setting of fewer than 4 bytes. The referenced objects must outlive the
    // project.
    Project(const PrivateKey& key, ProjectSettings& settings, ProjectStore& store, PersistentStoragePeerStore& peers,
            HeadLog& headLog);
    Project(const Project&) = delete;
    Project& operator=(const Project&) = delete;

    PublicKey devicePublicKey() const;
    QByteArray uuid() const;
    ProjectStore& store() const { return _store; }
    // Whether the store holds the content key.
    bool isDecryptable() const;
    // As ProjectStore::getVersionById, NotFoundException included.
    ProjectVersionPtr getVersionById(const QByteArray& id) const;

    // The latest recorded head of every device.
    Set<DeviceHead> deviceHeads() const;
    Set<ProjectVersionPtr> headVersions() const;
    // One head of a decryptable project (a Warning when there are several);
    // null (logged) for a project this device cannot read.
    ProjectVersionPtr headVersion() const;
    // Head for this device's only head, Ancestor for a version below every
    // head, Unknown for one absent or beside a head, Undetermined for an
    // empty id or a failure; never throws.
    ProjectHeadState versionHeadState(const QByteArray& versionId) const;
    // The least state of the peer's recorded head ids; Undetermined when the
    // peer has no recorded head.
    ProjectHeadState peerHeadState(const PeerKey& peer) const;
    // Whether the peer's latest recorded head names exactly this device's
    // latest recorded head ids.
    bool inSync(const PeerKey& peer) const;

    // The merged list of the heads, rebuilt only when the heads changed.
    // Without heads, a list that grants nothing to anyone (logged at Bug).
    AccessControl accessControl() const;
    // The lists of the heads merged into the first one's; for no heads, a
    // list without members that grants nothing.
    static AccessControl mergedAccessControl(const Set<ProjectVersionPtr>& heads);

    // The devices with an enabled storage opt-in that may sync the project.
    Set<PeerKey> persistentStoragePeers() const;
    // Whether another device, and not this one, keeps the project.
    bool hasRemotePersistentStorage() const;
    bool localPersistentStorageEnabled() const;
    // Stores a new signed opt-in of this device, except when disabling one
    // that is not enabled; emits localPersistentStorageChanged() when stored.
    void setLocalPersistentStorageEnabled(bool enabled);

    // Takes the valid version into the heads: a fast-forward where a head
    // lies below it, otherwise an unsigned merge version that every device
    // builds alike. Records the new heads in the head log and emits
    // headUpdated(); nothing is recorded when the heads stay the same. A
    // device that may not read the project keeps a version that merges with
    // no head as an extra head. Throws RuntimeException "Version is nullptr
    // or not valid", "There is no head for this project", "Could not merge
    // version. One of the incoming ancestors is invalid.", "Could not merge
    // project even while able to read", "Unable to merge version: Could not
    // commit the project store" and "Unable to merge version: could not
    // update head" (heads unchanged in every case); failures of the ancestor
    // search and of the head log pass through.
    void merge(const ProjectVersionPtr& version);
    // Merges each version; afterwards throws a RuntimeException carrying the
    // first failure, if any.
    void merge(const Set<ProjectVersionPtr>& versions);
    // One head merged with an incoming version: the incoming version for a
    // fast-forward, the head itself when the incoming one lies below it, or
    // the committed merge version; null (logged) when they do not merge.
    ProjectVersionPtr mergeVersions(const ProjectVersionPtr& head, const ProjectVersionPtr& incoming);

    // Edits. Each makes a new version signed by this device whose one parent
    // is the given version, writes it into the metadata domain without
    // committing it (merge() commits) and returns it loaded; null (logged) on
    // failure, never throwing for it. Equal details or lists give null with
    // "ProjectVersionInfo is equal to current version." or "AccessControl is
    // equal to current version.".
    ProjectVersionPtr updateVersionInfo(const ProjectVersionPtr& version,
                                        const ProjectVersionInfo& newProjectInfo) const;
    // Stores the tree first; the very tree object of the version is refused
    // with "Root is equal to current version.".
    ProjectVersionPtr updateVersionRootDir(const ProjectVersionPtr& version,
                                           const std::shared_ptr<const Dir>& newRoot) const;
    // Merges the list into the version's. On a project this device can read,
    // every pending invitee (neither answered nor ended) without a sealed kit
    // among the list's extensions gets one, sealed to its invitation key.
    ProjectVersionPtr updateVersionAccessControl(const ProjectVersionPtr& version,
                                                 const AccessControl& accessControl) const;
    // A new name, merged into the heads at once; nothing for the current
    // name. Throws RuntimeException "Can not update because project name is
    // invalid", "Not allowed to change project name" (only an active
    // Administrator may), "Can not change name of undecryptable project",
    // "Updating the project name resulted in an empty project version." and
    // "Could not merge project name change" over a failed merge.
    void rename(const QString& name);

    // The kit for a member of the role (Facilitator to Administrator): the
    // root version, its list, the metadata key, the format extensions, and
    // for roles that may read the root's details and the content key. The
    // empty kit (logged) for a project this device cannot read, another role
    // ("Given role is not a of the project.") or a history it cannot walk.
    JoinKit createJoinKit(const AccessControlListRole& role) const;
    // The kit for the role the merged list gives the device.
    JoinKit createJoinKit(const PeerKey& peer) const;

    // The content retention period in seconds; 0 keeps all history.
    unsigned contentRetentionSeconds() const;
    // Sets the period and stores it in the setting "contentRetentionSeconds"
    // (4 bytes, big-endian).
    void contentRetentionSeconds(unsigned seconds);
    // Whether cleanup() can remove anything: not on a persistent storage peer
    // of the project; otherwise with another device keeping the project or a
    // retention period.
    bool cleanupEnabled() const;
    // Removes from the local content store what this device need not keep,
    // at most once per interval (after the setting "last_cleaned_at"; a time
    // that does not read, lies ahead of now or does not open counts as due).
    // With another device keeping the project: all but the local content of
    // the versions it may not hold yet and the files marked offline. With a
    // retention period only: all but the content of every current head (old
    // as it may be), the files marked offline and the content added by the
    // versions signed after now minus the period. True when the store is
    // clean for now or there was nothing to do; false when nothing was done,
    // or the run failed (logged) or was aborted through the future.
    bool cleanup(const std::chrono::minutes& interval, QFuture<void> abort, const QDateTime& now);

signals:
    void headUpdated();
    // A merge this device made kept one side's version of a path: the event
    // names the project, the path, the version kept and a version that still
    // holds the other side's.
    void editDropped(EventLog::Event event);
    void remotePersistentStorageChanged();
    void localPersistentStorageChanged();

private:
    const PrivateKey& _privateKey;
    ProjectSettings& _settings;
    ProjectStore& _store;
    PersistentStoragePeerStore& _persistentStoragePeerStore;
    mutable QMutex _settingsMutex;
    QMutex _mergeMutex;
    HeadLog& _headLog;
    mutable Set<ProjectVersionPtr> _accessControlHeads;
    mutable std::shared_ptr<AccessControl> _accessControl;
    // Written under the settings mutex, read without it.
    std::atomic<quint32> _contentRetentionSeconds{0};
    mutable QMutex _headMutex;
    Set<ProjectVersionPtr> _headVersions;

    // Signs the edit, stores it and loads it back; throws RuntimeException
    // "Invalid version object." or "Invalid ProjectVersion.".
    ProjectVersionPtr storeEdit(ProjectVersionObject object) const;
    // Whether "last_cleaned_at" lets a cleanup run now.
    bool cleanupDue(const std::chrono::minutes& interval, const QDateTime& now) const;
    void markCleaned();
};

Q_DECLARE_METATYPE(QSharedPointer<Project>)
