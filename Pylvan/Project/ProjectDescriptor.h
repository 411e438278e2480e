#pragma once

#include "Pylvan/Access/AccessControl.h"
#include "Pylvan/Access/JoinKit.h"
#include "Pylvan/Model/DeviceHead.h"
#include "Pylvan/Model/HeadState.h"
#include "Pylvan/Project/DownloadInfo.h"
#include "Pylvan/Project/ProjectSettings.h"
#include "Pylvan/Project/ProjectStore.h"
#include "Pylvan/Project/ProjectTotals.h"
#include "Pylvan/Project/ProjectVersion.h"
#include "Pylvan/ProjectDatabase/InvitationStore.h"
#include "Pylvan/ProjectDatabase/ProjectInvitation.h"
#include "Pylvan/Realm/DatabaseInterface.h"
#include "Wemba/Cryptography/PeerKey.h"
#include "Wemba/Cryptography/SymmetricKey.h"
#include "Wemba/Logging/EventLog/Event.h"
#include "Wemba/Model/Set.h"
#include "Wemba/Networking/PacketLease.h"
#include "Wemba/Util/Enum.h"
#include "Wemba/Util/Speed.h"
#include "Wemba/Util/Watcher.h"

#include <QDir>
#include <QFuture>
#include <QJsonObject>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QSharedPointer>
#include <QString>
#include <QStringList>

#include <functional>
#include <map>
#include <memory>
#include <optional>

class FileHeadLog;
class ProjectInvitationReply;
class FilePersistentStoragePeerStore;
class PersistentStoragePeerStore;
class File;
class Project;
class PylvanEventLog;
class Settings;
class StoreFactory;
class StreamChunker;

namespace RPC {
class Hub;
}

// Everything one project has on this device: its directory with the sealed
// per-project settings, its stores, head log, invitations and persistent
// storage peers, the loaded Project, the leases that keep a realm project's
// peers connected, the running downloads, and the project's lifecycle state.
//
// Made on the main thread in one of three ways: for a new project (which
// ends Active with its root version as this device's first head), for an
// invitation to a project this device does not have (Idle, the invitation
// stored), or from an existing project directory, whose state is derived from
// what the directory holds (the removal marker, "metaPrivateKey", this
// device's own head, the list of the head versions). The synchronization
// thread and the RPC pool call it as well: every operation that reads or
// changes the state, the stores or the head log takes the recursive mutex,
// and signals go out after it is released.
//
// The lifecycle: Idle -> Joining on a valid join kit (receivedJoinKit);
// Joining -> Active on join(head); Joining or Active -> Left when this device
// leaves (leaveAndRemoveProject, or its own record seen terminated in a new
// head) and -> Kicked when its record is kicked; Left or Kicked -> Removing
// on removeProject; Removing -> Idle when the data is gone; Kicked -> Joining
// on a new join kit. A removal that stops halfway leaves the marker
// "Removed", and the next start finishes it.
class ProjectDescriptor : public QObject {
    Q_OBJECT

public:
    enum State : int { Idle = 0, Joining = 1, Active = 2, Left = 3, Kicked = 4, Removing = 5 };
    Q_ENUM(State)

    // Bounds on a head that a peer hands to updateRemoteHead(); a head beyond
    // them is refused before the head log sees it. A device keeps one head
    // version, a few more only while it cannot merge them.
    static constexpr int maxRemoteHeadVersionIds = 256;
    // Version ids are 32-byte store keys.
    static constexpr int maxRemoteVersionIdBytes = 64;
    static constexpr int maxRemoteSignatureExtensions = 16;
    static constexpr int maxRemoteSignatureFieldBytes = 4096;

    // A new project: makes the directory, the first access-control list
    // (this device its one Administrator), the keys, the settings, the stores
    // from the content-store template, the head log, the root version and
    // this device's first head. Throws RuntimeException on failure.
    ProjectDescriptor(const QString& name, const QString& description, const QString& path,
                      const QString& cleanupPath, StoreFactory& storeFactory,
                      const QJsonObject& contentStoreTemplate, RPC::Hub& hub, const QDir& projectsDir,
                      const Settings& settings, const Realm::DatabaseInterface& realmDatabase,
                      const StreamChunker& chunker, std::optional<std::reference_wrapper<Realm::Realm>> realm,
                      PylvanEventLog& eventLog, QObject* parent = nullptr);
    // An existing project directory, as found at start-up. Throws
    // RuntimeException for a directory that is not a project.
    ProjectDescriptor(const QString& path, const QString& cleanupPath, StoreFactory& storeFactory,
                      const QJsonObject& contentStoreTemplate, RPC::Hub& hub, const QDir& projectsDir,
                      const Settings& settings, const Realm::DatabaseInterface& realmDatabase,
                      PylvanEventLog& eventLog, QObject* parent = nullptr);
    // The same load in two steps, so that a start-up can open many projects
    // on pool threads at once. open() may run on any thread: it reads only
    // the project's own directory (settings, stores, head log, the Project)
    // and may rewrite its own files as the load does (a uuid taken from the
    // removed list, a removal left unfinished, the device's damaged head),
    // touching neither the hub's peers nor the realms. What it makes is then
    // moved to `thread`, where finishLoad() must follow before the descriptor
    // is used: the realm, the invitation replies, the removal of a project
    // this device no longer keeps, and the leases. Throws what the
    // constructor throws.
    static std::unique_ptr<ProjectDescriptor> open(const QString& path, const QString& cleanupPath,
                                                   StoreFactory& storeFactory,
                                                   const QJsonObject& contentStoreTemplate, RPC::Hub& hub,
                                                   const QDir& projectsDir, const Settings& settings,
                                                   const Realm::DatabaseInterface& realmDatabase,
                                                   PylvanEventLog& eventLog, QThread* thread);
    void finishLoad();
    // A project this device knows only through the invitation: makes the
    // directory, writes "uuid" (and "realm_key" when the invitation's realm
    // is known) and stores the invitation, accepted at once where the
    // settings say so. Ends Idle; a directory holding the removal marker is
    // only cleaned up. Throws "Failed to get the project uuid from the
    // invitation.", "Could not create ProjectStore path." and what the
    // settings and the invitation store throw.
    ProjectDescriptor(const ProjectInvitation& invitation, const QString& path, const QString& cleanupPath,
                      StoreFactory& storeFactory, const QJsonObject& contentStoreTemplate, RPC::Hub& hub,
                      const QDir& projectsDir, const Settings& settings,
                      const Realm::DatabaseInterface& realmDatabase, PylvanEventLog& eventLog,
                      QObject* parent = nullptr);
    ~ProjectDescriptor() override;

    QByteArray projectUuid() const { return _projectUuid; }
    QString path() const { return _path; }
    State state() const;
    // The project's stores; null until the project has keys.
    std::shared_ptr<ProjectStore> store() const;
    // The loaded project; null unless this device is a member with a head.
    QSharedPointer<Project> project() const;
    // The project's persistent storage peer store; null until the project
    // has keys.
    PersistentStoragePeerStore* persistentStoragePeerStore() const;
    // The realm, which a received invitation may set at any time.
    std::optional<std::reference_wrapper<Realm::Realm>> realm() const;

    // By project uuid.
    bool operator==(const ProjectDescriptor& other) const;
    bool operator<(const ProjectDescriptor& other) const;

    // Counts this project in the totals (its state now and every later
    // change, and each store made or dropped), out of the totals it was
    // counted in before; null counts it out. The destructor counts it out.
    void countIn(std::shared_ptr<ProjectTotals> totals);

    // The one place where the state changes after construction. Throws
    // "Invalid ProjectDescriptor state change. From %1 to %2." for a pair the
    // lifecycle does not allow; emits stateChanged(new, old) after the mutex
    // is released.
    void updateState(const State& newState);

    // A join kit that an inviting member answered an accepted invitation
    // with, and that member's device heads. In Idle or Kicked only: checks the
    // kit and its format, writes the project's keys and settings, makes the
    // content store where there is none yet, opens the stores and the head
    // log (closing the ones of an earlier membership first), records the
    // other devices' heads and goes to Joining. The future finishes when the
    // new store has loaded (failing with the store's message when it
    // failed). Throws "Received JoinKit but the ProjectDescriptor is not in
    // the 'Idle' or 'Kicked' state but in '%1' state.", "Joinkit is invalid."
    // (also for keys of the wrong size, a list of another project or a kit
    // beyond JoinKit's bounds), the refusals of JoinKit::format (after
    // unsupportedFormat for an unknown mandatory entry or a data version
    // above ours) and "Could not construct ProjectDescriptor." over a store
    // that cannot be made.
    QFuture<void> receivedJoinKit(const JoinKit& kit, const Set<DeviceHead>& heads);
    // While Joining, the access-control list of the join kit this run took
    // (the project's root version's list); null otherwise, and after a
    // restart until a kit comes again. Not stored.
    std::shared_ptr<const AccessControl> joinAccessControl() const;
    // Becomes a member with the downloaded head: records it as this
    // device's own head, loads the Project and goes Active, forgetting the
    // stored invitations. Throws "Project is not in a 'Joining' state",
    // "We're not allowed in the project", "Head ACL does not contain active
    // invitation for this member", "The project is already set when trying
    // to join.", "Headlog missing while trying to join", "Failed to remove
    // 'removed_acl' file." and "Could not update HeadLog with own head
    // state"; nothing is recorded then.
    void join(const ProjectVersionPtr& head);
    // Removes a project this device left or was kicked from: Removing, the
    // marker, the invitations gone, the list kept in "removed_acl"; once the
    // Project is no longer held anywhere the content store goes to the
    // cleanup directory (cleanupRequired), the directory keeps only
    // "realm_key", "removed_acl" and "uuid", and the state becomes Idle.
    // Throws "Trying to remove a project but the ProjectDescriptor is not in
    // the 'Left' or 'Kicked' state.", "We shouldn't be active in the project
    // acl." (before anything changed), "Could not create removal marker
    // file" and "Failed to remove all invitations".
    void removeProject();
    // Leaves the project in every head that still admits this device,
    // publishes that, and removes the project. False, with a log line or an
    // error event, when it is not Joining or Active or a step failed. Never
    // throws.
    bool leaveAndRemoveProject();
    // Whether a Facilitator's project should go: it was kicked (with
    // "KickedFacilitatorRemovesProject", default true), or no member other
    // than Facilitators is left (with "LonelyFacilitatorRemovesProject",
    // default true).
    bool projectShouldBeRemoved() const;

    // The invitations of this project.
    std::set<ProjectInvitation> invitations() const;
    const InvitationStore& invitationStore() const { return _invitationStore; }
    // Delivers the answers to this project's invitations.
    ProjectInvitationReply& invitationReply() { return *_invitationReply; }
    // Accepts an open Facilitator invitation with the setting
    // "AutoAcceptFacilitatorRequests" and an open Observer invitation with
    // "AutoAcceptObserverRequests" (both default false); other roles never.
    void checkAutoAccept(ProjectInvitation& invitation) const;
    // Stores the invitation unless an equal one is stored, adopting its
    // realm when the project has none, and emits invitationChanged. Throws
    // "Project uuid mismatch" and what the store throws.
    void processInvitation(const ProjectInvitation& invitation);
    // An invitation of this project from outside: checkAutoAccept on a copy,
    // then processInvitation; a sender given may take the answer to it too
    // (ProjectInvitationReply::receivedInvitation).
    void receivedInvitation(const ProjectInvitation& invitation, std::optional<PeerKey> sender = std::nullopt);
    // Answers every open invitation; false (logged) at the first that cannot
    // be answered, with nothing stored.
    bool acceptAllInvitations();
    bool rejectAllInvitations();
    // Ends every invitation not yet ended; failures are error events.
    void leaveAllInvitations();

    // What this device tells the remote device about the project: always the
    // project's network hash for the pair; all device heads and the storage
    // peers when both may sync; the record that ended a membership otherwise.
    // Throws "Failed to get the project acl.", "No HeadLog for project.", "No
    // device heads for HeadState." and "Remote and local peers are not part
    // of the Project.".
    HeadState headState(const PeerKey& remote) const;
    // Records a peer's head in the head log and, when it was taken, emits
    // remoteHeadsUpdated. Throws "Can't update own head.", "Remote head is
    // too large." (beyond the bounds above), "No HeadLog is set." and the
    // head log's failures; the log is unchanged then.
    void updateRemoteHead(const DeviceHead& head);
    Set<DeviceHead> deviceHeads() const;
    DeviceHead deviceHead(const PeerKey& device) const;
    // The project's other devices, never this one. Throws "Headlog missing
    // while getting peers" and "Unknown ProjectDescriptor state.".
    Set<PeerKey> peers() const;
    // One lease per peer for a realm project, none otherwise. Called with the
    // mutex held or from a constructor.
    void updateLeases();
    // Whether only part of the contents may be synchronized: the device can
    // decrypt the contents, is no storage peer itself and another device is.
    // Throws "No ProjectStore is set.".
    bool allowPartialSync() const;
    // The "mountname" setting, else the name of the head version. Throws
    // "Could not get project pointer." and "Could not get project name".
    QString mountName() const;
    bool setMountName(const QString& name);
    QStringList availableOfflinePaths() const;
    // True with nothing emitted for the current list; otherwise the store's
    // answer, and availableOfflinePathsChanged() when it took the list.
    bool setAvailableOfflinePaths(const QStringList& paths);
    // 0 without a store.
    qint64 backendStorageSize() const;
    // The same as the watcher's last read of the changes left it: for sums
    // over many projects after one TreeSizeWatcher::instance().refresh().
    // kept, when given, says whether the size stays kept until the store's
    // tree changes (true without a store).
    qint64 keptStorageSize(bool* kept = nullptr) const;
    // The raw size of the content store; 0 without a store. Blocks until the
    // store answers, without holding the descriptor's mutex.
    qint64 contentStorageSize() const;
    QString moveProject(const QString& newPath) const;
    bool isMarkedForMove(QString* target) const;

    // The file a project's making on this device writes first, before the
    // uuid, and removes once the first head is written: while it is there,
    // the making was cut short.
    static QString makingMarker() { return QStringLiteral("Making"); }

    // Whether the removal marker "Removed" is in the project directory.
    bool isMarkedForRemoval() const;
    // Finishes a removal that an earlier run left unfinished: the content
    // store goes to the cleanup directory and the directory keeps only the
    // settings a removed project keeps. Throws "UUID and ACL UUID do not
    // match", "Could not move project folder for removal" and "Could not
    // remove project from disk.".
    void finishRemoval();

    // The download list.
    bool isDownloading() const;
    void setDownloadSpeed(Speed speed);
    Speed downloadSpeed() const;
    QList<DownloadInfoPtr> downloads() const;
    DownloadInfoPtr addFileDownload(const std::shared_ptr<const File>& file);
    DownloadInfoPtr addVersionDownload(const ProjectVersionPtr& version, bool encrypted);
    DownloadInfoPtr addHistoryDownload(const ProjectVersionPtr& version);
    DownloadInfoPtr addBranchDownload(const ProjectVersionPtr& version);
    // Removes the entry and emits downloadFinished; an entry not in the list
    // logs Bug "DownloadInfo Not found" and emits nothing.
    void removeDownload(DownloadInfoPtr download, bool success, const EventLog::Event& event);

public slots:
    void onProjectStoreLoad(const ProjectStore::State& state, const QString& message);
    // After every new head of the Project: the leases, Left or Kicked when
    // this device's record ended, the removal rules, the invitations of
    // connected peers; then headUpdated(). Never throws.
    void onHeadUpdated();
    // A member device of an Active realm project hands a connecting invited
    // device its embedded invitation (SynchronizationService2::
    // PushProjectInvitation, {"member", "realm_key"}). Nothing for a project
    // without a realm. Failures are error events.
    void pushInvitationsifAny(const PeerKey& peer);

signals:
    void stateChanged(const ProjectDescriptor::State& newState, const ProjectDescriptor::State& oldState);
    void headUpdated();
    void remoteHeadsUpdated(Set<PeerKey> devices);
    void downloadAdded(std::shared_ptr<DownloadInfo> download);
    void downloadFinished(std::shared_ptr<DownloadInfo> download, bool success, EventLog::Event event);
    void availableOfflinePathsChanged();
    void unsupportedFormat(QString message);
    void cleanupRequired(QString path);
    void projectLoaded(bool loaded, QString message);
    void invitationChanged(const PublicKey& invitationKey);
    // An attempt to deliver the answer to an invitation to the peer failed.
    void invitationReplyFailure(const PublicKey& invitationKey, const PeerKey& peer, const QString& message);

private:
    struct Common {};
    struct Opened {};
    // The first step of a load: see open().
    ProjectDescriptor(Opened, const QString& path, const QString& cleanupPath, StoreFactory& storeFactory,
                      const QJsonObject& contentStoreTemplate, RPC::Hub& hub, const QDir& projectsDir,
                      const Settings& settings, const Realm::DatabaseInterface& realmDatabase,
                      PylvanEventLog& eventLog, QObject* parent);
    // Steps every constructor shares.
    ProjectDescriptor(Common, const QString& path, const QString& cleanupPath, StoreFactory& storeFactory,
                      const QJsonObject& contentStoreTemplate, RPC::Hub& hub, const QDir& projectsDir,
                      const Settings& settings, const Realm::DatabaseInterface& realmDatabase,
                      PylvanEventLog& eventLog, QObject* parent);

    // Every change of _state and _project goes through these, with the mutex
    // held (or in a constructor), so that the totals follow it.
    void setStateLocked(State state);
    void setProjectLocked(QSharedPointer<Project> project);
    ProjectTotals::Entry entryLocked() const;
    // Tells the totals what changed since _counted.
    void recountLocked();
    // After _store was made or dropped.
    void storeChangedLocked();
    void openStore();
    void connectHub();
    // Makes the invitation reply, once the uuid and the realm are known.
    void startInvitationReply();
    void connectProject(const QSharedPointer<Project>& project);
    // The end of a removal, once the Project is gone and the store loaded.
    void completeRemoval();
    // Runs completeRemoval when the store is no longer loading, else when
    // it has loaded.
    void completeRemovalWhenLoaded();
    // Throws the refusal of join's invitation checks.
    void checkMayJoin(const ProjectVersion& head) const;
    // At load, when the device has a head-log file but no readable latest
    // head in it (a power cut or a torn write): records its newest readable
    // head again; without one, reports the damage and lets join() take this
    // device back at a peer's head that lists it as a member.
    void recoverOwnHeadLocked();
    bool answerAllInvitations(bool accept);
    void deleteLinkFiles() const;
    DownloadInfoPtr addDownload(const QString& name, qint64 size, int type, const ProjectVersionPtr& version,
                                const std::shared_ptr<const File>& file);
    Set<PeerKey> peersLocked() const;
    static void checkRemoteHeadBounds(const DeviceHead& head);

    mutable QRecursiveMutex _mutex;
    QByteArray _projectUuid;
    const QString _path;
    const QString _cleanupPath;
    std::shared_ptr<AccessControl> _acl;
    // The list of the join kit taken last in this run.
    std::shared_ptr<const AccessControl> _joinAcl;
    RPC::Hub& _hub;
    const QDir _projectsDir;
    InvitationStore _invitationStore;
    StoreFactory& _storeFactory;
    const QJsonObject _contentStoreTemplate;
    State _state = Idle;
    const Settings& _settings;
    ProjectSettings _projectSettings;
    std::shared_ptr<ProjectStore> _store;
    std::unique_ptr<FileHeadLog> _headLog;
    // The device's own head was lost from the head log (recoverOwnHeadLocked)
    // and not yet joined again: while Joining, every connected device counts
    // as a peer to ask for heads.
    bool _ownHeadLost = false;
    QList<DownloadInfoPtr> _downloads;
    Speed _downloadSpeed{0};
    std::unique_ptr<FilePersistentStoragePeerStore> _persistentStoragePeerStore;
    QSharedPointer<Project> _project;
    const Realm::DatabaseInterface& _realmDatabase;
    std::optional<std::reference_wrapper<Realm::Realm>> _realm;
    std::map<PeerKey, Packet::Lease> _leases;
    std::shared_ptr<ProjectTotals> _totals;
    // What this project adds to _totals at the moment.
    ProjectTotals::Entry _counted;
    PylvanEventLog& _eventLog;
    Watcher::Bag<ProjectDescriptor> _watchers{this};
    // Last: it reads the members above from its constructor on, and goes
    // before them.
    std::unique_ptr<ProjectInvitationReply> _invitationReply;
};

WEMBA_ENUM_NAMES(ProjectDescriptor::State, "Idle", "Joining", "Active", "Left", "Kicked", "Removing")

// The directory of a project's persistent storage peers.
QDir pspPath(const QString& path);
// The realm of the key, none without a key.
std::optional<std::reference_wrapper<Realm::Realm>> loadRealm(const Realm::DatabaseInterface& realmDatabase,
                                                               std::optional<PeerKey> key);
// Writes "uuid" and, with a realm, "realm_key". Throws RuntimeException.
void initProjectSettings(ProjectSettings& projectSettings, const QByteArray& uuid,
                         std::optional<std::reference_wrapper<Realm::Realm>> realm);
// Writes the keys, the retention period (only when not 0) and the chunker
// configuration. Throws RuntimeException.
void initProjectStore(const Settings& settings, ProjectSettings& projectSettings, const SymmetricKey& metadataKey,
                      std::optional<SymmetricKey> contentKey, const StreamChunker& chunker);

Q_DECLARE_METATYPE(ProjectDescriptor::State)
