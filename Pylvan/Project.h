#pragma once

#include "Pylvan/AccessControl.h"
#include "Pylvan/DeviceHead.h"
#include "Pylvan/ProjectVersion.h"
#include "Wemba/Cryptography/PeerKey.h"
#include "Wemba/Cryptography/PrivateKey.h"
#include "Wemba/Model/Set.h"

#include <QMutex>
#include <QObject>

#include <memory>

class HeadLog;
class PersistentStoragePeerStore;
class ProjectSettings;
class ProjectStore;

// One project as loaded on this device: its current head versions (the
// versions this device recorded as its own head in the head log), the merged
// access-control list of those heads, comparisons of versions and of peers'
// heads with them, this device's storage opt-in, and the merge of new
// versions into the heads. Any thread may call any operation.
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
    // "No heads for project." when nothing loads otherwise. The referenced
    // objects must outlive the project.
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

signals:
    void headUpdated();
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
    mutable QMutex _headMutex;
    Set<ProjectVersionPtr> _headVersions;
};

Q_DECLARE_METATYPE(QSharedPointer<Project>)
