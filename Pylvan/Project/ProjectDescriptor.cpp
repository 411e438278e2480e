/*
 * Owns one project on this device from creation or invitation to removal: its directory, settings,
 * content store, head log, storage peers and loaded Project, guarded by one mutex. It starts from
 * nothing, from an existing directory or from an invitation, and a state machine (Idle, Joining,
 * Active, Left, Kicked, Removing) decides what may follow. A join goes from a stored invitation
 * through receivedJoinKit(), which writes store and keys, to join(), which records this device's
 * first head. A removal goes from removeProject(), which writes a marker file, to
 * completeRemoval(). Files are written in an order that lets the next start finish or discard what
 * a power cut interrupted.
 */
#include "Pylvan/Project/ProjectDescriptor.h"

#include "Pylvan/Model/File.h"
#include "Pylvan/Model/PersistentStoragePeer.h"
#include "Pylvan/Model/PersistentStoragePeers.h"
#include "Pylvan/Project/Project.h"
#include "Pylvan/Project/ProjectTotals.h"
#include "Pylvan/ProjectDatabase/ProjectDirMover.h"
#include "Pylvan/ProjectDatabase/ProjectInvitationReply.h"
#include "Pylvan/PylvanEventLog.h"
#include "Pylvan/Sync/FileHeadLog.h"
#include "Pylvan/Sync/FilePersistentStoragePeerStore.h"
#include "Pylvan/Sync/NetworkUuidHash.h"
#include "Pylvan/Sync/SynchronizationService2.h"
#include "Wemba/Application/Settings.h"
#include "Wemba/Cryptography/EntropyPool.h"
#include "Wemba/Cryptography/SecureByteArray.h"
#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Model/Extension.h"
#include "Wemba/Networking/RPC/Hub.h"
#include "Wemba/Serialization/ModelToBix.h"
#include "Wemba/Serialization/StreamChunker.h"
#include "Wemba/Util/DurableFile.h"
#include "Wemba/Util/Promise.h"
#include "Wemba/Util/Utilities.h"

#include <QDir>
#include <QDirIterator>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QJsonObject>
#include <QMetaType>
#include <QMutexLocker>
#include <QThread>
#include <QtEndian>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Name of the empty file in the project directory that says a removal has begun. removeProject()
// writes it before anything is deleted, and the constructors that find it run finishRemoval()
// instead of opening the project.
const QString removalMarker = QStringLiteral("Removed");

// The settings a removed project keeps.
Set<QString> keptAfterRemoval()
{
    // With these three a later start still knows the uuid, the realm and the last access-control
    // list, so the descriptor can load Idle and go on telling peers that this device left.
    return Set<QString>{QStringLiteral("realm_key"), QStringLiteral("removed_acl"), QStringLiteral("uuid")};
}

// The project's directory, its name synced into the projects folder: what
// the project writes into it is found again after a power cut.
QString createdPath(const QString& path)
{
    // The result is an error text, and empty means success. The creating constructor calls this
    // while it evaluates its delegation arguments, so the directory exists before the invitation
    // store and the settings are built on it.
    const QString error = DurableFile::makeDirectories(path);
    if (!error.isEmpty())
        throw RuntimeException("Could not create ProjectStore path.", {{"path", path}, {"error", error}}, HERE);
    return path;
}

// The invitation's project directory, made once the invitation names a
// project.
QString invitationPath(const ProjectInvitation& invitation, const QString& path)
{
    // This runs as a constructor argument, so an invitation without a uuid is refused before any
    // member exists and before a directory is made.
    if (invitation.projectUuid().isEmpty())
        throw RuntimeException("Failed to get the project uuid from the invitation.", {}, HERE);
    return createdPath(path);
}

// An error event of the exception with one more frame in front.
EventLog::Event framed(const Exception& e, const QString& description, const std::map<QString, QString>& values,
                       const EventLog::SourceCodeLocation& location)
{
    // The frames of the exception stay in the event below the new one, so the log shows what was
    // attempted first and the cause after it.
    EventLog::Event event = e.event();
    event.insertFrame(EventLog::Frame(description, values, location));
    return event;
}

// Builds an event for a failure that was noticed without an exception. The event has a single
// frame, located where the caller says.
EventLog::Event eventOf(const QString& description, const std::map<QString, QString>& values,
                        const EventLog::SourceCodeLocation& location)
{
    EventLog::Event event;
    event.insertFrame(EventLog::Frame(description, values, location));
    return event;
}

// For texts put together at run time, such as an exception's message, which are logged as they are
// with no named values beside them.
void logError(const QString& message)
{
    _log->log(::Severity::Error, message, __PRETTY_FUNCTION__, __LINE__, {});
}

// Keeps what a Project refers to alive for as long as someone still holds
// that Project (the synchronization code keeps copies a while longer).
void keepWhileHeld(const QWeakPointer<Project>& project, std::shared_ptr<void> resources)
{
    // A null result means nobody holds the Project any more. The resources are then released when
    // this call's own copy goes out of scope.
    const QSharedPointer<Project> held = project.toStrongRef();
    if (!held || !resources)
        return;
    // The functor, and the resources with it, go when the Project goes.
    QObject::connect(held.data(), &QObject::destroyed, [resources] {});
}

// Used as a delegation argument of the opening constructor: a missing directory throws here
// instead of being created empty by one of the stores.
QString existingPath(const QString& path)
{
    if (!QFileInfo::exists(path))
        throw RuntimeException("Project path does not exists", {{"path", path}}, HERE);
    return path;
}

// Queued connections copy their arguments and need each type registered under the name the signal
// spells. Every constructor gets here through the Common one.
void registerMetaTypes()
{
    // The static is initialized once even when several threads build descriptors at the same time,
    // so the registration runs a single time per process.
    static const bool registered = [] {
        qRegisterMetaType<EventLog::Event>("EventLog::Event");
        qRegisterMetaType<DownloadInfoPtr>("std::shared_ptr<DownloadInfo>");
        qRegisterMetaType<ProjectDescriptor::State>("ProjectDescriptor::State");
        qRegisterMetaType<Set<PeerKey>>("Set<PeerKey>");
        return true;
    }();
    Q_UNUSED(registered)
}

// Syncs every file and directory below the directory, and the directory
// into its parent: what a store's making wrote is on the disk before a
// setting names it. The first failure, or empty.
QString syncTree(const QString& directory)
{
    // Hidden is needed for names that start with a dot, which the iterator would leave out
    // otherwise. The starting directory itself is not among the results.
    QDirIterator it(directory, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info = it.fileInfo();
        // A link is not followed: its target may lie outside this tree, and isDir() would report
        // on the target rather than on the link.
        if (info.isSymLink())
            continue;
        const QString error = info.isDir() ? DurableFile::syncDirectory(path) : DurableFile::syncFile(path);
        if (!error.isEmpty())
            return error;
    }
    // The directory comes after its contents and its parent comes last, because the entry that
    // names the directory is stored in the parent.
    QString error = DurableFile::syncDirectory(directory);
    if (error.isEmpty())
        error = DurableFile::syncDirectory(QFileInfo(directory).path());
    return error;
}

// Where removal moves a content store: a fresh name in the cleanup directory.
QString cleanupDestination(const QString& cleanupPath)
{
    // The random name keeps two removed stores from meeting in the cleanup directory. The URL-safe
    // alphabet has no slash, so the name remains a single path component.
    return QDir(cleanupPath).filePath(toBase64Url(EntropyPool::randomBytes(16)));
}

// Deletes "metaPrivateKey" and syncs the directory: the project loads Idle
// again.
void forgetMetadataKey(ProjectSettings& settings, const QString& path)
{
    // The opening constructor stops at Idle when this setting is absent. The directory is synced
    // so that a power cut does not bring the file back; a failed sync is logged and does not stop
    // the caller.
    settings.remove(QStringLiteral("metaPrivateKey"));
    const QString error = DurableFile::syncDirectory(path);
    if (!error.isEmpty())
        LOG_ERROR("Could not sync the removal of the metadata key.", path, error);
}

// Removes the directory, whose "store/content" goes first to a fresh name in
// the cleanup directory (returned; empty when there was none): a remote
// store keeps its objects elsewhere, which the store cleaner removes as it
// does a removed project's. Throws RuntimeException when something stays.
QString discardStore(const QString& directory, const QString& cleanupPath)
{
    // Content is looked for at "store/content" below the given directory, which is the layout that
    // makeJoinStore() builds inside its staging directory.
    QString movedTo;
    const QString content = QDir(directory).filePath(QStringLiteral("store/content"));
    // exists() follows links and is false for a link whose target is gone. The second test catches
    // that case, so that the link is moved as well.
    if (QFileInfo::exists(content) || QFileInfo(content).isSymLink()) {
        const QString destination = cleanupDestination(cleanupPath);
        QDir().mkpath(cleanupPath);
        if (!QDir().rename(content, destination))
            throw RuntimeException("Could not discard the store of an unfinished join.",
                                   {{"path", content}, {"destination", destination}}, HERE);
        movedTo = destination;
    }
    // This comes after the move because it deletes recursively: content still in place would be
    // deleted with the rest. A directory that does not exist counts as success.
    if (QFileInfo::exists(directory) && !QDir(directory).removeRecursively())
        throw RuntimeException("Could not discard the store of an unfinished join.", {{"path", directory}}, HERE);
    return movedTo;
}

// Whether the project's "store" is one whose making was cut short, which
// nothing but a join kit made again can mend. The content store's
// "store.json" is the last file of its making, written whole or not at all
// (an older layout's content is a database file instead), and the store is
// made aside and moved into place whole (an earlier release made it in
// place, in the same order): a store without "store", or whose
// "store/content" holds no "store.json", was cut short. One that has them was
// made completely, whatever keeps it from opening now (a store that answers
// 503, descriptors or disk space run out): it is kept.
bool storeCutShortWhileMade(const QString& path)
{
    const QDir dir(path);
    const QFileInfo store(dir.filePath(QStringLiteral("store")));
    // With no directory here the answer is true if nothing at all has the name "store". A plain
    // file or a dangling link of that name gives false, so it is kept.
    if (!store.isDir())
        return !store.exists() && !store.isSymLink();
    const QFileInfo content(dir.filePath(QStringLiteral("store/content")));
    if (content.isFile())
        return false;
    // A dangling link does not count as absent. If "store/content" links to a disk that is not
    // mounted, exists() is false but isSymLink() is true, so the code goes on, finds that isDir()
    // is false and returns false: the store is kept.
    if (!content.exists() && !content.isSymLink())
        return true;
    const QFileInfo config(dir.filePath(QStringLiteral("store/content/store.json")));
    return content.isDir() && !config.exists() && !config.isSymLink();
}

// Where the project has no "store": makes the content store and
// "dataVersion" in ".store.new", syncs them and renames both into the project
// directory, which is then synced, so that a cut leaves no half of a store
// in place. A ".store.new" a making cut short left is discarded first (the
// content store it moved to the cleanup directory returned). Throws what the
// store's making throws.
QString makeJoinStore(const QString& path, const QString& cleanupPath, StoreFactory& factory,
                      const QJsonObject& storeTemplate, unsigned dataVersion, const QString& prefix)
{
    const QDir dir(path);
    const QString staging = dir.filePath(QStringLiteral(".store.new"));
    // The staging directory is cleared even when "store" already exists, since a cut after the
    // renames can leave it behind.
    const QString movedTo = discardStore(staging, cleanupPath);
    // An existing store is kept as it is, for instance on a new join after being kicked. The kit's
    // data version is not written in that case.
    if (QFileInfo::exists(dir.filePath(QStringLiteral("store"))))
        return movedTo;
    QString error = DurableFile::makeDirectories(staging);
    if (!error.isEmpty())
        throw RuntimeException("Could not create the new store's directory.", {{"error", error}}, HERE);
    ProjectStore::initializeContentStore(staging, factory, storeTemplate, dataVersion, prefix);
    // The sync has to come before the renames. Otherwise a power cut could leave "store" under its
    // final name while files inside it are still empty.
    error = syncTree(staging);
    if (!error.isEmpty())
        throw RuntimeException("Could not sync the new store.", {{"error", error}}, HERE);
    // "store" is moved last because its presence is what the check above takes for a finished
    // making. A cut between the two renames leaves a "dataVersion" without "store", and the next
    // call makes both again.
    for (const QString& name : {QStringLiteral("dataVersion"), QStringLiteral("store")}) {
        const QByteArray from = QFile::encodeName(QDir(staging).filePath(name));
        const QByteArray to = QFile::encodeName(dir.filePath(name));
        // The C function replaces an existing "dataVersion" in one step. QFile::rename() refuses
        // when the target exists, so it would fail on a file left by an earlier attempt.
        if (::rename(from.constData(), to.constData()) != 0)
            throw RuntimeException("Could not move the new store into place.",
                                   {{"path", QString::fromUtf8(to)}, {"error", QString::fromLocal8Bit(strerror(errno))}},
                                   HERE);
    }
    error = DurableFile::syncDirectory(path);
    if (!error.isEmpty())
        throw RuntimeException("Could not sync the new store.", {{"error", error}}, HERE);
    // This removes the directory if it is empty. The result is not checked, because whatever stays
    // is discarded at the start of the next call.
    QDir().rmdir(staging);
    return movedTo;
}

// Before a kit is written where there is no "metaPrivateKey": deletes the
// head log and the retention and (unless the kit has one) content key
// settings an earlier kit cut short may have left. Throws RuntimeException
// when one stays.
void discardUnfinishedSettings(const QString& path, bool keepContentKey)
{
    const QDir dir(path);
    const QString headLog = dir.filePath(QStringLiteral("headlog"));
    // The head log is opened with the metadata key of its kit, so one left by an earlier kit must
    // not be mixed with the heads of the new one.
    if (QFileInfo::exists(headLog) && !QDir(headLog).removeRecursively())
        throw RuntimeException("Could not discard the head log of an unfinished join.", {{"path", headLog}}, HERE);
    QStringList names{QStringLiteral("contentRetentionSeconds")};
    // Without a content key in the new kit nothing would overwrite the old setting, and the
    // project would seem readable with a key from another kit. With one, the setting is
    // overwritten later.
    if (!keepContentKey)
        names << QStringLiteral("contentPrivateKey");
    for (const QString& name : names) {
        const QString file = dir.filePath(name);
        if (QFileInfo::exists(file) && !QFile::remove(file))
            throw RuntimeException("Could not discard a setting of an unfinished join.", {{"path", file}}, HERE);
    }
}

} // namespace

// Directory of the signed storage opt-ins, one place for the constructors that open the same
// store.
QDir pspPath(const QString& path)
{
    return QDir(QDir(path).filePath(QStringLiteral("persistentStoragePeers")));
}

// A missing key gives no realm. The result refers to an object and does not copy it, so the Realm
// must outlive the descriptor that keeps the reference.
std::optional<std::reference_wrapper<Realm::Realm>> loadRealm(const Realm::DatabaseInterface& realmDatabase,
                                                               std::optional<PeerKey> key)
{
    if (!key)
        return std::nullopt;
    return realmDatabase.realm(*key);
}

// Stores what identifies the project at a later start: the opening constructor reads "uuid" and
// finishLoad() reads "realm_key". Without a realm, a "realm_key" that is already stored stays
// untouched.
void initProjectSettings(ProjectSettings& projectSettings, const QByteArray& uuid,
                         std::optional<std::reference_wrapper<Realm::Realm>> realm)
{
    if (!projectSettings.set(QStringLiteral("uuid"), uuid))
        throw RuntimeException("Can't set uuid in encrypted project settings.", {}, HERE);
    if (realm) {
        const QByteArray realmKey = realm->get().peerKey().encode();
        if (!projectSettings.set(QStringLiteral("realm_key"), realmKey))
            throw RuntimeException("Can't set realm key in encrypted project settings.", {}, HERE);
    }
}

namespace {

// The settings of the project's stores but its metadata key.
void writeProjectStoreSettings(const Settings& settings, ProjectSettings& projectSettings,
                               std::optional<SymmetricKey> contentKey, const StreamChunker& chunker)
{
    // No key means that this device may not read the contents. The setting is then left alone
    // rather than emptied.
    if (contentKey) {
        if (!contentKey->isValid())
            throw RuntimeException("Invalid content key.", {}, HERE);
        if (!projectSettings.set(QStringLiteral("contentPrivateKey"), contentKey->toQByteArray()))
            throw RuntimeException("Can't set contentPrivateKey in encrypted project settings.", {}, HERE);
    }
    // The application setting has another name than the project setting it seeds. A value that
    // does not read as a number gives 0.
    const quint32 retention = settings.value(QStringLiteral("contentRetentionTime"), 0).toUInt();
    // Zero is not written, since a project without the setting keeps all its history anyway.
    if (retention != 0) {
        QByteArray bytes(4, '\0');
        // Four bytes with the most significant first, as Project reads them. One hour, 3600
        // seconds, is stored as 00 00 0E 10.
        qToBigEndian<quint32>(retention, bytes.data());
        projectSettings.set(QStringLiteral("contentRetentionSeconds"), bytes);
    }
    // The chunker's configuration is stored with the project, so that later starts split files the
    // same way as the device that created it.
    projectSettings.set(QStringLiteral("ContentChunkingAlgorithm"), chunker.configuration());
}

} // namespace

// Used where a project is made, and it writes the metadata key first. A join must not use it:
// receivedJoinKit() writes the other settings through writeProjectStoreSettings() and this key at
// the very end.
void initProjectStore(const Settings& settings, ProjectSettings& projectSettings, const SymmetricKey& metadataKey,
                      std::optional<SymmetricKey> contentKey, const StreamChunker& chunker)
{
    if (!projectSettings.set(QStringLiteral("metaPrivateKey"), metadataKey.toQByteArray()))
        throw RuntimeException("Can't set metaPrivateKey in encrypted project settings.", {}, HERE);
    writeProjectStoreSettings(settings, projectSettings, contentKey, chunker);
}

// Shared first stage of all constructors. It opens the invitation store and the settings and
// leaves state, uuid and content store to the caller. Once it has returned, an exception in the
// delegating constructor's body runs the destructor, which therefore has to cope with members that
// are still null.
ProjectDescriptor::ProjectDescriptor(Common, const QString& path, const QString& cleanupPath,
                                     StoreFactory& storeFactory, const QJsonObject& contentStoreTemplate,
                                     RPC::Hub& hub, const QDir& projectsDir, const Settings& settings,
                                     const Realm::DatabaseInterface& realmDatabase, PylvanEventLog& eventLog,
                                     QObject* parent)
    : QObject(parent)
    , _path(path)
    , _cleanupPath(cleanupPath)
    , _hub(hub)
    , _projectsDir(projectsDir)
    , _invitationStore(QDir(path).filePath(QStringLiteral("invitations")), hub.privateKey())
    , _storeFactory(storeFactory)
    , _contentStoreTemplate(contentStoreTemplate)
    , _settings(settings)
    , _projectSettings(QDir(path), hub.privateKey())
    , _realmDatabase(realmDatabase)
    , _eventLog(eventLog)
{
    registerMetaTypes();
}

// Makes a new project with this device as its founder. The order is marker, settings, content
// store, head log, root version, first head, and then the marker goes. A failure in between throws
// and leaves the marker in the directory.
ProjectDescriptor::ProjectDescriptor(const QString& name, const QString& description, const QString& path,
                                     const QString& cleanupPath, StoreFactory& storeFactory,
                                     const QJsonObject& contentStoreTemplate, RPC::Hub& hub,
                                     const QDir& projectsDir, const Settings& settings,
                                     const Realm::DatabaseInterface& realmDatabase, const StreamChunker& chunker,
                                     std::optional<std::reference_wrapper<Realm::Realm>> realm,
                                     PylvanEventLog& eventLog, QObject* parent)
    : ProjectDescriptor(Common(), createdPath(path), cleanupPath, storeFactory, contentStoreTemplate, hub, projectsDir,
                        settings, realmDatabase, eventLog, parent)
{
    connectHub();
    _realm = realm;

    const AccessControl accessControl(_hub.privateKey());
    // The new list brings its own uuid, and that becomes the project's. Everything derived from
    // the uuid below has to come after this line.
    _projectUuid = accessControl.uuid();
    startInvitationReply();

    // Two independent keys: one opens the metadata, the other the file contents. That is why a
    // device can be given the first without the second.
    const SymmetricKey metadataKey(SecureByteArray(EntropyPool::randomBytes(SymmetricKey::keyBytes)));
    const SymmetricKey contentKey(SecureByteArray(EntropyPool::randomBytes(SymmetricKey::keyBytes)));

    // On the disk before the uuid: a start that finds it with no head
    // removes what a cut left of the making.
    const QString marker = QDir(_path).filePath(makingMarker());
    QString markerError = DurableFile::create(marker, QByteArray());
    // The file's name is a directory entry, so the directory has to be synced too before the
    // marker can be counted on.
    if (markerError.isEmpty())
        markerError = DurableFile::syncDirectory(_path);
    if (!markerError.isEmpty())
        throw RuntimeException("Could not mark the project as being made.", {{"path", marker}, {"error", markerError}},
                               HERE);
    initProjectSettings(_projectSettings, _projectUuid, _realm);
    initProjectStore(_settings, _projectSettings, metadataKey, contentKey, chunker);

    try {
        // A new project begins at data version 1, with its uuid as the prefix handed to the
        // content store.
        ProjectStore::initializeContentStore(_path, _storeFactory, _contentStoreTemplate, 1,
                                             toBase64Url(_projectUuid));
        openStore();
    } catch (const RuntimeException& e) {
        // The cause's frames stay below: they hold the store's own reason
        // (a refused login, a server that is not there).
        throw e.withFrame("Could not construct ProjectDescriptor: " + e.message(), {{"path", _path}}, HERE);
    }

    _headLog = std::make_unique<FileHeadLog>(QDir(_path).filePath(QStringLiteral("headlog")), metadataKey);
    _persistentStoragePeerStore =
        std::make_unique<FilePersistentStoragePeerStore>(_projectUuid, pspPath(_path), _hub.privateKey(), this);

    // A device configured as a storage peer opts in for each project it creates or joins. The
    // declaration is signed last, when its fields are set.
    if (_settings.value(QStringLiteral("isPersistentStoragePeer"), QVariant()).toBool()) {
        PersistentStoragePeer declaration;
        declaration.projectUuid(_projectUuid);
        declaration.enabled(1);
        declaration.sign(_hub.privateKey());
        _persistentStoragePeerStore->update(declaration);
    }

    const ProjectVersionPtr root = _store->createRootVersion(_hub.privateKey(), accessControl, name, description);
    // The version is stored before the head log names it. The Project built below loads the
    // versions named by the log and throws if none of them loads.
    _headLog->updateHead(DeviceHead::construct(_hub.privateKey(), Set<QByteArray>{root->versionId()}));
    // Made: the first head is written. A project whose head log a power cut
    // empties later is never taken for a making cut short.
    if (!QFile::remove(marker))
        throw RuntimeException("Could not remove the mark of a project being made.", {{"path", marker}}, HERE);
    // The removal of the marker must reach the disk as well. If a power cut brought it back, a
    // finished project would carry the mark of an unfinished one.
    markerError = DurableFile::syncDirectory(_path);
    if (!markerError.isEmpty())
        throw RuntimeException("Could not remove the mark of a project being made.",
                               {{"path", marker}, {"error", markerError}}, HERE);

    // The Project keeps references to the settings, store, storage peers and head log. All of them
    // must exist by now and must not be replaced while it is in use.
    setProjectLocked(QSharedPointer<Project>::create(_hub.privateKey(), _projectSettings, *_store,
                                                     *_persistentStoragePeerStore, *_headLog));
    connectProject(_project);
    setStateLocked(Active);
    // Now that the state is Active and the project is set, the peers can be worked out and the
    // realm connections to them requested.
    updateLeases();
}

// Opens an existing project in one go on the calling thread. open() does the same work but leaves
// out finishLoad().
ProjectDescriptor::ProjectDescriptor(const QString& path, const QString& cleanupPath, StoreFactory& storeFactory,
                                     const QJsonObject& contentStoreTemplate, RPC::Hub& hub,
                                     const QDir& projectsDir, const Settings& settings,
                                     const Realm::DatabaseInterface& realmDatabase, PylvanEventLog& eventLog,
                                     QObject* parent)
    : ProjectDescriptor(Opened(), path, cleanupPath, storeFactory, contentStoreTemplate, hub, projectsDir, settings,
                        realmDatabase, eventLog, parent)
{
    finishLoad();
}

// Loads a descriptor on a worker thread and hands it over to the given one. finishLoad() is not
// run here, so the realm, the invitation reply and the leases are missing until the caller runs
// it.
std::unique_ptr<ProjectDescriptor> ProjectDescriptor::open(const QString& path, const QString& cleanupPath,
                                                           StoreFactory& storeFactory,
                                                           const QJsonObject& contentStoreTemplate, RPC::Hub& hub,
                                                           const QDir& projectsDir, const Settings& settings,
                                                           const Realm::DatabaseInterface& realmDatabase,
                                                           PylvanEventLog& eventLog, QThread* thread)
{
    // The descriptor is made without a parent because Qt refuses to move an object that has one. A
    // failed load throws from here and leaves nothing behind.
    std::unique_ptr<ProjectDescriptor> descriptor(new ProjectDescriptor(
        Opened(), path, cleanupPath, storeFactory, contentStoreTemplate, hub, projectsDir, settings, realmDatabase,
        eventLog, nullptr));
    // Objects made here live on this thread until moved: the descriptor with
    // its children, and the store and the Project, which are not its children.
    // Events posted to them meanwhile move with them.
    if (thread && thread != QThread::currentThread()) {
        // moveToThread() has to be called on the thread the object lives on, which is still this
        // one. The mutex keeps the store and the project from being replaced during the move.
        QMutexLocker lock(&descriptor->_mutex);
        if (descriptor->_store)
            descriptor->_store->moveWithStoresTo(thread);
        if (descriptor->_project)
            descriptor->_project->moveToThread(thread);
        descriptor->moveToThread(thread);
    }
    return descriptor;
}

// Second half of loading: the realm, the invitation reply, a removal that has become due, and the
// leases. It may delete the project, so callers should look at the state afterwards.
void ProjectDescriptor::finishLoad()
{
    // With the nothrow form, a missing or unreadable setting gives no realm instead of failing the
    // load.
    _realm = loadRealm(_realmDatabase,
                       PeerKey::from(_projectSettings.get(QStringLiteral("realm_key")), std::nothrow));
    startInvitationReply();

    // Checked at each load, because the list may have made this facilitator kicked or lonely
    // shortly before the daemon stopped.
    if (projectShouldBeRemoved()) {
        const QString uuid = toBase64Url(_projectUuid);
        if (_state == Active) {
            LOG_VERBOSE("Leaving and removing Project.", uuid);
            const bool leftAndRemoved = leaveAndRemoveProject();
            // An Active device first has to leave in a signed version and merge it. One that is
            // already out goes straight to the removal.
            LOG_VERBOSE("Removed Project.", leftAndRemoved, uuid);
        } else if (_state == Left || _state == Kicked) {
            LOG_VERBOSE("Removing Project.", uuid);
            removeProject();
            LOG_VERBOSE("Removed Project.", uuid);
        }
    }

    // The state is read again, since the removal above may have moved the project on to Removing.
    if (_state == Joining || _state == Active)
        updateLeases();
}

// Works out the state from what is on the disk: a removal marker or no metadata key gives Idle, no
// head of this device gives Joining, and otherwise the merged list decides between Active, Left
// and Kicked.
ProjectDescriptor::ProjectDescriptor(Opened, const QString& path, const QString& cleanupPath,
                                     StoreFactory& storeFactory, const QJsonObject& contentStoreTemplate,
                                     RPC::Hub& hub, const QDir& projectsDir, const Settings& settings,
                                     const Realm::DatabaseInterface& realmDatabase, PylvanEventLog& eventLog,
                                     QObject* parent)
    : ProjectDescriptor(Common(), existingPath(path), cleanupPath, storeFactory, contentStoreTemplate, hub, projectsDir,
                        settings, realmDatabase, eventLog, parent)
{
    connectHub();

    _projectUuid = _projectSettings.get(QStringLiteral("uuid"));
    // The list kept by a removal lets an Idle project still answer peers: headState() and
    // peersLocked() use it when no Project is loaded.
    if (_projectSettings.has(QStringLiteral("removed_acl")))
        _acl = AccessControl::deserialize(_projectSettings.get(QStringLiteral("removed_acl")));
    if (_projectUuid.isEmpty()) {
        // If the uuid setting is lost, the kept list supplies it, and it is written back for the
        // next start. With neither of them the directory cannot be identified and the load fails.
        if (!_acl)
            throw RuntimeException("Could not get Project UUID from directory", {{"path", _path}}, HERE);
        _projectUuid = _acl->uuid();
        _projectSettings.set(QStringLiteral("uuid"), _projectUuid);
    }

    _persistentStoragePeerStore =
        std::make_unique<FilePersistentStoragePeerStore>(_projectUuid, pspPath(_path), _hub.privateKey(), this);

    // This test comes before the key is looked at, because a removal cut short may have left the
    // key and the store behind. Neither may be opened again.
    if (isMarkedForRemoval()) {
        finishRemoval();
        setStateLocked(Idle);
        return;
    }
    // Without the key there is nothing to open: the project is an invitation that waits for its
    // join kit, or what a removal kept.
    if (!_projectSettings.has(QStringLiteral("metaPrivateKey"))) {
        setStateLocked(Idle);
        return;
    }

    try {
        openStore();
    } catch (const Exception& e) {
        // A join cut short before this device ever had a head of its own,
        // with its invitation still stored, is taken up again from the next
        // join kit instead of failing at every start.
        // A store made completely is kept whatever its failure: it is
        // opened again at the next start, like any project that fails to
        // load.
        const bool ownHead = QFileInfo::exists(
            QDir(_path).filePath(QStringLiteral("headlog/") + _hub.peerKey().encodeBase64()));
        // Both conditions protect data. An own head means the project was in use here, and without
        // a stored invitation there would be no way to get another kit. In either case the failure
        // is passed on and nothing is deleted.
        if (ownHead || _invitationStore.all().empty())
            throw;
        const QString message = e.message();
        if (!storeCutShortWhileMade(_path)) {
            LOG_WARNING("The store of an unfinished join does not open; it was made completely and is kept, to be "
                        "opened again at the next start.",
                        _path, message);
            throw;
        }
        LOG_WARNING("The store of an unfinished join does not open: the next join kit makes it again.", _path,
                    message);
        _store.reset();
        // The key goes before the store is discarded. After a cut between the two, the next start
        // loads Idle and does not try to open half a store.
        forgetMetadataKey(_projectSettings, _path);
        const QString moved = discardStore(QDir(_path).filePath(QStringLiteral("store")), _cleanupPath);
        if (!moved.isEmpty())
            QMetaObject::invokeMethod(this, [this, moved] { emit cleanupRequired(moved); }, Qt::QueuedConnection);
        setStateLocked(Idle);
        return;
    }
    _headLog = std::make_unique<FileHeadLog>(QDir(_path).filePath(QStringLiteral("headlog")), _store->metaKey());
    // The device is listed in the log but no head of it can be read, so its record is damaged. A
    // device that never recorded a head is not listed and goes on to Joining.
    if (_headLog->head(_hub.peerKey()) == DeviceHead() && _headLog->deviceIds().contains(_hub.peerKey()))
        recoverOwnHeadLocked();

    // Also reached when the recovery found nothing. The store and the head log stay open, so a
    // peer's head can be taken through join().
    if (_headLog->head(_hub.peerKey()) == DeviceHead()) {
        setStateLocked(Joining);
        return;
    }

    auto project = QSharedPointer<Project>::create(_hub.privateKey(), _projectSettings, *_store,
                                                   *_persistentStoragePeerStore, *_headLog);
    const AccessControl accessControl = project->accessControl();
    // Kept even though the Project has its own merged list: if the next test drops the Project,
    // this copy remains.
    _acl = std::make_shared<AccessControl>(accessControl);
    const PublicKey self = _hub.privateKey().publicKey();
    const bool maySync = accessControl.maySync(self);
    // A list with a single member that does not let this device sync is treated as a join that is
    // not finished. The Project just built is dropped and the state is Joining.
    if (!maySync && accessControl.members().size() == 1) {
        setStateLocked(Joining);
        return;
    }

    setProjectLocked(project);
    connectProject(_project);
    if (maySync) {
        setStateLocked(Active);
    } else {
        const AccessControlListMember member = accessControl.mostOpportune(self);
        // Kicked is tested first because a kicked member is handled as terminated too, as
        // headState() and onHeadUpdated() show. In the other order a kicked device would load as
        // Left.
        if (member.isKicked())
            setStateLocked(Kicked);
        else if (member.isTerminated())
            setStateLocked(Left);
        else
            throw RuntimeException("Unknown project state.", {{"path", _path}}, HERE);
    }
}

// Starts a project from an invitation. Only the uuid, the realm and the invitation are stored, and
// the state is Idle: content store and keys come later through receivedJoinKit().
ProjectDescriptor::ProjectDescriptor(const ProjectInvitation& invitation, const QString& path,
                                     const QString& cleanupPath, StoreFactory& storeFactory,
                                     const QJsonObject& contentStoreTemplate, RPC::Hub& hub,
                                     const QDir& projectsDir, const Settings& settings,
                                     const Realm::DatabaseInterface& realmDatabase, PylvanEventLog& eventLog,
                                     QObject* parent)
    : ProjectDescriptor(Common(), invitationPath(invitation, path), cleanupPath, storeFactory, contentStoreTemplate,
                        hub, projectsDir, settings, realmDatabase, eventLog, parent)
{
    _projectUuid = invitation.projectUuid();
    _persistentStoragePeerStore =
        std::make_unique<FilePersistentStoragePeerStore>(_projectUuid, pspPath(_path), _hub.privateKey(), this);
    _realm = loadRealm(_realmDatabase, invitation.realmPeerKey());

    if (isMarkedForRemoval()) {
        finishRemoval();
        setStateLocked(Idle);
        startInvitationReply();
        return;
    }
    connectHub();
    startInvitationReply();
    initProjectSettings(_projectSettings, _projectUuid, _realm);
    // A copy, because checkAutoAccept() may turn it into an accepted invitation. What is stored is
    // then the answer, not the open question.
    ProjectInvitation accepted = invitation;
    checkAutoAccept(accepted);
    _invitationStore.addOrUpdate(accepted);
    setStateLocked(Idle);
}

ProjectDescriptor::~ProjectDescriptor()
{
    // The shared totals lose this entry first, while the state and project it was counted with are
    // still known.
    countIn(nullptr);
    // Others may hold the store a while longer; its engines close now.
    if (_store)
        _store->close();
    // The project refers to the head log, the store and the storage peers,
    // which are destroyed before it otherwise.
    _project.reset();
}

void ProjectDescriptor::connectHub()
{
    // A peer that was offline when it was invited gets its invitation as soon as it connects.
    connect(&_hub, &Packet::Hub::connected, this, &ProjectDescriptor::pushInvitationsifAny);
}

void ProjectDescriptor::startInvitationReply()
{
    // The reply object refers back to this descriptor. Constructors call this after the uuid is
    // known.
    _invitationReply = std::make_unique<ProjectInvitationReply>(*this, _hub, this);
    connect(_invitationReply.get(), &ProjectInvitationReply::invitationReplyFailure, this,
            &ProjectDescriptor::invitationReplyFailure);
}

void ProjectDescriptor::connectProject(const QSharedPointer<Project>& project)
{
    // Queued, because merge() may run on any thread: the slot runs on the descriptor's thread,
    // after the merge has returned and let go of its own locks.
    connect(project.data(), &Project::headUpdated, this, &ProjectDescriptor::onHeadUpdated, Qt::QueuedConnection);
    connect(project.data(), &Project::editDropped, this,
            [this](const EventLog::Event& event) { _eventLog.addNotice(event); }, Qt::QueuedConnection);
}

void ProjectDescriptor::openStore()
{
    // The store takes its keys from the project settings, so they have to be written before this
    // call. A failure to construct it passes to the caller.
    _store = std::make_shared<ProjectStore>(QDir(_path), _projectSettings, _storeFactory);
    _store->moveWithStoresTo(thread());
    storeChangedLocked();
    if (_store->state() == ProjectStore::Loading)
        connect(_store.get(), &ProjectStore::projectStoreLoaded, this, &ProjectDescriptor::onProjectStoreLoad,
                Qt::QueuedConnection);
}

// Joins the given totals and leaves the earlier ones; null only leaves. _counted remembers exactly
// what was added, so the same entry can be taken out later whatever has changed since.
void ProjectDescriptor::countIn(std::shared_ptr<ProjectTotals> totals)
{
    QMutexLocker lock(&_mutex);
    if (_totals)
        _totals->remove(_counted);
    _totals = std::move(totals);
    if (_totals) {
        _counted = entryLocked();
        _totals->add(_counted);
    }
}

ProjectTotals::Entry ProjectDescriptor::entryLocked() const
{
    // The entry holds the state, whether a Project is loaded, and whether that Project lacks the
    // content key. A project that is not loaded counts as neither readable nor unreadable.
    return {int(_state), bool(_project), _project && !_project->isDecryptable()};
}

// Swaps the entry counted before for the present one in a single call, which keeps the sums right
// without walking over all projects.
void ProjectDescriptor::recountLocked()
{
    if (!_totals)
        return;
    const ProjectTotals::Entry now = entryLocked();
    _totals->change(_counted, now);
    _counted = now;
}

// State changes go through here so that the totals follow them. It neither checks the transition
// nor emits stateChanged(); updateState() does both.
void ProjectDescriptor::setStateLocked(State state)
{
    _state = state;
    recountLocked();
}

// The counterpart for the project pointer. An empty pointer unloads the project, and the Project
// itself lives on while someone else holds it.
void ProjectDescriptor::setProjectLocked(QSharedPointer<Project> project)
{
    _project = std::move(project);
    recountLocked();
}

// To be called whenever _store is set or dropped, so that the totals know their figures about
// stores are out of date.
void ProjectDescriptor::storeChangedLocked()
{
    if (_totals)
        _totals->storesChanged();
}

ProjectDescriptor::State ProjectDescriptor::state() const
{
    QMutexLocker lock(&_mutex);
    return _state;
}

// A shared copy: the caller can go on using the store after the descriptor has dropped it, though
// by then it may be closed.
std::shared_ptr<ProjectStore> ProjectDescriptor::store() const
{
    QMutexLocker lock(&_mutex);
    return _store;
}

std::optional<std::reference_wrapper<Realm::Realm>> ProjectDescriptor::realm() const
{
    QMutexLocker lock(&_mutex);
    return _realm;
}

QSharedPointer<Project> ProjectDescriptor::project() const
{
    QMutexLocker lock(&_mutex);
    return _project;
}

// A plain pointer that stays good for the descriptor's lifetime, since the constructors set this
// member and no later step replaces it.
PersistentStoragePeerStore* ProjectDescriptor::persistentStoragePeerStore() const
{
    QMutexLocker lock(&_mutex);
    return _persistentStoragePeerStore.get();
}

// Two descriptors are equal when they stand for the same project, whatever directory or state they
// are in.
bool ProjectDescriptor::operator==(const ProjectDescriptor& other) const
{
    return _projectUuid == other._projectUuid;
}

bool ProjectDescriptor::operator<(const ProjectDescriptor& other) const
{
    // Compared as unsigned bytes, so that 0x80 sorts after 0x7F on every platform. With a signed
    // char it would sort before it.
    const auto* a = reinterpret_cast<const unsigned char*>(_projectUuid.constData());
    const auto* b = reinterpret_cast<const unsigned char*>(other._projectUuid.constData());
    return std::lexicographical_compare(a, a + _projectUuid.size(), b, b + other._projectUuid.size());
}

void ProjectDescriptor::onProjectStoreLoad(const ProjectStore::State& state, const QString& message)
{
    // The message names the store and its own cause (a missing container,
    // the status); the log line is written where the load is reported.
    if (state == ProjectStore::Failed)
        _eventLog.addError(eventOf(QStringLiteral("Could not load the project's content store"),
                                   {{"project", toBase64Url(_projectUuid)}, {"path", _path}, {"cause", message}}, HERE));
    // Emitted for success and failure alike; the first argument tells which. The error event above
    // is the additional record for the user.
    emit projectLoaded(state == ProjectStore::Loaded, message);
}

// Checked change of state. A project goes from Idle to Joining to Active, from either of the last
// two to Left or Kicked, then to Removing and back to Idle; Kicked may also join again. Anything
// else throws and changes nothing, and that includes a change to the present state.
void ProjectDescriptor::updateState(const State& newState)
{
    State oldState;
    {
        QMutexLocker lock(&_mutex);
        bool allowed = false;
        switch (newState) {
        case Idle:
            allowed = _state == Removing;
            break;
        case Joining:
            allowed = _state == Idle || _state == Kicked;
            break;
        case Active:
            allowed = _state == Joining;
            break;
        case Left:
        case Kicked:
            allowed = _state == Joining || _state == Active;
            break;
        case Removing:
            allowed = _state == Left || _state == Kicked;
            break;
        }
        // A number outside Idle to Removing has no name and is printed as digits. The test relies
        // on Removing being the last value of the enum.
        if (!allowed)
            throw RuntimeException(QStringLiteral("Invalid ProjectDescriptor state change. From %1 to %2.")
                                       .arg(Enum::toString(_state),
                                            int(newState) >= 0 && int(newState) <= Removing
                                                ? Enum::toString(newState)
                                                : QString::number(int(newState))),
                                   {}, HERE);
        if (_state == Joining || _state == Active)
            updateLeases();
        else
            _leases.clear();
        oldState = _state;
        setStateLocked(newState);
    }
    // This method's own lock is released by now. A caller such as removeProject() may still hold
    // the mutex, and then directly connected slots run under it.
    emit stateChanged(newState, oldState);
}

// What this device tells the given peer about the project. It depends on which of the two may
// sync: both get heads and storage opt-ins, one alone gets the membership entry that ended, and
// the rest is refused unless the peer is this device itself.
HeadState ProjectDescriptor::headState(const PeerKey& remote) const
{
    QMutexLocker lock(&_mutex);
    HeadState state;
    // The uuid is hashed together with both peers' keys, so the same project has a different name
    // towards each peer.
    state.hashedUuid(NetworkUuidHash::hash(_hub.peerKey(), remote, _projectUuid));

    // While joining there are no heads of its own to offer, so the hash alone is sent. It is
    // enough for a member to recognize the project.
    if (_state == Joining)
        return state;
    if ((_state == Idle || _state == Removing) && !_acl)
        return state;

    std::shared_ptr<const AccessControl> accessControl;
    // The loaded Project is preferred because its list follows the current heads. _acl is the copy
    // that a removal or an earlier load kept.
    if (_project)
        accessControl = std::make_shared<AccessControl>(_project->accessControl());
    else if (_acl)
        accessControl = _acl;
    else
        throw RuntimeException("Failed to get the project acl.", {}, HERE);

    const PublicKey self = _hub.privateKey().publicKey();
    const bool selfMaySync = accessControl->maySync(self);
    const bool remoteMaySync = accessControl->maySync(remote);

    if (selfMaySync && remoteMaySync) {
        const Set<PersistentStoragePeer> declarations = _persistentStoragePeerStore
                                                            ? _persistentStoragePeerStore->persistentStoragePeerObjects()
                                                            : Set<PersistentStoragePeer>();
        const Extension extension(HeadState::persistentStoragePeersExtension(),
                                  ModelToBix::convert(PersistentStoragePeers(declarations), true), 0);
        Set<QByteArray> extensions = state.extensions();
        extensions.insert(ModelToBix::convert(extension, true));
        state.extensions(extensions);
        if (!_headLog)
            throw RuntimeException("No HeadLog for project.", {}, HERE);
        const Set<DeviceHead> heads = _headLog->deviceHeads();
        // When both may sync, this device is a member and has at least its own head. An empty log
        // is reported as an error and not sent as an empty state.
        if (heads.isEmpty())
            throw RuntimeException("No device heads for HeadState.", {}, HERE);
        state.deviceHeads(heads);
    } else if (selfMaySync) {
        // The peer is no longer allowed to sync, so it gets its own kick as the explanation. A
        // default-made member stands for "none found yet" in the loop.
        AccessControlListMember latest;
        for (const AccessControlListMember& member : accessControl->members()) {
            if (!member.isKicked() || !(member.deviceKey() == remote))
                continue;
            // A device kicked twice has two entries, and the later end counts. With ends at 100
            // and 200 the entry of 200 is chosen in whichever order the list gives them.
            if (latest == AccessControlListMember() ||
                latest.endSignature().timestamp() < member.endSignature().timestamp())
                latest = member;
        }
        state.terminatedMember(latest);
    } else if (remoteMaySync) {
        const AccessControlListMember own = accessControl->mostOpportune(self);
        // This device left by itself and tells the peer so. If it was kicked, it adds nothing to
        // the hash.
        if (own.isTerminated() && !own.isKicked())
            state.terminatedMember(own);
    } else {
        // Neither side may sync. The one accepted case is asking about this device itself, where
        // its own ended membership is returned.
        if (!(remote == _hub.peerKey()))
            throw RuntimeException("Remote and local peers are not part of the Project.", {}, HERE);
        const AccessControlListMember own = accessControl->mostOpportune(self);
        if (own.isTerminated())
            state.terminatedMember(own);
    }
    return state;
}

// Limits the size of a head from a peer before it is written to the head log. A value exactly at a
// limit passes. The loops stop at the first entry that is too long.
void ProjectDescriptor::checkRemoteHeadBounds(const DeviceHead& head)
{
    const Set<QByteArray> ids = head.versionIds();
    bool tooLarge = ids.size() > maxRemoteHeadVersionIds;
    for (auto it = ids.cbegin(); !tooLarge && it != ids.cend(); ++it)
        tooLarge = it->size() > maxRemoteVersionIdBytes;
    const Signature signature = head.signature();
    tooLarge = tooLarge || signature.publicKey().size() > maxRemoteSignatureFieldBytes ||
               signature.signature().size() > maxRemoteSignatureFieldBytes ||
               signature.extensions().size() > maxRemoteSignatureExtensions;
    const Set<QByteArray> extensions = signature.extensions();
    for (auto it = extensions.cbegin(); !tooLarge && it != extensions.cend(); ++it)
        tooLarge = it->size() > maxRemoteSignatureFieldBytes;
    if (tooLarge)
        throw RuntimeException("Remote head is too large.", {{"versionIds", QString::number(ids.size())}}, HERE);
}

void ProjectDescriptor::updateRemoteHead(const DeviceHead& head)
{
    // This device's head is written by its own merges and joins. Taking it from a peer could set
    // it back to an older version.
    if (head.deviceId() == _hub.peerKey().encode())
        throw RuntimeException("Can't update own head.", {}, HERE);
    checkRemoteHeadBounds(head);
    bool updated = false;
    {
        QMutexLocker lock(&_mutex);
        if (!_headLog)
            throw RuntimeException("No HeadLog is set.", {}, HERE);
        // False means the log did not take the head as an update, and then no signal is sent.
        updated = _headLog->updateHead(head);
    }
    if (updated) {
        // The head log took it, so its signer is a 32-byte key.
        const std::optional<PeerKey> device = PeerKey::from(head.deviceId(), std::nothrow);
        // The signal comes after the lock is released, so a slot may call back into the descriptor
        // from another thread without waiting on it.
        if (device)
            emit remoteHeadsUpdated(Set<PeerKey>{*device});
    }
}

std::shared_ptr<const AccessControl> ProjectDescriptor::joinAccessControl() const
{
    QMutexLocker lock(&_mutex);
    // The list from the join kit, for checking heads before a Project exists. It is held in memory
    // only, so it is null outside Joining and also for a join resumed after a restart.
    return _state == Joining ? _joinAcl : nullptr;
}

Set<DeviceHead> ProjectDescriptor::deviceHeads() const
{
    QMutexLocker lock(&_mutex);
    return _headLog ? _headLog->deviceHeads() : Set<DeviceHead>();
}

DeviceHead ProjectDescriptor::deviceHead(const PeerKey& device) const
{
    QMutexLocker lock(&_mutex);
    return _headLog ? _headLog->head(device) : DeviceHead();
}

Set<PeerKey> ProjectDescriptor::peers() const
{
    QMutexLocker lock(&_mutex);
    return peersLocked();
}

// Everyone to exchange this project with: devices in the head log together with members of the
// list, without duplicates and without this device. Which of the sources are used depends on the
// state. The mutex must be held.
Set<PeerKey> ProjectDescriptor::peersLocked() const
{
    Set<PeerKey> result;
    const auto addMembers = [&result](const AccessControl& accessControl) {
        for (const AccessControlListMember& member : accessControl.members()) {
            const PublicKey key = member.deviceKey();
            // An entry without a usable device key cannot be connected to and is passed over.
            if (key.isValid())
                result.insert(PeerKey(key));
        }
    };
    const auto addHeadLog = [this, &result] {
        // In Joining, Active, Kicked and Left the head log has to be there. Callers that must go
        // on regardless catch this exception.
        if (!_headLog) {
            LOG_BUG("Headlog missing while getting peers");
            throw RuntimeException("Headlog missing while getting peers", {}, HERE);
        }
        for (const DeviceHead& head : _headLog->deviceHeads()) {
            if (const std::optional<PeerKey> key = PeerKey::from(head.deviceId(), std::nothrow))
                result.insert(*key);
        }
    };

    switch (_state) {
    case Idle:
    case Removing:
        // No head log is needed here: after a removal the kept list is the one source, and a
        // project that is merely invited has no peers yet.
        if (_acl)
            addMembers(*_acl);
        break;
    case Joining:
    case Active:
    case Kicked:
        addHeadLog();
        if (_project)
            addMembers(_project->accessControl());
        // A device that lost its own head (and with it, often, every record
        // of the members) asks every connected device for the project's
        // heads: only members answer a request named by the project's hash
        // with heads, and only a head whose list lets this device sync is
        // joined.
        if (_state == Joining && _ownHeadLost) {
            for (const PeerKey& peer : _hub.connectedPeers(false))
                result.insert(peer);
        }
        break;
    // Unlike Kicked, this state falls back to the kept list when no Project is loaded.
    case Left:
        addHeadLog();
        if (_project)
            addMembers(_project->accessControl());
        else if (_acl)
            addMembers(*_acl);
        break;
    default:
        throw RuntimeException("Unknown ProjectDescriptor state.", {}, HERE);
    }
    result.remove(_hub.peerKey());
    return result;
}

// Brings the leases in line with the present peers. It locks the mutex itself although
// updateState() and onHeadUpdated() call it while holding it, so the mutex has to stay recursive.
void ProjectDescriptor::updateLeases()
{
    QMutexLocker lock(&_mutex);
    // Leases are kept for realm projects. Without a realm, any that are left are given up.
    if (!_realm) {
        _leases.clear();
        return;
    }
    const Set<PeerKey> current = peersLocked();
    // Leases that are still wanted are not touched, so their connections are not interrupted. With
    // leases for A and B and peers B and C, A is released here, B stays, and C is added below.
    for (auto it = _leases.begin(); it != _leases.end();) {
        if (current.contains(it->first))
            ++it;
        else
            it = _leases.erase(it);
    }
    for (const PeerKey& peer : current) {
        if (_leases.find(peer) == _leases.end())
            _leases.emplace(peer, _hub.lease(peer));
    }
}

// Whether contents may be left for others to keep: this device can read the project, has not opted
// in as a storage peer itself, and at least one other device has.
bool ProjectDescriptor::allowPartialSync() const
{
    std::shared_ptr<ProjectStore> store;
    FilePersistentStoragePeerStore* storagePeers = nullptr;
    {
        // Both pointers are taken under the lock and used after it. The shared one keeps the store
        // alive, and the other belongs to the descriptor.
        QMutexLocker lock(&_mutex);
        store = _store;
        storagePeers = _persistentStoragePeerStore.get();
    }
    if (!store)
        throw RuntimeException("No ProjectStore is set.", {}, HERE);
    if (!store->contentKey() || !storagePeers)
        return false;
    return !storagePeers->contains(_hub.peerKey()) && !storagePeers->peerKeys().isEmpty();
}

// The name chosen on this device or, if none is stored, the name in the project's head version.
// Throws when no name can be found, for example with no project loaded.
QString ProjectDescriptor::mountName() const
{
    const QByteArray stored = _projectSettings.get(QStringLiteral("mountname"));
    if (!stored.isEmpty()) {
        // The stored text ends at the first zero byte if it has one: the bytes "Docs", zero, "x"
        // give "Docs".
        const int end = stored.indexOf('\0');
        return QString::fromUtf8(end < 0 ? stored : stored.left(end));
    }
    const QSharedPointer<Project> project = this->project();
    if (!project)
        throw RuntimeException("Could not get project pointer.", {}, HERE);
    const ProjectVersionPtr head = project->headVersion();
    const std::optional<QString> name = head ? head->name() : std::nullopt;
    if (!name)
        throw RuntimeException("Could not get project name", {}, HERE);
    return *name;
}

bool ProjectDescriptor::setMountName(const QString& name)
{
    return _projectSettings.set(QStringLiteral("mountname"), name.toUtf8());
}

QStringList ProjectDescriptor::availableOfflinePaths() const
{
    QMutexLocker lock(&_mutex);
    return _store ? _store->availableOfflinePaths() : QStringList();
}

// Returns whether the paths are in effect now. The signal is sent only when they really changed.
bool ProjectDescriptor::setAvailableOfflinePaths(const QStringList& paths)
{
    bool changed = false;
    {
        QMutexLocker lock(&_mutex);
        if (!_store)
            return false;
        // Setting the same list again succeeds without a write or a signal. The lists are compared
        // in order, so the same paths in another order count as a change.
        if (_store->availableOfflinePaths() == paths)
            return true;
        changed = _store->setAvailableOfflinePaths(paths);
    }
    if (changed)
        emit availableOfflinePathsChanged();
    return changed;
}

qint64 ProjectDescriptor::backendStorageSize() const
{
    const std::shared_ptr<ProjectStore> store = this->store();
    return store ? store->backendStorageSize() : 0;
}

// As backendStorageSize(), but it answers from what is already kept instead of waiting; kept tells
// the caller whether such a figure was there.
qint64 ProjectDescriptor::keptStorageSize(bool* kept) const
{
    const std::shared_ptr<ProjectStore> store = this->store();
    // Set beforehand so that the caller reads a defined value without a store too: a size of 0 is
    // then a complete answer.
    if (kept)
        *kept = true;
    return store ? store->backendStorageSize(false, kept) : 0;
}

// Measures the space used by the encrypted contents and returns when the figure is in. Other
// events of the calling thread are handled during the wait, so the caller must be ready for its
// own slots to run.
qint64 ProjectDescriptor::contentStorageSize() const
{
    // The wait may be long; the sync thread and the RPC pool must not queue
    // behind it on the mutex, so only the pointer is taken under it.
    const std::shared_ptr<ProjectStore> store = this->store();
    if (!store)
        return 0;
    QFuture<unsigned long> size = store->content(false).ciphertext().rawStorageUsed();
    // A remote content store (Swift, S3) answers through network replies on
    // its own thread, which may be the caller's (the command API asks on the
    // main thread): a plain wait would never end there. The caller's thread
    // keeps running its events until the answer is in.
    if (!size.isFinished()) {
        QEventLoop loop;
        QFutureWatcher<unsigned long> watcher;
        // Connected before the future is set, as Qt asks for, so that a result arriving in between
        // still ends the loop.
        QObject::connect(&watcher, &QFutureWatcherBase::finished, &loop, &QEventLoop::quit);
        watcher.setFuture(size);
        if (!size.isFinished())
            loop.exec();
    }
    // If the measurement failed, the exception stored in the future is thrown here.
    return qint64(size.result());
}

// This object goes on with its present _path, even when the mover accepts the new one.
QString ProjectDescriptor::moveProject(const QString& newPath) const
{
    return ProjectDirMover::moveProject(_projectsDir, QDir(_path), newPath);
}

bool ProjectDescriptor::isMarkedForMove(QString* target) const
{
    return ProjectDirMover::isMarkedForMove(_projectsDir, QDir(_path), target);
}

bool ProjectDescriptor::isMarkedForRemoval() const
{
    return QFileInfo::exists(QDir(_path).filePath(removalMarker));
}

// Ends a removal that a stop of the daemon interrupted. It is called while loading, before any
// store or head log is open, so the files can be moved and deleted directly.
void ProjectDescriptor::finishRemoval()
{
    QMutexLocker lock(&_mutex);
    if (_projectSettings.has(QStringLiteral("removed_acl"))) {
        std::shared_ptr<AccessControl> removed =
            AccessControl::deserialize(_projectSettings.get(QStringLiteral("removed_acl")));
        // Checked before anything is deleted: a list belonging to another project means that the
        // directory is not what it seems.
        if (removed->uuid() != _projectUuid)
            throw RuntimeException("UUID and ACL UUID do not match", {{"path", _path}}, HERE);
        _acl = std::move(removed);
    }
    const QDir projectDir(_path);
    const QString content = projectDir.filePath(QStringLiteral("store/content"));
    // A cut after the rename is harmless: the next start finds no content here and goes on with
    // the rest.
    if (QFileInfo::exists(content)) {
        QDir().mkpath(_cleanupPath);
        if (!QDir().rename(content, cleanupDestination(_cleanupPath)))
            throw RuntimeException("Could not move project folder for removal", {{"path", _path}}, HERE);
    }
    // The content has already been moved away, and the three kept settings survive. Everything
    // else that belongs to the project goes.
    if (!ProjectStore::removeProject(projectDir, keptAfterRemoval()))
        throw RuntimeException("Could not remove project from disk.", {{"path", _path}}, HERE);
}

bool ProjectDescriptor::isDownloading() const
{
    QMutexLocker lock(&_mutex);
    return !_downloads.isEmpty();
}

void ProjectDescriptor::setDownloadSpeed(Speed speed)
{
    QMutexLocker lock(&_mutex);
    _downloadSpeed = speed;
}

Speed ProjectDescriptor::downloadSpeed() const
{
    QMutexLocker lock(&_mutex);
    return _downloadSpeed;
}

QList<DownloadInfoPtr> ProjectDescriptor::downloads() const
{
    QMutexLocker lock(&_mutex);
    return _downloads;
}

// Shared by the four kinds of download. The record is in the list before the signal goes out, and
// the signal is sent without the lock, so a slot can ask for the list.
DownloadInfoPtr ProjectDescriptor::addDownload(const QString& name, qint64 size, int type,
                                               const ProjectVersionPtr& version,
                                               const std::shared_ptr<const File>& file)
{
    DownloadInfoPtr download;
    {
        QMutexLocker lock(&_mutex);
        download = std::make_shared<DownloadInfo>(name, size, type, version, file);
        _downloads.append(download);
    }
    emit downloadAdded(download);
    return download;
}

DownloadInfoPtr ProjectDescriptor::addFileDownload(const std::shared_ptr<const File>& file)
{
    // The size of a file is known at the start. The three other kinds pass 0, because their total
    // is not known here.
    return addDownload(file->name(), qint64(file->filesize()), DownloadInfo::FileDownload, ProjectVersionPtr(),
                       file);
}

DownloadInfoPtr ProjectDescriptor::addVersionDownload(const ProjectVersionPtr& version, bool encrypted)
{
    return addDownload(QStringLiteral("Version %1").arg(toBase64Url(version->versionId())), 0,
                       encrypted ? DownloadInfo::EncryptedVersionDownload : DownloadInfo::VersionDownload, version,
                       nullptr);
}

DownloadInfoPtr ProjectDescriptor::addHistoryDownload(const ProjectVersionPtr& version)
{
    return addDownload(QStringLiteral("History %1").arg(toBase64Url(version->versionId())), 0,
                       DownloadInfo::HistoryDownload, version, nullptr);
}

DownloadInfoPtr ProjectDescriptor::addBranchDownload(const ProjectVersionPtr& version)
{
    return addDownload(QStringLiteral("Branch %1").arg(toBase64Url(version->versionId())), 0,
                       DownloadInfo::BranchDownload, version, nullptr);
}

// The pointer is taken by value, which keeps the record alive for the signal after the list has
// dropped it. Records are found by identity, not by name.
void ProjectDescriptor::removeDownload(DownloadInfoPtr download, bool success, const EventLog::Event& event)
{
    {
        QMutexLocker lock(&_mutex);
        const int index = _downloads.indexOf(download);
        // Removing a record twice ends here with a log line, so downloadFinished() is sent once
        // for each download.
        if (index < 0) {
            const QString description =
                event.frames().isEmpty() ? QString() : event.frames().front().description();
            LOG_BUG("DownloadInfo Not found", success, description);
            return;
        }
        _downloads.removeAt(index);
    }
    emit downloadFinished(download, success, event);
}

// A cut at any point of the writing of a kit leaves either no
// "metaPrivateKey" (the project loads Idle, its accepted invitation is
// answered again, and what the cut left is thrown away when the kit comes
// back) or everything the join needs: the store (made aside and renamed into
// place), the settings and the other devices' heads, all synced before the
// key. A Joining project that has recorded no other device's head (a join an
// earlier release cut short) takes a kit again.
QFuture<void> ProjectDescriptor::receivedJoinKit(const JoinKit& kit, const Set<DeviceHead>& heads)
{
    // The promise is copied into the slot below and the copies share one state, so the returned
    // future finishes after this call has ended.
    Promise<void> loaded;
    // The results are collected under the lock and announced after it, when the new state of the
    // project is complete.
    Set<PeerKey> updatedDevices;
    QString discardedStore;
    bool resumed = false;
    {
        QMutexLocker lock(&_mutex);
        // A join whose kit was cut short before the other devices' heads
        // were recorded has nothing to go on: a kit sent again finishes it.
        resumed = _state == Joining && !_project && !_ownHeadLost && (!_headLog || _headLog->deviceHeads().isEmpty());
        if (_state != Idle && _state != Kicked && !resumed)
            throw RuntimeException(QStringLiteral("Received JoinKit but the ProjectDescriptor is not in the 'Idle' or "
                                                  "'Kicked' state but in '%1' state.")
                                       .arg(Enum::toString(_state)),
                                   {}, HERE);
        // Taken before the project is unloaded. It tells further down whether someone else still
        // holds the earlier Project.
        const QWeakPointer<Project> earlierProject = _project;
        setProjectLocked({});

        // Everything in the kit is checked before anything is written: a
        // kit that fails halfway must not leave keys behind that the next
        // start would try to open.
        if (!kit.isValid() || kit.accessControl().size() > JoinKit::maximumAccessControlBytes)
            throw RuntimeException("Joinkit is invalid.", {}, HERE);
        const std::unique_ptr<AccessControl> list = AccessControl::deserialize(kit.accessControl());
        const SymmetricKey metadataKey(kit.metadataKey());
        std::optional<SymmetricKey> contentKey;
        if (!kit.contentKey().isEmpty())
            contentKey.emplace(kit.contentKey());
        // The kit must belong to this very project, and its keys must be usable. A kit without a
        // content key is fine and gives a project that cannot be read here.
        if (list->uuid() != _projectUuid || !metadataKey.isValid() || (contentKey && !contentKey->isValid()))
            throw RuntimeException("Joinkit is invalid.", {}, HERE);

        JoinKit::Refusal refusal = JoinKit::Refusal::None;
        std::optional<JoinKit::Format> format;
        try {
            format.emplace(kit.format(&refusal));
        } catch (const RuntimeException&) {
            // The reason is filled in by format() before it throws. Two of the refusals mean a kit
            // from a newer format, which the user is told about; the exception passes on in any
            // case.
            if (refusal == JoinKit::Refusal::UnsupportedExtension)
                emit unsupportedFormat(QStringLiteral("Received unsupported project join kit."));
            else if (refusal == JoinKit::Refusal::UnsupportedDataVersion)
                emit unsupportedFormat(QStringLiteral("Unsupported project data version."));
            throw;
        }

        createdPath(_path);
        // "metaPrivateKey" is written last: a start finds the project
        // joining only once the store, the other settings and the head log
        // are all there. Without it, what a join cut short left is thrown
        // away and made again.
        const bool hadKeys = _projectSettings.has(QStringLiteral("metaPrivateKey"));
        // The content store comes first, made aside and moved into place
        // whole: a data version it refuses leaves no keys behind, and a cut
        // leaves no half of it.
        try {
            discardedStore = makeJoinStore(_path, _cleanupPath, _storeFactory, _contentStoreTemplate,
                                           format->dataVersion, toBase64Url(list->uuid()));
            // Where a key was stored already, the head log belongs to an earlier membership and is
            // kept. Without one, whatever is there comes from a join that was cut short.
            if (!hadKeys)
                discardUnfinishedSettings(_path, contentKey.has_value());
        } catch (const RuntimeException& e) {
            throw e.withFrame("Could not construct ProjectDescriptor.", {{"path", _path}}, HERE);
        }
        initProjectSettings(_projectSettings, _projectUuid, _realm);
        writeProjectStoreSettings(_settings, _projectSettings, contentKey, format->contentChunker);

        // The stores and head log of an earlier membership close before new
        // ones open on the same files: two engines on one store corrupt it.
        // Whoever still holds the earlier Project keeps what it refers to.
        std::shared_ptr<ProjectStore> earlierStore = std::move(_store);
        storeChangedLocked();
        // The other owners are left with a closed store, which no longer writes to the files the
        // new one is about to open.
        if (earlierStore)
            earlierStore->close();
        // The unique owner becomes a shared one, so that the head log can live exactly as long as
        // the earlier Project that refers to it.
        std::shared_ptr<FileHeadLog> earlierHeadLog(_headLog.release());
        keepWhileHeld(earlierProject, std::make_shared<std::pair<std::shared_ptr<ProjectStore>,
                                                                  std::shared_ptr<FileHeadLog>>>(
                                          std::move(earlierStore), std::move(earlierHeadLog)));

        _headLog = std::make_unique<FileHeadLog>(QDir(_path).filePath(QStringLiteral("headlog")), metadataKey);
        const QByteArray self = _hub.peerKey().encode();
        for (const DeviceHead& head : heads) {
            // A head of this device is not taken from the kit's sender. join() records it once a
            // head has been checked.
            if (head.deviceId() == self)
                continue;
            // Each head is tried by itself: one that is refused is logged, and the others are
            // still recorded.
            try {
                checkRemoteHeadBounds(head);
                if (_headLog->updateHead(head)) {
                    if (const std::optional<PeerKey> device = PeerKey::from(head.deviceId(), std::nothrow))
                        updatedDevices.insert(*device);
                }
            } catch (const RuntimeException& e) {
                const QString message = e.message();
                LOG_WARNING("Failed to add DeviceHead to HeadLog.", message);
            }
        }

        if (_persistentStoragePeerStore &&
            _settings.value(QStringLiteral("isPersistentStoragePeer"), QVariant()).toBool()) {
            PersistentStoragePeer declaration;
            declaration.projectUuid(list->uuid());
            declaration.enabled(1);
            declaration.sign(_hub.privateKey());
            _persistentStoragePeerStore->update(declaration);
        }

        // From here on a restart finds the project Joining and opens the store.
        if (!_projectSettings.set(QStringLiteral("metaPrivateKey"), metadataKey.toQByteArray()))
            throw RuntimeException("Can't set metaPrivateKey in encrypted project settings.", {}, HERE);
        // Keys without a store that opens would fail every later start; a
        // store that does not open is opened again by the next kit, or,
        // when an earlier release left it half made, made again from it.
        const auto abandon = [this, hadKeys](const QString& cause) {
            if (hadKeys)
                return;
            forgetMetadataKey(_projectSettings, _path);
            if (!storeCutShortWhileMade(_path)) {
                const QString path = _path;
                LOG_WARNING("The store of a join does not open; it was made completely and is kept, to be opened "
                            "again with the next join kit.",
                            path, cause);
                return;
            }
            try {
                const QString moved = discardStore(QDir(_path).filePath(QStringLiteral("store")), _cleanupPath);
                if (!moved.isEmpty())
                    QMetaObject::invokeMethod(
                        this, [this, moved] { emit cleanupRequired(moved); }, Qt::QueuedConnection);
            } catch (const RuntimeException& e) {
                logError(e.message());
            }
        };
        try {
            _store = std::make_shared<ProjectStore>(QDir(_path), _projectSettings, _storeFactory);
            // A kit may arrive on any thread, one that may end before the
            // store is released: the store lives on the descriptor's thread.
            _store->moveWithStoresTo(thread());
            storeChangedLocked();
        } catch (const RuntimeException& e) {
            abandon(e.message());
            throw e.withFrame("Could not construct ProjectDescriptor.", {{"path", _path}}, HERE);
        } catch (const Exception& e) {
            abandon(e.message());
            throw;
        }
        // Connected before the state is read, so that a load ending in
        // between is not missed; the promise ignores a second finish.
        connect(_store.get(), &ProjectStore::projectStoreLoaded, this, &ProjectDescriptor::onProjectStoreLoad,
                Qt::QueuedConnection);
        connect(
            _store.get(), &ProjectStore::projectStoreLoaded, this,
            [loaded](ProjectStore::State state, const QString& error) {
                if (state == ProjectStore::Failed)
                    loaded.setException(RuntimeException(error, {}, HERE));
                else
                    loaded.setResult();
            },
            Qt::QueuedConnection);
        // Covers a store that was ready at once and sends no signal any more. A store that is
        // still loading finishes the promise through the slot above.
        if (_store->state() == ProjectStore::Loaded)
            loaded.setResult();
        else if (_store->state() == ProjectStore::Failed)
            loaded.setException(RuntimeException("Project store failed to load.", {{"path", _path}}, HERE));
        // The list kept from an earlier removal no longer holds. While joining, the kit's list
        // takes its place.
        _acl.reset();
        _joinAcl = std::make_shared<const AccessControl>(*list);
    }
    if (!discardedStore.isEmpty())
        emit cleanupRequired(discardedStore);
    if (!updatedDevices.isEmpty())
        emit remoteHeadsUpdated(updatedDevices);
    // A resumed join is in Joining already, and updateState() would throw on a change to the same
    // state.
    if (!resumed)
        updateState(Joining);
    return loaded.future();
}

// Tries to repair a damaged record of this device from the older entries of the same log. The
// first entry the log accepts becomes the head again; if there is none, the project has to join
// again from a peer. The mutex must be held.
void ProjectDescriptor::recoverOwnHeadLocked()
{
    const QString uuid = toBase64Url(_projectUuid);
    const List<DeviceHead> history = _headLog->history(_hub.peerKey());
    for (const DeviceHead& head : history) {
        // A failure with one entry is logged, and the next one is tried.
        try {
            // The same signed head, appended again as the newest line.
            if (_headLog->updateHead(head)) {
                LOG_WARNING("The head log's latest head of this device was damaged; recorded its newest readable "
                            "head again.",
                            uuid);
                return;
            }
        } catch (const RuntimeException& e) {
            LOG_ERROR("Could not record a readable head of this device again.", uuid, e.message());
        }
    }
    // This flag has two effects: peersLocked() adds all connected devices, and checkMayJoin()
    // accepts a head without an invitation. It is cleared when join() succeeds.
    _ownHeadLost = true;
    LOG_ERROR("The head log holds no readable head of this device (damaged, for instance by a power cut); the "
              "project waits for a peer's head to join again.",
              uuid);
    _eventLog.addError(eventOf(QStringLiteral("The head log of this device was damaged; rejoining from a peer."),
                               {{"uuid", uuid}}, HERE));
}

// Throws unless this device may take the head as its own. The normal case needs a stored
// invitation whose member entry is active in the head's own list.
void ProjectDescriptor::checkMayJoin(const ProjectVersion& head) const
{
    const AccessControl& list = head.accessControl();
    // A member whose own head was lost joins back at any head that still
    // lets it sync, without an invitation.
    if (_ownHeadLost && list.maySync(_hub.peerKey()))
        return;
    const std::set<ProjectInvitation> stored = _invitationStore.all();
    // This test just gives a clearer message. A listed device without any invitation passes it and
    // is refused below all the same, because an empty set contains no match.
    if (stored.empty() && !list.maySync(_hub.peerKey()))
        throw RuntimeException("We're not allowed in the project", {}, HERE);
    const Set<AccessControlListMember> active = list.activeMembers();
    const bool invited = std::any_of(stored.begin(), stored.end(), [&active](const ProjectInvitation& invitation) {
        return active.contains(invitation.aclMember());
    });
    if (!invited)
        throw RuntimeException("Head ACL does not contain active invitation for this member", {}, HERE);
}

// Last step of a join: takes a peer's version as this device's first head and loads the Project
// from it. Until the Project exists, a failure leaves the state Joining, and the call can be made
// again.
void ProjectDescriptor::join(const ProjectVersionPtr& head)
{
    QSharedPointer<Project> project;
    QList<PublicKey> forgotten;
    {
        QMutexLocker lock(&_mutex);
        if (_state != Joining)
            throw RuntimeException("Project is not in a 'Joining' state", {}, HERE);
        if (!head)
            throw RuntimeException("Head ACL does not contain active invitation for this member", {}, HERE);
        checkMayJoin(*head);
        // A second join would replace a Project that others may already be using.
        if (_project)
            throw RuntimeException("The project is already set when trying to join.", {}, HERE);
        if (!_headLog || !_store) {
            LOG_BUG("Headlog missing while trying to join");
            throw RuntimeException("Headlog missing while trying to join", {}, HERE);
        }
        // The list a removal kept goes before anything is recorded, so that a
        // failure here leaves the project Joining and a retry can succeed.
        QFile rmAclFile(QDir(_path).filePath(QStringLiteral("removed_acl")));
        if (rmAclFile.exists() && !rmAclFile.remove()) {
            const QString fileName = rmAclFile.fileName();
            LOG_WARNING("Failed to remove 'removed_acl' file.", fileName);
            throw RuntimeException("Failed to remove 'removed_acl' file.", {{"rmAclFile", fileName}}, HERE);
        }
        // The head is recorded before the Project is made, because the Project's constructor reads
        // its heads from the log and throws when it finds none.
        if (!_headLog->updateHead(DeviceHead::construct(_hub.privateKey(), Set<QByteArray>{head->versionId()})))
            throw RuntimeException("Could not update HeadLog with own head state", {}, HERE);
        try {
            project = QSharedPointer<Project>::create(_hub.privateKey(), _projectSettings, *_store,
                                                      *_persistentStoragePeerStore, *_headLog);
        } catch (const Exception&) {
            // Without the Project the device has no head: a retry records
            // it again.
            try {
                _headLog->clear(_hub.peerKey());
            } catch (const RuntimeException& e) {
                logError(e.message());
            }
            throw;
        }
        setProjectLocked(project);
        connectProject(_project);
        _ownHeadLost = false;
        // The keys are collected before the invitations are deleted, since the signals at the end
        // still need them.
        for (const ProjectInvitation& invitation : _invitationStore.all())
            forgotten.append(invitation.invitationPublicKey());
        try {
            _invitationStore.removeAll();
        } catch (const RuntimeException& e) {
            // The store has forgotten them all; a file that stayed is
            // logged, and the membership goes on.
            logError(e.message());
        }
        _acl.reset();
    }
    // Done after the lock is released, so that listeners of stateChanged() find the project
    // loaded.
    updateState(Active);
    // The invitation reply lets go of the peers it kept for them.
    for (const PublicKey& key : forgotten)
        emit invitationChanged(key);
}

// Decides whether a facilitator's copy has lost its purpose: either it was kicked, or no other
// kind of member is left. Both rules are on by default and can be switched off in the settings.
// Other roles are not removed this way.
bool ProjectDescriptor::projectShouldBeRemoved() const
{
    QMutexLocker lock(&_mutex);
    if (!_project || _state == Idle || _state == Removing)
        return false;
    const AccessControl list = _project->accessControl();
    const AccessControlListMember own = list.mostOpportune(_hub.privateKey().publicKey());
    // The lookup may return an entry that is not this device's, for instance when the list does
    // not name it at all. Nothing is decided on such an entry.
    if (!(own.deviceKey() == _hub.peerKey()))
        return false;
    const bool facilitator = own.role() == AccessControlListRole::Facilitator;
    if (facilitator && own.isKicked() &&
        _settings.value(QStringLiteral("KickedFacilitatorRemovesProject"), true).toBool())
        return true;
    if (facilitator && _settings.value(QStringLiteral("LonelyFacilitatorRemovesProject"), true).toBool()) {
        for (const AccessControlListMember& member : list.members()) {
            // A single such member keeps the project. With the facilitator, a reader who left and
            // an invitee who declined, the project goes; add one invitee who has not answered yet
            // and it stays.
            if (member.role() != AccessControlListRole::Facilitator && !member.isTerminated() &&
                !member.isInvitationRejected())
                return false;
        }
        return true;
    }
    return false;
}

// Begins the removal: state, marker, invitations, the kept list, and then letting go of the
// Project. The files go later in completeRemoval(), when nobody uses them any more. The device
// must already be Left or Kicked.
void ProjectDescriptor::removeProject()
{
    bool completeNow = false;
    {
        QMutexLocker lock(&_mutex);
        if (_state != Left && _state != Kicked)
            throw RuntimeException(
                "Trying to remove a project but the ProjectDescriptor is not in the 'Left' or 'Kicked' state.", {},
                HERE);
        // Checked before the state changes and the marker is written: with
        // the marker the next start would delete a project whose list still
        // admits this device.
        std::optional<AccessControl> list;
        if (_project) {
            list.emplace(_project->accessControl());
            if (list->maySync(_hub.privateKey().publicKey()))
                throw RuntimeException("We shouldn't be active in the project acl.", {}, HERE);
        }
        // The change of state comes before the marker, so a refused change throws without leaving
        // one behind.
        updateState(Removing);

        QFile marker(QDir(_path).filePath(removalMarker));
        // From this point the removal is final: a start that finds the marker finishes it.
        if (!marker.open(QIODevice::WriteOnly))
            throw RuntimeException("Could not create removal marker file", {{"path", _path}}, HERE);
        marker.close();

        for (const ProjectInvitation& invitation : _invitationStore.all()) {
            const PublicKey key = invitation.invitationPublicKey();
            try {
                _invitationStore.remove(key);
            } catch (const RuntimeException& e) {
                throw e.withFrame("Failed to remove all invitations", {}, HERE);
            }
            emit invitationChanged(key);
        }

        if (_project) {
            // The list is copied out of the Project before that is dropped. In Removing and Idle
            // it answers for the membership, in memory and, through the setting, after a restart.
            _acl = std::make_shared<AccessControl>(*list);
            if (!_projectSettings.set(QStringLiteral("removed_acl"), list->serialize()))
                LOG_ERROR("Could not keep the removed project's list.");
            // Others (syncers) may hold the Project a little longer; the
            // stores and the head log it refers to go only after it.
            connect(
                _project.data(), &QObject::destroyed, this, [this] { completeRemovalWhenLoaded(); },
                Qt::QueuedConnection);
            // If this was the last reference, the Project is destroyed right here. The connection
            // is queued, so the completion still waits until this method has returned to the event
            // loop.
            setProjectLocked({});
        } else {
            if (_acl && !_projectSettings.set(QStringLiteral("removed_acl"), _acl->serialize()))
                LOG_ERROR("Could not keep the removed project's list.");
            // There is no Project whose end could trigger the completion, so it is started below,
            // without the lock.
            completeNow = true;
        }
    }
    if (completeNow)
        completeRemovalWhenLoaded();
    deleteLinkFiles();
}

// Waits with the deletion while the store is still loading, so that its files are not taken away
// underneath it.
void ProjectDescriptor::completeRemovalWhenLoaded()
{
    const std::shared_ptr<ProjectStore> store = this->store();
    if (!store || store->state() != ProjectStore::Loading) {
        completeRemoval();
        return;
    }
    // The signal and the check after the connection can both report the same end of loading. The
    // exchange lets the first one through and turns the second into nothing.
    const auto done = std::make_shared<std::atomic<bool>>(false);
    const auto complete = [this, done] {
        if (!done->exchange(true))
            completeRemoval();
    };
    connect(store.get(), &ProjectStore::projectStoreLoaded, this, complete, Qt::QueuedConnection);
    // Read once more after connecting, for a load that ended between the first check and the
    // connection.
    if (store->state() != ProjectStore::Loading)
        complete();
}

// Deletes the project's files and goes back to Idle. The content store is moved aside and handed
// over with cleanupRequired(), since deleting it may take long or involve a remote store.
void ProjectDescriptor::completeRemoval()
{
    bool removed = false;
    QString movedTo;
    {
        QMutexLocker lock(&_mutex);
        // A late or repeated call finds another state and does nothing.
        if (_state != Removing)
            return;
        const QString destination = cleanupDestination(_cleanupPath);
        if (_store) {
            // Closed before its directory is moved, so that no engine is still writing to files
            // that change their place. Other holders keep the object but not an open store.
            _store->close();
            _store.reset();
            storeChangedLocked();
        }
        if (_headLog) {
            try {
                // A head log that cannot be emptied does not stop the removal, since its files are
                // removed with the rest below.
                _headLog->clear();
            } catch (const RuntimeException& e) {
                logError(e.message());
            }
            _headLog.reset();
        } else {
            LOG_BUG("Headlog already destroyed unexpectedly");
        }
        const QString content = QDir(_path).filePath(QStringLiteral("store/content"));
        if (QFileInfo::exists(content)) {
            QDir().mkpath(_cleanupPath);
            if (QDir().rename(content, destination)) {
                movedTo = destination;
            } else {
                logError(QStringLiteral("Failed to move content store path %1 inside cleanup path %2")
                             .arg(content, destination));
            }
        }
        removed = ProjectStore::removeProject(QDir(_path), keptAfterRemoval());
        if (!removed)
            LOG_ERROR("Could not remove project from disk.");
    }
    if (!movedTo.isEmpty())
        emit cleanupRequired(movedTo);
    // If something could not be deleted, the state remains Removing and the failure is in the log.
    if (removed)
        updateState(Idle);
}

// Deletes the link files in the projects directory that point to this project, so that no later
// start follows them to a removed directory.
void ProjectDescriptor::deleteLinkFiles() const
{
    const QString target = QDir(_path).absolutePath();
    QDirIterator links(_projectsDir.path(), {QStringLiteral("*.ln")}, QDir::Files | QDir::Hidden);
    while (links.hasNext()) {
        const QFileInfo fileInfo(links.next());
        const QString linked = ProjectDirMover::readLinkFile(fileInfo.absoluteFilePath());
        // Paths are compared as absolute text, so links in the file system are not resolved. A
        // link file without a readable target is left alone.
        if (linked.isEmpty() || QDir(linked).absolutePath() != target)
            continue;
        const QString path = fileInfo.absoluteFilePath();
        LOG_NOTICE("Removing link file.", path);
        QFile::remove(path);
    }
}

// Makes this device leave in a signed version, merges that and removes the project. It does not
// throw: failures are recorded and give false. In Joining without a Project there is nothing to
// sign, and it goes straight to the removal.
bool ProjectDescriptor::leaveAndRemoveProject()
{
    try {
        QSharedPointer<Project> project;
        {
            QMutexLocker lock(&_mutex);
            if (_state != Joining && _state != Active) {
                const QString currentState = Enum::toString(_state);
                LOG_WARNING("Trying to leave a project but the ProjectDescriptor is not in the 'Joining' or "
                            "'Active' state.",
                            currentState);
                return false;
            }
            // The copy lets the signing and merging below run without the mutex, which other
            // threads need meanwhile.
            project = _project;
        }
        if (project) {
            const PublicKey self = _hub.privateKey().publicKey();
            Set<ProjectVersionPtr> kept;
            // Each head has its own list, so this device leaves in each one. Heads that no longer
            // admit it are taken as they are.
            for (const ProjectVersionPtr& version : project->headVersions()) {
                AccessControl list = version->accessControl();
                if (!list.maySync(self)) {
                    kept.insert(version);
                    continue;
                }
                if (!list.leave(_hub.privateKey())) {
                    LOG_ERROR("Can't leave the project. The acl leave call failed.");
                    continue;
                }
                if (const ProjectVersionPtr left = project->updateVersionAccessControl(version, list))
                    kept.insert(left);
            }
            if (!kept.isEmpty()) {
                try {
                    // Merging all of them in one call brings the departure into the current heads.
                    // If it fails, the project stays as it was and is not removed.
                    project->merge(kept);
                } catch (const Exception& e) {
                    const QString message = e.message();
                    LOG_ERROR("Could not remove myself from project: ", message);
                    return false;
                }
            }
        }
        {
            QMutexLocker lock(&_mutex);
            // Checked again because the lock was not held during the merge, and a kick may have
            // been handled in between.
            if (_state != Joining && _state != Active)
                return false;
            // Set directly, so there is no stateChanged() for Left. The next one that listeners
            // get names Left as the old state and Removing as the new one.
            setStateLocked(Left);
        }
        removeProject();
        return true;
    } catch (const Exception& e) {
        _eventLog.addError(framed(e, QStringLiteral("Could not leave and remove project"), {}, HERE));
        return false;
    }
}

// Reacts to new heads in a fixed order: leases, this device's own membership, a removal that is
// due, invitations for connected peers, and finally the descriptor's own headUpdated(). It runs
// from the event loop, some time after the merge.
void ProjectDescriptor::onHeadUpdated()
{
    QSharedPointer<Project> project;
    State state;
    {
        QMutexLocker lock(&_mutex);
        // The project may have been unloaded while the call was queued, for instance by a removal
        // whose own merge caused this signal.
        if (!_project)
            return;
        project = _project;
        state = _state;
        try {
            updateLeases();
        } catch (const RuntimeException& e) {
            logError(e.message());
        }
    }
    const AccessControl list = project->accessControl();
    const PublicKey self = _hub.privateKey().publicKey();
    // A device that is still listed without an ended membership keeps its state. Left and Kicked
    // are skipped because a second change to them would throw.
    if (!list.maySync(self) && state != Left && state != Kicked) {
        const AccessControlListMember own = list.mostOpportune(self);
        if (own.isTerminated()) {
            try {
                updateState(own.isKicked() ? Kicked : Left);
            } catch (const RuntimeException& e) {
                _log->log(::Severity::Bug, e.message(), __PRETTY_FUNCTION__, __LINE__, {});
            }
        }
    }
    // Asked after the change of state above, so a facilitator who was just kicked is seen as
    // Kicked here and does not try to sign a departure.
    if (projectShouldBeRemoved()) {
        const QString uuid = toBase64Url(_projectUuid);
        if (this->state() == Kicked) {
            try {
                removeProject();
            } catch (const Exception& e) {
                _eventLog.addError(framed(e, QStringLiteral("Could not remove project"), {}, HERE));
            }
            LOG_VERBOSE("Facilitator was kicked from Project, removed Project data.", uuid);
        } else {
            const bool leftAndRemoved = leaveAndRemoveProject();
            LOG_VERBOSE("Facilitator was left lonely in the Project, removed.", uuid, leftAndRemoved);
        }
    }
    // The peers are collected first and served afterwards. peers() may throw when there is no head
    // log, and in that case nobody is served.
    Set<PeerKey> connected;
    try {
        for (const PeerKey& peer : peers()) {
            if (_hub.isConnectedTo(peer))
                connected.insert(peer);
        }
    } catch (const RuntimeException& e) {
        logError(e.message());
    }
    for (const PeerKey& peer : connected)
        pushInvitationsifAny(peer);
    emit headUpdated();
}

std::set<ProjectInvitation> ProjectDescriptor::invitations() const
{
    return _invitationStore.all();
}

// Answers an open invitation by itself when the settings allow it for that role. Both settings are
// off by default, and other roles wait for the user. The argument is changed in place.
void ProjectDescriptor::checkAutoAccept(ProjectInvitation& invitation) const
{
    const AccessControlListMember member = invitation.aclMember();
    if (!member.isInvited())
        return;
    if (member.role() == AccessControlListRole::Facilitator &&
        _settings.value(QStringLiteral("AutoAcceptFacilitatorRequests"), false).toBool()) {
        invitation.accept();
        return;
    }
    if (member.role() == AccessControlListRole::Observer &&
        _settings.value(QStringLiteral("AutoAcceptObserverRequests"), false).toBool())
        invitation.accept();
}

// Stores one invitation of this project, new or answered, and announces it. One for another
// project throws, and nothing is stored.
void ProjectDescriptor::processInvitation(const ProjectInvitation& invitation)
{
    PublicKey invitationKey;
    {
        QMutexLocker lock(&_mutex);
        // An invitation that is already stored causes neither a write nor a signal, so a peer may
        // send the same one repeatedly.
        if (_invitationStore.all().count(invitation) != 0)
            return;
        if (invitation.projectUuid() != _projectUuid)
            throw RuntimeException("Project uuid mismatch", {}, HERE);
        _invitationStore.addOrUpdate(invitation);
        // An invitation can supply the realm of a project that has none. A known realm is not
        // replaced.
        if (!_realm)
            _realm = loadRealm(_realmDatabase, invitation.realmPeerKey());
        invitationKey = invitation.invitationPublicKey();
    }
    emit invitationChanged(invitationKey);
}

void ProjectDescriptor::receivedInvitation(const ProjectInvitation& invitation, std::optional<PeerKey> sender)
{
    ProjectInvitation copy = invitation;
    checkAutoAccept(copy);
    processInvitation(copy);
    // The sender is noted after the invitation is stored, so the reply finds it under its key.
    if (sender)
        _invitationReply->receivedInvitation(*sender, copy.invitationPublicKey());
}

// Answers all open invitations, or none: the answers are made on copies first, and if one fails,
// the method returns false before anything is stored.
bool ProjectDescriptor::answerAllInvitations(bool accept)
{
    std::vector<ProjectInvitation> answered;
    {
        QMutexLocker lock(&_mutex);
        for (const ProjectInvitation& stored : _invitationStore.all()) {
            // Those that were answered or ended before are left as they are.
            if (!stored.aclMember().isInvited())
                continue;
            ProjectInvitation copy = stored;
            try {
                if (accept)
                    copy.accept();
                else
                    copy.reject();
            } catch (const RuntimeException& e) {
                logError(e.message());
                return false;
            }
            answered.push_back(copy);
        }
    }
    // Done without the lock held here, because processInvitation() takes it for each one and sends
    // its signal after releasing it.
    for (const ProjectInvitation& invitation : answered)
        processInvitation(invitation);
    return true;
}

bool ProjectDescriptor::acceptAllInvitations()
{
    return answerAllInvitations(true);
}

bool ProjectDescriptor::rejectAllInvitations()
{
    return answerAllInvitations(false);
}

// Ends every invitation that has not ended yet. They are handled one by one, so a failure is
// recorded and the remaining ones are still left.
void ProjectDescriptor::leaveAllInvitations()
{
    for (const ProjectInvitation& stored : _invitationStore.all()) {
        if (stored.isTerminated())
            continue;
        try {
            ProjectInvitation copy = stored;
            copy.leaveIfNotTerminated();
            receivedInvitation(copy);
        } catch (const Exception& e) {
            _eventLog.addError(framed(e, QStringLiteral("Could not leave invitation"), {}, HERE));
        }
    }
}

// Sends the peer the open invitations addressed to it. It does nothing unless the project is
// Active, loaded and in a realm and the peer belongs to it, so it can be called for any peer that
// connects.
void ProjectDescriptor::pushInvitationsifAny(const PeerKey& peer)
{
    QSharedPointer<Project> project;
    PeerKey realmKey;
    {
        QMutexLocker lock(&_mutex);
        if (_state != Active)
            return;
        try {
            if (!peersLocked().contains(peer))
                return;
        } catch (const RuntimeException&) {
            return;
        }
        if (!_project || !_realm)
            return;
        project = _project;
        realmKey = _realm->get().peerKey();
    }
    // Asked after the lock is released. A peer without the service cannot take an invitation, so
    // this is recorded and nothing is sent.
    if (!_hub.peerImplements(peer, SynchronizationService2::name(), SynchronizationService2::identifiers())) {
        _eventLog.addError(eventOf(QStringLiteral("Project peer doesn't support SynchronizationService2."), {}, HERE));
        return;
    }
    const AccessControl list = project->accessControl();
    for (const AccessControlListMember& member : list.members()) {
        // Invitations that were answered or have ended need no push. The next test keeps the
        // entries whose device is this very peer.
        if (!member.isInvited() || member.isTerminated())
            continue;
        const PublicKey device = member.deviceKey();
        if (!device.isValid() || device == _hub.peerKey() || !(device == peer))
            continue;
        // The member entry carries the sealed invitation. Without it the peer could not use the
        // push, so the entry is skipped and reported.
        if (member.encryptedInvitation().isEmpty()) {
            _eventLog.addError(
                eventOf(QStringLiteral("Project device should have embedded invitation for peer but is empty."), {},
                        HERE));
            continue;
        }
        // The member travels in its serialized form as URL-safe base64, together with the realm's
        // key, with which the receiver can look up the realm.
        const QJsonObject request{{QStringLiteral("member"), toBase64Url(ModelToBix::convert(member, false))},
                                  {QStringLiteral("realm_key"), realmKey.encodeBase64()}};
        // Made into text here because the failure callback runs later, when this call and its
        // arguments are gone.
        const QString peerKey = peer.encodeBase64();
        _watchers.watch(
            _hub.send<SynchronizationService2::PushProjectInvitation>(peer, request), [] {},
            [this, peerKey](const Exception& e) {
                _eventLog.addError(
                    framed(e, QStringLiteral("Push invitation to peer failed,"), {{"peerKey", peerKey}}, HERE));
            });
    }
}
