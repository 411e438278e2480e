// Project database: the registry of every project of this device. It owns one
// ProjectDescriptor per project, the store factory and storage policy every
// project store uses, the content-store template new projects are made from
// and the default chunker; other subsystems find projects through it by uuid
// or by the network hash that names a project on the wire.
//
// The application builds one on the main thread and calls load() once; the
// look-ups answer only after projectsLoaded has been emitted:
//   ProjectDatabase database(hub, eventLog, dataDir, settings, statistics, realms, nullptr);
//   QObject::connect(&database, &ProjectDatabase::projectsLoaded, [](const QVector<ProjectLoadState>& states) {});
//   database.load();   // finishes marked moves, scans "projects", reports each project
//   ...
//   QFuture<std::reference_wrapper<ProjectDescriptor>> made =
//       database.createNewProject("name", "description", QString(), database.defaultChunker(), {}, {});
//   ProjectDescriptor* descriptor = database.projectDescriptorByUuid(uuid);
//
// An invitation from a peer or a realm reaches its project, or makes one:
//   database.receivedInvitation(invitation, sender);
//
// Two workers run in threads of their own: the "Cleanup thread" lets every
// project drop unneeded data once an hour (cleanup(descriptor) puts one
// first), and the "StoreCleanup thread" destroys the stores removed projects
// hand over to "storeCleaner" (each descriptor's cleanupRequired asks for a
// run). Their progress arrives as cleanupStarted, cleanupFinished and
// storeCleanupFinished.
//
// Files in the data directory: "projects" (one directory or ".ln" link file
// per project, ".mv" move files, "contentStoreTemplate.json"), "storeCleaner",
// and, from older releases, the graveyard "removedProjects" and the old
// invitations of "invitations" (migrated once to "invitations-migrated").
#pragma once

#include "Pylvan/Access/AccessControl.h"
#include "Pylvan/Access/PendingInvitation.h"
#include "Pylvan/Project/ProjectDescriptor.h"
#include "Pylvan/Project/ProjectTotals.h"
#include "Pylvan/ProjectDatabase/NetworkHashIndex.h"
#include "Pylvan/ProjectDatabase/ProjectInvitation.h"
#include "Pylvan/ProjectDatabase/ProjectLoadState.h"
#include "Pylvan/Realm/DatabaseInterface.h"
#include "Pylvan/Realm/InvitationReceiver.h"
#include "Pylvan/Realm/PersistentPeer.h"
#include "Wemba/Cryptography/PeerKey.h"
#include "Wemba/Cryptography/PrivateKey.h"
#include "Wemba/Model/List.h"
#include "Wemba/Serialization/StreamChunker.h"
#include "Wemba/Util/Promise.h"
#include "Wemba/Util/ThreadOwner.h"

#include <QDateTime>
#include <QDir>
#include <QFuture>
#include <QJsonObject>
#include <QJsonValue>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QThreadPool>
#include <QVector>

#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

class Project;
class PylvanEventLog;
class Settings;
class StatisticsCollector;
class StoragePolicy;
class StoreFactory;

namespace RPC {
class Hub;
}

class ProjectDatabase : public QObject, public Realm::InvitationReceiver {
    Q_OBJECT

public:
    class ProjectCleaner;
    class StoreCleaner;

    using ProjectLoadState = ::ProjectLoadState;
    // What cleans one project's unneeded data; Project::cleanup unless a
    // test hands in another.
    using ProjectCleanupCall = std::function<bool(Project& project, const std::chrono::minutes& interval,
                                                  QFuture<void> abort, const QDateTime& now)>;
    // Makes the factory every project store is created and loaded through,
    // from the database's pool, the content-store template, the device's
    // peer key and the storage policy. Tests hand in one that holds loads.
    using StoreFactoryMaker = std::function<std::unique_ptr<StoreFactory>(
        QThreadPool& pool, const QJsonValue& defaultConfig, const PublicKey& deviceKey,
        std::shared_ptr<StoragePolicy> policy)>;

    // Loads no project. Throws RuntimeException when the content-store
    // template file cannot be read and what the chunker throws for a bad
    // "DefaultChunker".
    ProjectDatabase(RPC::Hub& hub, PylvanEventLog& eventLog, const QDir& dataDir, Settings& settings,
                    StatisticsCollector& statistics, Realm::DatabaseInterface& realmDatabase, QObject* parent,
                    StoreFactoryMaker makeStoreFactory = {}, ProjectCleanupCall projectCleanup = {});
    ~ProjectDatabase() override;

    // Look-ups, from any thread. Before the load has finished they log the
    // invariant and answer null.
    ProjectDescriptor* projectDescriptorByUuid(const QByteArray& uuid) const;
    ProjectDescriptor* projectDescriptorByNetworkHash(const PeerKey& sender, const PeerKey& receiver,
                                                      const QByteArray& hash) const;
    // Every registered descriptor in uuid order.
    std::vector<std::reference_wrapper<ProjectDescriptor>> projectDescriptors() const;
    // How many descriptors are registered (the size of projectDescriptors()).
    std::size_t projectCount() const;
    // The sum and the largest of the projects' backendStorageSize() (0 for a
    // project without store), from any thread. The trees' changes are read
    // once and only changed trees are walked again, so a change made before
    // the call is always counted; while no tree changed, no store was made or
    // dropped and no project came or went, the last answer is given again
    // without asking the projects.
    struct StorageUse {
        qint64 total = 0;
        qint64 largest = 0;
    };
    StorageUse storageUse() const;
    // The registered projects counted by state, with their Project loaded,
    // and loaded but not decryptable; kept as the projects change, from any
    // thread.
    ProjectTotals::Counts projectTotals() const;
    // Whether the start-up load has finished (projectsLoaded was emitted).
    bool isLoaded() const;

    // The directory new projects go to and whether it is not the projects
    // directory (a new project then leaves a link file there). Throws
    // "Storage path from settings is invalid" for an empty setting.
    std::pair<QString, bool> defaultStoragePath() const;
    // Empty on success, else the refusal.
    QString setDefaultStoragePath(const QString& path);
    void resetDefaultStoragePath();

    // The store configuration new content stores are made from. Throws
    // RuntimeException for a file that cannot be read, opened or that holds
    // no object.
    QJsonObject contentStoreTemplate() const;
    // Throws "Can not set an empty content store template", the reason no
    // store can be made from the template (storeTemplateProblem) and the
    // file's errors.
    void setContentStoreTemplate(const QJsonObject& config);
    // Why no content store can be made from the template, judged without
    // making one or contacting a server (StoreTemplateCheck); empty when
    // nothing is found against it. A stored template found unusable at
    // construction is renamed "contentStoreTemplate.json.unusable" with a
    // Warning, and the default template is used.
    QString storeTemplateProblem(const QJsonObject& storeTemplate) const;
    StreamChunker defaultChunker() const { return _defaultChunker; }
    const PrivateKey& deviceKey() const;

    // Start-up: finishes marked moves, registers every project directory and
    // link file, converts the old graveyard and emits projectsLoaded once
    // every store has reported (from inside load when none is still loading).
    // A second call does nothing.
    void load();

    // A new project, created on the database's thread; blocks the calling
    // thread until it is made there (up to the 10 s wait for the stores).
    // The result is thrown as its exception.
    ProjectDescriptor& createProject(const QString& name, const QString& description, const QString& path,
                                     std::optional<std::reference_wrapper<Realm::Realm>> realm,
                                     std::optional<Realm::PersistentPeer> persistentPeer);
    ProjectDescriptor& createProject(const QString& name, const StreamChunker& contentChunker,
                                     const QString& description, const QString& path,
                                     std::optional<std::reference_wrapper<Realm::Realm>> realm,
                                     std::optional<Realm::PersistentPeer> persistentPeer);
    // Registers the project once its stores have loaded, emits
    // projectStateChange(descriptor, true) and fulfils the future; failures
    // fail the future. Called on another thread, it runs on the database's
    // thread and returns the future made there.
    QFuture<std::reference_wrapper<ProjectDescriptor>> createNewProject(
        const QString& name, const QString& description, const QString& path, const StreamChunker& contentChunker,
        std::optional<std::reference_wrapper<Realm::Realm>> realm,
        std::optional<Realm::PersistentPeer> persistentPeer);

    // A project known only through an invitation: a new directory under the
    // default storage path, a descriptor built from the invitation and
    // registered at once, whatever its store's state; no signal. Throws
    // "Project already exists", what building the descriptor throws (with
    // the frame "Failed to create new project from invitation and could not
    // remove project from disk" when its directory stays), "Could not create
    // linkfile: " + reason and the duplicate-uuid refusal.
    ProjectDescriptor& createProjectFromInvitation(const ProjectInvitation& invitation);
    // An invitation from a peer (sender) or a realm (none): handed to the
    // project's descriptor, or to a new project made from it, which is then
    // announced with projectStateChange(descriptor, true). The future is
    // finished at once on the database's thread; called on another thread,
    // the work is queued there and the future finishes later. Failures fail
    // the future.
    QFuture<std::reference_wrapper<ProjectDescriptor>> receivedInvitation(const ProjectInvitation& invitation,
                                                                          std::optional<PeerKey> sender);
    // The same for an access-control member that invites this device, with
    // the realm's key and the invitation key when the member's invitation is
    // sealed to one.
    QFuture<std::reference_wrapper<ProjectDescriptor>> receivedInvitation(
        const AccessControlListMember& member, const PeerKey& realmKey, std::optional<PeerKey> sender,
        const std::optional<PrivateKey>& invitationKey) override;

    // The access-control lists of the graveyard file; none without the file.
    List<std::shared_ptr<AccessControl>> getAclsFromProjectGraveyard(const QString& path) const;
    static List<std::shared_ptr<AccessControl>> aclsFromGraveyard(const QString& path, const PrivateKey& key);
    // The template a box of "contentStoreTemplate.json" holds. Throws
    // what opening the box throws and "Could not load content store
    // template" (named value "path") unless it holds a non-empty object.
    static QJsonObject contentStoreTemplateFromBox(const QByteArray& box, const PrivateKey& key,
                                                   const QString& path);

    // Cleans this project next (ahead of the hourly queue).
    void cleanup(ProjectDescriptor& descriptor);
    // Whether the project is being cleaned or waits for it.
    bool inCleanupQueue(ProjectDescriptor& descriptor) const;
    ProjectCleaner& projectCleaner() const { return **_projectCleaner; }
    StoreCleaner& storeCleaner() const { return **_storeCleaner; }

    // The storage policy every project store shares.
    StoragePolicy& storagePolicy() const { return *_storagePolicy; }

signals:
    // A project was added (true) or changed its state (false).
    void projectStateChange(ProjectDescriptor* projectDescriptor, bool isAdded);
    // A project's heads changed.
    void headUpdated(ProjectDescriptor* projectDescriptor);
    // The start-up load has finished; emitted once, with the database's
    // mutex held.
    void projectsLoaded(const QVector<ProjectLoadState>& loadStates);
    // A project's cleanup began or ended; the descriptor is one still
    // registered when the signal is sent on.
    void cleanupStarted(ProjectDescriptor* descriptor);
    void cleanupFinished(ProjectDescriptor* descriptor);
    // A store in "storeCleaner" was destroyed (success) or stays.
    void storeCleanupFinished(QString path, bool success);

public slots:
    void onProjectDescriptorStateChanged(ProjectDescriptor::State newState, ProjectDescriptor::State oldState);

private:
    class LoadRun;
    using DescriptorPointer = std::unique_ptr<ProjectDescriptor, void (*)(ProjectDescriptor*)>;
    // What the statistics read while the database lives.
    struct StatisticsGuard {
        QMutex mutex;
        ProjectDatabase* database = nullptr;
    };

    static void deleteLater(ProjectDescriptor* descriptor);
    static QString projectName(const ProjectDescriptor& descriptor);
    // Adds the statistic computed from the descriptors, 0 once the database
    // is gone.
    void addStatistic(StatisticsCollector& statistics, const QString& name, std::function<qint64(const ProjectDatabase&)> compute);
    QString newDirectoryName() const;
    // The descriptor of an existing project directory, handed the template
    // the load read once.
    std::unique_ptr<ProjectDescriptor> loadDescriptor(const QString& path, const QJsonObject& storeTemplate);
    // An entry of the projects directory found at start-up: a directory, or
    // the directory a link file names (or why that could not be read).
    struct LoadEntry {
        QString path;
        bool isDir = false;
        std::exception_ptr linkError;
        // What openAhead made of it: the descriptor opened, or what opening
        // threw; neither when it is loaded at its turn.
        std::unique_ptr<ProjectDescriptor> opened;
        std::exception_ptr openError;
    };
    // At most this many threads open descriptors at once at start-up.
    static constexpr int maxLoadThreads = 8;
    // Opens the descriptors of the entries whose content store is local on
    // pool threads and this one at once, each directory once, and moves them
    // to the database's thread.
    void openAhead(std::vector<LoadEntry>& found, const std::optional<QJsonObject>& storeTemplate);
    // Registers a descriptor found at start-up; throws RuntimeException when
    // it is refused.
    void registerLoaded(std::unique_ptr<ProjectDescriptor> descriptor, const std::shared_ptr<LoadRun>& run,
                        const QMap<QString, QString>& moveErrors);
    void onLoadedLater(const QPointer<ProjectDescriptor>& descriptor, const QByteArray& uuid, bool success,
                       const QString& message, const std::shared_ptr<LoadRun>& run);
    // Sets _loaded and emits projectsLoaded when the run is complete; with
    // the mutex held.
    void finishRunIfComplete(LoadRun& run);
    void convertGraveyard(const std::optional<QJsonObject>& storeTemplate);
    // Hands the invitations an older release kept in "invitations" to
    // receivedInvitation and moves the directory to "invitations-migrated".
    void migrateOldInvitations();
    void receivedInvitationPriv(const std::shared_ptr<ProjectInvitation>& invitation, const PeerKey& sender,
                                const Promise<std::reference_wrapper<ProjectDescriptor>>& promise);
    void warmCaches();
    // Counts a descriptor being registered in the totals and connects it.
    void connectProjectSignals(ProjectDescriptor& descriptor);
    // Writes a link file with a fresh name in the projects directory to a
    // project directory elsewhere; the writer's error text, empty on success.
    QString writeNewLinkFile(const QString& target) const;
    // A descriptor built but not yet registered: deleted later when dropped.
    struct LaterDeleter {
        void operator()(ProjectDescriptor* descriptor) const { ProjectDatabase::deleteLater(descriptor); }
    };
    using UnregisteredPointer = std::unique_ptr<ProjectDescriptor, LaterDeleter>;
    // Removes a half-made project directory, logging when that fails.
    static void removeProjectDirectory(const QString& path);
    // Whether the descriptor is registered; on the database's thread, where
    // descriptors are deleted, a registered one is alive.
    bool isRegistered(const ProjectDescriptor* descriptor) const;

    PylvanEventLog& _eventLog;
    QThreadPool _threadPool;
    std::map<QByteArray, DescriptorPointer> _projectDescriptors;
    // The uuids by network hash per pair of devices; cleared under _mutex
    // wherever _projectDescriptors gains or loses an entry.
    mutable NetworkHashIndex _networkHashIndex;
    QDir _rootPath;
    QDir _storeCleanupPath;
    mutable QRecursiveMutex _mutex;
    bool _loaded = false;
    Settings& _settings;
    RPC::Hub& _hub;
    std::unique_ptr<ThreadOwner<ProjectCleaner>> _projectCleaner;
    QString _contentStoreTemplatePath;
    std::shared_ptr<StoragePolicy> _storagePolicy;
    std::unique_ptr<StoreFactory> _storeFactory;
    std::unique_ptr<ThreadOwner<StoreCleaner>> _storeCleaner;
    Realm::DatabaseInterface& _realmDatabase;
    StreamChunker _defaultChunker;
    std::shared_ptr<StatisticsGuard> _statisticsGuard;
    // Every registered descriptor is counted in here.
    const std::shared_ptr<ProjectTotals> _totals = std::make_shared<ProjectTotals>();
    // The last storageUse() and what it is valid under: the watcher's and
    // the totals' generations when it was read, every tree's size kept.
    struct StorageUseCache {
        std::mutex mutex;
        bool valid = false;
        quint64 trees = 0;
        quint64 stores = 0;
        StorageUse use;
    };
    const std::unique_ptr<StorageUseCache> _storageUseCache = std::make_unique<StorageUseCache>();
};

// The pending invitation an invitation file of older releases holds. Throws
// RuntimeException "Could not open file for reading", "Empty file contents",
// "Could not decrypt file contents", "Could not parse PendingInvitation" and
// what opening the box throws.
PendingInvitation backwardsCompPendingInvFromDisk(const QString& path, const PrivateKey& key);
// The same for the file's content.
PendingInvitation backwardsCompPendingInvFromBytes(const QByteArray& content, const PrivateKey& key);

Q_DECLARE_METATYPE(QVector<ProjectLoadState>)
