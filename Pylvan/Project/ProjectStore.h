#pragma once

#include "Pylvan/Access/AccessControlCache.h"
#include "Pylvan/Model/EntryMapCache.h"
#include "Pylvan/Project/KeysFile.h"
#include "Pylvan/Download/MerkleBuffer.h"
#include "Pylvan/Project/ProjectVersion.h"
#include "Pylvan/Project/ProjectVersionSource.h"
#include "Pylvan/Project/TreeSizeWatcher.h"
#include "Wemba/Cryptography/ConvergentEncryption.h"
#include "Wemba/Cryptography/SymmetricKey.h"
#include "Wemba/Logging/Exception.h"
#include "Wemba/Serialization/ContentAddressed/Store.h"
#include "Wemba/Serialization/EncryptedContentAddressed/Store.h"
#include "Wemba/Serialization/Merkle/Store.h"
#include "Wemba/Serialization/Object/Store.h"
#include "Wemba/Serialization/StreamChunker.h"

#include <QByteArray>
#include <QDir>
#include <QHash>
#include <QList>
#include <QSet>
#include <QJsonObject>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <memory>
#include <optional>
#include <tuple>

class Dir;
class File;
class CreatedKeys;
class OptionalAsyncStore;
class PrivateKey;
class ProjectSettings;
class StoreFactory;

// The storage of one project on this device: the project directory with its
// settings, "dataVersion" and the "store" directory that holds the metadata
// store (one Forest database file, "store/metadata") and the content store
// (a store directory, "store/content", or a Forest database file at that
// path).
//
// Both stores are only used through domains: metadata (the metadata store
// under the project's metadata key), metacontent (the metadata store under
// the content key) and content (the content store under the content key).
// Without the content key ("contentPrivateKey") only the metadata domain and
// the ciphertext views can be used.
//
// Always held in a std::shared_ptr. The content store may still be loading
// when the constructor returns: state() is Loading then, and
// projectStoreLoaded reports the end once, from the thread that finishes
// futures ("FutureConnector").
//
// Versions are stored as objects in the metadata domain (the version id is
// the object's root key) and handed out one shared ProjectVersion per id.
class ProjectStore : public QObject,
                     public ProjectVersionSource,
                     public std::enable_shared_from_this<ProjectStore> {
    Q_OBJECT

public:
    enum State : qint32 { Loading = 0, Loaded = 1, Failed = 2 };
    Q_ENUM(State)

    // One store seen through its ciphertext view (values under their own
    // hash) and, when the domain has a key, its plaintext view (values
    // encrypted convergently). Copies share the stores.
    class Domain {
    public:
        Domain(ContentAddressed::Store ciphertext,
               std::shared_ptr<EncryptedContentAddressed::StoreInterface> plaintext);
        explicit Domain(ContentAddressed::Store ciphertext);

        ContentAddressed::Store& ciphertext() { return _ciphertext; }
        // Null for a domain without a key.
        std::shared_ptr<EncryptedContentAddressed::StoreInterface> plaintext() const { return _plaintext; }
        // Views over plaintext(), which must not be null; they borrow it, so
        // they stay usable while this domain (or the project store) lives.
        Merkle::Store merkle() const;
        Object::Store object() const;

        // Commits the key-value store and waits for the commit to finish;
        // false (logged) when the writer is refused or the commit fails.
        bool commit();

    private:
        ContentAddressed::Store _ciphertext;
        std::shared_ptr<EncryptedContentAddressed::StoreInterface> _plaintext;
    };

    // Opens the project in the directory; throws RuntimeException (or
    // ConfigurationException for an unreadable data version) when the
    // directory is not a usable project. Every check runs before a store is
    // opened.
    ProjectStore(const QDir& projectDir, ProjectSettings& settings, StoreFactory& factory,
                 QObject* parent = nullptr);
    ~ProjectStore() override;

    // Makes "store", the content store "store/content" from the configuration
    // (with "prefix" set to prefix) and "dataVersion" in the project
    // directory. Throws RuntimeException, leaving nothing behind, for an
    // unsupported data version, an existing "store", an empty configuration
    // or a store the factory cannot create.
    // Whether the project's content store is a Forest of local files, which
    // opens on any thread. A remote store is built on its factory's thread
    // and opens there.
    static bool contentStoreOpensOnAnyThread(const QDir& projectDir);
    static void initializeContentStore(const QString& projectPath, StoreFactory& factory, const QJsonObject& config,
                                       unsigned int dataVersion, const QString& prefix);

    State state() const;
    // Moves the store, with the stores it opened and their children, to the
    // thread: a store made on a short-lived thread would otherwise leave its
    // stores there, where the deferred deletions of close() and of the
    // destructor never run once that thread has ended. Called on the thread
    // that made the store, before anyone else holds it; does nothing for the
    // thread the store lives on.
    void moveWithStoresTo(QThread* thread);
    // Closes both stores, once the merkle buffer's batch writer has
    // committed what it was handed (MerkleBuffer::close); afterwards every
    // operation through them fails with "OptionalAsyncStore has no child
    // store". A second call does nothing.
    void close();
    // The bytes of the project directory tree, hidden entries excluded. Kept
    // between changes of the tree (TreeSizeWatcher); with refresh false the
    // caller has just called TreeSizeWatcher::instance().refresh(), so that
    // many stores are asked after one read of the changes. kept, when given,
    // says whether the size stays kept until the tree changes.
    qint64 backendStorageSize(bool refresh = true, bool* kept = nullptr) const;

    QByteArray uuid() const override { return _uuid; }
    const std::optional<SymmetricKey>& contentKey() const override;
    SymmetricKey metaKey() const;

    // The domains. metacontent() throws "Can't use content domain without
    // content key"; content() without the key has no plaintext view.
    // content(true) goes through the merkle buffer (one shared view),
    // content(false) straight to a new view of the content store.
    Domain metadata();
    Domain metacontent();
    Domain content(bool throughBuffer);

    // Counts the cleanups of the content store begun so far: a cleanup is
    // counted before it may remove anything, so that a reader who saw no
    // change in the count while it held the content writer (which keeps
    // cleanups out) knows that every key it saw stored is still there.
    quint64 contentCleanups() const { return _contentCleanups.load(); }
    void countContentCleanup() { ++_contentCleanups; }

    // How failures name the content store: "The Swift container <name>",
    // "The S3 bucket <bucket> (prefix <prefix>)" or "The content store
    // <path>".
    QString contentStoreName() const;
    // Whether the content store is a Swift container or an S3 bucket.
    bool hasRemoteContentStore() const;
    // Deletes the objects of the storage keys from a remote content store,
    // each with the store's own delete request, all sent at once, and waits
    // for the answers: the keys whose deletion the store confirmed. A key
    // that could not be deleted is left out, the first such failure in
    // cause; a local content store deletes nothing ("Not implemented").
    // Only for a caller that knows that nothing uses the objects and that
    // nothing else writes the store meanwhile (the jail tool, with the
    // daemon stopped): the store keeps no record of what it held.
    QSet<QByteArray> removeContentObjects(const QList<QByteArray>& keys, QString& cause);
    // Starts recording the storage keys of the objects that this store's own
    // writes create in a remote content store from now on (a write of an
    // object the store already holds creates none): the record, or null for
    // a local content store or one that is not open.
    std::shared_ptr<CreatedKeys> recordCreatedContentObjects();
    // Throws "ECAS not initialized" without the content key.
    MerkleBuffer& merkleBuffer();
    // Throws "Can't use content domain without content key" without it.
    EntryMapCache& entryMapCache();
    const StreamChunker& contentStreamChunker() const { return _contentStreamChunker; }
    // The data version read from "dataVersion" (1 without the file).
    qint32 dataVersion() const { return _dataVersion; }
    AccessControlCache& accessControlCache() { return *_accessControlCache; }
    // Whether the file's content is in the content store; true for an empty
    // file. Needs the content key.
    bool hasFileInLocalStorage(const File& file) const override;

    // The version stored under the id, one shared object per id. Throws
    // RuntimeException "Version id is empty.", NotFoundException
    // "ProjectVersion is not found.", "Could not load project version
    // object." for a record that is not valid, and passes on the failures of
    // the stores and the access-control cache. Nothing is cached for a
    // failed id.
    ProjectVersionPtr getVersionById(const QByteArray& id) override;
    // The first version of a new project: an empty root directory "root",
    // the details and the list stored, the record signed with the device key,
    // the metadata committed. Throws RuntimeException ("No content key is
    // set" before anything is written).
    ProjectVersionPtr createRootVersion(const PrivateKey& key, const AccessControl& accessControl,
                                        const QString& name, const QString& description);
    // Stores a directory tree and gives its root key. Throws "No content key
    // set." or "Failed to store dir.".
    QByteArray storeDirEntry(const Dir& dir);
    // The tree under a root key. Throws "No content key set." or "Could not
    // deserialize Dir object from root key.".
    std::shared_ptr<const Dir> loadDirEntry(const QByteArray& rootKey) override;
    // The keys file of a version in "versionKeyLists"; null (logged) when it
    // cannot be opened.
    std::unique_ptr<KeysFile> keysFileForVersion(const QByteArray& versionId) const;
    // The details of a version as stored: their Bix form encrypted with the
    // content key under a zero nonce and without tag, so that equal details
    // give equal bytes (and keys) everywhere. Decrypting gives the empty
    // record for bytes of another type.
    static QByteArray encryptVersionInfo(const SymmetricKey& key, const ProjectVersionInfo& info);
    static ProjectVersionInfo decryptVersionInfo(const SymmetricKey& key, const QByteArray& blob);

    // The plaintext of a value of the metadata domain.
    QByteArray metadataValue(const QByteArray& key) override;

    // The paths of the project to keep available offline ("/" for all, or
    // paths starting with "/"; a final "/" covers everything below), in the
    // order they were set.
    QStringList availableOfflinePaths() const;
    // Checks and keeps a new list (in the setting "availableOfflinePaths").
    // False, with nothing changed, for an empty path, one with "\n" or an
    // invalid internal path, or a setting that cannot be written.
    bool setAvailableOfflinePaths(const QStringList& paths);
    // The paths that no other path of the list covers, duplicates removed.
    static QStringList deductPaths(const QStringList& paths);
    // Every file of the version below the offline paths, depth first. Throws
    // "Project is not decryptable." without the content key.
    QList<std::shared_ptr<const File>> markedOfflineFiles(const ProjectVersion& version) const override;

    // Empties a project directory except for the entries with the kept names
    // (at any depth) and hidden ones, under the marker "Removed", so that a
    // later call resumes a removal that stopped; without kept names the
    // directory goes too. A link is deleted, never what it points to. False
    // (logged) when something could not be removed. Never throws.
    static bool removeProject(const QDir& projectDir, const Set<QString>& keep);

signals:
    void projectStoreLoaded(ProjectStore::State state, QString error);

private:
    // The end of a load that outlived the constructor, on the thread that
    // finishes futures.
    void loadingFinished();
    void loadingFailed(const Exception& e);

    // Keeps the content store's load from reporting to a store that is gone.
    struct LoadGuard;

    std::tuple<std::unique_ptr<ContentAddressed::Store>, OptionalAsyncStore*> loadCas(StoreFactory& factory,
                                                                                    const QString& path);
    std::shared_ptr<EncryptedContentAddressed::Store> metadataEcasStore();
    std::shared_ptr<EncryptedContentAddressed::Store> metaContentStore();
    EncryptedContentAddressed::Store& ecas();
    std::shared_ptr<EncryptedContentAddressed::StoreInterface> contentEcasStore(bool throughBuffer);
    QStringList availableOfflinePathsFromDisk() const;

    qint32 _dataVersion = 1;
    State _state = Loading;
    QDir _projectDir;
    QDir _storeDir;
    ProjectSettings& _settings;
    QDir _versionKeyListsDir;
    QByteArray _uuid;
    ConvergentEncryption _metaEncryption;
    std::optional<SymmetricKey> _contentKey;
    mutable QRecursiveMutex _mutex;
    OptionalAsyncStore* _metadataAsyncStore = nullptr;
    std::unique_ptr<ContentAddressed::Store> _metadataStore;
    std::unique_ptr<ContentAddressed::Store> _contentStore;
    OptionalAsyncStore* _contentAsyncStore = nullptr;
    std::optional<EncryptedContentAddressed::Store> _contentEcas;
    std::shared_ptr<MerkleBuffer> _merkleBuffer;
    std::shared_ptr<EncryptedContentAddressed::Store> _metadataEcas;
    std::shared_ptr<MerkleBuffer::Store> _contentMerkleBufferStore;
    std::shared_ptr<EncryptedContentAddressed::Store> _metaContentEcas;
    std::unique_ptr<EntryMapCache> _entryMapCache;
    std::unique_ptr<AccessControlCache> _accessControlCache;
    QHash<QByteArray, ProjectVersionPtr> _versions;
    QStringList _availableOfflinePaths;
    StreamChunker _contentStreamChunker;
    std::atomic<quint64> _contentCleanups{0};
    std::shared_ptr<LoadGuard> _loadGuard;
    std::shared_ptr<TreeSizeWatcher::Tree> _sizeTree;
};

Q_DECLARE_METATYPE(ProjectStore::State)
