/*
 * Opens a project directory's two stores, metadata and content, and hands them out as Domain
 * objects that pair the stored ciphertext with a decrypting view. The constructor checks the
 * directory first, then opens the metadata store, then starts the content store, which may finish
 * loading later and report through projectStoreLoaded. The encrypting layers, the Merkle buffer
 * and the entry map cache are built on first use under _mutex, which is locked again by nested
 * calls and so must be recursive. Project versions are written and read through the metadata
 * domain and cached by id. Static helpers create a project's content store and remove a project
 * from disk.
 */
#include "Pylvan/Project/ProjectStore.h"
#include "Pylvan/Project/TreeSizeWatcher.h"

#include "Pylvan/Model/Dir.h"
#include "Pylvan/Model/File.h"
#include "Pylvan/Project/ProjectSettings.h"
#include "Wemba/Util/DurableFile.h"
#include "Wemba/Cryptography/PrivateKey.h"
#include "Wemba/Logging/NotFoundException.h"
#include "Wemba/Serialization/ContentAddressed/LockException.h"
#include "Wemba/Serialization/ModelFromBix.h"
#include "Wemba/Serialization/ModelToBix.h"
#include "Wemba/Logging/ConfigurationException.h"
#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Serialization/EncryptedContentAddressed/Wait.h"
#include "Wemba/Serialization/Forest/ForestStore.h"
#include "Wemba/Serialization/OptionalAsyncStore.h"
#include "Wemba/Serialization/StoreFactory.h"
#include "Wemba/Util/FutureConnector.h"
#include "Wemba/Util/Utilities.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QThread>

#include <mutex>

namespace {

// These names are the layout on disk: "store" holds "metadata" and "content", while "dataVersion"
// and "versionKeyLists" lie beside it in the project directory. Changing one makes existing
// projects unreadable unless their files are renamed too.
const QString storeDirName = QStringLiteral("store");
const QString metadataName = QStringLiteral("metadata");
const QString contentName = QStringLiteral("content");
const QString dataVersionFileName = QStringLiteral("dataVersion");
const QString versionKeyListsName = QStringLiteral("versionKeyLists");
// Written by removeProject before it deletes anything and deleted after the rest. emptyDirectory
// passes over a file of this name at any depth.
const QString removedMarkerName = QStringLiteral("Removed");
const QString offlinePathsSetting = QStringLiteral("availableOfflinePaths");
// The highest version readDataVersion accepts and the single one initializeContentStore creates.
// Raising it to 2 would let projects of version 1 and 2 open, while new ones could be made as 2
// only.
const qint32 maximumDataVersion = 1;
// Version details are encrypted without nonce and tag, so that equal details
// give equal blobs and equal keys.
const QByteArray versionInfoNonce(16, '\0');

// Keccak-256 with its original padding, which gives other digests than Qt's Sha3_256. The names
// and keys of the version key files come from it, so another hash would no longer find the files
// already written.
QByteArray keccak256(const QByteArray& bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Keccak_256);
}

// Appends the file, or every file below the directory in name order.
void collectFiles(const EntryPtr& entry, QList<std::shared_ptr<const File>>& files)
{
    // A null entry adds nothing, so callers may pass the result of a lookup unchecked. Entries
    // that are neither file nor directory are passed over as well.
    if (!entry)
        return;
    if (entry->isFile()) {
        files.append(std::static_pointer_cast<const File>(entry));
        return;
    }
    if (!entry->isDir())
        return;
    const QMap<QString, EntryPtr> entries = std::static_pointer_cast<const Dir>(entry)->entries();
    for (const EntryPtr& child : entries)
        collectFiles(child, files);
}

// Removes every entry of the directory whose name is not kept, at any depth;
// false when one could not be removed (the others still are). A link is an
// entry of its own: it is deleted, and what it points to is never entered.
bool emptyDirectory(const QDir& directory, const Set<QString>& keep)
{
    bool emptied = true;
    // System also lists sockets, pipes and links whose target is gone. Hidden entries are not
    // asked for, so they stay and keep their directory from being removed.
    const QFileInfoList entries = directory.entryInfoList(
        QDir::Files | QDir::Dirs | QDir::System | QDir::NoDotAndDotDot, QDir::DirsFirst | QDir::Name);
    for (const QFileInfo& entry : entries) {
        if (keep.contains(entry.fileName()))
            continue;
        // isDir follows links, so the link test has to stand beside it. Without it a link to a
        // directory elsewhere would be entered and that directory emptied.
        if (entry.isDir() && !entry.isSymLink()) {
            if (emptyDirectory(QDir(entry.filePath()), keep)) {
                // Fails, harmlessly, while kept or hidden entries remain.
                directory.rmdir(entry.fileName());
            } else {
                emptied = false;
            }
            continue;
        }
        // The marker has to outlive everything else, so it is skipped without counting as a
        // failure; removeProject deletes it itself once this function has returned true.
        if (entry.fileName() == removedMarkerName)
            continue;
        QFile file(entry.filePath());
        if (!file.remove()) {
            LOG_ERROR("Could not remove file from disk.", file.fileName(), file.errorString());
            emptied = false;
        }
    }
    return emptied;
}

// The file's existence decides, not its content, because get returns empty for a missing value and
// a project without a content key must stay distinct from one with a bad key. A stored key that
// does not open with the device key throws out of here.
std::optional<SymmetricKey> contentKeyFromSettings(const ProjectSettings& settings)
{
    if (!settings.has(QStringLiteral("contentPrivateKey")))
        return std::nullopt;
    return SymmetricKey(settings.get(QStringLiteral("contentPrivateKey")));
}

// A chunking setting stored with the project wins over the built-in parameters, which serve
// projects that have none.
StreamChunker constructStreamChunker(const ProjectSettings& settings)
{
    if (settings.has(QStringLiteral("ContentChunkingAlgorithm")))
        return StreamChunker(settings.get(QStringLiteral("ContentChunkingAlgorithm")));
    return StreamChunker(4096, 32768, 1);
}

// The data version in the project directory's "dataVersion"; 1 without the
// file.
qint32 readDataVersion(const QDir& projectDir)
{
    QFile file(projectDir.filePath(dataVersionFileName));
    if (!file.exists())
        return 1;
    if (!file.open(QIODevice::ReadOnly))
        throw RuntimeException("Could not load data version.", {{"path", file.fileName()}}, HERE);
    bool parsed = false;
    // An empty or non-numeric file fails the parse and throws a ConfigurationException, unlike a
    // missing file, which counts as version 1. With the maximum at 1, "1" is accepted, "2" and
    // "-1" are refused as unsupported, and "0" gets its own message below.
    const int version = QString::fromUtf8(file.readAll()).toInt(&parsed, 10);
    if (!parsed)
        throw ConfigurationException("Could not parse data version from project", {}, HERE);
    // A negative version is no version this code ever wrote: refused like a
    // future one.
    if (version > maximumDataVersion || version < 0)
        throw RuntimeException("Unsupported data version.", {{"dataVersion", QString::number(version)}}, HERE);
    if (version == 0)
        throw RuntimeException("Unsupported data version of 0.", {}, HERE);
    return version;
}

// Every frame of the failure with its named values, outermost first: a
// remote store's own cause (its container or bucket, the status) is in the
// frames behind the first.
QString projectStoreCause(const Exception& e)
{
    // A frame "Load failed" with the value path = x, followed by a frame "Timeout" without values,
    // gives "Load failed (path: x): Timeout". Frames with neither description nor values are left
    // out, so no empty parts show between the colons.
    QStringList parts;
    for (const EventLog::Frame& frame : e.event().frames()) {
        QString part = frame.description();
        QStringList values;
        for (const auto& [name, value] : frame.parameters())
            values << name + QStringLiteral(": ") + value;
        if (!values.isEmpty())
            part += QStringLiteral(" (") + values.join(QStringLiteral(", ")) + QLatin1Char(')');
        if (!part.isEmpty())
            parts << part;
    }
    return parts.join(QStringLiteral(": "));
}

// How failures name a content store: a remote one by its container, or its
// bucket and prefix; a local one by its path.
QString projectStoreContentName(const QString& path)
{
    const QFileInfo info(path);
    // The configuration is read from disk, so the name is available even when the store itself
    // could not be loaded. A missing, unreadable or malformed store.json gives an empty object,
    // hence an empty type, and the path is used instead.
    if (info.isDir()) {
        QFile file(QDir(path).filePath(QStringLiteral("store.json")));
        // A store.json is a few hundred bytes.
        const QJsonObject config = file.open(QIODevice::ReadOnly)
                                       ? QJsonDocument::fromJson(file.read(1 << 20)).object()
                                       : QJsonObject();
        const QString type = config.value(QStringLiteral("type")).toString().toUpper();
        if (type == QLatin1String("SWIFT"))
            return QStringLiteral("The Swift container %1").arg(config.value(QStringLiteral("container")).toString());
        if (type == QLatin1String("S3"))
            return QStringLiteral("The S3 bucket %1 (prefix %2)")
                .arg(config.value(QStringLiteral("bucket")).toString(),
                     config.value(QStringLiteral("prefix")).toString());
    }
    return QStringLiteral("The content store %1").arg(path);
}

} // namespace

// Cleared by the destructor before anything else goes; a load callback runs
// only while the store is set, and the destructor waits for a running one.
// Recursive so that a receiver that destroys the store from within the signal
// does not wait for itself.
struct ProjectStore::LoadGuard {
    // Held for the whole of a load callback, signal included. That is what makes the destructor
    // wait when the callback runs on another thread.
    std::recursive_mutex mutex;
    // Null until the constructor is about to start the content load, and null again once the store
    // is going away. The callbacks share ownership of the guard, so they can still read this after
    // the store is gone.
    ProjectStore* store = nullptr;
};

ProjectStore::Domain::Domain(ContentAddressed::Store ciphertext,
                             std::shared_ptr<EncryptedContentAddressed::StoreInterface> plaintext)
    : _ciphertext(std::move(ciphertext)), _plaintext(std::move(plaintext))
{
}

// For a project without a content key: the domain can commit and reach the ciphertext, but
// plaintext() is null, so merkle() and object() must not be called on it.
ProjectStore::Domain::Domain(ContentAddressed::Store ciphertext) : _ciphertext(std::move(ciphertext)) {}

Merkle::Store ProjectStore::Domain::merkle() const
{
    return Merkle::Store(*_plaintext);
}

Object::Store ProjectStore::Domain::object() const
{
    return Object::Store(merkle());
}

// Blocks until the store has answered. A canceled commit is turned into an exception so that it is
// logged and reported as false like a failed one; exceptions other than RuntimeException pass
// through to the caller.
bool ProjectStore::Domain::commit()
{
    try {
        ContentAddressed::Writer writer = _ciphertext.writer();
        QFuture<void> future = writer.commit();
        QThread* storeThread = writer.runningOn();
        // No lock of the project store is held here, so a store that answers
        // through another thread can finish the commit while this one waits.
        EncryptedContentAddressed::waitFor<void>(future, storeThread);
        if (future.isCanceled())
            throw RuntimeException("Canceled", {}, HERE);
        return true;
    } catch (const RuntimeException& e) {
        LOG_ERROR("Failed to commit store.", e.message());
        return false;
    }
}

// Throws when the store directory is missing, the metadata key is invalid, the data version is
// unsupported or the UUID is not 16 bytes long, and also when a setting does not open with the
// device key. When it returns, the content store may still be loading, so check state() or wait
// for projectStoreLoaded.
ProjectStore::ProjectStore(const QDir& projectDir, ProjectSettings& settings, StoreFactory& factory,
                           QObject* parent)
    : QObject(parent)
    , _projectDir(projectDir)
    , _storeDir(projectDir.filePath(storeDirName))
    , _settings(settings)
    , _versionKeyListsDir(projectDir.filePath(versionKeyListsName))
    , _uuid(settings.get(QStringLiteral("uuid")))
    , _metaEncryption(ByteArray(settings.get(QStringLiteral("metaPrivateKey"))))
    , _contentKey(contentKeyFromSettings(settings))
    , _contentStreamChunker(constructStreamChunker(settings))
    , _loadGuard(std::make_shared<LoadGuard>())
    , _sizeTree(TreeSizeWatcher::instance().watch(projectDir.path()))
{
    // Everything that can refuse the directory is checked before a store is
    // opened, so that a refused project leaves no load running behind it.
    if (!_storeDir.exists())
        throw RuntimeException("Project path doesn't exist.", {{"path", _storeDir.path()}}, HERE);
    if (!SymmetricKey(_metaEncryption.getMasterKey()).isValid())
        throw RuntimeException("Invalid meta data private key.", {}, HERE);
    _dataVersion = readDataVersion(_projectDir);
    if (_uuid.size() != 16)
        throw RuntimeException(QStringLiteral("Invalid UUID length of %1.").arg(_uuid.size()), {}, HERE);

    // Registered once per process, so that projectStoreLoaded can carry a State across threads
    // through a queued connection.
    static const int stateType = qRegisterMetaType<ProjectStore::State>("ProjectStore::State");
    Q_UNUSED(stateType);

    {
        auto forest = std::make_unique<ForestStore>(_storeDir.filePath(metadataName), nullptr);
        KeyValueFactory::StorePointer child(forest.release());
        auto wrapper = std::make_unique<OptionalAsyncStore>(std::move(child));
        // A plain pointer to the wrapper, taken before ownership goes to _metadataStore. It is
        // kept because moveWithStoresTo and close need the wrapper itself, which the
        // ContentAddressed::Store now holds.
        _metadataAsyncStore = wrapper.get();
        _metadataStore = std::make_unique<ContentAddressed::Store>(KeyValueFactory::StorePointer(wrapper.release()));
    }
    // Must follow the creation of _metadataStore, because metadata() dereferences it.
    _accessControlCache = std::make_unique<AccessControlCache>(_uuid, metadata().merkle().reader());
    _availableOfflinePaths = availableOfflinePathsFromDisk();

    // Set before the load starts, since a callback that found null here would be dropped and the
    // result of the load lost.
    _loadGuard->store = this;
    // An exception leaving a constructor skips the destructor, so the handler does the
    // destructor's two steps itself: detach the load callbacks, then close the metadata store
    // opened above.
    try {
        std::tie(_contentStore, _contentAsyncStore) = loadCas(factory, _storeDir.filePath(contentName));
    } catch (...) {
        {
            std::lock_guard<std::recursive_mutex> locker(_loadGuard->mutex);
            _loadGuard->store = nullptr;
        }
        close();
        throw;
    }

    const QString uuid = toBase64Url(_uuid).left(8);
    const QString path = _projectDir.path();
    LOG_VERBOSE("Project ({uuid}) loaded from {path}.", uuid, path, _contentKey.has_value());
}

// Once this block is left, no load callback can reach the object any more. The guard's mutex is
// released before close(), which may wait for the stores.
ProjectStore::~ProjectStore()
{
    {
        std::lock_guard<std::recursive_mutex> locker(_loadGuard->mutex);
        _loadGuard->store = nullptr;
    }
    close();
}

// Opens the content store in one of three ways. A plain file is a ForestStore and is loaded on
// return; a directory goes to the factory, whose load is either finished already, well or badly,
// or still running. In the last case the store is returned at once and _state is left for
// loadingFinished or loadingFailed to set. The second value is a non-owning pointer to the wrapper
// held by the first.
std::tuple<std::unique_ptr<ContentAddressed::Store>, OptionalAsyncStore*> ProjectStore::loadCas(StoreFactory& factory,
                                                                                               const QString& path)
{
    QMutexLocker locker(&_mutex);
    const QFileInfo info(path);
    if (info.exists() && info.isFile()) {
        KeyValueFactory::StorePointer forest(new ForestStore(path, nullptr));
        auto wrapper = std::make_unique<OptionalAsyncStore>(std::move(forest));
        OptionalAsyncStore* address = wrapper.get();
        auto store = std::make_unique<ContentAddressed::Store>(KeyValueFactory::StorePointer(wrapper.release()));
        // No signal announces a store that is ready on return; whoever constructs the project
        // learns it from state().
        _state = Loaded;
        return {std::move(store), address};
    }

    try {
        KeyValueFactory::LoadResult loaded = factory.load(path, nullptr);
        QFuture<void> future = std::get<0>(loaded);
        auto wrapper = std::make_unique<OptionalAsyncStore>(std::move(std::get<1>(loaded)));
        if (future.isFinished()) {
            try {
                // Does not block, as the future is finished; it is called because it rethrows an
                // exception stored in the future. A load canceled without an exception passes this
                // line quietly and is caught by the isCanceled check.
                future.waitForFinished();
                if (future.isCanceled())
                    throw RuntimeException("Canceled", {}, HERE);
            } catch (const RuntimeException& e) {
                _state = Failed;
                throw RuntimeException("Store factory failed to load AsyncStore.", {{"exception", e.message()}},
                                       HERE);
            }
            _state = Loaded;
        } else {
            // The callbacks capture the guard and not this, because they can run after the
            // ProjectStore is destroyed.
            const std::shared_ptr<LoadGuard> guard = _loadGuard;
            FutureConnector::instance()->connect(
                future,
                [guard] {
                    std::lock_guard<std::recursive_mutex> guardLocker(guard->mutex);
                    if (guard->store)
                        guard->store->loadingFinished();
                },
                [guard](const Exception& e) {
                    std::lock_guard<std::recursive_mutex> guardLocker(guard->mutex);
                    if (guard->store)
                        guard->store->loadingFailed(e);
                });
        }
        OptionalAsyncStore* address = wrapper.get();
        auto store = std::make_unique<ContentAddressed::Store>(KeyValueFactory::StorePointer(wrapper.release()));
        return {std::move(store), address};
    } catch (const RuntimeException& e) {
        // This also catches the exception thrown above for a load that finished badly, so the
        // caller sees one message with the store's path in front and the frames of the cause
        // behind it.
        throw RuntimeException(QStringLiteral("Could not load Content store %1: ").arg(path) + projectStoreCause(e),
                               {}, HERE);
    }
}

// _mutex is released before the signal goes out, so a directly connected receiver can wait for
// other threads that use the store. The guard's mutex, taken by the callback, is still held
// meanwhile.
void ProjectStore::loadingFinished()
{
    {
        QMutexLocker locker(&_mutex);
        _state = Loaded;
    }
    emit projectStoreLoaded(Loaded, QString());
}

// The failure comes after the constructor has returned, so it cannot be thrown to anyone. The
// signal carries the same text that loadCas would have thrown.
void ProjectStore::loadingFailed(const Exception& e)
{
    {
        QMutexLocker locker(&_mutex);
        _state = Failed;
    }
    emit projectStoreLoaded(Failed, QStringLiteral("Could not load Content store %1: %2")
                                        .arg(_storeDir.filePath(contentName), projectStoreCause(e)));
}

// Decides from the files alone, without opening the store: a plain file is what loadCas opens as a
// ForestStore, and a directory has to name the type "forest" in any letter case. A type that
// cannot be determined gives false.
bool ProjectStore::contentStoreOpensOnAnyThread(const QDir& projectDir)
{
    const QString path = QDir(projectDir.filePath(storeDirName)).filePath(contentName);
    const QFileInfo info(path);
    if (info.isFile())
        return true;
    try {
        return info.isDir() && StoreFactory::getType(path).toUpper() == QLatin1String("FOREST");
    } catch (const RuntimeException&) {
        return false;
    }
}

// Creates "store" with its content store and then the data version file. The metadata store is not
// made here; its path is first opened by the constructor. Throws when any step fails.
void ProjectStore::initializeContentStore(const QString& projectPath, StoreFactory& factory,
                                          const QJsonObject& config, unsigned int dataVersion,
                                          const QString& prefix)
{
    // Before anything is made: a refused version leaves no store behind.
    if (dataVersion == 0)
        throw RuntimeException(QStringLiteral("Invalid data version of %1.").arg(dataVersion), {}, HERE);
    if (dataVersion != unsigned(maximumDataVersion))
        throw RuntimeException(QStringLiteral("Unsupported data version. Received %1, maximum %2.")
                                   .arg(dataVersion)
                                   .arg(maximumDataVersion),
                               {}, HERE);

    const QDir projectDir(projectPath);
    const QString storePath = projectDir.filePath(storeDirName);
    // exists() follows links and is false for one whose target is missing, so the link itself is
    // tested too.
    if (QFileInfo::exists(storePath) || QFileInfo(storePath).isSymLink())
        throw RuntimeException(QStringLiteral("Could not initialize because path already exists:") + storePath, {},
                               HERE);
    if (config.isEmpty())
        throw RuntimeException("Can not initialize store with an empty config", {}, HERE);
    if (!QDir().mkpath(storePath))
        throw RuntimeException(QStringLiteral("Could not create store path:") + storePath, {}, HERE);

    QJsonObject contentConfig = config;
    // Replaces a "prefix" already in the configuration; the parameter wins.
    contentConfig.insert(QStringLiteral("prefix"), prefix);
    try {
        factory.create(QDir(storePath).filePath(contentName), contentConfig);
    } catch (const RuntimeException& e) {
        // Takes back the store directory made above, so that a second attempt is not refused
        // because the path exists. A project directory that mkpath created along the way stays.
        if (!QDir(storePath).removeRecursively())
            LOG_ERROR("Failed to remove directory {storePath}", storePath);
        throw e.withFrame("Failed to create store.", {}, HERE);
    }

    // Synced before its rename and the folder after it: a power cut leaves
    // the file whole or absent, never empty.
    const QString path = projectDir.filePath(dataVersionFileName);
    const QString error = DurableFile::replace(path, QByteArray::number(maximumDataVersion), 0644);
    if (!error.isEmpty())
        throw RuntimeException(QStringLiteral("Failed to open file for writing. ") + path, {{"error", error}}, HERE);
}

ProjectStore::State ProjectStore::state() const
{
    QMutexLocker locker(&_mutex);
    return _state;
}

// Does nothing for a null thread or when the object already lives there. Call it from the thread
// the object lives in, because a QObject can only be pushed away from its own thread.
void ProjectStore::moveWithStoresTo(QThread* thread)
{
    QMutexLocker locker(&_mutex);
    if (!thread || QObject::thread() == thread)
        return;
    moveToThread(thread);
    // Each wrapper is the parent of its child store, which moves with it.
    for (OptionalAsyncStore* wrapper : {_metadataAsyncStore, _contentAsyncStore}) {
        // The same rule applies to each wrapper: one that lives in another thread cannot be moved
        // from here and stays where it is.
        if (wrapper && wrapper->thread() == QThread::currentThread())
            wrapper->moveToThread(thread);
    }
}

// Called by the destructor and by the constructor when the content store fails. The buffer is
// closed first because its last batch still needs the content store; after that each wrapper gives
// up its child, which is then closed.
void ProjectStore::close()
{
    // The content writer's last batch is committed while the content store
    // is still there; the buffer's write completions may need this lock.
    std::shared_ptr<MerkleBuffer> buffer;
    {
        QMutexLocker locker(&_mutex);
        buffer = _merkleBuffer;
    }
    if (buffer)
        buffer->close();
    QMutexLocker locker(&_mutex);
    for (OptionalAsyncStore* wrapper : {_metadataAsyncStore, _contentAsyncStore}) {
        if (!wrapper)
            continue;
        // Taking the child out leaves the wrapper in place but empty, so the Domain objects and
        // layers built on it do not point to a destroyed wrapper.
        KeyValueFactory::StorePointer child = wrapper->reset();
        if (child)
            child->close();
        // The child goes on its own thread's event loop (the deleter).
    }
}

qint64 ProjectStore::backendStorageSize(bool refresh, bool* kept) const
{
    return _sizeTree->size(refresh, kept);
}

const std::optional<SymmetricKey>& ProjectStore::contentKey() const
{
    QMutexLocker locker(&_mutex);
    return _contentKey;
}

SymmetricKey ProjectStore::metaKey() const
{
    QMutexLocker locker(&_mutex);
    return SymmetricKey(_metaEncryption.getMasterKey());
}

// Built on first use and then shared by the metadata domains handed out.
std::shared_ptr<EncryptedContentAddressed::Store> ProjectStore::metadataEcasStore()
{
    QMutexLocker locker(&_mutex);
    if (!_metadataEcas)
        _metadataEcas = std::make_shared<EncryptedContentAddressed::Store>(*_metadataStore, _metaEncryption);
    return _metadataEcas;
}

// metadataEcasStore locks _mutex again while it is held here, which only works because the mutex
// is recursive. Other methods below nest their locks in the same way.
ProjectStore::Domain ProjectStore::metadata()
{
    QMutexLocker locker(&_mutex);
    return Domain(*_metadataStore, metadataEcasStore());
}

// Data kept in the metadata store but encrypted with the content key, so the metadata key alone
// does not open it. Dereferences _contentKey unchecked: call it through metacontent(), which tests
// the key first.
std::shared_ptr<EncryptedContentAddressed::Store> ProjectStore::metaContentStore()
{
    QMutexLocker locker(&_mutex);
    if (!_metaContentEcas)
        _metaContentEcas =
            std::make_shared<EncryptedContentAddressed::Store>(*_metadataStore, ConvergentEncryption(*_contentKey));
    return _metaContentEcas;
}

ProjectStore::Domain ProjectStore::metacontent()
{
    QMutexLocker locker(&_mutex);
    if (!_contentKey)
        throw RuntimeException("Can't use content domain without content key", {}, HERE);
    return Domain(*_metadataStore, metaContentStore());
}

// Needs both the content store and the content key and throws without either. Built once;
// merkleBuffer and contentEcasStore build on the same instance.
EncryptedContentAddressed::Store& ProjectStore::ecas()
{
    QMutexLocker locker(&_mutex);
    if (!_contentEcas) {
        if (!_contentStore || !_contentKey)
            throw RuntimeException("ECAS not initialized", {}, HERE);
        _contentEcas.emplace(*_contentStore, ConvergentEncryption(*_contentKey));
    }
    return *_contentEcas;
}

QString ProjectStore::contentStoreName() const
{
    return projectStoreContentName(_storeDir.filePath(contentName));
}

// Reads the type from disk, so it also answers for a store that is still loading or has failed. A
// plain file is a local store, and a type that cannot be read counts as not remote.
bool ProjectStore::hasRemoteContentStore() const
{
    const QString path = _storeDir.filePath(contentName);
    if (!QFileInfo(path).isDir())
        return false;
    try {
        const QString type = StoreFactory::getType(path).toUpper();
        return type == QLatin1String("SWIFT") || type == QLatin1String("S3");
    } catch (const RuntimeException&) {
        return false;
    }
}

// Returns the keys that were deleted. One refusal or exception does not stop the rest, and cause
// keeps the first failure only, so pass it in empty: a text already there would hide the reason.
QSet<QByteArray> ProjectStore::removeContentObjects(const QList<QByteArray>& keys, QString& cause)
{
    // Only the pointer is fetched under _mutex. Holding the lock through the waits below would
    // block every other method that needs it until the store has answered.
    OptionalAsyncStore* store = nullptr;
    {
        QMutexLocker locker(&_mutex);
        store = _contentAsyncStore;
    }
    QSet<QByteArray> removed;
    if (!store) {
        cause = QStringLiteral("The content store is not open");
        return removed;
    }
    // Sent at once: the store's thread answers them as they come, while
    // this one waits.
    QList<QFuture<bool>> answers;
    answers.reserve(keys.size());
    for (const QByteArray& key : keys)
        answers.append(store->remove(key));
    // Answers are matched to keys by position, so both lists must keep the same order.
    for (int i = 0; i < keys.size(); ++i) {
        try {
            if (EncryptedContentAddressed::waitFor<bool>(answers[i], store->runningOn()))
                removed.insert(keys[i]);
            else if (cause.isEmpty())
                cause = QStringLiteral("the store refused to delete %1").arg(QString::fromLatin1(keys[i].toHex()));
        } catch (const Exception& e) {
            if (cause.isEmpty())
                cause = projectStoreCause(e);
        }
    }
    return removed;
}

// Returns null when there is no content store or when the wrapper does not take the record, so
// callers must be ready to work without one.
std::shared_ptr<CreatedKeys> ProjectStore::recordCreatedContentObjects()
{
    OptionalAsyncStore* store = nullptr;
    {
        QMutexLocker locker(&_mutex);
        store = _contentAsyncStore;
    }
    auto record = std::make_shared<CreatedKeys>();
    if (!store || !store->recordCreatedKeys(record))
        return nullptr;
    return record;
}

// Created on first use over ecas(), so it throws as that does when the content store or key is
// missing. The store name is set before the buffer is handed out.
MerkleBuffer& ProjectStore::merkleBuffer()
{
    QMutexLocker locker(&_mutex);
    if (!_merkleBuffer) {
        _merkleBuffer = std::make_shared<MerkleBuffer>(ecas());
        _merkleBuffer->setStoreName(contentStoreName());
    }
    return *_merkleBuffer;
}

// Null without a content key. Through the buffer, callers share one store object over one
// MerkleBuffer; otherwise each call makes a new store from ecas() that bypasses the buffer.
std::shared_ptr<EncryptedContentAddressed::StoreInterface> ProjectStore::contentEcasStore(bool throughBuffer)
{
    QMutexLocker locker(&_mutex);
    if (!_contentKey)
        return nullptr;
    if (throughBuffer) {
        if (!_contentMerkleBufferStore) {
            // Called for its side effect: it makes sure _merkleBuffer is set before the next line
            // shares it.
            merkleBuffer();
            _contentMerkleBufferStore = std::make_shared<MerkleBuffer::Store>(_merkleBuffer);
        }
        return _contentMerkleBufferStore;
    }
    return std::make_shared<EncryptedContentAddressed::Store>(ecas());
}

// Without a content key the domain has no plaintext side, so test plaintext() before using it.
// _contentStore is dereferenced in both cases and must have been set by the constructor.
ProjectStore::Domain ProjectStore::content(bool throughBuffer)
{
    QMutexLocker locker(&_mutex);
    if (!_contentKey)
        return Domain(*_contentStore);
    return Domain(*_contentStore, contentEcasStore(throughBuffer));
}

// Throws without a content key, through metacontent(). Both domains are made before the cache, so
// a failure leaves _entryMapCache unset and a later call tries again.
EntryMapCache& ProjectStore::entryMapCache()
{
    QMutexLocker locker(&_mutex);
    if (!_entryMapCache) {
        const Domain metacontentDomain = metacontent();
        const Domain metadataDomain = metadata();
        _entryMapCache = std::make_unique<EntryMapCache>(metadataDomain.merkle(), metacontentDomain.merkle());
    }
    return *_entryMapCache;
}

bool ProjectStore::hasFileInLocalStorage(const File& file) const
{
    // A file without a content key has no content to look up and counts as present.
    if (file.contentKey().isEmpty())
        return true;
    // The cast is needed because content() builds its layers on first use. The buffer is bypassed,
    // so the answer comes from the store itself; without a project content key it is false.
    const Domain domain = const_cast<ProjectStore*>(this)->content(false);
    return domain.plaintext() && domain.plaintext()->has(file.contentKey());
}

QByteArray ProjectStore::encryptVersionInfo(const SymmetricKey& key, const ProjectVersionInfo& info)
{
    return key.encrypt(versionInfoNonce, ModelToBix::convert(info, true), 0);
}

ProjectVersionInfo ProjectStore::decryptVersionInfo(const SymmetricKey& key, const QByteArray& blob)
{
    // Undoes encryptVersionInfo, so the nonce, the last argument and the serialization flag must
    // stay equal in both. Changing them would also leave the version details already stored
    // unreadable.
    const ModelObject record =
        ModelFromBix::read(ProjectVersionInfo::objectInfo(), key.decrypt(versionInfoNonce, blob, 0), true);
    // The cast below relies on this check. A record of another type yields default details instead
    // of an exception, so callers that need real details have to compare them, as
    // createRootVersion does.
    if (record.constData()->typeId() != ProjectVersionInfo::Type)
        return ProjectVersionInfo();
    return ProjectVersionInfo(static_cast<const ProjectVersionInfo::Data*>(record.constData().get()));
}

QByteArray ProjectStore::metadataValue(const QByteArray& key)
{
    return metadata().plaintext()->get(key);
}

// Returns the same object for repeated calls with one id. _mutex is held from the lookup to the
// insert, so two threads asking for the same version cannot build two objects. Failures throw and
// are not cached, so a version that arrives later is still found.
ProjectVersionPtr ProjectStore::getVersionById(const QByteArray& id)
{
    if (id.isEmpty())
        throw RuntimeException("Version id is empty.", {}, HERE);
    QMutexLocker locker(&_mutex);
    const auto cached = _versions.constFind(id);
    if (cached != _versions.constEnd())
        return *cached;

    const Domain domain = metadata();
    const Object::Reader reader = domain.object().reader();
    // A store that cannot answer is not a missing version.
    if (!reader.contains(id))
        throw NotFoundException("ProjectVersion is not found.", {}, HERE);
    ProjectVersionObject record = reader.get<ProjectVersionObject>(id);
    // The id is only known once a record has been stored, as in createRootVersion, so it is set by
    // hand here before the record is checked.
    record.id(id);
    if (!record.isValid())
        throw RuntimeException("Could not load project version object.", {}, HERE);
    const std::shared_ptr<const AccessControl> accessControl =
        _accessControlCache->get(record.accessControlListObjectHash());
    // A weak pointer, because the store keeps the versions in _versions: a strong one back would
    // form a cycle and neither would be freed.
    const std::weak_ptr<ProjectVersionSource> self = weak_from_this();
    const ProjectVersionPtr version(new ProjectVersion(self, record, accessControl));
    _versions.insert(id, version);
    return version;
}

// Builds the version from the inside out, as each part is named by the key of the one before: an
// empty root directory, the encrypted details holding its key, then the signed record holding the
// hash of the details and of the access control list. The record is committed before
// getVersionById reads it back, and any failed step throws.
ProjectVersionPtr ProjectStore::createRootVersion(const PrivateKey& key, const AccessControl& accessControl,
                                                  const QString& name, const QString& description)
{
    const std::optional<SymmetricKey> contentKeyCopy = contentKey();
    if (!contentKeyCopy)
        throw RuntimeException("No content key is set", {}, HERE);

    const std::shared_ptr<Dir> root =
        Dir::create(QStringLiteral("root"), QDateTime::currentDateTimeUtc(), nullptr, QByteArray());
    if (!root || !root->isValid())
        throw RuntimeException("Invalid root dir", {}, HERE);
    const QByteArray rootKey = root->serialize(entryMapCache());
    if (rootKey.isEmpty())
        throw RuntimeException("Dir root key is empty", {}, HERE);

    const ProjectVersionInfo info(name, description, QByteArray(), rootKey);
    Domain domain = metadata();
    const QByteArray infoHash = domain.plaintext()->writer()->put(encryptVersionInfo(*contentKeyCopy, info), false);
    if (infoHash.isEmpty())
        throw RuntimeException("projectVersionInfo hash is empty.", {}, HERE);
    // Reading the details back through the store proves that the stored blob decrypts to what was
    // meant before a signed record refers to it.
    if (decryptVersionInfo(*contentKeyCopy, domain.plaintext()->reader()->get(infoHash)) != info)
        throw RuntimeException("Project version info readback does not match.", {}, HERE);

    ProjectVersionObject record;
    record.infoHash(infoHash);
    record.accessControlListObjectHash(accessControl.streamToEcas(domain.object().writer()));
    record.uuid(accessControl.uuid());
    // Signed after the hashes and the UUID are set, so that the signature can cover them; a field
    // changed later would need a new signature.
    record.sign(key);

    QByteArray id;
    try {
        // A lock conflict is turned into an empty id, so it ends in the same exception as a put
        // that returns nothing.
        id = domain.object().writer().put(record);
    } catch (const ContentAddressed::LockException&) {
        id.clear();
    }
    if (id.isEmpty())
        throw RuntimeException("projectVersionObject id is empty.", {}, HERE);
    record.id(id);
    if (!record.isValid())
        throw RuntimeException("projectVersionObject is invalid.", {}, HERE);
    if (!domain.commit())
        throw RuntimeException("Failed to commit project meta store.", {}, HERE);
    return getVersionById(id);
}

// Returns the key under which loadDirEntry finds the directory again. Makes no commit of its own,
// unlike createRootVersion.
QByteArray ProjectStore::storeDirEntry(const Dir& dir)
{
    if (!contentKey())
        throw RuntimeException("No content key set.", {}, HERE);
    const QByteArray rootKey = dir.serialize(entryMapCache());
    if (rootKey.isEmpty())
        throw RuntimeException("Failed to store dir.", {}, HERE);
    return rootKey;
}

std::shared_ptr<const Dir> ProjectStore::loadDirEntry(const QByteArray& rootKey)
{
    if (!contentKey())
        throw RuntimeException("No content key set.", {}, HERE);
    const DirPtr dir = Dir::deserialize(rootKey, entryMapCache());
    if (!dir)
        throw RuntimeException("Could not deserialize Dir object from root key.", {}, HERE);
    return dir;
}

// Whoever knows the version id can derive both the file name and the key, so neither has to be
// recorded. Returns null (logged) when the file object cannot be made, so check the result.
std::unique_ptr<KeysFile> ProjectStore::keysFileForVersion(const QByteArray& versionId) const
{
    // The file is named by the hash of the key, which is the hash of the id:
    // neither name nor content tells the version.
    const QByteArray key = keccak256(versionId);
    // The URL variant of Base64 has no slash, which would otherwise split the name into
    // directories.
    const QString filepath = _versionKeyListsDir.filePath(toBase64Url(keccak256(key)));
    try {
        return std::make_unique<KeysFile>(filepath, SymmetricKey(key));
    } catch (const RuntimeException& e) {
        LOG_ERROR("Can't create KeysFile instance for project version.", toBase64Url(versionId).mid(0, 8), filepath,
                  e.message());
        return nullptr;
    }
}

// The setting is one UTF-8 text with a path per line: "docs/\na.txt" gives "docs/" and "a.txt".
// This is the format setAvailableOfflinePaths writes.
QStringList ProjectStore::availableOfflinePathsFromDisk() const
{
    if (!_settings.has(offlinePathsSetting))
        return QStringList();
    return QString::fromUtf8(_settings.get(offlinePathsSetting)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

QStringList ProjectStore::availableOfflinePaths() const
{
    QMutexLocker locker(&_mutex);
    return _availableOfflinePaths;
}

// Disk comes first and memory second, so a failed write or removal returns false with the old list
// still in force. An empty list is stored as no setting at all.
bool ProjectStore::setAvailableOfflinePaths(const QStringList& paths)
{
    if (paths == availableOfflinePaths())
        return true;
    if (paths.isEmpty()) {
        if (!_settings.remove(offlinePathsSetting))
            return false;
        QMutexLocker locker(&_mutex);
        _availableOfflinePaths.clear();
        return true;
    }
    // The whole list is checked before anything is written: one bad path refuses all of them. A
    // line break in a path would turn it into two when read back, and an empty path would be
    // dropped.
    for (const QString& path : paths) {
        if (path.isEmpty() || path.contains(QLatin1Char('\n')) || !Dir::isValidInternalPath(path))
            return false;
    }
    if (!_settings.set(offlinePathsSetting, paths.join(QLatin1Char('\n')).toUtf8()))
        return false;
    QMutexLocker locker(&_mutex);
    _availableOfflinePaths = paths;
    return true;
}

// Drops paths that lie below another listed directory, so no file is collected twice. Only a
// trailing slash marks a directory: "a/" covers "a/b", but "a" does not cover "ab".
QStringList ProjectStore::deductPaths(const QStringList& paths)
{
    QStringList result;
    for (const QString& path : paths) {
        bool covered = false;
        for (QString& kept : result) {
            if (kept.endsWith(QLatin1Char('/')) && path.startsWith(kept)) {
                covered = true;
            } else if (kept.startsWith(path) && path.endsWith(QLatin1Char('/'))) {
                // A directory listed after its contents replaces them. For "a/b", "a/c", "a/" both
                // kept entries become "a/", and removeDuplicates below leaves one. That call also
                // catches a file path listed twice.
                kept = path;
                covered = true;
            }
        }
        if (!covered)
            result.append(path);
    }
    result.removeDuplicates();
    return result;
}

// Resolves the marked paths against the given version, so the result can differ between versions.
// Needs the content key even when nothing is marked.
QList<std::shared_ptr<const File>> ProjectStore::markedOfflineFiles(const ProjectVersion& version) const
{
    if (!contentKey())
        throw RuntimeException("Project is not decryptable.", {}, HERE);
    QList<std::shared_ptr<const File>> files;
    const QStringList paths = deductPaths(availableOfflinePaths());
    if (paths.isEmpty())
        return files;
    const DirPtr root = version.root();
    for (const QString& path : paths) {
        if (path == QLatin1String("/")) {
            collectFiles(root, files);
            continue;
        }
        const EntryPtr entry = root->entryFromPath(path);
        // A marked path that this version does not contain is skipped and stays marked.
        if (entry)
            collectFiles(entry, files);
    }
    return files;
}

// The marker is created before the first deletion and removed after the last, so a directory still
// holding it is one whose removal was begun and not completed. Calling this again then carries on
// with the existing marker. False means that something is left.
bool ProjectStore::removeProject(const QDir& projectDir, const Set<QString>& keep)
{
    const QString markerFile = projectDir.filePath(removedMarkerName);
    if (!QFileInfo::exists(markerFile)) {
        QFile marker(markerFile);
        if (!marker.open(QIODevice::WriteOnly)) {
            LOG_ERROR("Failed to create marker file", markerFile);
            return false;
        }
    }
    if (!emptyDirectory(projectDir, keep))
        return false;
    if (!QFile::remove(markerFile)) {
        LOG_ERROR("Could not remove marker file from disk.", markerFile);
        return false;
    }
    // Entries to keep live in the project directory, so it is removed only when none were named.
    // rmdir takes an empty directory only, so anything left over makes this fail rather than be
    // deleted.
    if (keep.isEmpty()) {
        const QDir projectPath = projectDir;
        if (!QDir().rmdir(projectPath.absolutePath())) {
            LOG_ERROR("Failed to remove the project path.", projectPath.path());
            return false;
        }
    }
    return true;
}
