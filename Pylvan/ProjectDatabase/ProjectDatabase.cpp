#include "ProjectDatabase.h"

#include "Wemba/Util/DurableFile.h"

#include "Pylvan/Project/Project.h"
#include "Pylvan/Project/ProjectSettings.h"
#include "Pylvan/Project/ProjectStore.h"
#include "Pylvan/Project/TreeSizeWatcher.h"
#include "Pylvan/Project/ProjectVersion.h"
#include "Pylvan/Identity/PrivateKeyValueStore.h"
#include "Pylvan/Model/Dir.h"
#include "Pylvan/ProjectDatabase/ProjectCleaner.h"
#include "Pylvan/ProjectDatabase/ProjectDirMover.h"
#include "Pylvan/ProjectDatabase/StoreCleaner.h"
#include "Pylvan/ProjectDatabase/StoreTemplateCheck.h"
#include "Pylvan/PylvanEventLog.h"
#include "Pylvan/Statistics/StatisticsCollector.h"
#include "Wemba/Networking/RPC/Hub.h"
#include "Pylvan/Sync/NetworkUuidHash.h"
#include "Wemba/Application/Settings.h"
#include "Wemba/Cryptography/EntropyPool.h"
#include "Wemba/Logging/Exception.h"
#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Serialization/ModelFromBix.h"
#include "Wemba/Serialization/StoragePolicy.h"
#include "Wemba/Serialization/StoreFactory.h"
#include "Wemba/Util/Promise.h"
#include "Wemba/Util/Utilities.h"

#include <QDirIterator>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QMetaObject>
#include <QRegularExpression>
#include <QSet>
#include <QThread>
#include <QThreadPool>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <exception>
#include <set>
#include <vector>

namespace {

// Whether the project directory is one whose making was cut short: the
// project's uuid is the first setting a new project or an invitation writes
// (durably), so a directory without it, and without the settings a removed
// project keeps, holds nothing the device had taken on.
// Only a directory that holds no file but the temporary one of a setting
// being written (".<name>.<n>.tmp") counts: anything else in it is kept and
// the directory fails to load as before.
bool unfinishedProjectDirectory(const QString& path, const PrivateKey& deviceKey)
{
    QDirIterator files(path, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString name = QFileInfo(files.next()).fileName();
        if (!name.startsWith(QLatin1Char('.')) || !name.endsWith(QLatin1String(".tmp")))
            return false;
    }
    try {
        const ProjectSettings settings(QDir(path), deviceKey);
        return !settings.has(QStringLiteral("uuid")) && !settings.has(QStringLiteral("removed_acl"));
    } catch (const Exception&) {
        return false;
    }
}

// Whether the project directory is one whose making on this device was cut
// short after its uuid was written: a project made here holds no invitation
// (one taken in from an invitation keeps it until its own head is written),
// and the first head in its head log is the last thing its making writes.
// Only a directory that still holds the mark its making writes first and
// removes after the first head, with a readable uuid, no invitation, no head
// of any device (an empty head file, whose first line a cut kept from the
// disk, is none) and nothing a removal keeps (its marker, the list it keeps)
// counts: whatever files it got to, it holds nothing the device had taken on.
// Without the mark (a project made whole, or by an earlier version), a head
// log a power cut emptied is mended from the peers instead.
bool unfinishedCreation(const QString& path, const PrivateKey& deviceKey)
{
    const QDir dir(path);
    const QFileInfo making(dir.filePath(ProjectDescriptor::makingMarker()));
    if (!making.isFile() || making.isSymLink())
        return false;
    const QDir::Filters all = QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot;
    if (!QDir(dir.filePath(QStringLiteral("invitations"))).entryList(all).isEmpty())
        return false;
    for (const QString& kept : {QStringLiteral("Removed"), QStringLiteral("removed_acl")}) {
        if (QFileInfo::exists(dir.filePath(kept)) || QFileInfo(dir.filePath(kept)).isSymLink())
            return false;
    }
    // A temporary file, or a head file whose first line never reached the
    // disk (empty), holds no head.
    const QDir headLog(dir.filePath(QStringLiteral("headlog")));
    for (const QString& name : headLog.entryList(all)) {
        const QFileInfo entry(headLog.filePath(name));
        const bool temporary = name.startsWith(QLatin1Char('.')) && name.endsWith(QLatin1String(".tmp"));
        if (!temporary && !(entry.isFile() && !entry.isSymLink() && entry.size() == 0))
            return false;
    }
    try {
        const ProjectSettings settings(dir, deviceKey);
        return settings.has(QStringLiteral("uuid")) && !settings.has(QStringLiteral("removed_acl"));
    } catch (const Exception&) {
        return false;
    }
}

// Whether the folder is one whose making on this device was cut short in the
// default storage path outside the projects directory, where no link file
// names it yet (the link file is written once the project is made): besides
// what unfinishedCreation asks, its name is one the database gives a project
// folder (16 random bytes in base64url), it is no symbolic link, and its
// uuid opens with this device's key. A folder of the user's, or the making
// of another device that shares the storage path, is never one.
bool unfinishedCreationOutside(const QFileInfo& folder, const PrivateKey& deviceKey)
{
    static const QRegularExpression madeName(QStringLiteral("^[A-Za-z0-9_-]{22}$"));
    if (!folder.isDir() || folder.isSymLink() || !madeName.match(folder.fileName()).hasMatch())
        return false;
    const QString path = folder.absoluteFilePath();
    if (!unfinishedCreation(path, deviceKey))
        return false;
    try {
        return !ProjectSettings(QDir(path), deviceKey).get(QStringLiteral("uuid")).isEmpty();
    } catch (const Exception&) {
        return false;
    }
}

// How long the creation of a project waits for its stores.
constexpr int newProjectLoadTimeoutMs = 10000;

const QString duplicateUuidMessage =
    QStringLiteral("Could not put new Project into _projectDescriptors: Duplicate project UUID");

} // namespace

// One run of the start-up load, shared by the scan and every completion
// handler still waiting for a store.
class ProjectDatabase::LoadRun {
public:
    explicit LoadRun(std::shared_ptr<StoragePolicy> policy) : _policy(std::move(policy)) {}
    // Store writes are refused until the last holder of the run lets go.
    ~LoadRun() { _policy->blockPutCalls(false); }

    QVector<ProjectLoadState> states;
    std::set<QByteArray> pending;
    bool scanFinished = false;

private:
    std::shared_ptr<StoragePolicy> _policy;
};

ProjectDatabase::ProjectDatabase(RPC::Hub& hub, PylvanEventLog& eventLog, const QDir& dataDir, Settings& settings,
                                 StatisticsCollector& statistics, Realm::DatabaseInterface& realmDatabase,
                                 QObject* parent, StoreFactoryMaker makeStoreFactory,
                                 ProjectCleanupCall projectCleanup)
    : QObject(parent),
      _eventLog(eventLog),
      _rootPath(QDir::cleanPath(dataDir.filePath(QStringLiteral("projects")))),
      _storeCleanupPath(QDir::cleanPath(dataDir.filePath(QStringLiteral("storeCleaner")))),
      _settings(settings),
      _hub(hub),
      _contentStoreTemplatePath(_rootPath.filePath(QStringLiteral("contentStoreTemplate.json"))),
      _storagePolicy(std::make_shared<StoragePolicy>(
          _settings.value(QStringLiteral("StoragePolicy/StorageLimit"), 0).toULongLong())),
      _realmDatabase(realmDatabase),
      _defaultChunker(
          _settings.value(QStringLiteral("DefaultChunker"), QByteArray("RollingHash:LargeChunks")).toByteArray()),
      _statisticsGuard(std::make_shared<StatisticsGuard>())
{
    _projectCleaner = std::make_unique<ThreadOwner<ProjectCleaner>>(
        make_qunique<ProjectCleaner>(*this, _settings, std::move(projectCleanup)), QStringLiteral("Cleanup thread"));

    const auto makeFactory = [&] {
        const QJsonValue storeTemplate(contentStoreTemplate());
        if (makeStoreFactory)
            _storeFactory = makeStoreFactory(_threadPool, storeTemplate, _hub.peerKey(), _storagePolicy);
        else
            _storeFactory =
                std::make_unique<StoreFactory>(_threadPool, storeTemplate, _hub.peerKey(), _storagePolicy);
    };
    makeFactory();
    // A stored template no store can be made from would fail every new
    // project, at every start: it is put aside and the default one is used.
    if (QFileInfo::exists(_contentStoreTemplatePath)) {
        const QString problem = storeTemplateProblem(contentStoreTemplate());
        if (!problem.isEmpty()) {
            const QString path = _contentStoreTemplatePath;
            const QString aside = path + QStringLiteral(".unusable");
            LOG_WARNING("The content store template {path} is unusable ({problem}); it is kept as {aside} and the "
                        "default template is used.",
                        path, problem, aside);
            QFile::remove(aside);
            if (!QFile::rename(path, aside) && !QFile::remove(path))
                throw RuntimeException("Could not set aside the unusable content store template",
                                       {{"path", path}, {"problem", problem}}, HERE);
            makeFactory();
        }
    }

    _storeCleaner = std::make_unique<ThreadOwner<StoreCleaner>>(
        make_qunique<StoreCleaner>(_storeCleanupPath, _storagePolicy, _eventLog, _hub.peerKey()),
        QStringLiteral("StoreCleanup thread"), this);

    qRegisterMetaType<ProjectDescriptor::State>("ProjectDescriptor::State");
    qRegisterMetaType<QVector<ProjectLoadState>>("QVector<ProjectDatabase::ProjectLoadState>");
    qRegisterMetaType<QVector<ProjectLoadState>>("QVector<ProjectLoadState>");
    qRegisterMetaType<const ProjectDescriptor*>("const ProjectDescriptor*");
    qRegisterMetaType<DownloadInfoPtr>("DownloadInfoPtr");

    // Made durably: a project made in them and acknowledged is on the disk
    // with the folders that hold it.
    if (!_rootPath.exists() && !DurableFile::makeDirectories(_rootPath.path()).isEmpty())
        LOG_ERROR("Projects root _rootPath does not exist.", _rootPath.path());
    if (!_storeCleanupPath.exists() && !DurableFile::makeDirectories(_storeCleanupPath.path()).isEmpty())
        LOG_ERROR("Store Cleanup path _storeCleanupPath failed to create.", _storeCleanupPath.path());

    // Sent on only for a project still registered when they arrive: the
    // cleaner's pointer may name a descriptor removed meanwhile.
    connect(&projectCleaner(), &ProjectCleaner::cleanupStarted, this, [this](ProjectDescriptor* descriptor) {
        if (isRegistered(descriptor))
            emit cleanupStarted(descriptor);
    });
    connect(&projectCleaner(), &ProjectCleaner::cleanupFinished, this, [this](ProjectDescriptor* descriptor) {
        if (isRegistered(descriptor))
            emit cleanupFinished(descriptor);
    });
    connect(&storeCleaner(), &StoreCleaner::cleanupFinished, this, &ProjectDatabase::storeCleanupFinished);

    _statisticsGuard->database = this;
    addStatistic(statistics, QStringLiteral("project.projectCount"),
                 [](const ProjectDatabase& database) { return database.projectTotals().loaded; });
    addStatistic(statistics, QStringLiteral("project.totalDiskUsage"),
                 [](const ProjectDatabase& database) { return database.storageUse().total; });
    addStatistic(statistics, QStringLiteral("project.largestDiskUsage"),
                 [](const ProjectDatabase& database) { return database.storageUse().largest; });
    addStatistic(statistics, QStringLiteral("project.facilitated.count"),
                 [](const ProjectDatabase& database) { return database.projectTotals().facilitated; });
}

ProjectDatabase::~ProjectDatabase()
{
    {
        QMutexLocker lock(&_statisticsGuard->mutex);
        _statisticsGuard->database = nullptr;
    }
    // Both workers end before any descriptor goes: a running project
    // cleanup is told to stop, and the store cleaner's queued run sees the
    // interruption request and ends its thread's event loop.
    projectCleaner().abort();
    QThread* storeCleanerThread = storeCleaner().thread();
    storeCleanerThread->requestInterruption();
    storeCleaner().cleanup();
    if (storeCleaner().isRunning())
        storeCleanerThread->wait();
    _storeCleaner.reset();
    _projectCleaner.reset();
    // The descriptors close their stores before the factory and the pool that
    // run them go; the pool then waits for the store work still running.
    std::map<QByteArray, DescriptorPointer> descriptors;
    {
        QMutexLocker lock(&_mutex);
        descriptors.swap(_projectDescriptors);
        _networkHashIndex.clear();
    }
    for (auto& entry : descriptors)
        delete entry.second.release();
    // And those waiting to be deleted later.
    qDeleteAll(findChildren<ProjectDescriptor*>(QString(), Qt::FindDirectChildrenOnly));
    _threadPool.waitForDone();
}

void ProjectDatabase::deleteLater(ProjectDescriptor* descriptor)
{
    if (!descriptor)
        return;
    // A descriptor whose Project is being cleaned is deleted by the cleaner
    // once the cleanup has ended.
    auto* database = qobject_cast<ProjectDatabase*>(descriptor->parent());
    if (database && database->_projectCleaner && database->projectCleaner().takeOverDeletion(descriptor))
        return;
    descriptor->deleteLater();
}

void ProjectDatabase::addStatistic(StatisticsCollector& statistics, const QString& name,
                                   std::function<qint64(const ProjectDatabase&)> compute)
{
    const std::shared_ptr<StatisticsGuard> guard = _statisticsGuard;
    statistics.addStatistic(name, std::make_unique<StatisticsCollector::DynamicStatistic>(name, [guard, compute] {
                                QMutexLocker lock(&guard->mutex);
                                return guard->database ? compute(*guard->database) : qint64(0);
                            }));
}

// ---- Look-ups ----

ProjectDescriptor* ProjectDatabase::projectDescriptorByUuid(const QByteArray& uuid) const
{
    QMutexLocker lock(&_mutex);
    if (INVARIANT_FAILED(!_loaded))
        return nullptr;
    const auto it = _projectDescriptors.find(uuid);
    return it == _projectDescriptors.end() ? nullptr : it->second.get();
}

bool ProjectDatabase::isLoaded() const
{
    QMutexLocker lock(&_mutex);
    return _loaded;
}

ProjectDescriptor* ProjectDatabase::projectDescriptorByNetworkHash(const PeerKey& sender, const PeerKey& receiver,
                                                                   const QByteArray& hash) const
{
    QMutexLocker lock(&_mutex);
    if (INVARIANT_FAILED(!_loaded))
        return nullptr;
    const std::optional<QByteArray> uuid = _networkHashIndex.find(sender, receiver, hash, [this] {
        std::vector<QByteArray> uuids;
        uuids.reserve(_projectDescriptors.size());
        for (const auto& entry : _projectDescriptors)
            uuids.push_back(entry.first);
        return uuids;
    });
    if (!uuid)
        return nullptr;
    const auto it = _projectDescriptors.find(*uuid);
    return it == _projectDescriptors.end() ? nullptr : it->second.get();
}

std::vector<std::reference_wrapper<ProjectDescriptor>> ProjectDatabase::projectDescriptors() const
{
    QMutexLocker lock(&_mutex);
    std::vector<std::reference_wrapper<ProjectDescriptor>> result;
    result.reserve(_projectDescriptors.size());
    for (const auto& entry : _projectDescriptors)
        result.emplace_back(*entry.second);
    return result;
}

std::size_t ProjectDatabase::projectCount() const
{
    QMutexLocker lock(&_mutex);
    return _projectDescriptors.size();
}

ProjectDatabase::StorageUse ProjectDatabase::storageUse() const
{
    // Both numbers are read before the sizes: a change after this read
    // raises one of them, so the sum is taken again on the next call.
    const quint64 trees = TreeSizeWatcher::instance().refreshGeneration();
    const quint64 stores = _totals->storeGeneration();
    StorageUseCache& cache = *_storageUseCache;
    {
        std::lock_guard<std::mutex> lock(cache.mutex);
        if (cache.valid && cache.trees == trees && cache.stores == stores)
            return cache.use;
    }
    StorageUse use;
    bool allKept = true;
    for (const ProjectDescriptor& descriptor : projectDescriptors()) {
        bool kept = true;
        const qint64 size = descriptor.keptStorageSize(&kept);
        allKept = allKept && kept;
        use.total += size;
        use.largest = std::max(use.largest, size);
    }
    std::lock_guard<std::mutex> lock(cache.mutex);
    cache.valid = allKept;
    cache.trees = trees;
    cache.stores = stores;
    cache.use = use;
    return use;
}

ProjectTotals::Counts ProjectDatabase::projectTotals() const
{
    return _totals->counts();
}

// ---- Settings and templates ----

std::pair<QString, bool> ProjectDatabase::defaultStoragePath() const
{
    const QString key = QStringLiteral("defaultProjectStoragePath");
    if (!_settings.contains(key))
        return {_rootPath.absolutePath(), false};
    const QString path = _settings.value(key, QString()).toString();
    if (path.isEmpty())
        throw RuntimeException("Storage path from settings is invalid", {}, HERE);
    return {path, path != _rootPath.absolutePath()};
}

QString ProjectDatabase::setDefaultStoragePath(const QString& path)
{
    const QString clean = QDir::cleanPath(path);
    const QString root = QDir::cleanPath(_rootPath.absolutePath());
    if (clean == root) {
        resetDefaultStoragePath();
        return QString();
    }
    // Inside the projects directory: the root followed by a separator, so
    // that a sibling sharing the root's name as a prefix is not taken for it.
    if (clean.startsWith(root + QLatin1Char('/')))
        return QStringLiteral("Not allowed to set the default storage path to a subdirectory of the projects directory.");
    _settings.setValue(QStringLiteral("defaultProjectStoragePath"), clean);
    return QString();
}

void ProjectDatabase::resetDefaultStoragePath()
{
    _settings.remove(QStringLiteral("defaultProjectStoragePath"));
}

const PrivateKey& ProjectDatabase::deviceKey() const
{
    return _hub.privateKey();
}

QJsonObject ProjectDatabase::contentStoreTemplateFromBox(const QByteArray& box, const PrivateKey& key,
                                                        const QString& path)
{
    const QByteArray plaintext = key.decrypt(box);
    const QJsonObject object = QJsonDocument::fromJson(plaintext).object();
    if (object.isEmpty())
        throw RuntimeException("Could not load content store template", {{"path", path}}, HERE);
    return object;
}

QJsonObject ProjectDatabase::contentStoreTemplate() const
{
    if (QFileInfo::exists(_contentStoreTemplatePath)) {
        QFile file(_contentStoreTemplatePath);
        if (!file.open(QIODevice::ReadOnly))
            throw RuntimeException(file.errorString(), {}, HERE);
        return contentStoreTemplateFromBox(file.readAll(), _hub.privateKey(), _contentStoreTemplatePath);
    }
    return QJsonObject{
        {QStringLiteral("type"), _settings.value(QStringLiteral("DefaultContentStore"), QStringLiteral("Forest"))
                                     .toString()}};
}

QString ProjectDatabase::storeTemplateProblem(const QJsonObject& storeTemplate) const
{
    return StoreTemplateCheck::problem(storeTemplate, *_storeFactory);
}

void ProjectDatabase::setContentStoreTemplate(const QJsonObject& config)
{
    if (config.isEmpty())
        throw RuntimeException("Can not set an empty content store template", {}, HERE);
    const QString problem = storeTemplateProblem(config);
    if (!problem.isEmpty())
        throw RuntimeException(problem, {}, HERE);
    const QByteArray box = _hub.privateKey().encrypt(QJsonDocument(config).toJson(QJsonDocument::Indented));
    const QString error = DurableFile::replace(_contentStoreTemplatePath, box);
    if (!error.isEmpty())
        throw RuntimeException(error, {}, HERE);
}

// ---- Shared steps ----

QString ProjectDatabase::projectName(const ProjectDescriptor& descriptor)
{
    const QSharedPointer<Project> project = descriptor.project();
    if (!project || !project->isDecryptable())
        return QString();
    if (!project->accessControl().mayReadProject(project->devicePublicKey()))
        return QString();
    const ProjectVersionPtr head = project->headVersion();
    if (!head)
        return QString();
    // A head without a readable name reports none.
    return head->name().value_or(QString());
}

QString ProjectDatabase::newDirectoryName() const
{
    return toBase64Url(EntropyPool::randomBytes(16));
}

std::unique_ptr<ProjectDescriptor> ProjectDatabase::loadDescriptor(const QString& path,
                                                                   const QJsonObject& storeTemplate)
{
    return std::make_unique<ProjectDescriptor>(path, _storeCleanupPath.absolutePath(), *_storeFactory, storeTemplate,
                                               _hub, _rootPath, _settings, _realmDatabase, _eventLog, this);
}

bool ProjectDatabase::isRegistered(const ProjectDescriptor* descriptor) const
{
    QMutexLocker lock(&_mutex);
    for (const auto& entry : _projectDescriptors) {
        if (entry.second.get() == descriptor)
            return true;
    }
    return false;
}

void ProjectDatabase::cleanup(ProjectDescriptor& descriptor)
{
    projectCleaner().cleanup(descriptor);
}

bool ProjectDatabase::inCleanupQueue(ProjectDescriptor& descriptor) const
{
    return projectCleaner().inCleanupQueue(descriptor);
}

void ProjectDatabase::connectProjectSignals(ProjectDescriptor& descriptor)
{
    descriptor.countIn(_totals);
    // The path is not needed: a run cleans the whole directory.
    connect(
        &descriptor, &ProjectDescriptor::cleanupRequired, this, [this](const QString&) { storeCleaner().cleanup(); },
        Qt::QueuedConnection);
    connect(&descriptor, &ProjectDescriptor::stateChanged, this, &ProjectDatabase::onProjectDescriptorStateChanged,
            Qt::QueuedConnection);
    ProjectDescriptor* pointer = &descriptor;
    connect(
        &descriptor, &ProjectDescriptor::remoteHeadsUpdated, this, [this, pointer] { emit headUpdated(pointer); },
        Qt::QueuedConnection);
}

void ProjectDatabase::onProjectDescriptorStateChanged(ProjectDescriptor::State, ProjectDescriptor::State)
{
    auto* descriptor = qobject_cast<ProjectDescriptor*>(sender());
    if (INVARIANT_FAILED(descriptor == nullptr))
        return;
    emit projectStateChange(descriptor, false);
}

QString ProjectDatabase::writeNewLinkFile(const QString& target) const
{
    const QString linkPath =
        _rootPath.filePath(toBase64Url(EntropyPool::randomBytes(10)).left(10) + QStringLiteral(".ln"));
    return ProjectDirMover::writeLinkFile(linkPath, target);
}

void ProjectDatabase::removeProjectDirectory(const QString& path)
{
    if (!ProjectStore::removeProject(QDir(path), Set<QString>()))
        LOG_ERROR("Could not remove project from disk.");
}

// ---- Start-up load ----

void ProjectDatabase::load()
{
    {
        QMutexLocker lock(&_mutex);
        if (_loaded)
            return;
    }

    _storagePolicy->blockPutCalls(true);
    // The run owns the block from here: its end lifts it.
    auto run = std::make_shared<LoadRun>(_storagePolicy);
    QElapsedTimer timer;
    timer.start();
    LOG_VERBOSE("Started loading project descriptors.");

    // Moves marked by an earlier run, before anything is scanned.
    QMap<QString, QString> moveErrors;
    const QStringList moveFiles =
        _rootPath.entryList(QStringList{QStringLiteral("*.mv")}, QDir::Files | QDir::Hidden, QDir::NoSort);
    for (const QString& moveFile : moveFiles) {
        QString projectPath = _rootPath.path() + QLatin1Char('/') + moveFile.left(moveFile.size() - 3);
        const QString key = projectPath;
        try {
            ProjectDirMover::continueProjectMove(_rootPath, projectPath);
        } catch (const RuntimeException& e) {
            moveErrors.insert(key, e.message());
        }
    }

    QMutexLocker lock(&_mutex);
    // A second load that started before this one took the mutex.
    if (_loaded)
        return;

    // Read once for the whole scan: nothing writes it while the load holds
    // the database's thread. One that cannot be read is read again for each
    // project, which then fails with the reading's own exception.
    std::optional<QJsonObject> storeTemplate;
    try {
        storeTemplate = contentStoreTemplate();
    } catch (const RuntimeException&) {
    }
    // The directories and link files in the order found; a link file's
    // target is read here, its failure kept for the entry's turn.
    std::vector<LoadEntry> found;
    QDirIterator entries(_rootPath.path(), QDir::Dirs | QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
    while (entries.hasNext()) {
        LoadEntry entry;
        entry.path = entries.next();
        const QFileInfo info = entries.fileInfo();
        entry.isDir = info.isDir();
        if (info.isFile()) {
            if (!info.fileName().endsWith(QLatin1String(".ln")))
                continue;
            try {
                entry.path = ProjectDirMover::readLinkFile(entry.path);
                if (entry.path.isEmpty())
                    throw RuntimeException("Project link file is corrupted.", {}, HERE);
            } catch (...) {
                entry.linkError = std::current_exception();
            }
        }
        found.push_back(std::move(entry));
    }
    // A project whose making on this device was cut short before its first
    // head is removed, as a making that fails is, instead of failing to load
    // or staying Idle or Joining at every start. Its content store goes to
    // the store cleaner, which removes a remote store's objects.
    bool discardedStore = false;
    // Removes the folder of a making cut short; false when it stays.
    const auto removeCutMaking = [&](const QString& path) {
        const QString content = QDir(path).filePath(QStringLiteral("store/content"));
        if (QFileInfo::exists(content + QStringLiteral("/store.json"))) {
            const QString destination = _storeCleanupPath.filePath(toBase64Url(EntropyPool::randomBytes(16)));
            if (!QDir().mkpath(_storeCleanupPath.path()) || !QDir().rename(content, destination)) {
                LOG_ERROR("Could not move the content store of a project whose making was cut short to the store "
                          "cleaner",
                          content, destination);
                return false;
            }
            discardedStore = true;
        }
        if (!QDir(path).removeRecursively()) {
            LOG_ERROR("Could not remove a project directory whose making was cut short", path);
            return false;
        }
        LOG_WARNING("Removed a project directory whose making was cut short, before its first head was written",
                    path);
        return true;
    };
    found.erase(std::remove_if(found.begin(), found.end(),
                               [&](const LoadEntry& entry) {
                                   if (!entry.isDir)
                                       return false;
                                   if (!unfinishedCreation(entry.path, _hub.privateKey())) {
                                       // A making cut after its first head
                                       // was written is whole: its mark goes.
                                       const QString marker =
                                           QDir(entry.path).filePath(ProjectDescriptor::makingMarker());
                                       if (QFileInfo(marker).isFile() && QFile::remove(marker))
                                           DurableFile::syncDirectory(entry.path);
                                       return false;
                                   }
                                   return removeCutMaking(entry.path);
                               }),
                found.end());
    // A making in the default storage path outside the projects directory
    // has no link file until it is made: one cut short is found there. A
    // folder a link file names is left to its load.
    std::optional<std::pair<QString, bool>> storage;
    try {
        storage = defaultStoragePath();
    } catch (const RuntimeException&) {
    }
    if (storage && storage->second) {
        QSet<QString> linked;
        for (const LoadEntry& entry : found)
            linked.insert(QDir::cleanPath(QFileInfo(entry.path).absoluteFilePath()));
        const QFileInfoList folders =
            QDir(storage->first).entryInfoList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
        for (const QFileInfo& folder : folders) {
            if (!linked.contains(QDir::cleanPath(folder.absoluteFilePath())) &&
                unfinishedCreationOutside(folder, _hub.privateKey()))
                removeCutMaking(folder.absoluteFilePath());
        }
    }
    if (discardedStore)
        storeCleaner().cleanup();
    openAhead(found, storeTemplate);

    for (LoadEntry& entry : found) {
        const QString& path = entry.path;
        try {
            if (entry.linkError)
                std::rethrow_exception(entry.linkError);
            if (entry.openError)
                std::rethrow_exception(entry.openError);
            std::unique_ptr<ProjectDescriptor> descriptor = std::move(entry.opened);
            if (descriptor) {
                descriptor->setParent(this);
                descriptor->finishLoad();
            } else {
                descriptor = loadDescriptor(path, storeTemplate ? *storeTemplate : contentStoreTemplate());
            }
            registerLoaded(std::move(descriptor), run, moveErrors);
        } catch (const RuntimeException& e) {
            // Removed, as a making that fails is, instead of failing at every
            // start; an invitation taken again makes the project anew.
            // Also the temporary file of a setting being written then, which
            // a project's removal would leave.
            if (entry.isDir && unfinishedProjectDirectory(path, _hub.privateKey()) &&
                QDir(path).removeRecursively()) {
                LOG_WARNING("Removed a project directory whose making was cut short, before its uuid was written",
                            path);
                continue;
            }
            ProjectLoadState state;
            state.projectPath = path;
            state.message = e.message();
            state.result = ProjectLoadState::Failed;
            run->states.append(state);
            _eventLog.addError(e.withFrame("Could not load Project", {{"path", path}}, HERE).event());
        }
    }

    convertGraveyard(storeTemplate);

    run->scanFinished = true;
    finishRunIfComplete(*run);

    migrateOldInvitations();

    LOG_VERBOSE("Loaded {_projectDescriptors.size()} project descriptors in {timer.elapsed()} ms.",
                _projectDescriptors.size(), timer.elapsed());

    LOG_VERBOSE("Warming-up the project caches.");
    timer.restart();
    warmCaches();
    LOG_VERBOSE("Project caches warmed-up in {timer.elapsed()} ms.", timer.elapsed());
}

void ProjectDatabase::openAhead(std::vector<LoadEntry>& found, const std::optional<QJsonObject>& storeTemplate)
{
    // A template that could not be read is read again at each entry's turn,
    // which then fails with the reading's own exception.
    if (!storeTemplate)
        return;
    // Each directory once: a second entry for it (a link file to a directory
    // also found as such) is loaded at its turn, after the first registered.
    std::vector<LoadEntry*> work;
    std::set<QString> directories;
    for (LoadEntry& entry : found) {
        if (entry.linkError)
            continue;
        if (directories.insert(QDir::cleanPath(QFileInfo(entry.path).absoluteFilePath())).second)
            work.push_back(&entry);
    }
    if (work.empty())
        return;

    // Every descriptor is opened on some thread, this one included, then
    // moved here; the rest of each load follows here in the order found.
    QThread* target = thread();
    std::atomic<std::size_t> next{0};
    const auto openSome = [&] {
        for (std::size_t i = next++; i < work.size(); i = next++) {
            LoadEntry& entry = *work[i];
            // So is a project whose content store is remote: its factory
            // builds it on the factory's thread, which waits here.
            if (!ProjectStore::contentStoreOpensOnAnyThread(QDir(entry.path)))
                continue;
            try {
                entry.opened = ProjectDescriptor::open(entry.path, _storeCleanupPath.absolutePath(), *_storeFactory,
                                                       *storeTemplate, _hub, _rootPath, _settings, _realmDatabase,
                                                       _eventLog, target);
            } catch (...) {
                entry.openError = std::current_exception();
            }
        }
    };
    const int helpers = std::min<int>(std::max(QThread::idealThreadCount(), 1), maxLoadThreads) - 1;
    QThreadPool pool;
    pool.setMaxThreadCount(std::max(helpers, 1));
    pool.setExpiryTimeout(-1);
    for (int i = 0; i < helpers && std::size_t(i + 1) < work.size(); ++i)
        pool.start(openSome);
    openSome();
    pool.waitForDone();
}

void ProjectDatabase::registerLoaded(std::unique_ptr<ProjectDescriptor> descriptor,
                                     const std::shared_ptr<LoadRun>& run, const QMap<QString, QString>& moveErrors)
{
    const QByteArray uuid = descriptor->projectUuid();
    if (uuid.isEmpty())
        throw RuntimeException("Project uuid is empty.", {{"path", descriptor->path()}}, HERE);
    // A twin already registered refuses this one before it can wait for its
    // stores: a uuid left pending would hold projectsLoaded back for ever.
    if (_projectDescriptors.count(uuid) != 0)
        throw RuntimeException(duplicateUuidMessage, {{"path", descriptor->path()}}, HERE);

    const std::shared_ptr<ProjectStore> store = descriptor->store();
    if (store && descriptor->state() != ProjectDescriptor::Removing) {
        const QString name = projectName(*descriptor);
        switch (store->state()) {
        case ProjectStore::Loading: {
            run->pending.insert(uuid);
            const QPointer<ProjectDescriptor> watched(descriptor.get());
            auto connection = std::make_shared<QMetaObject::Connection>();
            *connection = connect(
                descriptor.get(), &ProjectDescriptor::projectLoaded, this,
                [this, watched, uuid, run, connection](bool success, const QString& message) {
                    disconnect(*connection);
                    onLoadedLater(watched, uuid, success, message, run);
                },
                Qt::QueuedConnection);
            break;
        }
        case ProjectStore::Loaded: {
            ProjectLoadState state;
            state.projectUuid = uuid;
            state.projectPath = descriptor->path();
            state.projectName = name;
            state.message = moveErrors.value(descriptor->path());
            state.result = state.message.isEmpty() ? ProjectLoadState::Loaded : ProjectLoadState::LoadedWithError;
            run->states.append(state);
            break;
        }
        case ProjectStore::Failed: {
            ProjectLoadState state;
            state.projectUuid = uuid;
            state.projectPath = descriptor->path();
            state.projectName = name;
            state.message = QStringLiteral("Failed to load Project Store");
            state.result = ProjectLoadState::Failed;
            run->states.append(state);
            descriptor.release()->deleteLater();
            return;
        }
        }
    }

    connectProjectSignals(*descriptor);
    _projectDescriptors.emplace(uuid, DescriptorPointer(descriptor.release(), &ProjectDatabase::deleteLater));
    _networkHashIndex.clear();
}

void ProjectDatabase::onLoadedLater(const QPointer<ProjectDescriptor>& descriptor, const QByteArray& uuid,
                                    bool success, const QString& message, const std::shared_ptr<LoadRun>& run)
{
    ProjectLoadState state;
    state.projectUuid = uuid;
    if (descriptor) {
        state.projectPath = descriptor->path();
        state.projectName = projectName(*descriptor);
    }
    state.message = message;
    state.result = !success ? ProjectLoadState::Failed
                            : (message.isEmpty() ? ProjectLoadState::Loaded : ProjectLoadState::LoadedWithError);
    run->states.append(state);
    run->pending.erase(uuid);

    QMutexLocker lock(&_mutex);
    if (!success) {
        const auto it = _projectDescriptors.find(uuid);
        if (it != _projectDescriptors.end() && it->second.get() == descriptor.data()) {
            it->second->countIn(nullptr);
            _projectDescriptors.erase(it);
            _networkHashIndex.clear();
        }
    }
    finishRunIfComplete(*run);
}

void ProjectDatabase::finishRunIfComplete(LoadRun& run)
{
    if (_loaded || !run.scanFinished || !run.pending.empty())
        return;
    _loaded = true;
    emit projectsLoaded(run.states);
}

List<std::shared_ptr<AccessControl>> ProjectDatabase::aclsFromGraveyard(const QString& path, const PrivateKey& key)
{
    List<std::shared_ptr<AccessControl>> result;
    if (!QFileInfo::exists(path))
        return result;
    const PrivateKeyValueStore store(path, key, nullptr);
    for (const QByteArray& value : store.values()) {
        try {
            result.append(std::shared_ptr<AccessControl>(AccessControl::deserialize(value)));
        } catch (const RuntimeException& e) {
            LOG_ERROR("Failed to get acl from project graveyard.", e.message());
        }
    }
    return result;
}

List<std::shared_ptr<AccessControl>> ProjectDatabase::getAclsFromProjectGraveyard(const QString& path) const
{
    return aclsFromGraveyard(path, _hub.privateKey());
}

void ProjectDatabase::convertGraveyard(const std::optional<QJsonObject>& storeTemplate)
{
    const QString graveyardPath =
        QDir(QFileInfo(_rootPath.absolutePath()).absolutePath()).filePath(QStringLiteral("removedProjects"));
    if (!QFileInfo::exists(graveyardPath))
        return;

    // The file goes only when every list in it is now a removed project.
    List<std::shared_ptr<AccessControl>> acls;
    try {
        acls = getAclsFromProjectGraveyard(graveyardPath);
    } catch (const RuntimeException& e) {
        // Kept for the next start.
        _eventLog.addError(e.withFrame("Could not load ProjectDescriptor from graveyard acl.", {}, HERE).event());
        LOG_ERROR("Could not load ProjectDescriptor from graveyard acl.", e.message());
        return;
    }
    bool allConverted = true;
    for (const std::shared_ptr<AccessControl>& acl : acls) {
        const QByteArray uuid = acl->uuid();
        if (_projectDescriptors.count(uuid) != 0)
            continue;
        try {
            const std::pair<QString, bool> storage = defaultStoragePath();
            const QString directory = QDir(storage.first).filePath(newDirectoryName());
            if (!QDir().mkpath(directory))
                throw RuntimeException("Could not create directory", {{"directory", directory}}, HERE);
            ProjectSettings settings{QDir(directory), _hub.privateKey()};
            if (!settings.set(QStringLiteral("removed_acl"), acl->serialize()) ||
                !settings.set(QStringLiteral("uuid"), uuid))
                throw RuntimeException("Could not write project settings", {{"directory", directory}}, HERE);
            // Outside the projects directory only a link file finds it again.
            if (storage.second) {
                const QString error = writeNewLinkFile(directory);
                if (!error.isEmpty())
                    throw RuntimeException("Could not write link file: " + error, {}, HERE);
            }
            auto descriptor = loadDescriptor(directory, storeTemplate ? *storeTemplate : contentStoreTemplate());
            if (descriptor->projectUuid() != uuid || _projectDescriptors.count(uuid) != 0)
                throw RuntimeException(duplicateUuidMessage, {{"path", directory}}, HERE);
            connectProjectSignals(*descriptor);
            _projectDescriptors.emplace(uuid, DescriptorPointer(descriptor.release(), &ProjectDatabase::deleteLater));
            _networkHashIndex.clear();
        } catch (const RuntimeException& e) {
            allConverted = false;
            _eventLog.addError(e.withFrame("Could not load ProjectDescriptor from graveyard acl.", {}, HERE).event());
            LOG_ERROR("Could not load ProjectDescriptor from graveyard acl.", e.message());
        }
    }
    if (allConverted)
        QFile::remove(graveyardPath);
}

void ProjectDatabase::warmCaches()
{
    for (const auto& entry : _projectDescriptors) {
        const QSharedPointer<Project> project = entry.second->project();
        if (!project)
            continue;
        try {
            for (const ProjectVersionPtr& version : project->headVersions()) {
                if (project->isDecryptable())
                    version->root();
            }
            project->deviceHeads();
        } catch (const Exception& e) {
            const QString uuid = toBase64Url(entry.first).left(8);
            EventLog::Event event = e.event();
            event.insertFrame(EventLog::Frame("Could not warm up project cache for project", {{"uuid", uuid}}, HERE));
            _eventLog.addError(event);
        }
    }
}

// ---- Creation ----

ProjectDescriptor& ProjectDatabase::createProject(const QString& name, const QString& description,
                                                  const QString& path,
                                                  std::optional<std::reference_wrapper<Realm::Realm>> realm,
                                                  std::optional<Realm::PersistentPeer> persistentPeer)
{
    return createProject(name, _defaultChunker, description, path, realm, std::move(persistentPeer));
}

ProjectDescriptor& ProjectDatabase::createProject(const QString& name, const StreamChunker& contentChunker,
                                                  const QString& description, const QString& path,
                                                  std::optional<std::reference_wrapper<Realm::Realm>> realm,
                                                  std::optional<Realm::PersistentPeer> persistentPeer)
{
    QFuture<std::reference_wrapper<ProjectDescriptor>> future =
        createNewProject(name, description, path, contentChunker, realm, std::move(persistentPeer));
    // The future is finished when createNewProject returns; result() throws
    // its failure.
    future.waitForFinished();
    return future.result().get();
}

QFuture<std::reference_wrapper<ProjectDescriptor>> ProjectDatabase::createNewProject(
    const QString& name, const QString& description, const QString& path, const StreamChunker& contentChunker,
    std::optional<std::reference_wrapper<Realm::Realm>> realm, std::optional<Realm::PersistentPeer> persistentPeer)
{
    if (QThread::currentThread() != thread()) {
        QFuture<std::reference_wrapper<ProjectDescriptor>> future;
        QMetaObject::invokeMethod(
            this,
            [&] { future = createNewProject(name, description, path, contentChunker, realm, persistentPeer); },
            Qt::BlockingQueuedConnection);
        return future;
    }

    Promise<std::reference_wrapper<ProjectDescriptor>> promise;
    QFuture<std::reference_wrapper<ProjectDescriptor>> future = promise.future();

    if (persistentPeer && persistentPeer->peerKey == _hub.peerKey()) {
        promise.setException(RuntimeException("Can't add yourself as psp in a new project.", {}, HERE));
        return future;
    }

    const QString directoryName = newDirectoryName();
    const std::pair<QString, bool> storage = defaultStoragePath();
    QString parent = storage.first;
    if (!path.isEmpty()) {
        if (QFileInfo(path).isDir())
            parent = path;
        else
            LOG_ERROR("Custom project storage path is not a directory.", path);
    }
    const QString projectPath = QDir(parent).filePath(directoryName);

    std::unique_ptr<ProjectDescriptor> descriptor;
    try {
        descriptor = std::make_unique<ProjectDescriptor>(
            name, description, projectPath, _storeCleanupPath.absolutePath(), *_storeFactory, contentStoreTemplate(),
            _hub, _rootPath, _settings, _realmDatabase, contentChunker, realm, _eventLog, this);
    } catch (const RuntimeException& e) {
        removeProjectDirectory(projectPath);
        promise.setException(e);
        return future;
    }
    // Deleted later unless registered.
    UnregisteredPointer made(descriptor.release());

    if (storage.second) {
        const QString error = writeNewLinkFile(projectPath);
        if (!error.isEmpty()) {
            promise.setException(RuntimeException("Could not write link file: " + error, {}, HERE));
            return future;
        }
    }

    // A project whose stores fail is not kept; its directory stays when the
    // failure came during the wait.
    bool failedDuringWait = false;
    {
        QEventLoop loop;
        auto* timer = new QTimer(&loop);
        timer->setSingleShot(true);
        connect(timer, &QTimer::timeout, &loop, [&loop] { loop.exit(1); });
        connect(made.get(), &ProjectDescriptor::projectLoaded, &loop,
                [&loop, &failedDuringWait](bool loaded, const QString& error) {
                    if (!loaded) {
                        LOG_WARNING("Failed to load project : {error}", error);
                        failedDuringWait = true;
                    }
                    loop.exit(0);
                });
        const std::shared_ptr<ProjectStore> store = made->store();
        const ProjectStore::State state = store ? store->state() : ProjectStore::Failed;
        if (state == ProjectStore::Loading) {
            timer->start(newProjectLoadTimeoutMs);
            if (loop.exec() != 0) {
                // Closed before its directory goes.
                delete made.release();
                removeProjectDirectory(projectPath);
                promise.setException(RuntimeException("Loading takes too long.", {}, HERE));
                return future;
            }
        } else if (state == ProjectStore::Failed) {
            delete made.release();
            removeProjectDirectory(projectPath);
            promise.setException(RuntimeException("Failed to load project.", {}, HERE));
            return future;
        }
    }

    const QSharedPointer<Project> project = failedDuringWait ? QSharedPointer<Project>() : made->project();
    if (!project) {
        promise.setException(RuntimeException("Failed to load project head.", {}, HERE));
        return future;
    }

    ProjectDescriptor* registered = nullptr;
    {
        QMutexLocker lock(&_mutex);
        const QByteArray uuid = made->projectUuid();
        if (_projectDescriptors.count(uuid) != 0) {
            promise.setException(RuntimeException(duplicateUuidMessage, {}, HERE));
            return future;
        }
        connectProjectSignals(*made);
        registered = made.release();
        _projectDescriptors.emplace(uuid, DescriptorPointer(registered, &ProjectDatabase::deleteLater));
        _networkHashIndex.clear();
    }

    if (realm && persistentPeer) {
        try {
            AccessControl accessControl = project->accessControl();
            accessControl.deviceInvitation(realm->get().currentUserName(), persistentPeer->title,
                                           AccessControlListRole::Facilitator, persistentPeer->peerKey,
                                           _hub.privateKey());
            const ProjectVersionPtr version = project->updateVersionAccessControl(project->headVersion(), accessControl);
            if (!version)
                throw RuntimeException("Could not add the persistent storage peer", {}, HERE);
            project->merge(version);
        } catch (const Exception& e) {
            // Registered all the same: those who follow the projects must
            // learn of it.
            emit projectStateChange(registered, true);
            promise.setException(e);
            return future;
        }
    }

    emit projectStateChange(registered, true);
    promise.setResult(std::ref(*registered));
    return future;
}

// ---- Received invitations ----

ProjectDescriptor& ProjectDatabase::createProjectFromInvitation(const ProjectInvitation& invitation)
{
    QMutexLocker lock(&_mutex);
    if (_projectDescriptors.count(invitation.projectUuid()) != 0)
        throw RuntimeException("Project already exists", {}, HERE);
    const std::pair<QString, bool> storage = defaultStoragePath();
    const QString projectPath = QDir(storage.first).filePath(newDirectoryName());

    std::unique_ptr<ProjectDescriptor> descriptor;
    try {
        descriptor = std::make_unique<ProjectDescriptor>(invitation, projectPath, _storeCleanupPath.absolutePath(),
                                                         *_storeFactory, contentStoreTemplate(), _hub, _rootPath,
                                                         _settings, _realmDatabase, _eventLog, this);
    } catch (const RuntimeException& e) {
        if (ProjectStore::removeProject(QDir(projectPath), Set<QString>()))
            throw;
        throw e.withFrame("Failed to create new project from invitation and could not remove project from disk",
                          {}, HERE);
    }
    UnregisteredPointer made(descriptor.release());

    if (storage.second) {
        const QString error = writeNewLinkFile(projectPath);
        if (!error.isEmpty())
            throw RuntimeException("Could not create linkfile: " + error, {}, HERE);
    }

    const QByteArray uuid = made->projectUuid();
    if (_projectDescriptors.count(uuid) != 0)
        throw RuntimeException(duplicateUuidMessage, {}, HERE);
    connectProjectSignals(*made);
    ProjectDescriptor* registered = made.release();
    _projectDescriptors.emplace(uuid, DescriptorPointer(registered, &ProjectDatabase::deleteLater));
    _networkHashIndex.clear();
    return *registered;
}

QFuture<std::reference_wrapper<ProjectDescriptor>> ProjectDatabase::receivedInvitation(
    const ProjectInvitation& invitation, std::optional<PeerKey> sender)
{
    Promise<std::reference_wrapper<ProjectDescriptor>> promise;
    QFuture<std::reference_wrapper<ProjectDescriptor>> future = promise.future();
    receivedInvitationPriv(std::make_shared<ProjectInvitation>(invitation), sender ? *sender : PeerKey(), promise);
    return future;
}

QFuture<std::reference_wrapper<ProjectDescriptor>> ProjectDatabase::receivedInvitation(
    const AccessControlListMember& member, const PeerKey& realmKey, std::optional<PeerKey> sender,
    const std::optional<PrivateKey>& invitationKey)
{
    return receivedInvitation(ProjectInvitation(member, realmKey, _hub.privateKey(), invitationKey), sender);
}

void ProjectDatabase::receivedInvitationPriv(const std::shared_ptr<ProjectInvitation>& invitation,
                                             const PeerKey& sender,
                                             const Promise<std::reference_wrapper<ProjectDescriptor>>& promise)
{
    if (QThread::currentThread() != thread()) {
        QMetaObject::invokeMethod(
            this, [this, invitation, sender, promise] { receivedInvitationPriv(invitation, sender, promise); },
            Qt::QueuedConnection);
        return;
    }
    QMutexLocker lock(&_mutex);
    const std::optional<PeerKey> from = sender.isNull() ? std::nullopt : std::optional<PeerKey>(sender);
    try {
        if (ProjectDescriptor* existing = projectDescriptorByUuid(invitation->projectUuid())) {
            existing->receivedInvitation(*invitation, from);
            promise.setResult(std::ref(*existing));
            return;
        }
        ProjectDescriptor& made = createProjectFromInvitation(*invitation);
        made.receivedInvitation(*invitation, from);
        lock.unlock();
        emit projectStateChange(&made, true);
        promise.setResult(std::ref(made));
    } catch (const RuntimeException& e) {
        promise.setException(e);
    }
}

void ProjectDatabase::migrateOldInvitations()
{
    const QDir dataDir(QDir::cleanPath(_rootPath.absoluteFilePath(QStringLiteral(".."))));
    const QString folder = dataDir.filePath(QStringLiteral("invitations"));
    if (!QFileInfo(folder).isDir())
        return;
    const QStringList names = QDir(folder).entryList(QDir::Files | QDir::Hidden, QDir::NoSort);
    for (const QString& name : names) {
        if (!name.endsWith(QLatin1String(".PylvanInvitation")))
            continue;
        const QString path = QDir(folder).filePath(name);
        try {
            const PendingInvitation pending = backwardsCompPendingInvFromDisk(path, _hub.privateKey());
            if (!pending.realmKey()) {
                LOG_NOTICE("Skipping migration of old Pylvan 1 invitation.", path);
                continue;
            }
            // Not waited for: the outcome is the descriptor's to report.
            receivedInvitation(ProjectInvitation(pending, _hub.privateKey()), std::nullopt);
            if (!QFile::remove(path))
                throw RuntimeException("Failed to remove " + path, {}, HERE);
            LOG_NOTICE("Invitation migrated", path);
        } catch (const RuntimeException& e) {
            LOG_WARNING("Could not migrate PendingInvitation.", e.message(), path);
            _eventLog.addError(e.withFrame("Could not migrate PendingInvitation.", {{"path", path}}, HERE).event());
        }
    }
    if (!QDir().rename(folder, dataDir.filePath(QStringLiteral("invitations-migrated")))) {
        EventLog::Event event;
        event.insertFrame(EventLog::Frame("Failed to rename invitations dir after migration.", {}, HERE));
        _eventLog.addError(event);
    }
}

// ---- Invitations of older releases ----

PendingInvitation backwardsCompPendingInvFromBytes(const QByteArray& content, const PrivateKey& key)
{
    if (content.isEmpty())
        throw RuntimeException("Empty file contents", {}, HERE);
    const QByteArray plaintext = key.decrypt(content);
    if (plaintext.isEmpty())
        throw RuntimeException("Could not decrypt file contents", {}, HERE);
    const ModelObject record = ModelFromBix::read(PendingInvitation::objectInfo(), plaintext, true);
    // A document of another record type counts as empty.
    if (record.constData()->typeId() != PendingInvitation::Type)
        throw RuntimeException("Could not parse PendingInvitation", {}, HERE);
    const PendingInvitation pending(static_cast<const PendingInvitation::Data*>(record.constData().get()));
    if (pending.isEmpty())
        throw RuntimeException("Could not parse PendingInvitation", {}, HERE);
    return pending;
}

PendingInvitation backwardsCompPendingInvFromDisk(const QString& path, const PrivateKey& key)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw RuntimeException("Could not open file for reading", {{"path", path}}, HERE);
    return backwardsCompPendingInvFromBytes(file.readAll(), key);
}
