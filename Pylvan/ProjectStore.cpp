/*
 * Opens the two stores of a project directory, metadata and content, and hands out encrypted views
 * over them. The constructor checks the settings and the directory, opens the metadata store and
 * then starts the content store, which may still be loading when the constructor returns;
 * projectStoreLoaded then reports the outcome. The views, buffer and caches are built on first use
 * and kept. They share _mutex, which has to be recursive because the accessors call one another
 * while holding it. Both stores sit behind an OptionalAsyncStore, so that close() can take the
 * real store out while views still refer to the wrapper.
 */
#include "Pylvan/ProjectStore.h"

#include "Pylvan/File.h"
#include "Pylvan/ProjectSettings.h"
#include "Wemba/Cryptography/SecureByteArray.h"
#include "Wemba/Logging/ConfigurationException.h"
#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Serialization/EncryptedContentAddressed/Wait.h"
#include "Wemba/Serialization/Forest/ForestStore.h"
#include "Wemba/Serialization/OptionalAsyncStore.h"
#include "Wemba/Serialization/StoreFactory.h"
#include "Wemba/Util/FutureConnector.h"
#include "Wemba/Util/Utilities.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

#include <mutex>

namespace {

const QString storeDirName = QStringLiteral("store");
const QString metadataName = QStringLiteral("metadata");
const QString contentName = QStringLiteral("content");
const QString dataVersionName = QStringLiteral("dataVersion");
const QString versionKeyListsName = QStringLiteral("versionKeyLists");
const qint32 maximumDataVersion = 1;

std::optional<SymmetricKey> contentKeyFromSettings(const ProjectSettings& settings)
{
    if (!settings.has(QStringLiteral("contentPrivateKey")))
        return std::nullopt;
    return SymmetricKey(SecureByteArray(settings.get(QStringLiteral("contentPrivateKey"))));
}

StreamChunker constructStreamChunker(const ProjectSettings& settings)
{
    // A configured algorithm wins; the built-in parameters apply just when the setting is absent.
    if (settings.has(QStringLiteral("ContentChunkingAlgorithm")))
        return StreamChunker(settings.get(QStringLiteral("ContentChunkingAlgorithm")));
    return StreamChunker(4096, 32768, 1);
}

// The data version in the project directory's "dataVersion"; 1 without the
// file.
qint32 readDataVersion(const QDir& projectDir)
{
    // The file holds a decimal number as text. "1" is accepted, "2" and "-1" are refused as
    // unsupported, "0" gets its own message, and an empty file or "abc" fails to parse and throws
    // ConfigurationException.
    QFile file(projectDir.filePath(dataVersionName));
    if (!file.exists())
        return 1;
    if (!file.open(QIODevice::ReadOnly))
        throw RuntimeException("Could not load data version.", {{"path", file.fileName()}}, HERE);
    bool parsed = false;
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

// Adds up file sizes recursively. A directory with a 10-byte "a", a 5-byte ".b" and a link to a
// large file gives 10.
qint64 treeSize(const QFileInfo& info)
{
    // Tested before isFile() and isDir(), which follow links: a link would otherwise count its
    // target, and one that points to a parent directory would make the recursion go round.
    if (info.isSymLink())
        return 0;
    if (info.isFile())
        return info.size();
    if (!info.isDir())
        return 0;
    qint64 sum = 0;
    const QFileInfoList entries =
        QDir(info.filePath()).entryInfoList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo& entry : entries) {
        if (entry.fileName().startsWith(QLatin1Char('.')))
            continue;
        sum += treeSize(entry);
    }
    return sum;
}

} // namespace

// Cleared by the destructor before anything else goes; a load callback runs
// only while the store is set, and the destructor waits for a running one.
// Recursive so that a receiver that destroys the store from within the signal
// does not wait for itself.
struct ProjectStore::LoadGuard {
    std::recursive_mutex mutex;
    // Null until the constructor has passed its checks, and null again once destruction begins.
    // The load callbacks share ownership of the guard, so they can still read this after the store
    // is gone.
    ProjectStore* store = nullptr;
};

ProjectStore::Domain::Domain(ContentAddressed::Store ciphertext,
                             std::shared_ptr<EncryptedContentAddressed::StoreInterface> plaintext)
    : _ciphertext(std::move(ciphertext)), _plaintext(std::move(plaintext))
{
}

// Leaves the plaintext side null, for content whose key is not known. merkle() and object() must
// not be called on such a domain.
ProjectStore::Domain::Domain(ContentAddressed::Store ciphertext) : _ciphertext(std::move(ciphertext)) {}

// Dereferences the plaintext store without a test, so the domain must have been made with one.
Merkle::Store ProjectStore::Domain::merkle() const
{
    return Merkle::Store(*_plaintext);
}

Object::Store ProjectStore::Domain::object() const
{
    return Object::Store(merkle());
}

// Blocks until the ciphertext store has finished its commit. A RuntimeException is logged and
// turned into false, so callers have to look at the result.
bool ProjectStore::Domain::commit()
{
    try {
        ContentAddressed::Writer writer = _ciphertext.writer();
        QFuture<void> future = writer.commit();
        QThread* storeThread = writer.runningOn();
        // No lock of the project store is held here, so a store that answers
        // through another thread can finish the commit while this one waits.
        EncryptedContentAddressed::waitFor<void>(future, storeThread);
        // A cancelled future ends its wait without an exception, so it is turned into one here;
        // otherwise a commit that never completed would return true.
        if (future.isCanceled())
            throw RuntimeException("Canceled", {}, HERE);
        return true;
    } catch (const RuntimeException& e) {
        LOG_ERROR("Failed to commit store.", e.message());
        return false;
    }
}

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

    static const int stateType = qRegisterMetaType<ProjectStore::State>("ProjectStore::State");
    Q_UNUSED(stateType);

    {
        auto forest = std::make_unique<ForestStore>(_storeDir.filePath(metadataName), nullptr);
        KeyValueFactory::StorePointer child(forest.release());
        auto wrapper = std::make_unique<OptionalAsyncStore>(std::move(child));
        // The address is taken before ownership moves into the Store below. close() needs it to
        // reach the wrapper, and it is valid only while the wrapper lives.
        _metadataAsyncStore = wrapper.get();
        _metadataStore = std::make_unique<ContentAddressed::Store>(KeyValueFactory::StorePointer(wrapper.release()));
    }
    // Reads through metadata(), so it has to come after the metadata store is set.
    _accessControlCache = std::make_unique<AccessControlCache>(_uuid, metadata().merkle().reader());

    // Set before the load starts, since the load may finish on another thread at once; a callback
    // that found null here would drop the result and leave the state unchanged.
    _loadGuard->store = this;
    // The destructor does not run for a constructor that throws, so its two steps are repeated
    // here: detach the callbacks, then close the metadata store that is already open.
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

// Members are destroyed only after this body, so a callback that took the guard first still works
// on a whole object, and a later one finds null and does nothing.
ProjectStore::~ProjectStore()
{
    {
        std::lock_guard<std::recursive_mutex> locker(_loadGuard->mutex);
        _loadGuard->store = nullptr;
    }
    close();
}

// Returns the store together with the address of its wrapper, for close(). A plain file at the
// path is opened directly as a ForestStore and counts as loaded at once; anything else, a missing
// path included, goes to the factory, which may finish later.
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
        _state = Loaded;
        return {std::move(store), address};
    }

    try {
        KeyValueFactory::LoadResult loaded = factory.load(path, nullptr);
        QFuture<void> future = std::get<0>(loaded);
        auto wrapper = std::make_unique<OptionalAsyncStore>(std::move(std::get<1>(loaded)));
        // A load that is already over is settled here: no signal is sent, and a failure throws,
        // which makes the constructor fail. A load still running can report failure only through
        // the signal, after the project has been constructed.
        if (future.isFinished()) {
            try {
                // Does not block, as the future is finished; it is called because it rethrows an
                // exception stored in the future.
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
            // The callbacks capture the guard and not "this", because the load can outlast the
            // project store.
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
        throw RuntimeException(QStringLiteral("Could not load Content store %1: ").arg(path) + e.message(), {},
                               HERE);
    }
}

// Reached from the load callback with the guard's mutex held. The lock on _mutex taken here ends
// before the signal, so that receivers do not run under it.
void ProjectStore::loadingFinished()
{
    {
        QMutexLocker locker(&_mutex);
        _state = Loaded;
    }
    emit projectStoreLoaded(Loaded, QString());
}

void ProjectStore::loadingFailed(const Exception& e)
{
    {
        QMutexLocker locker(&_mutex);
        _state = Failed;
    }
    // The first frame's description serves as the reason given to receivers; an exception without
    // frames gives an empty text.
    const QList<EventLog::Frame> frames = e.event().frames();
    emit projectStoreLoaded(Failed, frames.isEmpty() ? QString() : frames.first().description());
}

// Creates the "store" directory with the content store in it, then writes the data version. It
// makes no metadata store; the constructor opens that one.
void ProjectStore::initializeContentStore(const QString& projectPath, StoreFactory& factory,
                                          const QJsonObject& config, unsigned int dataVersion,
                                          const QString& prefix)
{
    // Before anything is made: a refused version leaves no store behind.
    if (dataVersion == 0)
        throw RuntimeException(QStringLiteral("Invalid data version of %1.").arg(dataVersion), {}, HERE);
    // With a maximum of 1, only version 1 gets past this point.
    if (dataVersion != unsigned(maximumDataVersion))
        throw RuntimeException(QStringLiteral("Unsupported data version. Received %1, maximum %2.")
                                   .arg(dataVersion)
                                   .arg(maximumDataVersion),
                               {}, HERE);

    const QDir projectDir(projectPath);
    const QString storePath = projectDir.filePath(storeDirName);
    // exists() follows links and is false for a dangling one, so the link itself is tested too.
    if (QFileInfo::exists(storePath) || QFileInfo(storePath).isSymLink())
        throw RuntimeException(QStringLiteral("Could not initialize because path already exists:") + storePath, {},
                               HERE);
    // Has to be tested on the caller's config, because the copy below is never empty once the
    // prefix is in it.
    if (config.isEmpty())
        throw RuntimeException("Can not initialize store with an empty config", {}, HERE);
    if (!QDir().mkpath(storePath))
        throw RuntimeException(QStringLiteral("Could not create store path:") + storePath, {}, HERE);

    QJsonObject contentConfig = config;
    // Replaces a "prefix" that the config may already hold, so the argument decides.
    contentConfig.insert(QStringLiteral("prefix"), prefix);
    try {
        factory.create(QDir(storePath).filePath(contentName), contentConfig);
    } catch (const RuntimeException& e) {
        // Without this removal a second attempt would stop at the check for an existing path.
        if (!QDir(storePath).removeRecursively())
            LOG_ERROR("Failed to remove directory {storePath}", storePath);
        throw e.withFrame("Failed to create store.", {}, HERE);
    }

    QFile file(projectDir.filePath(dataVersionName));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw RuntimeException(QStringLiteral("Failed to open file for writing. ") + file.fileName(), {}, HERE);
    // The same number as dataVersion after the checks above. The file then holds "1", which
    // readDataVersion() accepts.
    const QByteArray content = QByteArray::number(maximumDataVersion);
    if (file.write(content) != content.size())
        throw RuntimeException("Written bytes to match content size.", {}, HERE);
    file.close();
}

ProjectStore::State ProjectStore::state() const
{
    QMutexLocker locker(&_mutex);
    return _state;
}

// Takes the child out of each wrapper and closes it; the wrapper stays in place for the views that
// use it. Both the destructor and the constructor's error path call this.
void ProjectStore::close()
{
    QMutexLocker locker(&_mutex);
    for (OptionalAsyncStore* wrapper : {_metadataAsyncStore, _contentAsyncStore}) {
        // The content wrapper is not set yet when loadCas() threw in the constructor.
        if (!wrapper)
            continue;
        KeyValueFactory::StorePointer child = wrapper->reset();
        if (child)
            child->close();
        // The child goes on its own thread's event loop (the deleter).
    }
}

// Measures the whole project directory on local disk, not just "store"; entries whose names start
// with a dot and links add nothing.
qint64 ProjectStore::backendStorageSize() const
{
    return treeSize(QFileInfo(_projectDir.path()));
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

std::shared_ptr<EncryptedContentAddressed::Store> ProjectStore::metadataEcasStore()
{
    QMutexLocker locker(&_mutex);
    if (!_metadataEcas)
        _metadataEcas = std::make_shared<EncryptedContentAddressed::Store>(*_metadataStore, _metaEncryption);
    return _metadataEcas;
}

// Calls metadataEcasStore() with _mutex held, which locks it a second time.
ProjectStore::Domain ProjectStore::metadata()
{
    QMutexLocker locker(&_mutex);
    return Domain(*_metadataStore, metadataEcasStore());
}

// Dereferences the content key unchecked, so the key must be known; metacontent() tests it first.
std::shared_ptr<EncryptedContentAddressed::Store> ProjectStore::metaContentStore()
{
    QMutexLocker locker(&_mutex);
    if (!_metaContentEcas)
        _metaContentEcas =
            std::make_shared<EncryptedContentAddressed::Store>(*_metadataStore, ConvergentEncryption(*_contentKey));
    return _metaContentEcas;
}

// Lives in the same ciphertext store as metadata() but is encrypted with the content key, so
// holding the meta key alone does not open it.
ProjectStore::Domain ProjectStore::metacontent()
{
    QMutexLocker locker(&_mutex);
    if (!_contentKey)
        throw RuntimeException("Can't use content domain without content key", {}, HERE);
    return Domain(*_metadataStore, metaContentStore());
}

// Built once from the content store and the content key, and throws while either is missing. The
// reference stays owned by the project store.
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

MerkleBuffer& ProjectStore::merkleBuffer()
{
    QMutexLocker locker(&_mutex);
    if (!_merkleBuffer)
        _merkleBuffer = std::make_shared<MerkleBuffer>(ecas());
    return *_merkleBuffer;
}

// Returns null without a content key. With throughBuffer all callers share one store over the
// common Merkle buffer; without it each call gets a new copy of the direct store.
std::shared_ptr<EncryptedContentAddressed::StoreInterface> ProjectStore::contentEcasStore(bool throughBuffer)
{
    QMutexLocker locker(&_mutex);
    if (!_contentKey)
        return nullptr;
    if (throughBuffer) {
        if (!_contentMerkleBufferStore) {
            // Called for its effect: it fills _merkleBuffer, which the next line shares.
            merkleBuffer();
            _contentMerkleBufferStore = std::make_shared<MerkleBuffer::Store>(_merkleBuffer);
        }
        return _contentMerkleBufferStore;
    }
    return std::make_shared<EncryptedContentAddressed::Store>(ecas());
}

ProjectStore::Domain ProjectStore::content(bool throughBuffer)
{
    QMutexLocker locker(&_mutex);
    // The ciphertext can still be reached without the key, for example to commit; only the
    // plaintext side is left out.
    if (!_contentKey)
        return Domain(*_contentStore);
    return Domain(*_contentStore, contentEcasStore(throughBuffer));
}

// Needs the content key: metacontent() throws without it, and nothing is cached then.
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

// A file with an empty content key counts as present, as there is nothing to look up. Without the
// project's content key the answer for other files is false.
bool ProjectStore::hasFileInLocalStorage(const File& file) const
{
    if (file.contentKey().isEmpty())
        return true;
    // The cast is needed because content() may build its stores on first use. Passing false asks
    // the content store directly instead of going through the Merkle buffer.
    const Domain domain = const_cast<ProjectStore*>(this)->content(false);
    return domain.plaintext() && domain.plaintext()->has(file.contentKey());
}
